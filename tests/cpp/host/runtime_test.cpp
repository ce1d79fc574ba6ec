// The task runtime: channel order and ends, stop-aware sleeps, task abort and join.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "host/tasks/runtime.hpp"

namespace zorv::host {
namespace {

using namespace std::chrono_literals;

// Four producers send 1000 values each, coded as producer * 1000 + i, and each thread gets its own
// copy of the Sender. Once all threads are joined, every value is read, and each producer's values
// must be increasing. This shows that per-sender order holds while the senders interleave.
TEST(Channel, KeepsSendOrderAcrossProducers) {
  auto [tx, rx] = make_channel<int>();
  std::vector<std::thread> producers;
  for (int producer = 0; producer < 4; ++producer) {
    producers.emplace_back([tx = tx, producer] {
      for (int i = 0; i < 1000; ++i) tx.send(producer * 1000 + i);
    });
  }
  for (auto& thread : producers) thread.join();
  std::vector<int> last(4, -1);
  for (int received = 0; received < 4000; ++received) {
    const auto value = rx.recv();
    ASSERT_TRUE(value.has_value());
    const int producer = *value / 1000;
    EXPECT_GT(*value, last[producer]) << "values of one producer arrive in send order";
    last[producer] = *value;
  }
  // After all 4000 values are read the channel is empty.
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

// A value sent through a copy before the last Sender is destroyed is still delivered. After that,
// recv returns nullopt instead of blocking.
TEST(Channel, RecvEndsOnceEverySenderIsGone) {
  auto channel = make_channel<int>();
  Receiver<int> rx = std::move(channel.second);
  {
    Sender<int> tx = std::move(channel.first);
    Sender<int> copy = tx;
    copy.send(7);
  }
  EXPECT_EQ(rx.recv(), 7) << "values sent before the senders left are still delivered";
  EXPECT_EQ(rx.recv(), std::nullopt);
}

// recv blocks on this thread until the Sender, moved into the thread and then into a local there,
// is destroyed about 20 ms later.
TEST(Channel, RecvWakesWhenTheLastSenderLeavesAnotherThread) {
  auto channel = make_channel<int>();
  Receiver<int> rx = std::move(channel.second);
  std::thread leaver([tx = std::move(channel.first)]() mutable {
    std::this_thread::sleep_for(20ms);
    Sender<int> gone = std::move(tx);
  });
  EXPECT_EQ(rx.recv(), std::nullopt);
  leaver.join();
}

// Once the receiver is gone, send returns false instead of queueing the value.
TEST(Channel, SendAfterTheReceiverIsGoneFailsQuietly) {
  auto channel = make_channel<std::string>();
  Sender<std::string> tx = std::move(channel.first);
  { Receiver<std::string> rx = std::move(channel.second); }
  EXPECT_FALSE(tx.send("lost"));
}

// sleep_for returns true when the whole time passes and false when a stop is requested first.
TEST(SleepFor, ElapsesOrEndsOnStop) {
  std::stop_source never;
  EXPECT_TRUE(sleep_for(5ms, never.get_token()));

  std::stop_source source;
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    source.request_stop();
  });
  // A wait of an hour ends as soon as the stop is requested.
  EXPECT_FALSE(sleep_for(std::chrono::hours(1), source.get_token()));
  stopper.join();
}

// abort requests a stop on the task's token, which makes its hour-long sleep return false. The
// loop then polls is_finished until the task has ended.
TEST(TaskSet, AbortStopsATaskAtItsNextWait) {
  TaskSet tasks;
  std::atomic<bool> saw_stop = false;
  TaskHandle handle = tasks.spawn([&](std::stop_token stop) {
    if (!sleep_for(std::chrono::hours(1), stop)) saw_stop = true;
  });
  EXPECT_FALSE(handle.is_finished());
  handle.abort();
  while (!handle.is_finished()) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(saw_stop);
}

// Destroying the TaskSet must stop and join all three sleeping tasks, so all three increments are
// visible once the scope closes.
TEST(TaskSet, DestructionAbortsAndJoinsEveryTask) {
  std::atomic<int> ended = 0;
  {
    TaskSet tasks;
    for (int i = 0; i < 3; ++i) {
      tasks.spawn([&](std::stop_token stop) {
        sleep_for(std::chrono::hours(1), stop);
        ++ended;
      });
    }
  }
  EXPECT_EQ(ended.load(), 3);
}

TEST(TaskSet, DroppingAHandleDoesNotStopTheTask) {
  TaskSet tasks;
  std::atomic<bool> ran_to_end = false;
  auto [tx, rx] = make_channel<int>();
  {
    TaskHandle dropped = tasks.spawn([&, tx = tx](std::stop_token stop) {
      if (sleep_for(20ms, stop)) ran_to_end = true;
      tx.send(1);
    });
  }
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_TRUE(ran_to_end);
}

// After shutdown, spawn returns a handle that is already finished and never runs the job.
TEST(TaskSet, SpawnAfterShutdownStartsNothing) {
  TaskSet tasks;
  tasks.shutdown();
  std::atomic<bool> ran = false;
  TaskHandle handle = tasks.spawn([&](std::stop_token) { ran = true; });
  EXPECT_TRUE(handle.is_finished());
  EXPECT_FALSE(ran);
}

// run_blocking hands the job a stop token and returns the job's own return value.
TEST(Runtime, RunBlockingReturnsTheJobsResult) {
  Runtime runtime;
  EXPECT_EQ(runtime.run_blocking([](std::stop_token) { return std::string("answer"); }), "answer");
}

}  // namespace
}  // namespace zorv::host
