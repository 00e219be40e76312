// The command channel's wire format, and the copy of engine values into JSON.
#include "wire.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <string>

// The engine keeps some allocations of its own for the life of the process;
// the sanitizer build's leak check is about this project's code.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libjavascriptcoregtk-4.1.so\n";
}

namespace tovek::framework::detail {
namespace {

const std::string kKey(64, 'a');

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
  std::string other_key(64, 'b');
  std::string short_key(63, 'a');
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
  std::optional<nlohmann::json> copy_of(const std::string& expression) {
    JSCValue* value = jsc_context_evaluate(context_, ("(" + expression + ")").c_str(), -1);
    auto out = json_from_value(value);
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

TEST_F(JsonFromValue, DeepNestingStillCopiesThroughTheEngineText) {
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

}  // namespace
}  // namespace tovek::framework::detail
