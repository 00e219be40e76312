// The page script every shell window runs at the start of each document,
// right after its globals prelude: the desktop bridge (speech messages to the
// speech commands) and the launcher guard. The platform domain that the
// bridge trusts is fixed into the text when the shell is built.
#pragma once

#include <string_view>

namespace tovek::shell {

// The whole script text (UTF-8), valid for the life of the process.
std::string_view page_script();

}  // namespace tovek::shell
