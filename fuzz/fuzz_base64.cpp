// libFuzzer target for the update chunks' lenient base64: it decodes as the rule
// restated one byte at a time, and reads back any bytes padded and line-broken.
#include <cstddef>
#include <cstdint>

#include "run_check.h"
#include "shell_properties.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tovek::fuzzing::run_check(tovek::shell::fuzzing::check_base64, data, size);
}
