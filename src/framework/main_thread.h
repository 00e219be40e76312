// The main thread owns every window and web view. These helpers carry work
// there from any thread; they name no toolkit type.
#pragma once

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace tovek::framework {

// True on the thread that built the application (the one that runs the loop).
bool on_main_thread();

// How soon posted work runs: with the loop's ordinary work, or ahead of it
// on the next loop iteration (still in the order posted).
enum class MainPriority { normal, ahead };

// Queues `fn` for the main loop and returns at once; from the main thread too
// (then `fn` runs on a later loop iteration, never re-entrantly).
void post_to_main(std::move_only_function<void()> fn, MainPriority priority = MainPriority::normal);

// Runs `fn` on the main thread without waiting for it: at once when called
// there, posted otherwise. For work that only has to happen there, such as
// dropping the last reference to toolkit or engine objects.
void run_on_main_or_post(std::move_only_function<void()> fn);

// Runs `fn` on the main thread and waits for it: at once when already there,
// so that main-thread callers never wait on themselves.
void run_on_main_and_wait(const std::function<void()>& fn);

// As run_on_main_and_wait, answering what `fn` returns.
template <class F>
auto run_on_main(F&& fn) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    run_on_main_and_wait([&] { fn(); });
  } else {
    std::optional<R> result;
    run_on_main_and_wait([&] { result.emplace(fn()); });
    return std::move(*result);
  }
}

}  // namespace tovek::framework
