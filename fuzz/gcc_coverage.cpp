// Lets libFuzzer (from clang's runtime) steer by the coverage hooks of gcc.
//
// gcc's -fsanitize-coverage=trace-pc calls __sanitizer_cov_trace_pc at the
// start of every basic block; libFuzzer does not read that hook (its own
// definition, weakened by the build so that this one wins, only refuses to
// run). It reads 8-bit counters with a table of their PCs, which clang lays
// out per module at compile time. Here a block counts in the slot that a hash
// of its offset in the executable names, so that every process of a run
// (-fork, -merge) sees the same block in the same slot; blocks whose hashes
// meet share a counter, as in an AFL edge map. The slot's PC table entry
// names the first block seen there, for "cov:" and -print_pcs. gcc's
// comparison hooks (trace-cmp) go to libFuzzer's own handlers, except the
// float ones, which libFuzzer has no use for.
//
// Built into each fuzz target of a gcc build, never instrumented itself.
#include <cstddef>
#include <cstdint>

#define TOVEK_UNWATCHED __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined")))

extern "C" {
void __sanitizer_cov_8bit_counters_init(uint8_t* begin, uint8_t* end);
void __sanitizer_cov_pcs_init(const uintptr_t* begin, const uintptr_t* end);
// Where the linker placed the start of the executable.
extern const char __executable_start;
}

namespace {

constexpr unsigned kSlotBits = 17;
constexpr size_t kSlots = size_t{1} << kSlotBits;

struct PcEntry {
  uintptr_t pc;
  uintptr_t flags;
};

alignas(4096) uint8_t counters[kSlots];
PcEntry pc_table[kSlots];

TOVEK_UNWATCHED __attribute__((constructor)) void register_counters() {
  __sanitizer_cov_8bit_counters_init(counters, counters + kSlots);
  __sanitizer_cov_pcs_init(reinterpret_cast<const uintptr_t*>(pc_table),
                           reinterpret_cast<const uintptr_t*>(pc_table + kSlots));
}

}  // namespace

extern "C" TOVEK_UNWATCHED void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  const uint64_t offset = pc - reinterpret_cast<uintptr_t>(&__executable_start);
  const size_t slot = static_cast<size_t>((offset * 0x9E3779B97F4A7C15ull) >> (64 - kSlotBits));
  if (__atomic_load_n(&pc_table[slot].pc, __ATOMIC_RELAXED) == 0) {
    __atomic_store_n(&pc_table[slot].pc, pc, __ATOMIC_RELAXED);
  }
  ++counters[slot];
}

extern "C" TOVEK_UNWATCHED void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" TOVEK_UNWATCHED void __sanitizer_cov_trace_cmpd(double, double) {}

// UBSan runs apart from ASan in a gcc build, so libFuzzer's death callback
// never hears of its reports; aborting instead raises the signal that
// libFuzzer catches, and the input is kept.
extern "C" TOVEK_UNWATCHED const char* __ubsan_default_options() {
  return "abort_on_error=1:print_stacktrace=1";
}
