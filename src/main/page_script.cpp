#include "page_script.h"

#include "embedded/page_script_js.h"

namespace tovek::shell {

std::string_view page_script() {
  return embedded::page_script_js_text;
}

}  // namespace tovek::shell
