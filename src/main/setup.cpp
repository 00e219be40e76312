#include "setup.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "external_links.h"
#include "offline_hook.h"
#include "os.h"
#include "page_script.h"
#include "quoted_literal.h"
#include "signin_context.h"
#include "signin_log.h"
#include "signin_start.h"
#include "signin_watcher.h"
#include "startup.h"
#include "update_commands.h"
#include "url.h"

namespace tovek::shell {
namespace {

constexpr uint32_t kPrimaryLanguageMask = 0x3FF;

[[noreturn]] void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

bool begins_with_http(std::string_view address) { return address.substr(0, 4) == "http"; }

// The last run of non-white-space characters of UTF-8 text (invalid bytes
// count as U+FFFD, which is no white space).
std::string_view last_piece(std::string_view text) {
  const auto length = static_cast<int32_t>(text.size());
  int32_t piece_begin = 0, piece_end = 0;
  bool in_piece = false;
  for (int32_t offset = 0; offset < length;) {
    const int32_t start = offset;
    UChar32 c;
    U8_NEXT_OR_FFFD(text.data(), offset, length, c);
    if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
      in_piece = false;
    } else {
      if (!in_piece) piece_begin = start;
      in_piece = true;
      piece_end = offset;
    }
  }
  return text.substr(static_cast<size_t>(piece_begin), static_cast<size_t>(piece_end - piece_begin));
}

// One optional "+", then ASCII digits only, at most 4294967295.
std::optional<uint32_t> parse_decimal_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

framework::WindowContent main_window_content(const std::string& effective_start) {
  if (!begins_with_http(effective_start)) return framework::AssetContent{"index.html"};
  auto address = url::parse(effective_start);
  if (!address) fatal("invalid start address");
  return framework::ExternalContent{*address};
}

// Nobody joins the watcher; it ends at the first tick after the window is gone.
void start_watcher_thread(const framework::Window& window, const std::string& start_address) {
  try {
    std::thread(run_signin_watcher, window, start_address).detach();
  } catch (const std::system_error& error) {
    fatal(std::string("unable to start the sign-in watcher: ") + error.what());
  }
}

// The host of an http(s) start address, for the web process's early lookup.
std::optional<std::string> start_host(const std::string& start_address) {
  if (!begins_with_http(start_address)) return std::nullopt;
  auto address = url::parse(start_address);
  if (!address || !address->host()) return std::nullopt;
  return *address->host();
}

// The sign-in hand-off waits on its lock, the vault and two server calls;
// meanwhile this thread starts the main window's web and network processes,
// which take about as long to come up. The hand-off keeps its own order,
// and the main window is built only once it has answered.
std::string hand_off_while_warming_up(const framework::AppHandle& app,
                                      const std::string& start_address) {
  std::future<std::string> hand_off;
  try {
    hand_off = std::async(std::launch::async, start_shared_session, start_address);
  } catch (const std::system_error&) {
    return start_shared_session(start_address);  // no thread to spare: one after the other
  }
  if (auto host = start_host(start_address)) app.warm_up_web_process(*host);
  return hand_off.get();
}

}  // namespace

std::vector<std::string> maker_candidates(const framework::Config& config) {
  std::vector<std::string> candidates;
  if (config.publisher) candidates.push_back(*config.publisher);
  const std::string& id = config.identifier;
  if (auto first_dot = id.find('.'); first_dot != std::string::npos) {
    auto second_dot = id.find('.', first_dot + 1);
    candidates.push_back(id.substr(first_dot + 1, second_dot == std::string::npos
                                                      ? std::string::npos
                                                      : second_dot - first_dot - 1));
  }
  return candidates;
}

std::optional<std::string> boot_language_from_reg_output(std::string_view output) {
  std::string_view piece = last_piece(output);
  if (piece.empty()) return std::nullopt;
  auto value = parse_decimal_u32(piece);
  if (!value) return std::nullopt;
  switch (*value & kPrimaryLanguageMask) {
    case 41:
      return "fa";
    case 9:
      return "en";
    case 1:
      return "ar";
    default:
      return "";
  }
}

std::string boot_language(const framework::Config& config) {
  const os::ProcessOptions captured{.in = os::Stream::inherit, .out = os::Stream::capture, .err = os::Stream::capture};
  for (const std::string& maker : maker_candidates(config)) {
    std::string key = "HKCU\\Software\\" + maker + "\\" + config.product_name;
    auto run = os::run_and_wait("reg", {"query", key, "/v", "Installer Language"}, captured);
    if (!run) continue;
    if (auto language = boot_language_from_reg_output(run->out)) return *language;
  }
  return "";
}

std::string main_window_script(std::string_view start_address, std::string_view language) {
  std::string script = "window.__TK_PANEL_URL=";
  script += quoted_literal(start_address);
  script += ";\nwindow.__TK_BOOT_LANG=";
  script += quoted_literal(language);
  script += ";\n";
  script += page_script();
  return script;
}

std::expected<void, std::string> setup_app(framework::AppHandle app, std::string title,
                                           const std::string& start_address) {
  app.manage<UpdateState>(std::make_shared<UpdateState>());

  std::string effective_start = start_address;
  if (signin::shared_signin_enabled()) {
    effective_start = hand_off_while_warming_up(app, start_address);
  } else {
    signin::signin_log("start: off");
  }

  framework::WindowSpec spec;
  spec.label = "main";
  spec.content = main_window_content(effective_start);
  spec.title = std::move(title);
  spec.inner_size = {1280, 800};
  spec.min_inner_size = framework::LogicalSize{480, 360};
  spec.maximized = true;
  spec.init_scripts = {main_window_script(start_address, boot_language(app.config()))};
  spec.drag_drop_handler = false;
  auto window = app.build_window(std::move(spec));
  if (!window) return std::unexpected(window.error());

  install_external_link_hook(*window);
  if (begins_with_http(start_address)) {
    (void)window->with_platform_webview(
        [title = product_title(), &start_address](framework::PlatformWebView view) {
          install_offline_page_hook(view, title, start_address);
        });
  }

  if (signin::shared_signin_enabled()) {
    (void)window->on_event(on_main_window_event(*window, start_address));
    start_watcher_thread(*window, start_address);
  }
  return {};
}

}  // namespace tovek::shell
