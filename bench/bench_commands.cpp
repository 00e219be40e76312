// Benchmarks of three paths every page call or update chunk goes through:
// decoding an update chunk, selecting the shell's command by name, and the
// capability check on the real resolved capability. Prints one line per
// figure, "NAME VALUE UNIT", and "ratio NAME VALUE" for side-by-side
// comparisons, each figure the median of the repetitions. Google Benchmark's
// own flags (--benchmark_filter, --benchmark_repetitions, ...) still apply.
#include <benchmark/benchmark.h>
#include <glib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "acl.h"
#include "app_context.h"
#include "build_settings.h"
#include "dispatcher.h"
#include "update_rules.h"
#include "url.h"

namespace {

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "bench_commands: %s\n", why.c_str());
  std::exit(1);
}

// --- base64 ------------------------------------------------------------------

// The size of one chunk as a page sends it: base64 text, no line breaks.
constexpr size_t kChunkTextSize = 1 << 20;

std::string encode_base64(const std::vector<uint8_t>& bytes) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t group = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) text += kAlphabet[(group >> shift) & 63];
  }
  if (i < bytes.size()) fail("the encoder here only takes whole groups");
  return text;
}

struct Chunk {
  std::vector<uint8_t> bytes;
  std::string text;
};

const Chunk& chunk() {
  static const Chunk c = [] {
    Chunk made;
    made.bytes.resize(kChunkTextSize / 4 * 3);
    std::mt19937 random(20240611);
    for (uint8_t& byte : made.bytes) byte = static_cast<uint8_t>(random());
    made.text = encode_base64(made.bytes);
    if (made.text.size() != kChunkTextSize) fail("chunk text has the wrong size");
    return made;
  }();
  return c;
}

// The same rule one byte per step with no special cases: the yardstick that
// base64_decode is compared with in the same run.
std::optional<std::vector<uint8_t>> decode_base64_bytewise(std::string_view text) {
  static constexpr auto kTable = [] {
    std::array<uint8_t, 256> t{};
    t.fill(0xFF);
    for (int i = 0; i < 26; ++i) {
      t['A' + i] = static_cast<uint8_t>(i);
      t['a' + i] = static_cast<uint8_t>(26 + i);
    }
    for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<uint8_t>(52 + i);
    t['+'] = 62;
    t['/'] = 63;
    for (char c : {'\t', '\n', '\r', ' '}) t[static_cast<uint8_t>(c)] = 0xFD;
    t['='] = 0xFE;
    return t;
  }();
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  uint8_t* next = out.data();
  uint32_t bits = 0;
  int pending = 0;
  for (char ch : text) {
    uint8_t value = kTable[static_cast<uint8_t>(ch)];
    if (value < 64) {
      bits = (bits << 6) | value;
      pending += 6;
      if (pending >= 8) {
        pending -= 8;
        *next++ = static_cast<uint8_t>(bits >> pending);
      }
    } else if (value == 0xFE) {
      break;
    } else if (value != 0xFD) {
      return std::nullopt;
    }
  }
  out.resize(static_cast<size_t>(next - out.data()));
  return out;
}

// GLib's decoder, the one a GTK program has at hand: the second yardstick.
std::vector<uint8_t> decode_base64_glib(const std::string& text) {
  gsize length = 0;
  guchar* bytes = g_base64_decode(text.c_str(), &length);
  std::vector<uint8_t> out(bytes, bytes + length);
  g_free(bytes);
  return out;
}

void check_base64() {
  const std::vector<uint8_t>& want = chunk().bytes;
  auto decoded = tovek::shell::decode_base64(chunk().text);
  if (!decoded || !std::ranges::equal(*decoded, want, {}, [](char c) { return uint8_t(c); }))
    fail("decode_base64 does not return the chunk's bytes");
  auto yardstick = decode_base64_bytewise(chunk().text);
  if (!yardstick || *yardstick != want) fail("the yardstick decoder is wrong");
  if (decode_base64_glib(chunk().text) != want) fail("g_base64_decode does not return the chunk's bytes");
}

void base64_decode(benchmark::State& state) {
  const std::string& text = chunk().text;
  for (auto _ : state) {
    auto decoded = tovek::shell::decode_base64(text);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void base64_decode_bytewise(benchmark::State& state) {
  const std::string& text = chunk().text;
  for (auto _ : state) {
    auto decoded = decode_base64_bytewise(text);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// What the page's text costs GLib: its decoder writes a buffer of its own,
// which the caller frees, as the shell's result is freed here.
void base64_decode_glib(benchmark::State& state) {
  const std::string& text = chunk().text;
  for (auto _ : state) {
    gsize length = 0;
    guchar* decoded = g_base64_decode(text.c_str(), &length);
    benchmark::DoNotOptimize(decoded);
    g_free(decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// --- command selection -------------------------------------------------------

constexpr std::array<std::string_view, 17> kShellCommands = {
    "tts_available",
    "tts_speak",
    "tts_stop",
    "tovek_app_ready",
    "tovek_gate_open",
    "tovek_gate_show",
    "tovek_window_ctl",
    "tovek_open_window",
    "tovek_open_app_window",
    "tovek_update_begin",
    "tovek_update_chunk",
    "tovek_update_install",
    "tovek_signin_state",
    "tovek_signin_mint",
    "tovek_signin_share",
    "tovek_signin_forget",
    "tovek_signin_forget_here",
};

// Names that are not the shell's: empty, too short, too long, case changed,
// one byte off at either end, a prefix or an extension of a real name, the
// framework's own commands and other applications' commands.
const std::vector<std::string>& unknown_names() {
  static const std::vector<std::string> names = {
      "",
      "t",
      "tts",
      "tts_spea",
      "tts_speak_",
      "TTS_SPEAK",
      "xts_speak",
      "tts_speaK",
      "tovek_window_ct1",
      "uovek_window_ctl",
      "tovek_update_chunks",
      "tovek_signin_forget_her",
      "tovek_signin_forget_here_",
      "tovek_signin_forget_here_and_now",
      "duvo_devtools",
      "duvo_private_window",
      "duvo_set_options",
      "plugin:window|close",
      std::string(1000, 'a'),
  };
  return names;
}

// Known and unknown names interleaved, so that neither run of the branch
// predictor's favourite answer lasts long.
const std::vector<std::string_view>& name_mix() {
  static const std::vector<std::string_view> mix = [] {
    std::vector<std::string_view> made;
    const auto& unknown = unknown_names();
    for (size_t i = 0; i < std::max(kShellCommands.size(), unknown.size()); ++i) {
      if (i < kShellCommands.size()) made.push_back(kShellCommands[i]);
      if (i < unknown.size()) made.push_back(unknown[i]);
    }
    return made;
  }();
  return mix;
}

void check_dispatch() {
  for (std::string_view name : kShellCommands) {
    const auto* command = tovek::shell::find_shell_command(name);
    if (command == nullptr || command->name != name)
      fail("shell command not found: " + std::string(name));
  }
  for (const std::string& name : unknown_names()) {
    if (tovek::shell::find_shell_command(name) != nullptr) fail("unknown name selected: " + name);
  }
}

void select_each(benchmark::State& state, const std::vector<std::string_view>& names) {
  for (auto _ : state) {
    for (std::string_view name : names) {
      // The name's bytes may change between calls as far as the compiler knows.
      benchmark::DoNotOptimize(name);
      benchmark::DoNotOptimize(tovek::shell::find_shell_command(name));
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * names.size()));
}

void dispatch_select(benchmark::State& state) {
  select_each(state, name_mix());
}

void dispatch_select_known(benchmark::State& state) {
  static const std::vector<std::string_view> known(kShellCommands.begin(), kShellCommands.end());
  select_each(state, known);
}

void dispatch_select_unknown(benchmark::State& state) {
  static const std::vector<std::string_view> unknown(unknown_names().begin(),
                                                     unknown_names().end());
  select_each(state, unknown);
}

// --- capability check --------------------------------------------------------

struct CapabilityCase {
  std::string_view command;
  std::string_view window_label;
  std::string address;
  bool allowed;
};

struct CapabilityFixture {
  tovek::framework::Context context;
  std::vector<CapabilityCase> cases;
  std::vector<tovek::url::Url> addresses;  // parsed once, as the page's committed address
};

const CapabilityFixture& capability_fixture() {
  static const CapabilityFixture fixture = [] {
    CapabilityFixture made{
        tovek::shell::build_application_context(tovek::shell::embedded_asset_table()),
        {
            // The panel in the main window calling a shell command.
            {"tovek_window_ctl", "main",
             std::string("https://") + tovek::settings::kPanelHost + "/panel?view=home", true},
            // The same page in a window the capability does not name.
            {"tovek_window_ctl", "settings",
             std::string("https://") + tovek::settings::kPanelHost + "/panel?view=home", false},
            // The main window showing a page of some other site.
            {"tovek_window_ctl", "main", "https://pages.elsewhere.example/start", false},
        },
        {}};
    for (const CapabilityCase& c : made.cases) {
      auto address = tovek::url::parse(c.address);
      if (!address) fail("address does not parse: " + c.address);
      made.addresses.push_back(std::move(*address));
    }
    return made;
  }();
  return fixture;
}

tovek::framework::Caller caller_for(const CapabilityFixture& fixture, size_t i) {
  return {fixture.cases[i].window_label, tovek::framework::PageOrigin::remote,
          &fixture.addresses[i]};
}

void check_capability() {
  const auto& fixture = capability_fixture();
  for (size_t i = 0; i < fixture.cases.size(); ++i) {
    const CapabilityCase& c = fixture.cases[i];
    auto verdict = tovek::framework::check_command(fixture.context.permissions, c.command,
                                                   caller_for(fixture, i));
    if (verdict.has_value() != c.allowed) {
      fail("capability check of " + std::string(c.command) + " on window " +
           std::string(c.window_label) + " gave the wrong verdict");
    }
  }
}

void check_cases(benchmark::State& state, std::vector<size_t> which) {
  const auto& fixture = capability_fixture();
  std::vector<tovek::framework::Caller> callers;
  for (size_t i : which) callers.push_back(caller_for(fixture, i));
  for (auto _ : state) {
    for (size_t k = 0; k < which.size(); ++k) {
      auto verdict = tovek::framework::check_command(fixture.context.permissions,
                                                     fixture.cases[which[k]].command, callers[k]);
      benchmark::DoNotOptimize(verdict);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * which.size()));
}

void capability_check(benchmark::State& state) {
  check_cases(state, {0, 1, 2});
}
void capability_check_allowed(benchmark::State& state) {
  check_cases(state, {0});
}
void capability_check_refused_window(benchmark::State& state) {
  check_cases(state, {1});
}
void capability_check_refused_origin(benchmark::State& state) {
  check_cases(state, {2});
}

// --- reporting ---------------------------------------------------------------

enum class Measure { megabytes_per_second, nanoseconds_per_item };

struct Figure {
  const char* name;
  void (*body)(benchmark::State&);
  Measure measure;
};

constexpr std::array<Figure, 10> kFigures = {{
    {"base64_decode", &base64_decode, Measure::megabytes_per_second},
    {"base64_decode_bytewise", &base64_decode_bytewise, Measure::megabytes_per_second},
    {"base64_decode_glib", &base64_decode_glib, Measure::megabytes_per_second},
    {"dispatch_select", &dispatch_select, Measure::nanoseconds_per_item},
    {"dispatch_select_known", &dispatch_select_known, Measure::nanoseconds_per_item},
    {"dispatch_select_unknown", &dispatch_select_unknown, Measure::nanoseconds_per_item},
    {"capability_check", &capability_check, Measure::nanoseconds_per_item},
    {"capability_check_allowed", &capability_check_allowed, Measure::nanoseconds_per_item},
    {"capability_check_refused_window", &capability_check_refused_window,
     Measure::nanoseconds_per_item},
    {"capability_check_refused_origin", &capability_check_refused_origin,
     Measure::nanoseconds_per_item},
}};

// Keeps only the median of each benchmark's repetitions and prints it in the
// bench line format, then the ratios of figures measured side by side.
class LineReporter : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) fail(run.benchmark_name() + ": " + run.error_message);
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
      const std::string& name = run.run_name.function_name;
      for (const Figure& figure : kFigures) {
        if (name != figure.name) continue;
        double value = 0;
        const char* unit = "";
        if (figure.measure == Measure::megabytes_per_second) {
          value = run.counters.at("bytes_per_second").value / 1e6;
          unit = "MB/s";
        } else {
          value = 1e9 / run.counters.at("items_per_second").value;
          unit = "ns";
        }
        values_[name] = value;
        std::printf("%s %.1f %s\n", figure.name, value, unit);
        std::fflush(stdout);
      }
    }
  }

  void Finalize() override {
    ratio("base64_decode_vs_bytewise", "base64_decode", "base64_decode_bytewise");
    ratio("base64_vs_glib", "base64_decode", "base64_decode_glib");
    ratio("capability_check_refused_vs_allowed", "capability_check_refused_origin",
          "capability_check_allowed");
  }

 private:
  void ratio(const char* label, const std::string& over, const std::string& under) {
    auto a = values_.find(over);
    auto b = values_.find(under);
    if (a == values_.end() || b == values_.end() || b->second == 0) return;
    std::printf("ratio %s %.2f\n", label, a->second / b->second);
  }

  std::map<std::string, double> values_;
};

}  // namespace

int main(int argc, char** argv) {
  // Defaults first, so that the caller's own flags override them.
  std::vector<char*> args = {argv[0]};
  std::string repetitions = "--benchmark_repetitions=9";
  std::string min_time = "--benchmark_min_time=0.05";
  // Repetitions of different figures take turns, so that a figure and its
  // yardstick see the same moments of a shared machine.
  std::string interleaving = "--benchmark_enable_random_interleaving=true";
  args.push_back(repetitions.data());
  args.push_back(min_time.data());
  args.push_back(interleaving.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;

  // Every benchmark first checks that it measures a right answer.
  check_base64();
  check_dispatch();
  check_capability();

  for (const Figure& figure : kFigures) {
    benchmark::RegisterBenchmark(figure.name, figure.body);
  }
  LineReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
