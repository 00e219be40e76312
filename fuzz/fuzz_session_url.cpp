// libFuzzer target for the session address parts: the next path stays on the
// panel's origin however a browser reads it, and the percent-encoder writes
// only unreserved bytes and %XX, which decode back to its input.
#include <cstddef>
#include <cstdint>

#include "run_check.h"
#include "signin_properties.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tovek::fuzzing::run_check(tovek::signin::fuzzing::check_session_url_parts, data, size);
}
