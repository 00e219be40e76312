// The asynchronous runtime: a fixed pool of workers for command tasks, and a
// separate pool for blocking jobs that grows as jobs wait, so that a slow job
// never starves the tasks. A task that needs a job's result can continue when
// the job ends instead of holding a worker while it waits.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace tovek::framework {

class Runtime;

namespace detail {
template <class T>
struct JobState;
}

// The result of one blocking job. Empty (nullopt) when the pool gave no result:
// no thread could be started for it. A job that throws ends the process, like
// every failure that cannot happen in a sound build.
template <class T>
class JobResult {
 public:
  // Blocks the calling thread until the job has ended.
  std::optional<T> wait();
  // Runs `next` with the result on a runtime worker once the job has ended,
  // without any thread waiting for it meanwhile. Call at most once, and not
  // together with wait().
  void then(std::move_only_function<void(std::optional<T>)> next);

 private:
  friend class Runtime;
  explicit JobResult(std::shared_ptr<detail::JobState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::JobState<T>> state_;
};

// Work for the runtime; move-only, so that it can own a command call.
using Task = std::move_only_function<void()>;

class Runtime {
 public:
  // `workers` fixed threads for tasks; 0 picks the number of processors.
  explicit Runtime(std::size_t workers = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Fire and forget on the fixed pool. A task that throws ends the process
  // (a failure there cannot happen in a sound build).
  void spawn(Task task);

  // Runs `task` on the main thread once the main-thread work under way is
  // done: for work that is all on the main thread anyway, which a worker
  // would carry there step by step. While the framework delivers a page call
  // (a Delivery is alive), right after the call's handler has returned,
  // before the delivery ends; otherwise on the next loop iteration, ahead of
  // the loop's ordinary work. Never before this returns.
  void spawn_on_main(Task task);

  // The framework's delivery of one page call, on the main thread: main
  // tasks spawned meanwhile run when it ends.
  class Delivery {
   public:
    explicit Delivery(Runtime& runtime);
    ~Delivery();
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

   private:
    Runtime& runtime_;
    bool outermost_;
  };

  // Runs `job` on the blocking pool, starting a thread when none is idle.
  template <class F>
  auto spawn_blocking(F job) -> JobResult<std::invoke_result_t<F&>>;

  std::size_t worker_count() const;

  // How many tasks have been spawned on the fixed pool so far: compared
  // before and after a command's handler, it tells whether the call may have
  // gone to a worker (another thread spawning meanwhile counts too).
  std::size_t tasks_spawned() const;

 private:
  // Runs `job` on a blocking-pool thread; false when no thread could start.
  bool run_blocking(Task job);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace detail {
template <class T>
struct JobState : std::enable_shared_from_this<JobState<T>> {
  explicit JobState(Runtime* runtime) : runtime(runtime) {}

  void finish(std::optional<T> result) {
    std::move_only_function<void(std::optional<T>)> next;
    {
      std::lock_guard lock(mutex);
      value = std::move(result);
      done = true;
      next = std::move(continuation);
    }
    cv.notify_all();
    if (next) schedule(std::move(next));
  }

  void schedule(std::move_only_function<void(std::optional<T>)> next) {
    runtime->spawn([self = this->shared_from_this(), next = std::move(next)]() mutable {
      next(std::move(self->value));
    });
  }

  Runtime* runtime;
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::optional<T> value;
  std::move_only_function<void(std::optional<T>)> continuation;
};
}  // namespace detail

template <class T>
std::optional<T> JobResult<T>::wait() {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] { return state_->done; });
  return std::move(state_->value);
}

template <class T>
void JobResult<T>::then(std::move_only_function<void(std::optional<T>)> next) {
  std::unique_lock lock(state_->mutex);
  if (!state_->done) {
    state_->continuation = std::move(next);
    return;
  }
  lock.unlock();
  state_->schedule(std::move(next));
}

template <class F>
auto Runtime::spawn_blocking(F job) -> JobResult<std::invoke_result_t<F&>> {
  using T = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<T>, "a blocking job answers a value");
  auto state = std::make_shared<detail::JobState<T>>(this);
  bool started = run_blocking(
      [state, job = std::move(job)]() mutable { state->finish(std::optional<T>(job())); });
  if (!started) state->finish(std::nullopt);
  return JobResult<T>(state);
}

}  // namespace tovek::framework
