// What every shared sign-in operation works with: the `SigninContext` (vault
// identity, sign-in directory, lock time limit, HTTP client), the status
// words of their failures, and the switch "TOVEK_SHARED_SIGNIN".
//
// Promises: a context is built fresh for one operation and holds no secret;
// `SigninStatus::word` is the text that pages, logs and the command line
// show; the switch is read afresh at every call. Any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "net.h"
#include "vault.h"

namespace tovek::signin {

// The device lock's time limit, the same at every place that builds a context.
inline constexpr std::chrono::milliseconds kLockTimeout{3000};

struct SigninContext {
  VaultIdentity vault;
  std::filesystem::path dir;
  std::chrono::milliseconds lock_timeout;
  HttpClient client;
};

// Built in this order: `signin_dir`, `vault_identity`, 3 s, `http_client`.
SigninContext make_signin_context();
// The same for a sign-in directory computed by the caller (the jobs).
SigninContext make_signin_context(std::filesystem::path dir);

// The failure of a shared sign-in operation, shown by its word.
class SigninStatus {
 public:
  enum class Kind { Busy, Refused, NoVault, Other };

  static SigninStatus busy() { return SigninStatus(Kind::Busy, "busy"); }
  static SigninStatus refused() { return SigninStatus(Kind::Refused, "refused"); }
  static SigninStatus no_vault() { return SigninStatus(Kind::NoVault, "no-vault"); }
  // The jobs' own words: "bad-token", "bad-ticket", "unavailable", "bad-reply".
  static SigninStatus other(std::string word) { return SigninStatus(Kind::Other, std::move(word)); }

  Kind kind() const { return kind_; }
  const std::string& word() const { return word_; }
  bool operator==(const SigninStatus&) const = default;

 private:
  SigninStatus(Kind kind, std::string word) : kind_(kind), word_(std::move(word)) {}
  Kind kind_;
  std::string word_;
};

// Off only when "TOVEK_SHARED_SIGNIN", trimmed of Unicode white space, is
// exactly "0"; unset, not UTF-8, empty or any other value: on.
bool shared_signin_enabled();
// The same rule for a value as read (nullopt: unset).
bool shared_signin_enabled_for(const std::optional<std::string>& value);

// Text rules shared by the switch and the marker file.
bool is_utf8(std::string_view bytes);
// `utf8` without Unicode White_Space characters at either end.
std::string_view trim_white_space(std::string_view utf8);

}  // namespace tovek::signin
