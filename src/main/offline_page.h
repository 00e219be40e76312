// The page the main window shows in place of the web view's own error page
// when a navigation fails: a dark Persian/English page naming the error
// status, which loads the start address again on its button and every 10 s.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tovek::shell {

// The web error status of a navigation that was cancelled (by the user or by
// a newer navigation); such a failure leaves the page as it is.
inline constexpr int32_t kWebErrorCancelled = 14;

// Replaces "&", "<", ">" and the double quote by their entities, in that
// order, so the ampersands of the entities are not replaced again.
std::string html_escape(std::string_view text);

// "کدِ خطا · error " followed by the status in decimal.
std::string status_text(int32_t status);

// `text` as a script string literal (JSON form, UTF-8) whose parsed value is
// exactly `text`. "<", ">", "&", U+2028 and U+2029 are written as \u escapes,
// so nothing in it can end the literal or the script element early. Bytes
// that are not UTF-8 stand as U+FFFD, as a browser would decode them.
std::string script_string_literal(std::string_view text);

// The whole offline page (UTF-8, no line feed at the end).
std::string build_offline_page(std::string_view title, std::string_view start_address,
                               int32_t status);

}  // namespace tovek::shell
