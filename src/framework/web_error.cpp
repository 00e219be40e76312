#include "web_error.h"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <array>

namespace tovek::framework {
namespace {

struct Row {
  GQuark (*domain)();
  int code;
  int32_t status;
};

// The engine reports a failed load with its own error domains (network and
// policy) or passes on the error of the network stack underneath: GIO
// sockets, the resolver, TLS and the HTTP session. Codes missing here are
// "unknown" (0); the nearest status is chosen where the meanings differ.
constexpr std::array kRows = {
    // The engine's own errors.
    Row{webkit_network_error_quark, WEBKIT_NETWORK_ERROR_CANCELLED, kWebErrorOperationCanceled},
    Row{webkit_network_error_quark, WEBKIT_NETWORK_ERROR_TRANSPORT, kWebErrorCannotConnect},
    Row{webkit_network_error_quark, WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL,
        kWebErrorUnexpectedError},
    Row{webkit_network_error_quark, WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST,
        kWebErrorUnexpectedError},
    Row{webkit_policy_error_quark, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE,
        kWebErrorOperationCanceled},
    Row{webkit_policy_error_quark, WEBKIT_POLICY_ERROR_CANNOT_SHOW_MIME_TYPE,
        kWebErrorUnexpectedError},
    Row{webkit_policy_error_quark, WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI, kWebErrorUnexpectedError},
    Row{webkit_policy_error_quark, WEBKIT_POLICY_ERROR_CANNOT_USE_RESTRICTED_PORT,
        kWebErrorCannotConnect},
    // Sockets. A load cancelled by the user or by a newer navigation fails
    // with the engine's own error above; a cancellation that reaches the view
    // from the stack underneath is the stack's own doing (seen on a loaded
    // machine for a certificate the engine rejected), so the load failed.
    Row{g_io_error_quark, G_IO_ERROR_CANCELLED, kWebErrorConnectionAborted},
    Row{g_io_error_quark, G_IO_ERROR_TIMED_OUT, kWebErrorTimeout},
    Row{g_io_error_quark, G_IO_ERROR_CONNECTION_REFUSED, kWebErrorCannotConnect},
    Row{g_io_error_quark, G_IO_ERROR_HOST_UNREACHABLE, kWebErrorServerUnreachable},
    Row{g_io_error_quark, G_IO_ERROR_NETWORK_UNREACHABLE, kWebErrorServerUnreachable},
    Row{g_io_error_quark, G_IO_ERROR_HOST_NOT_FOUND, kWebErrorHostNameNotResolved},
    Row{g_io_error_quark, G_IO_ERROR_CONNECTION_CLOSED, kWebErrorConnectionReset},
    Row{g_io_error_quark, G_IO_ERROR_NOT_CONNECTED, kWebErrorDisconnected},
    Row{g_io_error_quark, G_IO_ERROR_PARTIAL_INPUT, kWebErrorConnectionAborted},
    Row{g_io_error_quark, G_IO_ERROR_INVALID_DATA, kWebErrorHttpInvalidServerResponse},
    Row{g_io_error_quark, G_IO_ERROR_MESSAGE_TOO_LARGE, kWebErrorHttpInvalidServerResponse},
    Row{g_io_error_quark, G_IO_ERROR_PROXY_FAILED, kWebErrorCannotConnect},
    Row{g_io_error_quark, G_IO_ERROR_PROXY_NOT_ALLOWED, kWebErrorCannotConnect},
    Row{g_io_error_quark, G_IO_ERROR_PROXY_NEED_AUTH, kWebErrorValidProxyAuthenticationRequired},
    Row{g_io_error_quark, G_IO_ERROR_PROXY_AUTH_FAILED, kWebErrorValidProxyAuthenticationRequired},
    // Name resolution.
    Row{g_resolver_error_quark, G_RESOLVER_ERROR_NOT_FOUND, kWebErrorHostNameNotResolved},
    Row{g_resolver_error_quark, G_RESOLVER_ERROR_TEMPORARY_FAILURE, kWebErrorHostNameNotResolved},
    Row{g_resolver_error_quark, G_RESOLVER_ERROR_INTERNAL, kWebErrorHostNameNotResolved},
    // TLS, when the engine reports the handshake's error rather than the
    // certificate's flags (see web_error_status_for_certificate).
    Row{g_tls_error_quark, G_TLS_ERROR_BAD_CERTIFICATE, kWebErrorCertificateIsInvalid},
    Row{g_tls_error_quark, G_TLS_ERROR_CERTIFICATE_REQUIRED,
        kWebErrorClientCertificateContainsErrors},
    Row{g_tls_error_quark, G_TLS_ERROR_BAD_CERTIFICATE_PASSWORD,
        kWebErrorClientCertificateContainsErrors},
    Row{g_tls_error_quark, G_TLS_ERROR_NOT_TLS, kWebErrorHttpInvalidServerResponse},
    Row{g_tls_error_quark, G_TLS_ERROR_HANDSHAKE, kWebErrorCannotConnect},
    Row{g_tls_error_quark, G_TLS_ERROR_EOF, kWebErrorConnectionAborted},
    Row{g_tls_error_quark, G_TLS_ERROR_INAPPROPRIATE_FALLBACK, kWebErrorCannotConnect},
    // The HTTP session.
    Row{soup_session_error_quark, SOUP_SESSION_ERROR_PARSING, kWebErrorHttpInvalidServerResponse},
    Row{soup_session_error_quark, SOUP_SESSION_ERROR_ENCODING, kWebErrorHttpInvalidServerResponse},
    Row{soup_session_error_quark, SOUP_SESSION_ERROR_TOO_MANY_REDIRECTS, kWebErrorRedirectFailed},
    Row{soup_session_error_quark, SOUP_SESSION_ERROR_TOO_MANY_RESTARTS, kWebErrorRedirectFailed},
    Row{soup_session_error_quark, SOUP_SESSION_ERROR_REDIRECT_NO_LOCATION, kWebErrorRedirectFailed},
    Row{soup_session_error_quark, SOUP_SESSION_ERROR_REDIRECT_BAD_URI, kWebErrorRedirectFailed},
};

}  // namespace

int32_t web_error_status(std::string_view domain, int code) {
  for (const Row& row : kRows) {
    if (row.code == code && domain == g_quark_to_string(row.domain())) return row.status;
  }
  return kWebErrorUnknown;
}

int32_t web_error_status_for_certificate(uint32_t tls_flags) {
  // Most specific first: a wrong name or a revoked or expired certificate
  // says more than "not trusted".
  if (tls_flags & G_TLS_CERTIFICATE_BAD_IDENTITY) return kWebErrorCertificateCommonNameIsIncorrect;
  if (tls_flags & G_TLS_CERTIFICATE_REVOKED) return kWebErrorCertificateRevoked;
  if (tls_flags & G_TLS_CERTIFICATE_EXPIRED) return kWebErrorCertificateExpired;
  return kWebErrorCertificateIsInvalid;
}

}  // namespace tovek::framework
