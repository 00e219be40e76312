#include "window_commands.h"

#include <algorithm>

#include "os.h"
#include "page_script.h"
#include "panel.h"
#include "quoted_literal.h"
#include "url.h"

namespace tovek::shell {
namespace {

constexpr std::string_view kUnknownOp = "tovek_window_ctl: unknown op";
constexpr std::string_view kDefaultLabel = "tovek-game";
constexpr std::string_view kDefaultTitle = "تووک";
constexpr std::string_view kTitleNul = "tovek_open_window: title holds a NUL character";
constexpr std::string_view kMainLabel = "main";
constexpr std::string_view kMainReserved = "tovek_open_window: the label main is the main window's";
constexpr size_t kMaxLabel = 48;

struct Limits {
  double min_width, max_width, min_height, max_height;
};
constexpr Limits kResizeLimits{320, 7680, 240, 4320};
constexpr Limits kNewWindowLimits{480, 7680, 360, 4320};
constexpr double kDefaultWidth = 1280;
constexpr double kDefaultHeight = 800;

double clamp_to(double value, double low, double high) { return std::min(std::max(value, low), high); }

framework::LogicalSize limited_size(std::optional<double> width, std::optional<double> height,
                                    const Limits& limits) {
  return {clamp_to(width.value_or(kDefaultWidth), limits.min_width, limits.max_width),
          clamp_to(height.value_or(kDefaultHeight), limits.min_height, limits.max_height)};
}

std::expected<nlohmann::json, std::string> done(std::expected<void, std::string> step) {
  if (!step) return std::unexpected(step.error());
  return nullptr;
}

// An https address on the panel host, as the parser wrote it, or which of the
// two texts applies.
enum class AddressProblem { bad_address, foreign_host };
std::expected<url::Url, AddressProblem> panel_host_address(const url::Url& panel,
                                                           const std::string& text) {
  auto address = url::parse(text);
  if (!address) return std::unexpected(AddressProblem::bad_address);
  if (address->scheme() != "https" || !address->host() || address->host() != panel.host()) {
    return std::unexpected(AddressProblem::foreign_host);
  }
  return *address;
}

}  // namespace

std::string window_label_for(std::string_view requested) {
  std::string label;
  for (char c : requested) {
    if (label.size() == kMaxLabel) break;
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
    if (keep) label.push_back(c);
  }
  return label.empty() ? std::string(kDefaultLabel) : label;
}

std::string further_window_script(std::string_view panel_href) {
  std::string script = "window.__TK_PANEL_URL=";
  script += quoted_literal(panel_href);
  script += ";\n";
  script += page_script();
  return script;
}

std::expected<nlohmann::json, std::string> window_ctl(const framework::CommandCall& call) {
  auto window = call.calling_window();
  if (!window) return std::unexpected(window.error());
  auto op = call.text("op");
  if (!op) return std::unexpected(op.error());
  auto width = call.optional_f64("width");
  if (!width) return std::unexpected(width.error());
  auto height = call.optional_f64("height");
  if (!height) return std::unexpected(height.error());

  const framework::Window& w = *window;
  if (*op == "size") {
    (void)w.set_fullscreen(false);
    (void)w.unmaximize();
    auto size = limited_size(*width, *height, kResizeLimits);
    if (auto resized = w.set_inner_size(size.width, size.height); !resized) {
      return std::unexpected(resized.error());
    }
    (void)w.center();
    return nullptr;
  }
  if (*op == "close") return done(w.close());
  if (*op == "front") {
    (void)w.show();
    return done(w.focus());
  }
  if (*op == "framed") return done(w.set_decorations(true));
  if (*op == "frameless") return done(w.set_decorations(false));
  if (*op == "maximize") return done(w.maximize());
  if (*op == "fullscreen") return done(w.set_fullscreen(true));
  return std::unexpected(std::string(kUnknownOp));
}

std::expected<nlohmann::json, std::string> open_window(const framework::CommandCall& call) {
  const framework::AppHandle& app = call.app();
  auto url_text = call.text("url");
  if (!url_text) return std::unexpected(url_text.error());
  auto width = call.optional_f64("width");
  if (!width) return std::unexpected(width.error());
  auto height = call.optional_f64("height");
  if (!height) return std::unexpected(height.error());
  auto label_text = call.optional_text("label");
  if (!label_text) return std::unexpected(label_text.error());
  auto title = call.optional_text("title");
  if (!title) return std::unexpected(title.error());
  // A window title is a C string for the toolkit; a NUL would cut it short.
  if (*title && (*title)->find('\0') != std::string::npos) {
    return std::unexpected(std::string(kTitleNul));
  }

  auto panel = url::parse(panel::panel_address());
  if (!panel) return std::unexpected(std::string("tovek_open_window: no panel address"));
  auto address = panel_host_address(*panel, *url_text);
  if (!address) {
    return std::unexpected(std::string(address.error() == AddressProblem::bad_address
                                           ? "tovek_open_window: bad address"
                                           : "tovek_open_window: foreign host refused"));
  }

  std::string label = window_label_for(label_text->value_or(""));
  if (auto existing = app.window(label)) {
    (void)existing->show();
    (void)existing->focus();
    return nullptr;
  }
  // "main" names the window the trusted-caller check trusts; once that
  // window is gone, no further window may take its label.
  if (label == kMainLabel) return std::unexpected(std::string(kMainReserved));

  framework::WindowSpec spec;
  spec.label = label;
  spec.content = framework::ExternalContent{*address};
  spec.title = title->value_or(std::string(kDefaultTitle));
  spec.inner_size = limited_size(*width, *height, kNewWindowLimits);
  spec.focus = true;
  spec.init_scripts = {further_window_script(panel->href())};
  auto built = app.build_window(std::move(spec));
  if (!built) return std::unexpected(built.error());
  (void)built->focus();
  return nullptr;
}

std::expected<nlohmann::json, std::string> open_app_window(const framework::CommandCall& call) {
  auto url_text = call.text("url");
  if (!url_text) return std::unexpected(url_text.error());
  auto panel = url::parse(panel::panel_address());
  if (!panel) return std::unexpected(std::string("tovek_open_app_window: no panel address"));
  auto address = panel_host_address(*panel, *url_text);
  if (!address) {
    return std::unexpected(std::string(address.error() == AddressProblem::bad_address
                                           ? "bad address"
                                           : "foreign host refused"));
  }
  auto program = os::current_exe_path();
  if (!program) return std::unexpected(program.error());
  if (auto started = os::spawn_detached(*program, {address->href()}); !started) {
    return std::unexpected(started.error());
  }
  return nullptr;
}

}  // namespace tovek::shell
