// The credential vault that holds the shared sign-in record: one item of the
// Secret Service (through libsecret) in the default collection, found by the
// attributes "service" and "username" of the vault identity, so that every
// desktop app of the platform finds the same entry; its secret is the record
// text (text/plain, UTF-8).
//
// Promises: every call is bounded in time: a locked, hung or absent Secret
// Service comes back as an error text within a few seconds, never a hang. A
// store or delete whose change was already sent is the exception: it is
// waited for until it ends (at most 30 s), so that its answer says what
// became of the vault and no change lands after its caller moved on.
// Reading never changes the entry; a damaged entry reads as no record. A text
// longer than 1280 UTF-16 units is refused, so that a record behaves the same
// with every vault of the platform. Error texts name no secret. Any thread.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "record.h"

namespace tovek::signin {

struct SigninContext;

struct VaultIdentity {
  std::string service;
  std::string user;
};

// service "ir.tovek.desktop.signin", user "shared".
VaultIdentity vault_identity();

// The most UTF-16 units of text that one entry holds (2560 bytes).
inline constexpr size_t kVaultSecretMaxUnits = 1280;

// The longest that one vault call may take before it gives up with an error.
inline constexpr std::chrono::milliseconds kVaultCallLimit{5000};

// An opened entry: a connection to the Secret Service and the identity that
// finds the item. Released when dropped.
class VaultEntry {
 public:
  ~VaultEntry();
  VaultEntry(VaultEntry&&) noexcept;
  VaultEntry& operator=(VaultEntry&&) noexcept;

  // The secret; nullopt when there is no such item; an error text otherwise.
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> read_secret() const;
  // Creates the item or replaces its secret.
  [[nodiscard]] std::expected<void, std::string> write_secret(std::string_view text) const;
  // Removes every item of the identity; none at all is success too.
  [[nodiscard]] std::expected<void, std::string> remove() const;

 private:
  friend std::expected<VaultEntry, std::string> open_vault_entry(const SigninContext&);
  struct State;
  explicit VaultEntry(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Connects to the Secret Service for the context's vault identity.
[[nodiscard]] std::expected<VaultEntry, std::string> open_vault_entry(const SigninContext& ctx);

// A valid record; nullopt for no entry or one whose text is not an acceptable
// record (left as it is); an error text when the vault could not be read.
[[nodiscard]] std::expected<std::optional<SharedRecord>, std::string> read_shared_record(
    const SigninContext& ctx);

// Writes `text` as the entry's secret, creating or replacing the entry.
[[nodiscard]] std::expected<void, std::string> vault_store(const SigninContext& ctx,
                                                           std::string_view text);

// Removes the entry; success also when there was none.
[[nodiscard]] std::expected<void, std::string> vault_delete(const SigninContext& ctx);

// UTF-16 units of a UTF-8 text; nullopt when it is not UTF-8.
std::optional<size_t> utf16_length(std::string_view utf8);

}  // namespace tovek::signin
