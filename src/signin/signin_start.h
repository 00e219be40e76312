// The sign-in start hand-off: turns a stored shared session into a one-time
// ticket so that the main window opens already signed in.
#pragma once

#include <string>

namespace tovek::shell {

// Rotates the stored refresh token, stores the rotated record and answers the
// session address; on any failure answers `start_address` unchanged (the
// panel's own sign-in). Writes one sign-in log line; never fails. Blocks.
std::string start_shared_session(const std::string& start_address);

}  // namespace tovek::shell
