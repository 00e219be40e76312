// A hint to the processor inside a short busy wait (internal to the
// framework): it lets the other hardware thread of the core run meanwhile.
#pragma once

#include <thread>

namespace tovek::framework::detail {

inline void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace tovek::framework::detail
