// The shared sign-out: ends the shared sign-in for every desktop app of the
// user. Under the device lock it signs the stored refresh token out on the
// server (whatever the server answers), removes the vault entry and advances
// the "signed-out-at" marker that the other running apps watch.
//
// Promises: fails only as busy (lock not obtained) or no-vault (the vault
// could not be read or cleared, and then the marker is left alone); a server
// that is down or refuses never stops the sign-out. Blocks the calling thread
// (about 3 s for the lock, 8 s for the server, a few for the vault at most).
#pragma once

#include <expected>

#include "signin_context.h"

namespace tovek::signin {

struct SignedOut {
  bool removed = false;  // a valid record was stored when the sign-out began
};

[[nodiscard]] std::expected<SignedOut, SigninStatus> shared_sign_out(const SigninContext& ctx);

}  // namespace tovek::signin
