#include "signin_start.h"

#include <expected>
#include <string_view>

#include "net.h"
#include "record.h"
#include "session_url.h"
#include "signin_context.h"
#include "signin_dir.h"
#include "signin_log.h"
#include "vault.h"

namespace tovek::shell {
namespace {

using namespace tovek::signin;

// Why the panel keeps its own sign-in, by the word the log shows.
enum class StartFallback { NoRecord, Refused, Offline, Busy, NoVault };

std::string_view word(StartFallback reason) {
  switch (reason) {
    case StartFallback::NoRecord:
      return "no-record";
    case StartFallback::Refused:
      return "refused";
    case StartFallback::Offline:
      return "offline";
    case StartFallback::Busy:
      return "busy";
    case StartFallback::NoVault:
      return "no-vault";
  }
  return "offline";
}

// A refusal means the stored session is dead: it is removed so that no app
// tries it again. Any other failure keeps it for the next start. Like every
// change of the record, the removal needs a lock that is still ours.
StartFallback after_failed_call(const SigninContext& ctx, DeviceLock& lock, NetError error) {
  if (error != NetError::Refused) return StartFallback::Offline;
  if (!lock.confirm()) return StartFallback::Busy;
  (void)vault_delete(ctx);
  return StartFallback::Refused;
}

std::expected<std::string, StartFallback> hand_off(const SigninContext& ctx,
                                                   const std::string& start_address) {
  auto lock = acquire_device_lock(ctx.dir, ctx.lock_timeout);
  if (!lock) return std::unexpected(StartFallback::Busy);

  auto stored = read_shared_record(ctx);
  if (!stored) return std::unexpected(StartFallback::NoVault);
  if (!*stored) return std::unexpected(StartFallback::NoRecord);
  const SharedRecord& record = **stored;

  auto refreshed = refresh_session(ctx.client, record.refresh_token);
  if (!refreshed) return std::unexpected(after_failed_call(ctx, *lock, refreshed.error()));

  auto rotated = SharedRecord::create(record.user_id, refreshed->refresh_token);
  if (!rotated) return std::unexpected(StartFallback::NoVault);
  if (!lock->confirm()) return std::unexpected(StartFallback::Busy);
  if (!vault_store(ctx, rotated->to_json())) return std::unexpected(StartFallback::NoVault);

  auto ticket = request_ticket(ctx.client, refreshed->token);
  if (!ticket) return std::unexpected(after_failed_call(ctx, *lock, ticket.error()));
  return session_url(*ticket, normalize_next(start_address));
}  // the device lock is released here, before the log line

}  // namespace

std::string start_shared_session(const std::string& start_address) {
  SigninContext ctx = make_signin_context();
  LAST_SIGNED_OUT_AT.store(read_signed_out_at(ctx.dir));
  auto session = hand_off(ctx, start_address);
  if (!session) {
    signin_log("start: own sign-in (" + std::string(word(session.error())) + ")");
    return start_address;
  }
  signin_log("start: shared session → ticket hand-off");
  return std::move(*session);
}

}  // namespace tovek::shell
