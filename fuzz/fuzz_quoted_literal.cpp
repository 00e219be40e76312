// libFuzzer target for the globals prelude's quoted literal: only the promised
// escapes, no raw control or separator, no quote inside, and it reads back.
#include <cstddef>
#include <cstdint>

#include "run_check.h"
#include "shell_properties.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tovek::fuzzing::run_check(tovek::shell::fuzzing::check_quoted_literal, data, size);
}
