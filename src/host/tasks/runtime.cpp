#include "host/tasks/runtime.hpp"

namespace zorv::host {

bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // Nothing notifies this variable: the wait ends at the deadline or when a stop is requested.
  woken.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

TaskHandle TaskSet::spawn(std::function<void(std::stop_token)> body) {
  auto state = std::make_shared<TaskHandle::State>();
  std::lock_guard lock(mutex_);
  reap_finished();
  if (shut_down_) {
    // A set that is shutting down starts nothing; the task counts as aborted and finished.
    state->stop.request_stop();
    state->finished = true;
    return TaskHandle(state);
  }
  std::thread thread([state, body = std::move(body)] {
    body(state->stop.get_token());
    state->finished = true;
  });
  tasks_.push_back(Task{state, std::move(thread)});
  return TaskHandle(state);
}

void TaskSet::shutdown() {
  std::list<Task> tasks;
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) task.state->stop.request_stop();
  for (auto& task : tasks) {
    if (task.thread.joinable()) task.thread.join();
  }
}

void TaskSet::reap_finished() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->state->finished.load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace zorv::host
