// The offline page as the web view shows it: loaded in place of a failed
// page, its retry address must come out of the script exactly as the start
// address went in, and its button and timer must load that address.
#include <gtest/gtest.h>

#include <string>

#include "offline_page.h"
#include "web_view_host.h"

namespace tovek::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Reads what the offline page shows and holds.
constexpr std::string_view kReadPage = R"js(
  return {
    retry: U,
    title: document.title,
    heading: document.querySelector('h1').textContent,
    status: document.querySelector('small').textContent,
    button: document.getElementById('r').textContent,
    scripts: document.scripts.length,
    elements: document.body.querySelectorAll('*').length,
    injected: window.injected === undefined ? null : window.injected,
    dir: document.documentElement.dir,
    lang: document.documentElement.lang,
  };
)js";

class OfflinePageView : public testing::Test {
 protected:
  // Where the failed navigation was going; the page is shown at its address.
  std::string failed() const { return server.origin() + "/unreachable"; }
  PageServer server;
};

TEST_F(OfflinePageView, RetryAddressIsExactlyTheStartAddress) {
  const std::string hostile[] = {
      "https://app.tovek.example/app/mirel?lang=fa&v=2",
      "https://app.tovek.example/app/x?q=</script><script>window.injected=1</script>",
      "https://app.tovek.example/app/x?q=</SCRIPT ><script>window.injected=2//",
      "https://app.tovek.example/app/x?q=\";window.injected=3;\"",
      "https://app.tovek.example/app/x?q=';window.injected=4;'",
      "https://app.tovek.example/app/x?q=\\\";window.injected=5;//",
      "https://app.tovek.example/app/x?q=\\",
      "https://app.tovek.example/app/x?q=\u2028window.injected=6\u2029",
      "https://app.tovek.example/app/x?q=<!--<script>",
      "https://app.tovek.example/app/x?q=&amp;&lt;&#x3c;",
      "https://app.tovek.example/app/x?q=\t\n\r\x01\x1f\x7f",
      "https://app.tovek.example/app/سلام?e=😀&z=\u200c",
      "",
  };
  WebView view(server, {});
  for (const auto& address : hostile) {
    SCOPED_TRACE(address);
    view.load_alternate_html(shell::build_offline_page("Orvelin", address, -2), failed());
    const json page = view.call(kReadPage);
    ASSERT_TRUE(page.is_object());
    EXPECT_EQ(page["retry"], address);
    EXPECT_EQ(page["injected"], nullptr);
    EXPECT_EQ(page["scripts"], 1);
    // main, div, h1, two p, button, small and script: nothing was added.
    EXPECT_EQ(page["elements"], 8);
  }
}

TEST_F(OfflinePageView, ShowsTitleAndStatusAsText) {
  struct Row {
    std::string title;
    int32_t status;
  };
  const Row rows[] = {
      {"Orvelin", 2},
      {"اوروِلین", -105},
      {"<b>bold</b> & \"quoted\" 'single' &amp;", -2147483647 - 1},
      {"</title><script>window.injected=1</script>", 0},
  };
  WebView view(server, {});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.title);
    view.load_alternate_html(shell::build_offline_page(row.title, "https://x.example/", row.status),
                             failed());
    const json page = view.call(kReadPage);
    ASSERT_TRUE(page.is_object());
    EXPECT_EQ(page["title"], row.title);
    EXPECT_EQ(page["heading"], row.title);
    EXPECT_EQ(page["status"], shell::status_text(row.status));
    EXPECT_EQ(page["button"], "دوباره بکوش · Retry");
    EXPECT_EQ(page["injected"], nullptr);
    EXPECT_EQ(page["dir"], "rtl");
    EXPECT_EQ(page["lang"], "fa");
  }
}

TEST_F(OfflinePageView, ButtonLoadsTheStartAddressInPlaceOfThePage) {
  const std::string start = server.origin() + "/app/panel?a=1&b=2&c=%20x";
  WebView view(server, {});
  view.load_alternate_html(shell::build_offline_page("Orvelin", start, -2), failed());
  WebKitBackForwardList* history = webkit_web_view_get_back_forward_list(view.view());
  const guint entries = webkit_back_forward_list_get_length(history);
  view.call("document.getElementById('r').click();");
  view.settle();
  EXPECT_EQ(view.uri(), start);
  ASSERT_EQ(server.count("/app/panel"), 1u);
  EXPECT_EQ(server.requests().back().query, "a=1&b=2&c=%20x");
  // The offline page is replaced, not added to.
  EXPECT_EQ(webkit_back_forward_list_get_length(history), entries);
}

TEST_F(OfflinePageView, TimerRetriesEveryTenSeconds) {
  // Records the interval the page asks for and runs it at once, so the test
  // need not wait ten seconds.
  ViewOptions options;
  options.early_scripts.push_back(R"js(
    (function () {
      var real = window.setInterval;
      window.__intervals = [];
      window.setInterval = function (fn, ms) {
        window.__intervals.push(ms);
        return real.call(window, fn, 50);
      };
    })();
  )js");
  const std::string start = server.origin() + "/app/panel?a=1&b=2";
  WebView view(server, options);
  // Read the timer before it fires: the page is gone 50 ms later.
  webkit_web_view_load_alternate_html(view.view(),
                                      shell::build_offline_page("Orvelin", start, -2).c_str(),
                                      failed().c_str(), nullptr);
  ASSERT_TRUE(spin_until([&] { return server.count("/app/panel") > 0; }));
  view.settle();
  EXPECT_EQ(view.uri(), start);
  EXPECT_EQ(server.requests().back().query, "a=1&b=2");
  ASSERT_GE(view.committed().size(), 2u);
  EXPECT_EQ(view.committed()[0], failed());

  // The interval itself: the same page again, with the timer recorded but
  // kept from firing.
  ViewOptions recording;
  recording.early_scripts.push_back(R"js(
    window.__intervals = [];
    window.setInterval = function (fn, ms) { window.__intervals.push(ms); return 1; };
  )js");
  WebView second(server, recording);
  second.load_alternate_html(shell::build_offline_page("Orvelin", start, -2), failed());
  EXPECT_EQ(second.call("return window.__intervals;"), json::array({10000}));
}

}  // namespace
}  // namespace tovek::test
