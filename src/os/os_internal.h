// Internal to the os module, shared by its source files.
#pragma once

#include <mutex>
#include <string>

namespace tovek::os::detail {

// Orders changes of this process's environment against the readers of it
// here (env_get and process starts): setenv may move the table that getenv
// and a starting child read.
std::mutex& environment_mutex();

// The system's description of an errno value ("No such file or directory").
std::string system_error_text(int error);

}  // namespace tovek::os::detail
