#include "runtime.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include "main_thread.h"
#include "spin.h"

namespace tovek::framework {
namespace {

// Idle blocking threads linger this long for the next job, then end, so a
// burst of jobs does not leave a crowd of threads behind.
constexpr auto kBlockingIdle = std::chrono::seconds(10);
// A job queue this deep means something is stuck; starting more threads
// would not help, so jobs then wait for a thread to come free.
constexpr std::size_t kMaxBlockingThreads = 256;
// A worker that has just run a task stays awake this long for the next one
// before it sleeps. Commands come in bursts, a page's round trip apart, and
// waking a sleeping thread costs about as much as the rest of a command's
// way to a worker and back. At most one worker waits so at a time.
constexpr auto kStayAwake = std::chrono::microseconds(1000);

void name_thread(const char* name) {
  pthread_setname_np(pthread_self(), name);
}

}  // namespace

struct Runtime::Impl {
  // Fixed pool.
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Task> tasks;
  std::vector<std::thread> workers;
  bool stopping = false;
  std::size_t awake = 0;               // workers staying awake for a task (guarded by mutex)
  std::atomic<std::size_t> queued{0};  // tasks.size(), readable without the lock
  std::atomic<std::size_t> spawned{0};

  // The main lane, touched on the main thread only.
  bool delivering = false;
  std::vector<Task> after_delivery;

  // Growing pool; its threads are detached and share it, so it lives until
  // the last of them has ended.
  struct Blocking {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Task> jobs;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool stopping = false;

    void loop() {
      name_thread("tovek-blocking");
      std::unique_lock lock(mutex);
      for (;;) {
        ++idle;
        bool got = cv.wait_for(lock, kBlockingIdle, [&] { return stopping || !jobs.empty(); });
        --idle;
        if (!got || jobs.empty()) {
          --threads;
          return;
        }
        auto job = std::move(jobs.front());
        jobs.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // release captures before the thread may idle for long
        lock.lock();
      }
    }
  };
  std::shared_ptr<Blocking> blocking = std::make_shared<Blocking>();

  void worker_loop() {
    name_thread("tovek-worker");
    bool ran = false;
    for (;;) {
      Task task;
      {
        std::unique_lock lock(mutex);
        if (ran && tasks.empty() && !stopping && awake == 0) {
          ++awake;
          lock.unlock();
          stay_awake();
          lock.lock();
          --awake;
        }
        cv.wait(lock, [&] { return stopping || !tasks.empty(); });
        if (tasks.empty()) return;
        task = std::move(tasks.front());
        tasks.pop_front();
        queued.store(tasks.size(), std::memory_order_relaxed);
      }
      task();
      ran = true;
    }
  }

  // Returns once a task is queued, or after kStayAwake.
  void stay_awake() {
    auto until = std::chrono::steady_clock::now() + kStayAwake;
    while (queued.load(std::memory_order_acquire) == 0 &&
           std::chrono::steady_clock::now() < until) {
      detail::pause_briefly();
    }
  }
};

Runtime::Runtime(std::size_t workers) : impl_(std::make_unique<Impl>()) {
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  impl_->workers.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    impl_->workers.emplace_back([impl = impl_.get()] { impl->worker_loop(); });
  }
}

Runtime::~Runtime() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  for (auto& worker : impl_->workers) worker.join();
  {
    // Running jobs finish on their own; idle threads end now.
    std::lock_guard lock(impl_->blocking->mutex);
    impl_->blocking->stopping = true;
  }
  impl_->blocking->cv.notify_all();
}

void Runtime::spawn(Task task) {
  impl_->spawned.fetch_add(1, std::memory_order_relaxed);
  bool wake;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->tasks.push_back(std::move(task));
    impl_->queued.store(impl_->tasks.size(), std::memory_order_release);
    // A worker staying awake takes the task without being woken.
    wake = impl_->tasks.size() > impl_->awake;
  }
  if (wake) impl_->cv.notify_one();
}

bool Runtime::run_blocking(Task job) {
  auto& pool = *impl_->blocking;
  std::unique_lock lock(pool.mutex);
  pool.jobs.push_back(std::move(job));
  // Start a thread unless an idle one will take the job.
  if (pool.idle >= pool.jobs.size() || pool.threads >= kMaxBlockingThreads) {
    lock.unlock();
    pool.cv.notify_one();
    return true;
  }
  try {
    std::thread([shared = impl_->blocking] { shared->loop(); }).detach();
    ++pool.threads;
  } catch (const std::system_error&) {
    if (pool.threads == 0) {
      // Nobody would ever run it: report it lost.
      pool.jobs.pop_back();
      return false;
    }
  }
  return true;
}

void Runtime::spawn_on_main(Task task) {
  if (on_main_thread() && impl_->delivering) {
    impl_->after_delivery.push_back(std::move(task));
  } else {
    post_to_main(std::move(task), MainPriority::ahead);
  }
}

Runtime::Delivery::Delivery(Runtime& runtime)
    : runtime_(runtime), outermost_(!runtime.impl_->delivering) {
  runtime_.impl_->delivering = true;
}

Runtime::Delivery::~Delivery() {
  if (!outermost_) return;
  // A task may spawn further ones; they run in turn, still in the delivery.
  auto& tasks = runtime_.impl_->after_delivery;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    Task task = std::move(tasks[i]);
    task();
  }
  tasks.clear();
  runtime_.impl_->delivering = false;
}

std::size_t Runtime::tasks_spawned() const {
  return impl_->spawned.load(std::memory_order_relaxed);
}

std::size_t Runtime::worker_count() const {
  return impl_->workers.size();
}

}  // namespace tovek::framework
