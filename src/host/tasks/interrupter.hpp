#pragma once
// Lets another thread abort the turn an engine is driving, as a user's abort would: every
// operation in flight is cancelled and the turn ends with Done(Cancelled).

#include <mutex>
#include <optional>

#include "core/event.hpp"
#include "host/tasks/runtime.hpp"

namespace zorv::host {

class Interrupter {
 public:
  // Thread-safe. Before an engine is attached the request is remembered and delivered on attach.
  void interrupt() {
    std::lock_guard lock(mutex_);
    requested_ = true;
    if (tx_) tx_->send(core::event::UserAbort{});
  }

  bool interrupted() const {
    std::lock_guard lock(mutex_);
    return requested_;
  }

  // Called by the engine that this interrupter controls.
  void attach(Sender<core::Event> tx) {
    std::lock_guard lock(mutex_);
    if (requested_) tx.send(core::event::UserAbort{});
    tx_ = std::move(tx);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Sender<core::Event>> tx_;
  bool requested_ = false;
};

}  // namespace zorv::host
