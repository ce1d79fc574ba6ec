#pragma once
// The worker threads of a batch: each takes the next question in input order, answers it as a
// normal run on a runtime of its own, and hands back its output line for the caller to collect.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "app/batch.hpp"
#include "app/config.hpp"
#include "base/json.hpp"
#include "host/tasks/interrupter.hpp"

namespace zorv::docs {

// The output line of a question, with its position among the questions asked.
struct FinishedLine {
  std::size_t index = 0;
  OrderedJson line;
};

// What the workers and the collecting thread share, behind one lock. Nothing a question does
// stops the others: even an unexpected exception is only that question's failure.
class BatchPool {
 public:
  // Starts `workers` threads over `questions` (both kept by reference, and to outlive the pool).
  BatchPool(const std::vector<BatchQuestion>& questions, const DocsConfig& config, std::size_t workers);
  // Stops (as `stop` does) and joins every worker.
  ~BatchPool();
  BatchPool(const BatchPool&) = delete;
  BatchPool& operator=(const BatchPool&) = delete;

  // Waits up to `wait` for something to happen; returns what finished since the last call, and
  // whether every worker has ended (then nothing more will finish).
  std::pair<std::deque<FinishedLine>, bool> collect(std::chrono::milliseconds wait);

  // No question starts any more, and every running one is aborted (its tasks stopped and joined
  // before its worker takes note). A question stopped so gives no line.
  void stop();

 private:
  void work(std::size_t slot);

  const std::vector<BatchQuestion>& questions_;
  const DocsConfig& config_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t next_ = 0;
  bool stopping_ = false;
  std::vector<std::shared_ptr<host::Interrupter>> running_;  // one slot per worker
  std::size_t workers_left_;
  std::deque<FinishedLine> finished_;
  std::vector<std::thread> threads_;  // last: they start once everything else is ready
};

}  // namespace zorv::docs
