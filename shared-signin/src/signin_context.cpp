#include "signin_context.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <limits>

#include "os.h"
#include "signin_dir.h"

namespace tovek::signin {

SigninContext make_signin_context() {
  return make_signin_context(signin_dir());
}

SigninContext make_signin_context(std::filesystem::path dir) {
  VaultIdentity vault = vault_identity();
  return SigninContext{std::move(vault), std::move(dir), kLockTimeout, http_client()};
}

bool shared_signin_enabled_for(const std::optional<std::string>& value) {
  if (!value || !is_utf8(*value)) return true;
  return trim_white_space(*value) != "0";
}

bool shared_signin_enabled() {
  return shared_signin_enabled_for(os::env_get("TOVEK_SHARED_SIGNIN"));
}

bool is_utf8(std::string_view bytes) {
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return false;
  const int32_t length = static_cast<int32_t>(bytes.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(bytes.data(), i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string_view trim_white_space(std::string_view utf8) {
  const int32_t length = static_cast<int32_t>(utf8.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(utf8.data(), next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(utf8.data(), begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return utf8.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

}  // namespace tovek::signin
