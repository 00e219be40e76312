/*
 * Checks how the page for an unreachable server is built from a title, a retry address and a
 * status number. The three text helpers are first tested alone with tables: escaping for HTML, the
 * status line, and the script string literal. Whole pages from build_offline_page are then
 * compared byte for byte with expected_page, which escapes nothing, so the tests pass it values in
 * their final written form.
 */
#include "offline_page.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <string_view>

namespace tovek::shell {
namespace {

// The views point at string literals, which outlive the loops. An input with a NUL byte has to
// state its length, since a view made from a plain pointer stops at the first NUL.
struct Case {
  std::string_view input;
  std::string_view expected;
};

// If the ampersand were replaced last, a < already turned into &lt; would change again into
// &amp;lt;.
TEST(HtmlEscape, ReplacesTheFourCharactersWithAmpersandFirst) {
  const Case cases[] = {
      {"", ""},
      {"Orvelin", "Orvelin"},
      {"a & b", "a &amp; b"},
      {"<b>", "&lt;b&gt;"},
      {"say \"hi\"", "say &quot;hi&quot;"},
      // An entity already in the text is escaped once, not twice.
      {"&lt;", "&amp;lt;"},
      {"&amp;&quot;", "&amp;amp;&amp;quot;"},
      // The single quote and everything else stay.
      {"it's", "it's"},
      {"اوروِلین <۱>", "اوروِلین &lt;۱&gt;"},
      {"<<&&>>", "&lt;&lt;&amp;&amp;&gt;&gt;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(html_escape(c.input), c.expected) << c.input;
  }
}

TEST(StatusText, WritesTheStatusInDecimalAfterThePrefix) {
  // The lowest value has no positive counterpart in 32 bits, so a conversion that negates first
  // and then adds the sign would overflow on it.
  const struct {
    int32_t status;
    std::string_view expected;
  } cases[] = {
      {0, "کدِ خطا · error 0"},
      {14, "کدِ خطا · error 14"},
      {-1, "کدِ خطا · error -1"},
      {-2147483647 - 1, "کدِ خطا · error -2147483648"},
      {2147483647, "کدِ خطا · error 2147483647"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_text(c.status), c.expected) << c.status;
  }
}

TEST(ScriptStringLiteral, EscapesWhatCouldEndTheLiteralOrTheScript) {
  const Case cases[] = {
      {"", R"("")"},
      {"https://app.tovek.example/app/x?a=1&b=2",
       R"("https://app.tovek.example/app/x?a=1\u0026b=2")"},
      {"</script><script>alert(1)</script>",
       R"("\u003c/script\u003e\u003cscript\u003ealert(1)\u003c/script\u003e")"},
      {"<!--<script>", R"("\u003c!--\u003cscript\u003e")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"a\\\"", R"("a\\\"")"},
      {"it's", R"("it's")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"\t\n\r\b\f", R"("\t\n\r\b\f")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f)"
                                                "\x7f\""},
      // Other non-ASCII text stays as UTF-8.
      {"https://app.tovek.example/app/سلام?e=😀", "\"https://app.tovek.example/app/سلام?e=😀\""},
      // Bytes that are not UTF-8: a stray continuation byte, a truncated
      // sequence, an encoded surrogate, an overlong form.
      {"a\x80z", R"("a\ufffdz")"},
      {"a\xe2\x80", R"("a\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\xbc", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(script_string_literal(c.input), c.expected) << c.input;
  }
}

// The page laid out piece by piece as the offline page is described, written
// here independently of the template file.
std::string expected_page(std::string_view title, std::string_view status,
                          std::string_view retry_literal) {
  // The arguments are appended as they come: title and status must already be HTML-escaped, and
  // retry_literal must bring its own quotes.
  std::string page;
  page +=
      "<!doctype html><html lang=\"fa\" dir=\"rtl\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n";
  page += "<title>";
  page += title;
  page += "</title><style>\n";
  page +=
      "html,body{margin:0;height:100%;background:#0b1220;color:#e6edf6;"
      "font-family:Vazirmatn,\"Segoe UI\",Tahoma,sans-serif}\n";
  page +=
      "main{min-height:100%;display:flex;flex-direction:column;align-items:center;"
      "justify-content:center;gap:14px;padding:24px;text-align:center}\n";
  page +=
      "h1{font-size:22px;margin:0} p{margin:0;color:#9fb0c8;line-height:1.9;max-width:520px} "
      ".en{direction:ltr;font-size:13px;color:#7f8ea6}\n";
  page +=
      "button{margin-top:8px;padding:10px 26px;border-radius:12px;border:0;background:#2f8f5b;"
      "color:#fff;font-size:15px;cursor:pointer}\n";
  page += "small{color:#56657d;direction:ltr}\n";
  page += "</style></head><body><main>\n";
  page += "<div style=\"font-size:44px\">\U0001F4E1</div>\n";
  page += "<h1>";
  page += title;
  page += "</h1>\n";
  page +=
      "<p>به کارسازِ تووک دسترسی نیست. پیوندِ اینترنت را بررسی کنید؛ هر ده ثانیه خودمان دوباره "
      "می\u200cکوشیم.</p>\n";
  page +=
      "<p class=\"en\">The Tovek server cannot be reached. Check the internet connection "
      "\u2014 we retry every 10 seconds.</p>\n";
  page += "<button id=\"r\">دوباره بکوش \u00b7 Retry</button>\n";
  page += "<small>";
  page += status;
  page += "</small>\n";
  page += "</main><script>\n";
  page += "var U=";
  page += retry_literal;
  // The button and the timer share go(); location.replace swaps the current history entry, so
  // repeated retries do not pile up behind the Back button.
  page += ";function go(){location.replace(U);}\n";
  page += "document.getElementById('r').onclick=go;setInterval(go,10000);\n";
  page += "</script></body></html>";
  return page;
}

TEST(OfflinePage, IsLaidOutByteForByte) {
  const std::string page = build_offline_page(
      "Orvelin <beta> & \"co\" 'x'", "https://app.tovek.example/app/mirel?lang=fa&v=2", -105);
  EXPECT_EQ(page,
            expected_page("Orvelin &lt;beta&gt; &amp; &quot;co&quot; 'x'", "کدِ خطا · error -105",
                          R"("https://app.tovek.example/app/mirel?lang=fa\u0026v=2")"));
  // Calling back() on an empty string is undefined, so the test has to stop here if the page is
  // empty.
  ASSERT_FALSE(page.empty());
  EXPECT_NE(page.back(), '\n');
}

// Filling the places one after another over the whole text would find the "{{status}}" that came
// in with the title and replace it too.
TEST(OfflinePage, FillsEveryPlaceOnceAndNeverRereadsAValue) {
  // A value that looks like a placeholder stays literal text.
  const std::string page = build_offline_page("{{status}}{{retry}}", "{{title}}", 7);
  EXPECT_EQ(page, expected_page("{{status}}{{retry}}", "کدِ خطا · error 7", R"("{{title}}")"));
}

// An empty address still gives a pair of quotes, so the script line stays valid JavaScript.
TEST(OfflinePage, PersianTitleAndEmptyAddress) {
  const std::string page = build_offline_page("اوروِلین", "", 0);
  EXPECT_EQ(page, expected_page("اوروِلین", "کدِ خطا · error 0", R"("")"));
}

}  // namespace
}  // namespace tovek::shell
