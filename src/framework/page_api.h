// The page API script: the one global object (`window.__TOVEK_IPC__`) through
// which pages call commands and listen to events.
#pragma once

#include <string_view>

namespace tovek::framework {

// The embedded page/page_api.js. The text is one parenthesised function
// expression `(function (key, channel) {...})`; every web view runs it at
// document start in its top frame, called with its own random key and the
// name of its message channel, before any other script.
std::string_view page_api_script();

}  // namespace tovek::framework
