// The user's interface language as a Windows primary-language identifier.
#include <glib.h>

#include <algorithm>
#include <array>
#include <string>

#include "os.h"

namespace tovek::os {

namespace {

struct LanguageEntry {
  std::string_view code;  // ISO 639 code, lower case
  uint16_t id;            // the public LANG_* value
};

// Sorted by code for the binary search below. Languages that Windows files
// under one primary id (Norwegian, the Serbo-Croatian family, the Sorbian
// pair) share it here too.
constexpr std::array kLanguages = std::to_array<LanguageEntry>({
    {"af", 54},   {"am", 94},   {"ar", 1},   {"arn", 122}, {"as", 77},  {"az", 44},   {"ba", 109},
    {"be", 35},   {"bg", 2},    {"bn", 69},  {"bo", 81},   {"br", 126}, {"bs", 26},   {"ca", 3},
    {"chr", 92},  {"ckb", 146}, {"co", 131}, {"cs", 5},    {"cy", 82},  {"da", 6},    {"de", 7},
    {"dsb", 46},  {"dv", 101},  {"el", 8},   {"en", 9},    {"es", 10},  {"et", 37},   {"eu", 45},
    {"fa", 41},   {"ff", 103},  {"fi", 11},  {"fil", 100}, {"fo", 56},  {"fr", 12},   {"fy", 98},
    {"ga", 60},   {"gd", 145},  {"gl", 86},  {"gsw", 132}, {"gu", 71},  {"ha", 104},  {"haw", 117},
    {"he", 13},   {"hi", 57},   {"hr", 26},  {"hsb", 46},  {"hu", 14},  {"hy", 43},   {"id", 33},
    {"ig", 112},  {"ii", 120},  {"is", 15},  {"it", 16},   {"iu", 93},  {"ja", 17},   {"ka", 55},
    {"kk", 63},   {"kl", 111},  {"km", 83},  {"kn", 75},   {"ko", 18},  {"kok", 87},  {"ks", 96},
    {"ky", 64},   {"lb", 110},  {"lo", 84},  {"lt", 39},   {"lv", 38},  {"mi", 129},  {"mk", 47},
    {"ml", 76},   {"mn", 80},   {"mni", 88}, {"moh", 124}, {"mr", 78},  {"ms", 62},   {"mt", 58},
    {"nb", 20},   {"ne", 97},   {"nl", 19},  {"nn", 20},   {"no", 20},  {"nso", 108}, {"oc", 130},
    {"or", 72},   {"pa", 70},   {"pl", 21},  {"prs", 140}, {"ps", 99},  {"pt", 22},   {"qu", 107},
    {"quc", 134}, {"quz", 107}, {"rm", 23},  {"ro", 24},   {"ru", 25},  {"rw", 135},  {"sa", 79},
    {"sah", 133}, {"sd", 89},   {"se", 59},  {"si", 91},   {"sk", 27},  {"sl", 36},   {"sq", 28},
    {"sr", 26},   {"sv", 29},   {"sw", 65},  {"syr", 90},  {"ta", 73},  {"te", 74},   {"tg", 40},
    {"th", 30},   {"ti", 115},  {"tk", 66},  {"tn", 50},   {"tr", 31},  {"tt", 68},   {"tzm", 95},
    {"ug", 128},  {"uk", 34},   {"ur", 32},  {"uz", 67},   {"vi", 42},  {"wo", 136},  {"xh", 52},
    {"yo", 106},  {"zh", 4},    {"zu", 53},
});

static_assert(std::ranges::is_sorted(kLanguages, {}, &LanguageEntry::code),
              "the language table must stay sorted for the lookup");

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

uint16_t language_id_for(std::string_view language_name) {
  // A locale name is language[_territory][.codeset][@modifier]; BCP 47 tags
  // separate with "-". Only the language part decides.
  std::string_view language = language_name.substr(0, language_name.find_first_of("_-.@"));
  if (language.size() < 2 || language.size() > 3 ||
      !std::ranges::all_of(language, is_ascii_letter)) {
    return 0;  // "C", "POSIX", "" and anything that is no language code
  }
  std::string code(language);
  for (char& c : code) c = static_cast<char>(g_ascii_tolower(c));
  auto it = std::ranges::lower_bound(kLanguages, code, {}, &LanguageEntry::code);
  if (it == kLanguages.end() || it->code != code) return 0;
  return it->id;
}

uint16_t ui_language_id() {
  // GLib orders the names by LANGUAGE, LC_ALL, LC_MESSAGES and LANG as gettext
  // does, and reads them afresh on every call.
  const gchar* const* names = g_get_language_names();
  if (names == nullptr || names[0] == nullptr) return 0;
  return language_id_for(names[0]);
}

}  // namespace tovek::os
