// libFuzzer target for the sign-out marker's text rule: any bytes read as the rule
// says, and every value written, with white space around it, reads back.
#include <cstddef>
#include <cstdint>

#include "run_check.h"
#include "signin_properties.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tovek::fuzzing::run_check(tovek::signin::fuzzing::check_signed_out_at, data, size);
}
