// The sign-in log: "[tovek-signin] " followed by the message and a line feed
// on the standard error stream, written with one write so that lines of
// concurrent jobs never interleave. Callers pass only fixed messages and
// status words: never a token, ticket, user id, session address or the
// detail of a lock, vault or HTTP failure.
#pragma once

#include <string>
#include <string_view>

namespace tovek::signin {

inline constexpr std::string_view kSigninLogPrefix = "[tovek-signin] ";

// The whole line as it is written, line feed included.
std::string signin_log_line(std::string_view message);

// Writes the line; a missing or failing standard error stream is no error.
void signin_log(std::string_view message);

}  // namespace tovek::signin
