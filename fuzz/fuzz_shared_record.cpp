// libFuzzer target for the shared sign-in record reader: it accepts exactly what
// the record rules accept, and an accepted record reads back from its own text.
#include <cstddef>
#include <cstdint>

#include "run_check.h"
#include "signin_properties.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tovek::fuzzing::run_check(tovek::signin::fuzzing::check_shared_record, data, size);
}
