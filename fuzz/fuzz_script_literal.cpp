// libFuzzer target for the offline page's script string: nothing in it can end the
// script element, and as JSON it is the input as a browser decodes it.
#include <cstddef>
#include <cstdint>

#include "run_check.h"
#include "shell_properties.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tovek::fuzzing::run_check(tovek::shell::fuzzing::check_script_string_literal, data, size);
}
