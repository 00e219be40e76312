// libFuzzer target for the sign-in API's reply reader on any status, body end and
// body: 401/403 always refused, other statuses and bodies by their table.
#include <cstddef>
#include <cstdint>

#include "run_check.h"
#include "signin_properties.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tovek::fuzzing::run_check(tovek::signin::fuzzing::check_json_reply, data, size);
}
