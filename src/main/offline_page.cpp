#include "offline_page.h"

#include <unicode/utf8.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <utility>

#include "embedded/offline_html.h"

namespace tovek::shell {
namespace {

constexpr std::string_view kStatusPrefix = "کدِ خطا · error ";

// Appends "\uXXXX" for a code point of the Basic Multilingual Plane.
void append_unicode_escape(std::string& out, uint32_t code_point) {
  std::array<char, 7> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "\\u%04x", static_cast<unsigned>(code_point));
  out += buffer.data();
}

// One pass over the template: a value is never searched for placeholders,
// so a title that happens to contain "{{status}}" stays as it is.
std::string fill_template(std::string_view page,
                          std::span<const std::pair<std::string_view, std::string_view>> places) {
  std::string out;
  out.reserve(page.size() + 256);
  size_t at = 0;
  while (at < page.size()) {
    const size_t open = page.find("{{", at);
    if (open == std::string_view::npos) {
      out += page.substr(at);
      break;
    }
    out += page.substr(at, open - at);
    const size_t close = page.find("}}", open);
    const std::string_view name = close == std::string_view::npos
                                      ? std::string_view{}
                                      : page.substr(open + 2, close - open - 2);
    bool filled = false;
    for (const auto& [place, value] : places) {
      if (place == name) {
        out += value;
        filled = true;
        break;
      }
    }
    if (!filled) {
      // The template is fixed at build time; an unknown place is a broken build.
      std::fputs("offline page template: unknown placeholder\n", stderr);
      std::abort();
    }
    at = close + 2;
  }
  return out;
}

}  // namespace

std::string html_escape(std::string_view text) {
  // One pass gives the same text as the four replacements done one after the
  // other with "&" first: no entity written here is looked at again.
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
        break;
    }
  }
  return out;
}

std::string status_text(int32_t status) {
  return std::string(kStatusPrefix) + std::to_string(status);
}

std::string script_string_literal(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      append_unicode_escape(out, 0xFFFD);
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      // "<" keeps "</script" and "<!--" out of the script element, ">" and
      // "&" keep the text inert to any HTML reading, and U+2028/U+2029 end a
      // line in older script grammars.
      case '<':
      case '>':
      case '&':
      case 0x2028:
      case 0x2029:
        append_unicode_escape(out, static_cast<uint32_t>(c));
        break;
      default:
        if (c < 0x20) {
          append_unicode_escape(out, static_cast<uint32_t>(c));
        } else {
          out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
        }
        break;
    }
  }
  out += '"';
  return out;
}

std::string build_offline_page(std::string_view title, std::string_view start_address,
                               int32_t status) {
  const std::string escaped_title = html_escape(title);
  const std::string escaped_status = html_escape(status_text(status));
  const std::string retry = script_string_literal(start_address);
  const std::pair<std::string_view, std::string_view> places[] = {
      {"title", escaped_title},
      {"heading", escaped_title},
      {"status", escaped_status},
      {"retry", retry},
  };
  return fill_template(embedded::offline_html_text, places);
}

}  // namespace tovek::shell
