/*
 * Work for the main thread is queued as one-shot GLib idle sources or run in place, depending on
 * which thread asks. mark_main_thread records the thread that on_main_thread compares against, so
 * it must run before the helpers that branch on it. Posted functions need the main loop to be
 * running, and a waiting caller stays blocked until the loop reaches its work.
 */
#include "main_thread.h"

#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "backend.h"

namespace tovek::framework {
namespace {

// Starts as the id of no thread, so on_main_thread is false everywhere until mark_main_thread has
// run.
std::atomic<std::thread::id> g_main_thread{};

gboolean run_posted_cb(gpointer data) {
  (*static_cast<std::move_only_function<void()>*>(data))();
  // One run per post: removing the source makes GLib call free_posted_cb, which destroys the
  // function and its captures.
  return G_SOURCE_REMOVE;
}

void free_posted_cb(gpointer data) {
  delete static_cast<std::move_only_function<void()>*>(data);
}

}  // namespace

namespace detail {
void mark_main_thread() {
  g_main_thread.store(std::this_thread::get_id());
}
}  // namespace detail

bool on_main_thread() {
  return g_main_thread.load() == std::this_thread::get_id();
}

void post_to_main(std::move_only_function<void()> fn, MainPriority priority) {
  // An idle source rather than g_main_context_invoke: the latter runs at once
  // on the owning thread, and a posted answer must never run re-entrantly.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source,
                        priority == MainPriority::ahead ? G_PRIORITY_HIGH : G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_posted_cb, new std::move_only_function<void()>(std::move(fn)),
                        free_posted_cb);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

void run_on_main_or_post(std::move_only_function<void()> fn) {
  if (on_main_thread()) {
    fn();
  } else {
    post_to_main(std::move(fn));
  }
}

void run_on_main_and_wait(const std::function<void()>& fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  struct Wait {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto wait = std::make_shared<Wait>();
  // `fn` may be captured by reference because the caller stays blocked until it has run. `wait` is
  // shared instead: the waiter can return while this lambda still holds the mutex.
  post_to_main([&fn, wait] {
    fn();
    std::lock_guard lock(wait->mutex);
    wait->done = true;
    wait->cv.notify_all();
  });
  std::unique_lock lock(wait->mutex);
  wait->cv.wait(lock, [&] { return wait->done; });
}

}  // namespace tovek::framework
