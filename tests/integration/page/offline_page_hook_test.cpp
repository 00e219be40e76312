// The offline-page hook on a real framework window: the application runs on
// the main thread as the shell's does; the tests run on a second thread and
// reach the window only through the framework's own handles. Failures are
// real ones (a refused connection on loopback, a load abandoned for a newer
// one), and the retry goes to a real local server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "app.h"
#include "offline_hook.h"
#include "offline_page.h"
#include "url.h"
#include "web_view_host.h"
#include "window.h"

namespace tovek::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::optional<framework::AppHandle> g_app;
PageServer* g_server = nullptr;

// A loopback port that nothing listens on (the test has a network namespace
// of its own, so nothing takes it later). Browsers refuse some well-known
// ports outright without a failed load, so it must not be a fixed low one.
uint16_t unused_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::abort();
  }
  close(fd);
  return ntohs(address.sin_port);
}

const std::string kRefused = "http://127.0.0.1:" + std::to_string(unused_port()) + "/down";
const std::string kRefusedToo = "http://127.0.0.1:" + std::to_string(unused_port()) + "/down-too";

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Evaluates `expression` in the window's top frame.
std::expected<json, std::string> eval(const framework::Window& window,
                                      const std::string& expression) {
  auto result = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
  auto future = result->get_future();
  auto delivered = window.with_platform_webview([&](framework::PlatformWebView view) {
    auto started = view.evaluate_script(
        expression, [result](std::expected<std::string, std::string> r) { result->set_value(r); });
    if (!started) result->set_value(std::unexpected(started.error()));
  });
  if (!delivered) return std::unexpected(delivered.error());
  if (future.wait_for(20s) != std::future_status::ready) return std::unexpected("timed out");
  auto text = future.get();
  if (!text) return std::unexpected(text.error());
  return json::parse(*text);
}

std::string committed(const framework::Window& window) {
  auto address = window.url();
  return address ? address->href() : "";
}

bool shows_offline_page(const framework::Window& window) {
  auto r = eval(window, "document.getElementById('r') !== null && typeof U === 'string'");
  return r && *r == true;
}

bool shows_loaded(const framework::Window& window, const std::string& address) {
  if (committed(window) != address) return false;
  auto state = eval(window, "document.readyState");
  return state && *state == "complete";
}

struct Failure {
  int32_t status;
  std::string uri;
};

class OfflinePageHook : public testing::Test {
 protected:
  std::string start() const { return g_server->origin() + "/app/panel?a=1&b=2"; }

  // The main window as the setup step builds it, with a recorder of failed
  // loads ahead of the hook (it lets every failure through to the hook).
  framework::Window open_main() {
    framework::WindowSpec spec;
    spec.label = "main";
    spec.title = kTitle;
    spec.content = framework::ExternalContent{*url::parse(start())};
    spec.inner_size = {640, 480};
    auto window = g_app->build_window(std::move(spec));
    if (!window) {
      ADD_FAILURE() << window.error();
      std::abort();
    }
    auto installed = window->with_platform_webview([this](framework::PlatformWebView view) {
      (void)view.on_load_failed([this](int32_t status, std::string_view uri) {
        std::lock_guard lock(mutex_);
        failures_.push_back({status, std::string(uri)});
        return false;
      });
      shell::install_offline_page_hook(view, kTitle, start());
    });
    EXPECT_TRUE(installed.has_value());
    EXPECT_TRUE(wait_until([&] { return shows_loaded(*window, start()); }));
    return *window;
  }

  std::vector<Failure> failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
  }

  void TearDown() override {
    for (const auto& window : g_app->windows()) (void)window.close();
    wait_until([] { return g_app->windows().empty(); });
  }

  static constexpr const char* kTitle = "Orvelin <test> & co";
  mutable std::mutex mutex_;
  std::vector<Failure> failures_;
};

TEST_F(OfflinePageHook, FailedLoadShowsTheOfflinePageWhoseRetryLoadsTheStart) {
  framework::Window window = open_main();
  ASSERT_TRUE(window.navigate(*url::parse(kRefused)).has_value());
  ASSERT_TRUE(wait_until([&] { return shows_offline_page(window); }));

  const auto seen = failures();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].uri, kRefused);
  EXPECT_NE(seen[0].status, shell::kWebErrorCancelled);
  auto page = eval(window,
                   "({retry: U, title: document.title, small: "
                   "document.querySelector('small').textContent})");
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ((*page)["retry"], start());
  EXPECT_EQ((*page)["title"], kTitle);
  EXPECT_EQ((*page)["small"], shell::status_text(seen[0].status));

  // Showing the offline page is no failure of its own.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(failures().size(), 1u);

  // The retry goes to the start address, whichever address failed.
  const size_t before = g_server->count("/app/panel");
  ASSERT_TRUE(eval(window, "document.getElementById('r').click(), true").has_value());
  EXPECT_TRUE(wait_until([&] { return shows_loaded(window, start()); }));
  EXPECT_EQ(g_server->count("/app/panel"), before + 1);
  EXPECT_EQ(g_server->requests().back().query, "a=1&b=2");
}

TEST_F(OfflinePageHook, EveryFailureGetsAFreshOfflinePage) {
  framework::Window window = open_main();
  ASSERT_TRUE(window.navigate(*url::parse(kRefused)).has_value());
  ASSERT_TRUE(wait_until([&] { return shows_offline_page(window); }));
  ASSERT_TRUE(eval(window, "window.__first = true").has_value());

  ASSERT_TRUE(window.navigate(*url::parse(kRefusedToo)).has_value());
  ASSERT_TRUE(wait_until([&] {
    auto fresh = eval(window, "window.__first === undefined && typeof U === 'string'");
    return fresh && *fresh == true;
  }));
  const auto seen = failures();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].uri, kRefusedToo);
  auto retry = eval(window, "U");
  ASSERT_TRUE(retry.has_value());
  EXPECT_EQ(*retry, start());
}

TEST_F(OfflinePageHook, CancelledLoadLeavesThePageAsItIs) {
  framework::Window window = open_main();
  // A load that never gets an answer, abandoned for a newer one.
  const std::string stalled = g_server->origin() + "/stall";
  const std::string newer = g_server->origin() + "/newer";
  ASSERT_TRUE(window.navigate(*url::parse(stalled)).has_value());
  ASSERT_TRUE(wait_until([&] { return g_server->count("/stall") > 0; }));
  ASSERT_TRUE(window.navigate(*url::parse(newer)).has_value());
  ASSERT_TRUE(wait_until([&] { return shows_loaded(window, newer); }));
  std::this_thread::sleep_for(300ms);

  const auto seen = failures();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].status, shell::kWebErrorCancelled);
  EXPECT_EQ(seen[0].uri, stalled);
  EXPECT_FALSE(shows_offline_page(window));
  auto title = eval(window, "document.title");
  ASSERT_TRUE(title.has_value());
  EXPECT_EQ(*title, "/newer");
}

}  // namespace
}  // namespace tovek::test

int main(int argc, char** argv) {
  using namespace tovek;
  testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

  // Made before the loop runs, on the main thread, whose loop serves it.
  test::PageServer server;
  test::Response stall;
  stall.stall = true;
  server.add("/stall", stall);
  test::g_server = &server;

  framework::Context context;
  context.config.product_name = "Offline Hook Test";
  context.config.version = "1.0.0";
  context.config.identifier = "io.tovek.test.offline-hook";
  auto app = framework::AppBuilder(std::move(context))
                 .exit_on_last_window_closed(false)
                 .setup([](framework::AppHandle handle) -> std::expected<void, std::string> {
                   test::g_app = handle;
                   std::thread([handle] { handle.exit(RUN_ALL_TESTS()); }).detach();
                   return {};
                 })
                 .build();
  if (!app) {
    std::fprintf(stderr, "cannot build the test application: %s\n", app.error().c_str());
    return 1;
  }
  app->run();
}
