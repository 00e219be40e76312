// libFuzzer target for the shell's command selection and argument decoding:
// only the exact command names select a command, and every argument reader
// gives the value the JSON type rules give, or an error that names the command
// and the argument.
#include <cstddef>
#include <cstdint>

#include "dispatch_properties.h"
#include "run_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tovek::fuzzing::run_check(tovek::shell::fuzzing::check_dispatch, data, size);
}
