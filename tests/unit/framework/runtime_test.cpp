// The runtime's two pools and the hand-over of blocking results.
#include "runtime.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "backend.h"

namespace tovek::framework {
namespace {

using namespace std::chrono_literals;

// Waits for a future with a generous bound, so that a broken pool fails the
// test instead of hanging it.
template <class T>
T get_within(std::future<T>& future) {
  if (future.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "timed out";
    std::abort();
  }
  return future.get();
}

TEST(Runtime, SpawnedTasksAllRunOnTheFixedWorkers) {
  Runtime runtime(3);
  EXPECT_EQ(runtime.worker_count(), 3u);
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::atomic<int> done{0};
  std::promise<void> all;
  constexpr int kTasks = 200;
  for (int i = 0; i < kTasks; ++i) {
    runtime.spawn([&] {
      {
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
      }
      if (++done == kTasks) all.set_value();
    });
  }
  auto future = all.get_future();
  get_within(future);
  EXPECT_LE(threads.size(), 3u);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

TEST(Runtime, TasksSpawnedOneAfterAnotherAreEachTakenWithoutALostWakeUp) {
  // Each task is spawned once the one before has run: the worker that ran it
  // is then staying awake for the next, or has just gone to sleep.
  Runtime runtime(2);
  for (int i = 0; i < 2000; ++i) {
    std::promise<void> ran;
    auto future = ran.get_future();
    runtime.spawn([&] { ran.set_value(); });
    get_within(future);
    if (i % 500 == 0) std::this_thread::sleep_for(5ms);  // past the time awake
  }
}

TEST(Runtime, AWorkerStayingAwakeDoesNotHoldBackASecondTask) {
  Runtime runtime(2);
  std::promise<void> warm;
  auto warmed = warm.get_future();
  runtime.spawn([&] { warm.set_value(); });
  get_within(warmed);
  // One worker is awake for a task now. The first task waits for the second:
  // both must run at once, on the two workers.
  std::promise<void> second_ran, first_done;
  auto second = second_ran.get_future().share();
  runtime.spawn([&, second] {
    second.wait();
    first_done.set_value();
  });
  runtime.spawn([&] { second_ran.set_value(); });
  auto done = first_done.get_future();
  get_within(done);
}

TEST(Runtime, MainTasksSpawnedDuringADeliveryRunWhenItEndsInOrder) {
  detail::mark_main_thread();
  Runtime runtime(1);
  std::vector<int> ran;
  {
    Runtime::Delivery delivery(runtime);
    runtime.spawn_on_main([&] {
      ran.push_back(1);
      runtime.spawn_on_main([&] { ran.push_back(3); });  // spawned while they run
    });
    {
      Runtime::Delivery nested(runtime);  // ends first, runs nothing yet
      runtime.spawn_on_main([&] { ran.push_back(2); });
    }
    EXPECT_TRUE(ran.empty());
  }
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(Runtime, MainTasksRunOnALaterLoopIterationInOrder) {
  detail::mark_main_thread();
  Runtime runtime(1);
  std::vector<int> ran;
  runtime.spawn_on_main([&] {
    ran.push_back(1);
    runtime.spawn_on_main([&] { ran.push_back(3); });  // spawned while they run
  });
  runtime.spawn_on_main([&] { ran.push_back(2); });
  EXPECT_TRUE(ran.empty());  // never inside the caller
  for (int turns = 0; ran.size() < 3 && turns < 100; ++turns) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(Runtime, BlockingPoolGrowsSoThatJobsWaitingOnEachOtherAllRun) {
  // Twenty jobs that can only finish once all twenty have started: a pool
  // that did not grow past its idle threads would deadlock here.
  Runtime runtime(2);
  constexpr int kJobs = 20;
  std::barrier meet(kJobs);
  std::vector<JobResult<int>> results;
  for (int i = 0; i < kJobs; ++i) {
    results.push_back(runtime.spawn_blocking([&meet, i] {
      meet.arrive_and_wait();
      return i;
    }));
  }
  for (int i = 0; i < kJobs; ++i) EXPECT_EQ(results[i].wait(), i);
}

TEST(Runtime, ABlockingJobDoesNotHoldTheFixedWorkers) {
  Runtime runtime(1);
  std::promise<void> release;
  auto blocker = runtime.spawn_blocking([gate = release.get_future().share()] {
    gate.wait();
    return 1;
  });
  // The only worker stays free for tasks while the job blocks.
  std::promise<void> ran;
  runtime.spawn([&] { ran.set_value(); });
  auto future = ran.get_future();
  get_within(future);
  release.set_value();
  EXPECT_EQ(blocker.wait(), 1);
}

TEST(Runtime, ThenContinuesOnAWorkerWithoutAnyThreadWaiting) {
  Runtime runtime(1);
  std::promise<void> release;
  auto job = runtime.spawn_blocking([gate = release.get_future().share()] {
    gate.wait();
    return std::string("result");
  });
  std::promise<std::optional<std::string>> continued;
  std::promise<std::thread::id> where;
  job.then([&](std::optional<std::string> value) {
    where.set_value(std::this_thread::get_id());
    continued.set_value(std::move(value));
  });
  // The single worker is free while the job is pending.
  std::promise<std::thread::id> worker;
  runtime.spawn([&] { worker.set_value(std::this_thread::get_id()); });
  auto worker_future = worker.get_future();
  auto worker_id = get_within(worker_future);

  release.set_value();
  auto value_future = continued.get_future();
  EXPECT_EQ(get_within(value_future), "result");
  auto where_future = where.get_future();
  EXPECT_EQ(get_within(where_future), worker_id);
}

TEST(Runtime, ThenAfterTheJobEndedStillRuns) {
  Runtime runtime(1);
  auto job = runtime.spawn_blocking([] { return 7; });
  std::this_thread::sleep_for(50ms);  // let it finish first; either order must work
  std::promise<std::optional<int>> got;
  job.then([&](std::optional<int> value) { got.set_value(value); });
  auto future = got.get_future();
  EXPECT_EQ(get_within(future), 7);
}

TEST(RuntimeDeathTest, AJobThatThrowsEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Runtime runtime(1);
        auto job = runtime.spawn_blocking([]() -> int { throw std::runtime_error("boom"); });
        (void)job.wait();
      },
      "boom");
}

}  // namespace
}  // namespace tovek::framework
