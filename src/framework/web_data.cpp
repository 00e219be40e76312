// The application's web data (one persistent web context, cookies in SQLite)
// and the local asset protocol.
#include <glib/gstdio.h>

#include "backend.h"

namespace tovek::framework::detail {
namespace {

// The identifier names the data directories; keep it one plain file name.
std::string directory_name(std::string_view identifier) {
  // Characters outside the set are dropped, not replaced: "com.example/My App" becomes
  // "com.exampleMyApp". Identifiers that differ only in dropped characters therefore share their
  // directories.
  std::string name;
  for (char c : identifier) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '-' || c == '_';
    if (plain) name.push_back(c);
  }
  // Dots pass the filter, so "../" arrives here as "..", which would name the parent of the user's
  // data directory. An identifier with no plain character ends up empty and would name that
  // directory itself.
  if (name.empty() || name == "." || name == "..") name = "tovek-app";
  return name;
}

std::string join(const char* base, const std::string& name) {
  gchar* path = g_build_filename(base, name.c_str(), nullptr);
  std::string out = path;
  g_free(path);
  return out;
}

// The engine reports the content type to the page only from the headers.
void set_content_type(WebKitURISchemeResponse* response, const char* mime) {
  webkit_uri_scheme_response_set_content_type(response, mime);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Replacing, unlike appending, leaves exactly one Content-Type header.
  soup_message_headers_replace(headers, "Content-Type", mime);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes them
}

void finish_not_found(WebKitURISchemeRequest* request) {
  // Static because the stream reads this memory without copying it, possibly after the function
  // has returned. The size less one leaves out the terminating zero: 9 bytes are sent.
  static constexpr char kBody[] = "not found";
  GInputStream* stream = g_memory_input_stream_new_from_data(kBody, sizeof kBody - 1, nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, sizeof kBody - 1);
  webkit_uri_scheme_response_set_status(response, 404, "Not Found");
  set_content_type(response, "text/plain");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Serves one request for the asset scheme from the application's embedded or otherwise supplied
// assets. Every path must finish the request exactly once, with the asset or with the 404 answer,
// or the page's load would be left hanging.
void asset_request_cb(WebKitURISchemeRequest* request, gpointer data) {
  const auto& app = *static_cast<const AppState*>(data);
  auto address = url::parse(webkit_uri_scheme_request_get_uri(request));
  // The handler is registered for the whole scheme, so the host has to be checked here.
  if (!address || !is_asset_address(*address)) {
    finish_not_found(request);
    return;
  }
  std::string path = address->pathname();
  auto bytes = app.context.assets.read(path);
  if (!bytes) {
    finish_not_found(request);
    return;
  }
  // The bytes move to the heap so that the body can outlive this call without a copy. `body`
  // borrows the vector's storage, and its free function deletes the vector when the last reference
  // goes, so the vector must not be changed or deleted elsewhere.
  auto* content = new std::vector<uint8_t>(std::move(*bytes));
  GBytes* body = g_bytes_new_with_free_func(
      content->data(), content->size(),
      [](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); }, content);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  std::string mime(mime_type_for(path));
  set_content_type(response, mime.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop only this function's references; the response and the stream hold their own for as
  // long as they need them.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

}  // namespace

// Nothing is put between host and path, so `path` must begin with a slash, as in "/index.html";
// without it the text would run into the host.
std::string asset_uri(std::string_view path) {
  return std::string(kAssetScheme) + "://" + kAssetHost + std::string(path);
}

// Scheme and host must both match. The command channel also uses this test to treat a page as
// local, so loosening it widens which pages get local permissions as well as which addresses are
// served.
bool is_asset_address(const url::Url& address) {
  return address.scheme() == kAssetScheme && address.host() == std::string(kAssetHost);
}

std::expected<void, std::string> prepare_web_data(AppState& app) {
  std::string name = directory_name(app.context.config.identifier);
  app.data_dir = join(g_get_user_data_dir(), name);
  app.cache_dir = join(g_get_user_cache_dir(), name);
  for (const std::string& dir : {app.data_dir, app.cache_dir}) {
    // An existing directory counts as success, so later starts pass through here too. Mode 0700
    // keeps newly created directories to the user alone.
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
      return std::unexpected("cannot create " + dir + ": " + g_strerror(errno));
    }
  }

  WebKitWebsiteDataManager* manager =
      webkit_website_data_manager_new("base-data-directory", app.data_dir.c_str(),
                                      "base-cache-directory", app.cache_dir.c_str(), nullptr);
  // Certificate errors end the load; nothing is ever trusted on a click.
  webkit_website_data_manager_set_tls_errors_policy(manager, WEBKIT_TLS_ERRORS_POLICY_FAIL);
  // The cookie manager belongs to the data manager and is not released here.
  WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(manager);
  std::string cookie_file = join(app.data_dir.c_str(), "cookies.sqlite");
  webkit_cookie_manager_set_persistent_storage(cookies, cookie_file.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  webkit_cookie_manager_set_accept_policy(cookies, WEBKIT_COOKIE_POLICY_ACCEPT_NO_THIRD_PARTY);

  app.web_context = webkit_web_context_new_with_website_data_manager(manager);
  // The web context keeps its own reference to the data manager.
  g_object_unref(manager);

  // The callback gets `app` as a bare pointer with no destroy function, so the AppState must stay
  // at this address for as long as the context can deliver requests.
  webkit_web_context_register_uri_scheme(app.web_context, kAssetScheme, asset_request_cb, &app,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(app.web_context);
  // Secure: its pages are secure contexts. Display-isolated: only its own
  // pages may load from it, never a remote page. CORS-enabled: its own pages
  // may fetch() from it. (Registering it "local" would refuse even those.)
  webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_display_isolated(security, kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
  return {};
}

}  // namespace tovek::framework::detail
