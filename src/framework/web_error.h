// The numeric web error status of a failed load: the values of the
// COREWEBVIEW2_WEB_ERROR_STATUS enumeration, which pages and the shell's
// offline page know. One table in web_error.cpp maps the engine's errors to it.
#pragma once

#include <cstdint>
#include <string_view>

namespace tovek::framework {

enum WebErrorStatus : int32_t {
  kWebErrorUnknown = 0,
  kWebErrorCertificateCommonNameIsIncorrect = 1,
  kWebErrorCertificateExpired = 2,
  kWebErrorClientCertificateContainsErrors = 3,
  kWebErrorCertificateRevoked = 4,
  kWebErrorCertificateIsInvalid = 5,
  kWebErrorServerUnreachable = 6,
  kWebErrorTimeout = 7,
  kWebErrorHttpInvalidServerResponse = 8,
  kWebErrorConnectionAborted = 9,
  kWebErrorConnectionReset = 10,
  kWebErrorDisconnected = 11,
  kWebErrorCannotConnect = 12,
  kWebErrorHostNameNotResolved = 13,
  kWebErrorOperationCanceled = 14,
  kWebErrorRedirectFailed = 15,
  kWebErrorUnexpectedError = 16,
  kWebErrorValidAuthenticationCredentialsRequired = 17,
  kWebErrorValidProxyAuthenticationRequired = 18,
};

// The status for an error of the engine or its network stack, given as the
// error domain's name (the GLib quark text, e.g. "g-io-error-quark") and code.
// Anything the table does not know is kWebErrorUnknown.
int32_t web_error_status(std::string_view domain, int code);

// The status for a certificate rejected with these GTlsCertificateFlags bits;
// the most specific problem wins.
int32_t web_error_status_for_certificate(uint32_t tls_flags);

}  // namespace tovek::framework
