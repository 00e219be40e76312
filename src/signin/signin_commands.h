// The page's sign-in commands and the blocking jobs behind them. Failures are
// the sign-in status words, given to the page unchanged.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "command.h"

namespace tovek::shell {

// The job outcome: a flag, or the status word of the failure.
using JobOutcome = std::expected<bool, std::string>;

// Decides the caller's trust on the delivering thread; the vault is read on
// the blocking pool, so no window waits for it.
void signin_state(framework::CommandCall call);
// Called on the delivering thread: they judge the caller there, as the page
// that made the call, and go on as a task of the runtime; answered when
// their blocking job ends, holding no runtime thread meanwhile.
void signin_mint(framework::CommandCall call);
void signin_share(framework::CommandCall call);
void signin_forget_here(framework::CommandCall call);
// A task from the start (it does not judge its caller).
void signin_forget(framework::CommandCall call);

// Each writes exactly one sign-in log line.
JobOutcome run_mint_job(const std::filesystem::path& dir, const std::string& access_token);
JobOutcome run_adopt_job(const std::filesystem::path& dir, const std::string& ticket);
JobOutcome run_forget_job(const std::filesystem::path& dir);

}  // namespace tovek::shell
