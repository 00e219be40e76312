// Argument decoding, the responder's exactly-once rule and the framework's texts.
#include "command.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "backend.h"

namespace tovek::framework {
namespace {

// An application handle without a display: enough for calls and state.
AppHandle test_app() {
  // Built on first use and then shared by every call made through this helper, so anything
  // registered on it would be visible to later tests. The ManagedState test makes its own state
  // and starts with nothing registered.
  static auto state = [] {
    auto s = std::make_shared<detail::AppState>(Context{});
    s->self = s;
    return s;
  }();
  return state->handle();
}

// The count shows a second answer even though just the latest one is kept. A drop report arrives
// through the same callback and counts as an answer too.
struct Recorded {
  int answers = 0;
  Answer last;
};

Responder recording(std::shared_ptr<Recorded> into) {
  // The callback shares ownership of the record, so the record stays valid wherever the responder
  // is moved and whenever it is destroyed.
  return Responder([into](Answer answer) {
    ++into->answers;
    into->last = std::move(answer);
  });
}

CommandCall call_with(std::string body_json, std::shared_ptr<Recorded> into = nullptr) {
  // Tests that look at decoding alone pass no record, but their unanswered call still reports a
  // drop when destroyed and needs somewhere to put it.
  if (!into) into = std::make_shared<Recorded>();
  // Parsing throws on malformed JSON, so a body has to be valid JSON even where the test wants it
  // refused as an argument. The nullopt means that no window made the call.
  return CommandCall("cmd", nlohmann::json::parse(body_json), std::nullopt, test_app(),
                     recording(into));
}

CommandCall bytes_call() {
  return CommandCall("cmd", Bytes{1, 2, 3}, std::nullopt, test_app(),
                     recording(std::make_shared<Recorded>()));
}

TEST(ArgumentDecoding, TextIsRequiredAndExactlyAString) {
  struct Case {
    const char* body;
    std::optional<std::string> value;  // nullopt: the error below
    const char* error;
  };
  // Null counts as missing, while a value of another type gets its own error and is not converted.
  // The embedded NUL case gives an explicit length, since building the string from a plain literal
  // would stop at the first NUL and yield an empty one.
  const Case cases[] = {
      {R"({"t":"hi"})", "hi", nullptr},
      {R"({"t":""})", "", nullptr},
      {R"({"t":"\u0000x"})", std::string("\0x", 2), nullptr},
      {R"({})", std::nullopt, R"(command cmd: missing argument "t")"},
      {R"({"t":null})", std::nullopt, R"(command cmd: missing argument "t")"},
      {R"({"T":"case matters"})", std::nullopt, R"(command cmd: missing argument "t")"},
      {R"({"t":5})", std::nullopt, R"(command cmd: argument "t" must be a string)"},
      {R"({"t":true})", std::nullopt, R"(command cmd: argument "t" must be a string)"},
      {R"({"t":["a"]})", std::nullopt, R"(command cmd: argument "t" must be a string)"},
      {R"({"t":{"a":1}})", std::nullopt, R"(command cmd: argument "t" must be a string)"},
      // A body that is not an object has no members at all.
      {R"(["t"])", std::nullopt, R"(command cmd: missing argument "t")"},
      {R"("t")", std::nullopt, R"(command cmd: missing argument "t")"},
      {R"(null)", std::nullopt, R"(command cmd: missing argument "t")"},
  };
  for (const Case& c : cases) {
    auto got = call_with(c.body).text("t");
    if (c.value) {
      ASSERT_TRUE(got.has_value()) << c.body << ": " << got.error();
      EXPECT_EQ(*got, *c.value) << c.body;
    } else {
      ASSERT_FALSE(got.has_value()) << c.body;
      EXPECT_EQ(got.error(), c.error) << c.body;
    }
  }
}

TEST(ArgumentDecoding, OptionalKindsTreatNullAsAbsentAndCheckTypes) {
  struct Case {
    const char* body;
    bool text_ok;
    bool number_ok;
    bool count_ok;
    bool present;
  };
  // Columns differ where a value suits one kind and not another: -7 and 1.5 are numbers but not
  // counts, and the string "7" is not read as a number.
  const Case cases[] = {
      {R"({})", true, true, true, false},
      {R"({"v":null})", true, true, true, false},
      {R"({"v":"7"})", true, false, false, true},
      {R"({"v":7})", false, true, true, true},
      {R"({"v":-7})", false, true, false, true},
      {R"({"v":1.5})", false, true, false, true},
      {R"({"v":false})", false, false, false, true},
      {R"({"v":[]})", false, false, false, true},
  };
  for (const Case& c : cases) {
    auto call = call_with(c.body);
    auto text = call.optional_text("v");
    auto f64 = call.optional_f64("v");
    auto f32 = call.optional_f32("v");
    auto count = call.optional_count("v");
    EXPECT_EQ(text.has_value(), c.text_ok) << c.body;
    EXPECT_EQ(f64.has_value(), c.number_ok) << c.body;
    EXPECT_EQ(f32.has_value(), c.number_ok) << c.body;
    EXPECT_EQ(count.has_value(), c.count_ok) << c.body;
    // Two layers are at work: the outer expected tells whether decoding succeeded, the inner
    // optional whether a value was there. An absent or null argument is a success holding an empty
    // optional.
    if (!c.present) {
      EXPECT_FALSE(text->has_value());
      EXPECT_FALSE(f64->has_value());
      EXPECT_FALSE(count->has_value());
    }
  }
  EXPECT_EQ(call_with(R"({"v":"x"})").optional_f64("v").error(),
            R"(command cmd: argument "v" must be a number)");
}

TEST(ArgumentDecoding, NumbersKeepTheirValue) {
  // The first star unwraps the expected, the second the optional.
  EXPECT_EQ(**call_with(R"({"w":1280})").optional_f64("w"), 1280.0);
  EXPECT_EQ(**call_with(R"({"w":-0.25})").optional_f64("w"), -0.25);
  EXPECT_EQ(**call_with(R"({"w":1e308})").optional_f64("w"), 1e308);
  EXPECT_EQ(**call_with(R"({"r":0.1})").optional_f32("r"), 0.1f);
  // Beyond the float range the conversion gives infinity, as a cast does.
  EXPECT_EQ(**call_with(R"({"r":1e300})").optional_f32("r"),
            std::numeric_limits<float>::infinity());
}

TEST(ArgumentDecoding, CountsAreWholeNumbersFromZeroToTheTopOfSixtyFourBits) {
  struct Case {
    const char* body;
    std::optional<uint64_t> value;  // nullopt: an argument error
  };
  // The largest value has to stay an integer throughout, because as a double it would round up to
  // 2^64. Forms such as 1e3 and 4.0 are accepted because their value is whole, while -0.5 is
  // refused rather than cut to 0.
  const Case cases[] = {
      {R"({"n":0})", 0},
      {R"({"n":-0})", 0},
      {R"({"n":8})", 8},
      {R"({"n":18446744073709551615})", std::numeric_limits<uint64_t>::max()},
      {R"({"n":1e3})", 1000},  // exponent form of a whole number
      {R"({"n":4.0})", 4},
      {R"({"n":18446744073709551616})", std::nullopt},  // 2^64
      {R"({"n":-1})", std::nullopt},
      {R"({"n":1.5})", std::nullopt},
      {R"({"n":-0.5})", std::nullopt},
      {R"({"n":"100"})", std::nullopt},
      {R"({"n":true})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = call_with(c.body).optional_count("n");
    if (c.value) {
      ASSERT_TRUE(got.has_value()) << c.body << ": " << got.error();
      EXPECT_EQ(**got, *c.value) << c.body;
    } else {
      ASSERT_FALSE(got.has_value()) << c.body;
      EXPECT_EQ(
          got.error(),
          R"(command cmd: argument "n" must be a whole number from 0 to 18446744073709551615)")
          << c.body;
    }
  }
}

TEST(ArgumentDecoding, ABytesBodyHasNoNamedArguments) {
  auto call = bytes_call();
  const std::string expected = R"(command cmd: argument "a" cannot be read from a raw bytes body)";
  // Even the optional readers fail here instead of reporting an absent value, so a caller cannot
  // mistake a bytes body for one that left the argument out.
  EXPECT_EQ(call.text("a").error(), expected);
  EXPECT_EQ(call.optional_text("a").error(), expected);
  EXPECT_EQ(call.optional_f64("a").error(), expected);
  EXPECT_EQ(call.optional_count("a").error(), expected);
  // The failed reads leave the body as it was.
  EXPECT_EQ(std::get<Bytes>(call.body()), (Bytes{1, 2, 3}));
}

TEST(ArgumentDecoding, SuppliedValuesFailWithTheFrameworkTexts) {
  auto call = call_with("{}");
  EXPECT_EQ(call.calling_window().error(),
            R"(command cmd: missing argument "window" (the call came from no window))");
  // The expected text spells out the full name of this local type, which includes the namespace
  // and the test's own name. Renaming either one changes the text.
  struct Unregistered {};
  EXPECT_EQ(call.state<Unregistered>().error(),
            "command cmd: state tovek::framework::(anonymous namespace)::"
            "ArgumentDecoding_SuppliedValuesFailWithTheFrameworkTexts_Test::TestBody()::"
            "Unregistered is not managed");
}

TEST(ManagedState, FirstRegistrationStaysAndLookupIsByType) {
  auto state = std::make_shared<detail::AppState>(Context{});
  state->self = state;
  AppHandle app = state->handle();
  struct Counter {
    int value;
  };
  EXPECT_EQ(app.state<Counter>(), nullptr);
  EXPECT_TRUE(app.manage(std::make_shared<Counter>(Counter{1})));
  // The refused registration must not replace the stored object, so the value read back below is
  // still 1.
  EXPECT_FALSE(app.manage(std::make_shared<Counter>(Counter{2})));
  ASSERT_NE(app.state<Counter>(), nullptr);
  EXPECT_EQ(app.state<Counter>()->value, 1);
  EXPECT_EQ(app.state<int>(), nullptr);

  // The call looks up state through the application handle it was given and so finds the same
  // Counter. Its responder ignores the drop report sent when the call goes unanswered.
  CommandCall call("c", nlohmann::json::object(), std::nullopt, app, Responder([](Answer) {}));
  auto found = call.state<Counter>();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ((*found)->value, 1);
}

TEST(ResponderRule, AnswersExactlyOnce) {
  auto into = std::make_shared<Recorded>();
  {
    // The inner scope makes the responder's destructor run before the count is read, so a wrong
    // drop report after an answer would show up as a second one.
    Responder responder = recording(into);
    responder.resolve(nlohmann::json{{"a", 1}});
    responder.reject("late");
    responder.resolve(nullptr);
    EXPECT_TRUE(responder.answered());
  }
  EXPECT_EQ(into->answers, 1);
  EXPECT_EQ(into->last.kind, Answer::Kind::resolved);
  EXPECT_EQ(into->last.text, R"({"a":1})");
}

TEST(ResponderRule, DroppedUnansweredReportsDroppedOnce) {
  auto into = std::make_shared<Recorded>();
  {
    Responder first = recording(into);
    // Both objects are destroyed at the end of this scope, so a count of one proves that the
    // moved-from responder stays silent.
    Responder moved = std::move(first);  // the moved-from one owes nothing
  }
  EXPECT_EQ(into->answers, 1);
  EXPECT_EQ(into->last.kind, Answer::Kind::dropped);
}

TEST(ResponderRule, AssigningOverAnUnansweredResponderDropsIt) {
  auto a = std::make_shared<Recorded>();
  auto b = std::make_shared<Recorded>();
  Responder target = recording(a);
  // The old responder has to report its drop during the assignment, since its callback is gone
  // afterwards. The reject below then reaches the new record.
  target = recording(b);
  EXPECT_EQ(a->answers, 1);
  EXPECT_EQ(a->last.kind, Answer::Kind::dropped);
  target.reject("no");
  EXPECT_EQ(b->answers, 1);
  EXPECT_EQ(b->last.text, "no");
}

TEST(ResponderRule, MovesToAnotherThreadAndAnswersThere) {
  auto into = std::make_shared<Recorded>();
  auto call = call_with(R"({"x":2})", into);
  // mutable is required because a by-value capture is const otherwise, and answering changes the
  // call. Joining makes the thread's writes to the record visible to the checks that follow.
  std::thread([call = std::move(call)]() mutable {
    auto x = call.optional_f64("x");
    call.answer(nlohmann::json(**x * 2));
  }).join();
  EXPECT_EQ(into->answers, 1);
  EXPECT_EQ(into->last.value, 4.0);
}

TEST(ResponderRule, InvalidUtf8InAResultIsReplacedNotThrown) {
  auto into = std::make_shared<Recorded>();
  Responder responder = recording(into);
  // The byte 0xff cannot occur in UTF-8, and json's dump throws on it by default. The result must
  // carry U+FFFD instead, which is ef bf bd in UTF-8. The literal is split because a hex escape
  // would otherwise take in the following "b".
  responder.resolve(
      nlohmann::json(std::string("a\xff"
                                 "b")));
  EXPECT_EQ(into->last.kind, Answer::Kind::resolved);
  EXPECT_EQ(into->last.text,
            "\"a\xef\xbf\xbd"
            "b\"");
}

TEST(ResponderRule, ScalarsAndResultsMadeMostlyOfLongTextsGoAsValues) {
  const std::string long_text(2000, 'x');
  nlohmann::json many = nlohmann::json::array();
  // 101 values in all. The text makes up about 2000 of some 2300 characters once serialized, so
  // this array is mostly long text and is kept off the value route by its number of elements.
  for (int i = 0; i < 100; ++i) many.push_back(i);
  many.push_back(long_text);
  struct Case {
    nlohmann::json value;
    bool as_value;
  };
  const Case cases[] = {
      {nullptr, true},  // null, booleans and numbers, whatever their size
      {false, true},
      {-2.5, true},
      {"short", false},
      {long_text, true},
      {{{"data", long_text}, {"n", 1}}, true},
      {nlohmann::json::array({"a", "b"}), false},
      {many, false},  // too many values to build one by one
  };
  for (const Case& c : cases) {
    // The predicate and the responder have to agree: what it says about a value must match the
    // kind of answer that resolve then delivers.
    EXPECT_EQ(is_sent_as_value(c.value), c.as_value) << c.value.dump().substr(0, 60);
    auto into = std::make_shared<Recorded>();
    Responder responder = recording(into);
    responder.resolve(c.value);
    if (c.as_value) {
      EXPECT_EQ(into->last.kind, Answer::Kind::resolved_value);
      EXPECT_EQ(into->last.value, c.value);
    } else {
      EXPECT_EQ(into->last.kind, Answer::Kind::resolved);
      // The text form is the compact dump, with no indentation.
      EXPECT_EQ(into->last.text, c.value.dump());
    }
  }
}

TEST(FrameworkTexts, NameTheCommand) {
  EXPECT_EQ(command_not_found_text("duvo_devtools"), "command duvo_devtools not found");
  EXPECT_EQ(dropped_call_text("x"), "command x ended without an answer");
  // The command comes first and the argument second. This is the same wording that the decoding
  // tests above expect from a failed text read.
  EXPECT_EQ(argument_missing_text("tts_speak", "text"),
            R"(command tts_speak: missing argument "text")");
}

}  // namespace
}  // namespace tovek::framework
