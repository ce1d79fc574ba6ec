/*
 * Runs a batch's questions on worker threads that share one lock. Each worker loops: under the
 * lock it claims the next question index and puts a fresh interrupter in its own slot, runs the
 * question without the lock, then under the lock clears the slot and queues the output line unless
 * that interrupter fired. `collect` drains the queue for the caller, `stop` sets the flag and
 * fires every running slot, and the destructor stops and joins. `workers_left_` reaching 0 tells
 * `collect` that nothing more will arrive.
 */
#include "app/batch_pool.hpp"

#include <exception>
#include <optional>
#include <string>

#include "app/run.hpp"

namespace zorv::docs {

namespace {

using Clock = std::chrono::steady_clock;

// One question as a normal run on a runtime of its own; an exception is its failure.
Result<DocsAnswer> run_question(const DocsConfig& config, const std::string& question,
                                std::shared_ptr<host::Interrupter> interrupter) {
  // An exception escaping a thread's function would call std::terminate and end the whole batch;
  // caught here, it becomes this question's failed line instead.
  try {
    return answer_on_own_runtime(config, question, {nullptr, nullptr, std::move(interrupter), std::nullopt});
  } catch (const std::exception& error) {
    return fail(std::string("the run failed unexpectedly: ") + error.what());
  }
}

}  // namespace

BatchPool::BatchPool(const std::vector<BatchQuestion>& questions, const DocsConfig& config, std::size_t workers)
    : questions_(questions), config_(config), running_(workers), workers_left_(workers) {
  // Safe to start here because `threads_` is the last member, so the lock, queue and slots are
  // already built.
  for (std::size_t slot = 0; slot < workers; ++slot) threads_.emplace_back([this, slot] { work(slot); });
}

BatchPool::~BatchPool() {
  stop();
  for (auto& thread : threads_) thread.join();
}

std::pair<std::deque<FinishedLine>, bool> BatchPool::collect(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  // The predicate covers spurious wakeups and a notify sent before the wait began; on timeout the
  // call still returns, possibly with an empty deque.
  changed_.wait_for(lock, wait, [&] { return !finished_.empty() || workers_left_ == 0; });
  // Swapping in an empty deque hands each line to the caller exactly once.
  return {std::exchange(finished_, {}), workers_left_ == 0};
}

void BatchPool::stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  // Slots of idle or exited workers were reset and hold null.
  for (const auto& interrupter : running_) {
    if (interrupter) interrupter->interrupt();
  }
}

void BatchPool::work(std::size_t slot) {
  for (;;) {
    std::size_t index = 0;
    // Made fresh for each question, so its `interrupted()` after the run reflects a stop during
    // this question only.
    auto interrupter = std::make_shared<host::Interrupter>();
    {
      std::lock_guard lock(mutex_);
      // Every exit path decrements the count and notifies, so a waiting `collect` sees the last
      // worker leave.
      if (stopping_ || next_ >= questions_.size()) {
        --workers_left_;
        changed_.notify_all();
        return;
      }
      index = next_++;
      // Set under the same lock as the `stopping_` check, so a `stop` either comes first and this
      // worker exits, or it finds this interrupter and fires it.
      running_[slot] = interrupter;
    }
    const BatchQuestion& question = questions_[index];
    const auto started = Clock::now();
    // Run without the lock, so workers answer at the same time and `collect` is not blocked.
    const auto outcome = run_question(config_, question.question, interrupter);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    OrderedJson line = batch_result_line(question, outcome, elapsed);
    {
      std::lock_guard lock(mutex_);
      running_[slot].reset();
      // A question stopped by the interrupt did not finish, whatever it returned.
      if (!interrupter->interrupted()) finished_.push_back({index, std::move(line)});
    }
    // Notified after the lock is released, so the woken collector can take the lock at once.
    changed_.notify_all();
  }
}

}  // namespace zorv::docs
