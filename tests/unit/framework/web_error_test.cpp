// The mapping of the engine's load errors to the numeric web error status.
#include "web_error.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

namespace tovek::framework {
namespace {

int32_t status_of(GQuark domain, int code) {
  return web_error_status(g_quark_to_string(domain), code);
}

TEST(WebErrorStatus, EngineAndNetworkErrorsMapToTheirStatus) {
  struct Case {
    GQuark domain;
    int code;
    int32_t status;
  };
  const Case cases[] = {
      // Loads cancelled by the user, by a newer navigation, or by a policy
      // decision are "operation canceled", which keeps the page; a
      // cancellation inside the network stack is a failed load.
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED, 14},
      {WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE, 14},
      {G_IO_ERROR, G_IO_ERROR_CANCELLED, 9},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_TRANSPORT, 12},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL, 16},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FAILED, 0},
      {WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_USE_RESTRICTED_PORT, 12},
      {G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, 12},
      {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, 7},
      {G_IO_ERROR, G_IO_ERROR_HOST_UNREACHABLE, 6},
      {G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE, 6},
      {G_IO_ERROR, G_IO_ERROR_HOST_NOT_FOUND, 13},
      {G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, 10},
      {G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED, 11},
      {G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT, 9},
      {G_IO_ERROR, G_IO_ERROR_INVALID_DATA, 8},
      {G_IO_ERROR, G_IO_ERROR_PROXY_NEED_AUTH, 18},
      {G_IO_ERROR, G_IO_ERROR_PROXY_AUTH_FAILED, 18},
      {G_IO_ERROR, G_IO_ERROR_NOT_FOUND, 0},  // a file error: nothing of the web's
      {G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, 13},
      {G_RESOLVER_ERROR, G_RESOLVER_ERROR_TEMPORARY_FAILURE, 13},
      {G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE, 5},
      {G_TLS_ERROR, G_TLS_ERROR_CERTIFICATE_REQUIRED, 3},
      {G_TLS_ERROR, G_TLS_ERROR_EOF, 9},
      {SOUP_SESSION_ERROR, SOUP_SESSION_ERROR_PARSING, 8},
      {SOUP_SESSION_ERROR, SOUP_SESSION_ERROR_TOO_MANY_REDIRECTS, 15},
      {SOUP_SESSION_ERROR, SOUP_SESSION_ERROR_REDIRECT_BAD_URI, 15},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(status_of(c.domain, c.code), c.status)
        << g_quark_to_string(c.domain) << " " << c.code;
  }
}

TEST(WebErrorStatus, TheSameCodeInAnotherDomainIsNotConfused) {
  // G_IO_ERROR_CANCELLED is 19; in another domain 19 means something else.
  EXPECT_EQ(status_of(G_RESOLVER_ERROR, G_IO_ERROR_CANCELLED), 0);
  EXPECT_EQ(web_error_status("some-other-error-quark", WEBKIT_NETWORK_ERROR_CANCELLED), 0);
  EXPECT_EQ(web_error_status("", 0), 0);
}

TEST(WebErrorStatus, CertificateFlagsGiveTheMostSpecificStatus) {
  struct Case {
    unsigned flags;
    int32_t status;
  };
  const Case cases[] = {
      {G_TLS_CERTIFICATE_UNKNOWN_CA, 5},
      {G_TLS_CERTIFICATE_BAD_IDENTITY, 1},
      {G_TLS_CERTIFICATE_EXPIRED, 2},
      {G_TLS_CERTIFICATE_REVOKED, 4},
      {G_TLS_CERTIFICATE_NOT_ACTIVATED, 5},
      {G_TLS_CERTIFICATE_INSECURE, 5},
      {G_TLS_CERTIFICATE_GENERIC_ERROR, 5},
      {G_TLS_CERTIFICATE_UNKNOWN_CA | G_TLS_CERTIFICATE_EXPIRED, 2},
      {G_TLS_CERTIFICATE_EXPIRED | G_TLS_CERTIFICATE_REVOKED, 4},
      {G_TLS_CERTIFICATE_EXPIRED | G_TLS_CERTIFICATE_BAD_IDENTITY, 1},
      {0, 5},  // rejected without a reason: still not valid
  };
  for (const Case& c : cases) {
    EXPECT_EQ(web_error_status_for_certificate(c.flags), c.status) << c.flags;
  }
}

}  // namespace
}  // namespace tovek::framework
