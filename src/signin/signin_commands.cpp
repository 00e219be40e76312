#include "signin_commands.h"

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "net.h"
#include "panel.h"
#include "record.h"
#include "sign_out.h"
#include "signin_context.h"
#include "signin_dir.h"
#include "signin_log.h"
#include "url.h"
#include "vault.h"

namespace tovek::shell {
namespace {

using namespace tovek::signin;

constexpr std::string_view kNotTrusted = "no";
constexpr std::string_view kNoWorker = "worker";

std::string word(NetError error) {
  switch (error) {
    case NetError::Refused:
      return "refused";
    case NetError::Unavailable:
      return "unavailable";
    case NetError::BadReply:
      return "bad-reply";
  }
  return "unavailable";
}

// Turns a ticket into a client session and stores it as the shared record,
// under the device lock that the caller holds. The server calls may have
// taken seconds: only a lock that is still provably ours may write.
JobOutcome store_client_session(const SigninContext& ctx, DeviceLock& lock,
                                const std::string& ticket) {
  auto session = client_session(ctx.client, ticket);
  if (!session) return std::unexpected(word(session.error()));
  auto record = SharedRecord::create(session->user_id, session->refresh_token);
  if (!record) return std::unexpected("no-vault");
  if (!lock.confirm()) return std::unexpected("busy");
  if (!vault_store(ctx, record->to_json())) return std::unexpected("no-vault");
  return true;
}

// The two record-making jobs: the blank check, the lock, then `work`, and one
// log line after the lock and the context are gone.
JobOutcome record_job(std::string_view name, std::string_view blank_word,
                      const std::filesystem::path& dir, const std::string& secret,
                      const std::function<JobOutcome(const SigninContext&, DeviceLock&)>& work) {
  JobOutcome outcome = [&]() -> JobOutcome {
    SigninContext ctx = make_signin_context(dir);
    if (trim_white_space(secret).empty()) return std::unexpected(std::string(blank_word));
    auto lock = acquire_device_lock(ctx.dir, ctx.lock_timeout);
    if (!lock) return std::unexpected("busy");
    return work(ctx, *lock);
  }();
  std::string line(name);
  line += outcome ? ": shared record written" : ": " + outcome.error();
  signin_log(line);
  return outcome;
}

// The call, kept alive across the job for the continuation that answers it.
using HeldCall = std::shared_ptr<framework::CommandCall>;

void answer_outcome(framework::CommandCall& call, const std::optional<JobOutcome>& outcome) {
  if (!outcome) return call.reject(std::string(kNoWorker));
  if (!*outcome) return call.reject(outcome->error());
  call.resolve(**outcome);
}

// Runs `job` on the blocking pool and hands its outcome to `next` on a runtime
// worker; no thread waits meanwhile.
void after_job(const HeldCall& call, std::function<JobOutcome()> job,
               std::function<void(framework::CommandCall&, std::optional<JobOutcome>)> next) {
  call->app()
      .runtime()
      .spawn_blocking(std::move(job))
      .then([call, next = std::move(next)](std::optional<JobOutcome> outcome) {
        next(*call, std::move(outcome));
      });
}

// The rest of a command whose caller was judged at delivery, as a task of
// the runtime: an untrusted caller gets "no" there, before anything else.
void continue_as_task(const HeldCall& call, bool trusted, std::function<void()> rest) {
  call->app().runtime().spawn([call, trusted, rest = std::move(rest)] {
    if (!trusted) return call->reject(std::string(kNotTrusted));
    rest();
  });
}

// `tovek_signin_mint` and `tovek_signin_share`: a trusted caller's text
// argument turned into a shared record by `job`. Run on the delivering
// thread, so that the trust is decided for the page that made the call,
// whatever the window shows by the time the task runs.
void record_command(framework::CommandCall call, std::string_view argument,
                    JobOutcome (*job)(const std::filesystem::path&, const std::string&)) {
  auto window = call.calling_window();
  if (!window) return call.reject(window.error());
  auto secret = call.text(argument);
  if (!secret) return call.reject(secret.error());
  const bool trusted = panel::is_trusted_main_window(*window);

  auto held = std::make_shared<framework::CommandCall>(std::move(call));
  continue_as_task(held, trusted, [held, secret = std::move(*secret), job]() mutable {
    if (!shared_signin_enabled()) return held->resolve(false);
    after_job(
        held, [dir = signin_dir(), secret = std::move(secret), job] { return job(dir, secret); },
        answer_outcome);
  });
}

// Signs the shared session out through the forget job; `next` gets the
// outcome (false at once when shared sign-in is off).
void forget_shared_signin(
    const HeldCall& call,
    std::function<void(framework::CommandCall&, std::optional<JobOutcome>)> next) {
  if (!shared_signin_enabled()) return next(*call, JobOutcome(false));
  after_job(
      call, [dir = signin_dir()] { return run_forget_job(dir); }, std::move(next));
}

}  // namespace

JobOutcome run_mint_job(const std::filesystem::path& dir, const std::string& access_token) {
  return record_job("mint", "bad-token", dir, access_token,
                    [&](const SigninContext& ctx, DeviceLock& lock) -> JobOutcome {
                      auto ticket = request_ticket(ctx.client, access_token);
                      if (!ticket) return std::unexpected(word(ticket.error()));
                      return store_client_session(ctx, lock, *ticket);
                    });
}

JobOutcome run_adopt_job(const std::filesystem::path& dir, const std::string& ticket) {
  return record_job("adopt", "bad-ticket", dir, ticket,
                    [&](const SigninContext& ctx, DeviceLock& lock) {
                      return store_client_session(ctx, lock, ticket);
                    });
}

JobOutcome run_forget_job(const std::filesystem::path& dir) {
  auto signed_out = [&] {
    SigninContext ctx = make_signin_context(dir);
    return shared_sign_out(ctx);
  }();
  if (!signed_out) {
    signin_log("forget: " + signed_out.error().word());
    return std::unexpected(signed_out.error().word());
  }
  signin_log(signed_out->removed ? "forget: record removed" : "forget: no record");
  return signed_out->removed;
}

void signin_state(framework::CommandCall call) {
  auto window = call.calling_window();
  if (!window) return call.reject(window.error());
  if (!panel::is_trusted_main_window(*window)) return call.reject(std::string(kNotTrusted));
  if (!shared_signin_enabled()) return call.resolve({{"signed_in", false}});
  // A vault that does not answer holds its reader for up to the call's
  // bound, and the delivering thread runs every window: the read goes to the
  // blocking pool, and the answer follows from there.
  auto held = std::make_shared<framework::CommandCall>(std::move(call));
  held->app()
      .runtime()
      .spawn_blocking([] {
        auto record = read_shared_record(make_signin_context());
        return record && record->has_value();
      })
      .then([held](std::optional<bool> signed_in) {
        // Only a record counts; a lost read is no record either.
        held->resolve({{"signed_in", signed_in.value_or(false)}});
      });
}

void signin_mint(framework::CommandCall call) {
  record_command(std::move(call), "access", run_mint_job);
}

void signin_share(framework::CommandCall call) {
  record_command(std::move(call), "ticket", run_adopt_job);
}

void signin_forget(framework::CommandCall call) {
  forget_shared_signin(std::make_shared<framework::CommandCall>(std::move(call)), answer_outcome);
}

void signin_forget_here(framework::CommandCall call) {
  auto window = call.calling_window();
  if (!window) return call.reject(window.error());
  const bool trusted = panel::is_trusted_main_window(*window);

  auto held = std::make_shared<framework::CommandCall>(std::move(call));
  continue_as_task(held, trusted, [held, window = *window] {
    forget_shared_signin(held,
                         [window](framework::CommandCall& call, std::optional<JobOutcome> outcome) {
                           if (!outcome || !*outcome) return answer_outcome(call, outcome);
                           // This app's own sign-out is no sign-out from elsewhere for the watcher.
                           LAST_SIGNED_OUT_AT.store(read_signed_out_at(signin_dir()));
                           signin_log("forget: this app clears its cookies now");
                           (void)window.clear_all_browsing_data();
                           if (auto panel = url::parse(panel::panel_address()))
                             (void)window.navigate(*panel);
                           answer_outcome(call, outcome);
                         });
  });
}

}  // namespace tovek::shell
