#include "sign_out.h"

#include "net.h"
#include "signin_dir.h"
#include "vault.h"

namespace tovek::signin {

std::expected<SignedOut, SigninStatus> shared_sign_out(const SigninContext& ctx) {
  auto lock = acquire_device_lock(ctx.dir, ctx.lock_timeout);
  if (!lock) return std::unexpected(SigninStatus::busy());

  auto record = read_shared_record(ctx);
  if (!record) return std::unexpected(SigninStatus::no_vault());

  // The server's answer does not matter: the local sign-out goes on anyway so
  // that the other apps follow even when the server cannot be reached.
  if (*record) logout(ctx.client, (*record)->refresh_token);

  // The logout call may have taken seconds: only a lock that is still ours
  // may clear the record.
  if (!lock->confirm()) return std::unexpected(SigninStatus::busy());
  if (!vault_delete(ctx)) return std::unexpected(SigninStatus::no_vault());

  write_signed_out_at(ctx.dir);
  return SignedOut{.removed = record->has_value()};
}

}  // namespace tovek::signin
