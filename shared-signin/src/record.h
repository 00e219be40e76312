// The shared sign-in record: the one small value through which all of the
// platform's desktop apps of a user share a sign-in session, and its text.
//
// Promises: `SharedRecord::create` makes only valid records; `to_json` writes
// the compact text every app reads; `parse_shared_record` accepts exactly the
// object and array shapes the apps agree on and answers nothing for any other
// text or for a record that breaks a rule. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovek::signin {

struct SharedRecord {
  uint8_t v = 1;              // format version, always 1
  std::string user_id;        // 1 to 64 bytes of A-Z a-z 0-9 - _
  std::string refresh_token;  // 16 to 4096 bytes of the token set (`is_token_text`)
  int64_t updated_at = 0;     // milliseconds since 1970 (`now_ms`)

  // A record with v 1 and updated_at now, or nothing when the user id or the
  // refresh token breaks its rule. The texts are taken as given, not trimmed.
  static std::optional<SharedRecord> create(std::string user_id, std::string refresh_token);

  // Compact JSON, members in the order v, user_id, refresh_token, updated_at.
  std::string to_json() const;

  // All four field rules hold.
  bool is_valid() const;

  bool operator==(const SharedRecord&) const = default;
};

// Every byte is one of A-Z a-z 0-9 + - . / = _ ~ (the empty text passes).
bool is_token_text(std::string_view text);
// 1 to 64 bytes, each one of A-Z a-z 0-9 - _.
bool is_user_id(std::string_view text);
// 16 to 4096 bytes of token text.
bool is_refresh_token(std::string_view text);

// The strict reader of a stored record text: one JSON object (keys in any
// order, `updated_at` optional, unknown keys skipped, no key twice) or array
// (three or four elements in field order), JSON white space around it and
// nothing else; exact types and ranges; then the field rules.
std::optional<SharedRecord> parse_shared_record(std::string_view text);

// Whole milliseconds since 1970-01-01 UTC, cut; 0 at or before the epoch.
int64_t now_ms();
// The same from system time as 100 ns ticks since 1601-01-01 UTC.
int64_t now_ms_from_ticks(uint64_t ticks_since_1601);

}  // namespace tovek::signin
