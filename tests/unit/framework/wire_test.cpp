// The command channel's wire format, and the copy of engine values into JSON.
#include "wire.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <chrono>
#include <cmath>
#include <string>

// The engine keeps some allocations of its own for the life of the process;
// the sanitizer build's leak check is about this project's code.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libjavascriptcoregtk-4.1.so\n";
}

namespace tovek::framework::detail {
namespace {

const std::string kKey(kKeyLength, 'a');
// U+FFFD in UTF-8.
const std::string kReplacement = "\xEF\xBF\xBD";

// The error of a result, empty when it has none.
std::string error_of(const std::expected<nlohmann::json, std::string>& result) {
  return result ? std::string() : result.error();
}

std::string call_text(std::string_view key, char kind, std::string_view name,
                      std::string_view payload) {
  std::string text(key);
  text.push_back(kind);
  text.append(name);
  text.push_back('\0');
  text.append(payload);
  return text;
}

TEST(WireCall, ReadsNameKindAndPayloadAfterTheRightKey) {
  // The call's views point into the text, which must outlive them.
  const std::string text = call_text(kKey, 'j', "tts_speak", R"({"text":"a\u0000b"})");
  auto call = parse_wire_call(text, kKey);
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->command, "tts_speak");
  EXPECT_EQ(call->kind, 'j');
  EXPECT_EQ(call->payload, R"({"text":"a\u0000b"})");

  // The payload may itself hold NULs: only the first one ends the name.
  std::string payload("QQ\0==", 5);
  const std::string bytes_text = call_text(kKey, 'b', "up", payload);
  auto bytes = parse_wire_call(bytes_text, kKey);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->payload, payload);

  const std::string value_text = call_text(kKey, 'v', "big", "");
  auto value = parse_wire_call(value_text, kKey);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->kind, 'v');
}

TEST(WireCall, RefusesEverythingElse) {
  std::string other_key(kKeyLength, 'b');
  std::string short_key(kKeyLength - 1, 'a');
  const std::string cases[] = {
      "",
      kKey,                                                  // nothing after the key
      call_text(other_key, 'j', "x", "{}"),                  // wrong key
      call_text(short_key + "a", 'j', "x", "{}").substr(1),  // key one short
      call_text(kKey, 'x', "x", "{}"),                       // unknown kind
      kKey + "jname-without-nul",                            // no end of name
      call_text(kKey, 'v', "x", "{}"),                       // a value call carries no text
      "tts_speak",                                           // what a page without the key sends
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(parse_wire_call(text, kKey).has_value()) << text;
  }
  // A key of the wrong length never matches, not even a prefix.
  EXPECT_FALSE(parse_wire_call(call_text(kKey, 'j', "x", "{}"), short_key).has_value());
}

class JsonFromValue : public testing::Test {
 protected:
  // A context of its own per test, released after it: the engine's VM
  // teardown must run cleanly in the sanitizer build too.
  void SetUp() override { context_ = jsc_context_new(); }
  void TearDown() override { g_object_unref(context_); }

  // The engine's value for `expression`, copied to JSON.
  std::expected<nlohmann::json, std::string> copy_of(const std::string& expression,
                                                     const ArgumentLimits& limits = kLimits) {
    JSCValue* value = jsc_context_evaluate(context_, ("(" + expression + ")").c_str(), -1);
    auto out = json_from_value(value, limits);
    g_object_unref(value);
    return out;
  }

  JSCContext* context_ = nullptr;
};

TEST_F(JsonFromValue, MatchesWhatTheJsonTextWouldGive) {
  // For each value, the copy must equal nlohmann's reading of the engine's
  // own JSON text of it: the two ways a call's arguments can arrive.
  const char* expressions[] = {
      "null",
      "true",
      "0",
      "-0",
      "42",
      "-7",
      "1.5",
      "2 ** 53",
      "2 ** 63",
      "-(2 ** 63)",
      "1e300",
      "'text'",
      "'اوروِلین 😀 \\u2028'",
      "'a\\u0000b'",
      "[]",
      "[1, 'two', [3, [4]], {five: 5}]",
      "({})",
      "({b: 1, a: 2, nested: {deep: [true, null]}})",
      "({data: 'x'.repeat(70000), n: 3})",
  };
  for (const char* expression : expressions) {
    JSCValue* value =
        jsc_context_evaluate(context_, (std::string("(") + expression + ")").c_str(), -1);
    char* text = jsc_value_to_json(value, 0);
    ASSERT_NE(text, nullptr) << expression;
    nlohmann::json expected = nlohmann::json::parse(text);
    g_free(text);
    auto copied = json_from_value(value);
    g_object_unref(value);
    ASSERT_TRUE(copied.has_value()) << expression;
    EXPECT_EQ(*copied, expected) << expression;
    EXPECT_EQ(copied->type(), expected.type()) << expression;
  }
}

TEST_F(JsonFromValue, NonFiniteNumbersBecomeNullAsInJson) {
  EXPECT_EQ(*copy_of("({a: NaN, b: Infinity})"), (nlohmann::json{{"a", nullptr}, {"b", nullptr}}));
}

TEST_F(JsonFromValue, AProtoMemberIsReadAsTheMemberItself) {
  // Property access would find the prototype; the copy falls back to the
  // engine's JSON text, which keeps the member.
  auto copied = copy_of("JSON.parse('{\"__proto__\": {\"x\": 1}, \"y\": 2}')");
  ASSERT_TRUE(copied.has_value());
  EXPECT_EQ(*copied, nlohmann::json::parse(R"({"__proto__": {"x": 1}, "y": 2})"));
}

TEST_F(JsonFromValue, DeepNestingWithinTheLimitCopies) {
  auto copied = copy_of("JSON.parse('['.repeat(600) + ']'.repeat(600))");
  ASSERT_TRUE(copied.has_value());
  const nlohmann::json* inner = &*copied;
  int depth = 0;
  while (inner->is_array() && !inner->empty()) {
    inner = &(*inner)[0];
    ++depth;
  }
  EXPECT_EQ(depth, 599);
}

TEST_F(JsonFromValue, ValuesPastALimitAreRefusedAtOnceInBothForms) {
  const ArgumentLimits small{.depth = 3, .values = 8};
  struct Case {
    const char* expression;  // also its own JSON text, read with json_from_text
    const char* error;       // nullptr: copied
  };
  const Case cases[] = {
      {"[[[1]]]", nullptr},
      {"[[[[1]]]]", "are nested deeper than 3 levels"},
      {"{\"a\": {\"b\": {\"c\": {}}}}", "are nested deeper than 3 levels"},
      {"[1, 2, 3, 4, 5, 6, 7]", nullptr},  // eight values with the array
      {"[1, 2, 3, 4, 5, 6, 7, 8]", "hold more than 8 values"},
      {"{\"a\": [1, 2], \"b\": [3, 4, 5]}", nullptr},
      {"{\"a\": [1, 2], \"b\": [3, 4, 5, 6]}", "hold more than 8 values"},
  };
  for (const Case& c : cases) {
    auto from_value = copy_of(c.expression, small);
    auto from_text = json_from_text(c.expression, small);
    if (c.error == nullptr) {
      ASSERT_TRUE(from_value.has_value()) << c.expression << ": " << from_value.error();
      ASSERT_TRUE(from_text.has_value()) << c.expression << ": " << from_text.error();
      EXPECT_EQ(*from_value, nlohmann::json::parse(c.expression)) << c.expression;
      EXPECT_EQ(*from_text, nlohmann::json::parse(c.expression)) << c.expression;
    } else {
      EXPECT_EQ(error_of(from_value), c.error) << c.expression;
      EXPECT_EQ(error_of(from_text), c.error) << c.expression;
    }
  }
  // The default limits, at their edge.
  auto nested = [](int depth) {
    return std::string(size_t(depth), '[') + std::string(size_t(depth), ']');
  };
  EXPECT_TRUE(copy_of(nested(1000)).has_value());
  EXPECT_TRUE(json_from_text(nested(1000)).has_value());
  EXPECT_EQ(error_of(copy_of(nested(1001))), "are nested deeper than 1000 levels");
  EXPECT_EQ(error_of(json_from_text(nested(40000))), "are nested deeper than 1000 levels");
  EXPECT_EQ(error_of(json_from_text("[1, 2")), "are not valid JSON");
}

TEST_F(JsonFromValue, HostileShapesAreRefusedWithoutWalkingThem) {
  // Each would take the walk seconds or forever: to a sparse array's length,
  // or through every appearance of a shared sub-array (2^40 of them here).
  struct Case {
    const char* expression;
    const char* error;
  };
  const Case cases[] = {
      {"(() => { const s = []; s[1e7] = 1; return s; })()", "hold more than 1048576 values"},
      {"(() => { const s = []; s[2 ** 32 - 2] = 1; return {s}; })()",
       "hold more than 1048576 values"},
      {"(() => { let x = []; for (let i = 0; i < 40; ++i) x = [x, x]; return x; })()",
       "hold one object in two places"},
      {"(() => { const o = {n: 1}; return {a: o, b: [o]}; })()", "hold one object in two places"},
      {"(() => { const o = {}; o.self = o; return o; })()", "hold one object in two places"},
      {"({f: function () {}})", "hold a value that is not JSON"},
  };
  for (const Case& c : cases) {
    auto started = std::chrono::steady_clock::now();
    auto copied = copy_of(c.expression);
    EXPECT_EQ(error_of(copied), c.error) << c.expression;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500))
        << c.expression;
  }
  // The same text twice is no shared object.
  EXPECT_EQ(*copy_of("(() => { const s = 'x'.repeat(10); return [s, s]; })()"),
            nlohmann::json::array({"xxxxxxxxxx", "xxxxxxxxxx"}));
}

TEST_F(JsonFromValue, MembersAfterAHeaderReadAsTheObjectTheyMake) {
  const ArgumentLimits small{.depth = 3, .values = 8};
  struct Case {
    const char* message;
    const char* json;   // the same arguments as JSON text, read with json_from_text
    const char* error;  // nullptr: read
  };
  const Case cases[] = {
      {"['h']", "{}", nullptr},
      {"['h', 'a', 1, 'b', 'x', 'c', null, 'd', true]",
       R"({"a": 1, "b": "x", "c": null, "d": true})", nullptr},
      {R"(['h', 'a\ud800b', 'c\udc00'])", R"({"a\ufffdb": "c\ufffd"})", nullptr},
      {"['h', 'a', [[1]]]", R"({"a": [[1]]})", nullptr},
      {"['h', 'a', [[[1]]]]", R"({"a": [[[1]]]})", "are nested deeper than 3 levels"},
      {"['h', 'a', [1, 2, 3, 4, 5, 6]]", R"({"a": [1, 2, 3, 4, 5, 6]})", nullptr},
      {"['h', 'a', [1, 2, 3, 4, 5, 6, 7]]", R"({"a": [1, 2, 3, 4, 5, 6, 7]})",
       "hold more than 8 values"},
      {"['h', 'a', 1, 'b', 2, 'c', 3, 'd', 4, 'e', 5, 'f', 6, 'g', 7, 'h', 8]", nullptr,
       "hold more than 8 values"},
      {"(() => { const m = ['h']; m[1e7] = 1; return m; })()", nullptr, "hold more than 8 values"},
      {"['h', 'a']", nullptr, "are not names and values in turn"},
      {"['h', 1, 2]", nullptr, "hold a member name that is not a text"},
      {"['h', 'a', 1, 'a', 2]", nullptr, "name a member twice"},
      {"(() => { const o = {}; return ['h', 'a', o, 'b', o]; })()", nullptr,
       "hold one object in two places"},
  };
  for (const Case& c : cases) {
    JSCValue* message = jsc_context_evaluate(context_, c.message, -1);
    auto read = json_from_members(message, small);
    g_object_unref(message);
    if (c.error == nullptr) {
      ASSERT_TRUE(read.has_value()) << c.message << ": " << read.error();
      EXPECT_EQ(*read, nlohmann::json::parse(c.json)) << c.message;
    } else {
      EXPECT_EQ(error_of(read), c.error) << c.message;
    }
    if (c.json != nullptr) {
      auto from_text = json_from_text(c.json, small);
      EXPECT_EQ(error_of(from_text), c.error == nullptr ? "" : c.error) << c.json;
    }
  }
}

TEST_F(JsonFromValue, ALoneSurrogateReadsAsAReplacementCharacterNotACut) {
  EXPECT_EQ(
      *copy_of("['a\\ud800b', 'c\\udc00', '\\ud83d\\ude00']"),
      nlohmann::json::array({"a" + kReplacement + "b", "c" + kReplacement, "\xF0\x9F\x98\x80"}));
  JSCValue* value = jsc_context_evaluate(context_, "'QUJD'.repeat(20000) + '\\ud800' + 'end'", -1);
  std::string chunk;
  for (int i = 0; i < 20000; ++i) chunk += "QUJD";
  EXPECT_EQ(text_of(value), chunk + kReplacement + "end");
  g_object_unref(value);
}

TEST_F(JsonFromValue, OnlyMessagesThatStartWithTheKeyAreCopied) {
  // The repeats of 'x' after the key and kind that make 65536 units.
  constexpr size_t kFill = 65536 - kKeyLength - 1;
  struct Case {
    std::string expression;
    std::optional<std::string> text;  // nullopt: not copied
  };
  const Case cases[] = {
      {"'" + kKey + "jname\\u0000{}'", kKey + std::string("jname\0{}", 8)},
      {"'" + kKey + "v'", kKey + "v"},
      {"'" + kKey + "jname\\u0000\\ud800'", kKey + "jname" + std::string(1, '\0') + kReplacement},
      {"'" + kKey + "'", std::nullopt},  // nothing after the key
      {"'" + std::string(kKeyLength - 1, 'a') + "bj'", std::nullopt},
      {"'b" + std::string(kKeyLength - 1, 'a') + "j'", std::nullopt},
      {"'" + kKey.substr(1) + "\\ud800j'", std::nullopt},
      {"'x'.repeat(1 << 24)", std::nullopt},
      // Either side of the length up to which a message is copied at once.
      {"'" + kKey + "j' + 'x'.repeat(" + std::to_string(kFill) + ")",
       kKey + "j" + std::string(kFill, 'x')},
      {"'" + kKey + "j' + 'x'.repeat(" + std::to_string(kFill + 1) + ")",
       kKey + "j" + std::string(kFill + 1, 'x')},
      {"'" + kKey + "j' + 'x'.repeat(70000) + '\\udc00'",
       kKey + "j" + std::string(70000, 'x') + kReplacement},
      {"'" + kKey.substr(1) + "gj' + 'x'.repeat(70000)", std::nullopt},
      {"['" + kKey + "j']", std::nullopt},  // not a string
      {"42", std::nullopt},
  };
  for (const Case& c : cases) {
    JSCValue* value = jsc_context_evaluate(context_, c.expression.c_str(), -1);
    EXPECT_EQ(text_with_key(value, kKey), c.text) << c.expression.substr(0, 90);
    g_object_unref(value);
  }
  // A huge message with the key is copied whole; one without it is refused
  // in far less time than a copy would take.
  JSCValue* huge = jsc_context_evaluate(context_, "'x'.repeat(1 << 28)", -1);
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(text_with_key(huge, kKey).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(20));
  g_object_unref(huge);
  JSCValue* keyed =
      jsc_context_evaluate(context_, ("'" + kKey + "j' + 'x'.repeat(1 << 24)").c_str(), -1);
  EXPECT_EQ(text_with_key(keyed, kKey).value_or("").size(), kKeyLength + 1 + (1 << 24));
  g_object_unref(keyed);
}

TEST_F(JsonFromValue, ResultsBecomeEngineValuesThatReadBackTheSame) {
  const char* texts[] = {
      R"(null)",
      R"(true)",
      R"(-2.5)",
      R"(9007199254740991)",
      R"("اوروِلین 😀 a\u0000b")",
      R"([1, "two", [3, {"four": null}]])",
      R"({"data": "long", "n": 2, "nested": {"list": [true, false]}})",
      R"({"__proto__": {"x": 1}, "y": 2})",
  };
  for (const char* text : texts) {
    nlohmann::json value = nlohmann::json::parse(text);
    JSCValue* engine = value_of(context_, value);
    ASSERT_NE(engine, nullptr) << text;
    auto back = json_from_value(engine);
    g_object_unref(engine);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error();
    EXPECT_EQ(*back, value) << text;
  }
  // A number that JSON text cannot hold reads as null, as its text would.
  JSCValue* not_a_number = value_of(context_, std::nan(""));
  EXPECT_TRUE(jsc_value_is_null(not_a_number));
  g_object_unref(not_a_number);
  // What the engine would read wrongly is refused, so that the caller sends
  // JSON text instead: a text that is not UTF-8 (it would read as empty), a
  // member name with a NUL (it would be cut there).
  const nlohmann::json refused[] = {
      std::string("a\xff"
                  "b"),
      nlohmann::json::array({"ok", std::string("\xed\xa0\x80")}),  // an encoded surrogate
      nlohmann::json::object({{std::string("a\0b", 3), 1}}),
      nlohmann::json::object({{std::string("\xc0\xaf"), 1}}),  // an overlong form
      // Long texts, which the engine checks as it reads them.
      std::string(5000, 'x') + "\xff",
      nlohmann::json::array(
          {std::string(1024, 'y'), std::string("\xed\xa0\x80") + std::string(2000, 'z')}),
  };
  for (const nlohmann::json& value : refused) {
    EXPECT_EQ(value_of(context_, value), nullptr)
        << value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  }
}

}  // namespace
}  // namespace tovek::framework::detail
