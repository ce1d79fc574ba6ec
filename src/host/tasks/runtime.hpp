#pragma once
// The task runtime: one thread per task, cancellation through stop tokens.
//
// The concurrency of one run is a handful of tasks (model calls, tool calls, child agents), so a
// thread per task keeps every blocking call plain and cancellation explicit. A task honours an
// abort at its suspension points (between stream chunks, during back-off waits, before it sends
// its final event) and then ends without sending.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

namespace zorv::host {

namespace detail {

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
};

}  // namespace detail

// The sending end of an unbounded multi-producer, single-consumer channel. Copies are further
// senders. A send never blocks; once the receiver is gone it silently does nothing.
template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { attach(); }
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { detach(); }

  // False when the receiver is gone; the value is dropped.
  bool send(T value) const {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      state_->queue.push_back(std::move(value));
    }
    state_->ready.notify_one();
    return true;
  }

 private:
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->senders;
    }
    state_->ready.notify_all();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The receiving end. Values arrive in the order they were sent.
template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->queue.clear();
  }

  // The next value; nothing once the queue is empty and every sender is gone.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return pop(lock);
  }

  // The next value if one is waiting now.
  std::optional<T> try_recv() {
    std::unique_lock lock(state_->mutex);
    return pop(lock);
  }

 private:
  std::optional<T> pop(std::unique_lock<std::mutex>&) {
    if (state_->queue.empty()) return std::nullopt;
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    return value;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

// Waits for `duration` unless a stop is requested first. True when the whole wait elapsed.
bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop);

// A shared view of one spawned task: it can abort the task and tell whether it has finished.
// Dropping a handle does not stop the task.
class TaskHandle {
 public:
  struct State {
    std::stop_source stop;
    std::atomic<bool> finished = false;
  };

  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Requests the task to stop; it ends at its next suspension point.
  void abort() const { state_->stop.request_stop(); }
  bool is_finished() const { return state_->finished.load(); }

 private:
  std::shared_ptr<State> state_;
};

// Owns the threads of the tasks it spawned. Destroying the set aborts every task and joins it.
class TaskSet {
 public:
  TaskSet() = default;
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { shutdown(); }

  // Runs `body` on a thread of its own; the token tells it when to stop.
  TaskHandle spawn(std::function<void(std::stop_token)> body);

  // Aborts every task, then waits for all of them to end.
  void shutdown();

 private:
  struct Task {
    std::shared_ptr<TaskHandle::State> state;
    std::thread thread;
  };

  // Joins the threads of tasks that have ended, so a long run does not pile them up.
  void reap_finished();

  std::mutex mutex_;
  std::list<Task> tasks_;
  bool shut_down_ = false;
};

// What one run of the system executes on: its tasks, and a place for blocking jobs such as a
// terminal read. Everything it started is stopped and joined when it is destroyed.
class Runtime {
 public:
  TaskHandle spawn(std::function<void(std::stop_token)> body) { return tasks_.spawn(std::move(body)); }

  // Runs a blocking job on a thread of its own and waits for its result. The job should watch
  // the stop token, which is raised when the runtime shuts down.
  template <class Job>
  auto run_blocking(Job job) -> decltype(job(std::stop_token{})) {
    using Value = decltype(job(std::stop_token{}));
    auto result = std::make_shared<std::optional<Value>>();
    auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto finished = std::make_shared<bool>(false);
    tasks_.spawn([job = std::move(job), result, done, finished](std::stop_token stop) mutable {
      auto value = job(stop);
      std::lock_guard lock(done->first);
      result->emplace(std::move(value));
      *finished = true;
      done->second.notify_all();
    });
    std::unique_lock lock(done->first);
    done->second.wait(lock, [&] { return *finished; });
    return std::move(**result);
  }

  void shutdown() { tasks_.shutdown(); }

 private:
  TaskSet tasks_;
};

}  // namespace zorv::host
