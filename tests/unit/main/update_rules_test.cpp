#include "update_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovek::shell {
namespace {

TEST(InstallerName, ReducesThePageNameToASafeName) {
  struct Case {
    std::string filename;
    std::string expected;  // the name, or the failure text
  };
  const std::string name128 = std::string(124, 'a') + ".exe";
  const std::vector<Case> cases = {
      {"C:\\Users\\me\\Downloads\\Setup 1.2.exe", "Setup1.2.exe"},
      {"../../tool.msi", "tool.msi"},
      {"dir/", "bad installer name"},
      {"", "bad installer name"},
      {"....", "bad installer name"},
      {"سلام.exe", "unsupported installer kind"},  // letters dropped, leading dot trimmed: "exe"
      {name128, name128},
      {"a" + name128, "bad installer name"},
      {"SETUP.EXE", "SETUP.EXE"},
      {"Tovek.AppImage", "Tovek.AppImage"},
      {"pkg.deb", "pkg.deb"},
      {"archive.tar.gz", "unsupported installer kind"},
      {"..hidden.msi..", "hidden.msi"},
      {"a/b\\c:d*e?.exe", "cde.exe"},
      {"x.exe\n", "x.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename);
    auto name = installer_name(c.filename);
    EXPECT_EQ(name ? *name : std::string(name.error()), c.expected);
  }
}

TEST(InstallerKind, ByEndingIgnoringAsciiCase) {
  EXPECT_EQ(installer_kind("a.EXE"), InstallerKind::exe);
  EXPECT_EQ(installer_kind("a.Msi"), InstallerKind::msi);
  EXPECT_EQ(installer_kind("a.appIMAGE"), InstallerKind::appimage);
  EXPECT_EQ(installer_kind("a.deb"), InstallerKind::deb);
  EXPECT_EQ(installer_kind("deb"), std::nullopt);
  EXPECT_EQ(installer_kind("a.debx"), std::nullopt);
}

std::string decoded(std::string_view text) {
  auto bytes = decode_base64(text);
  if (!bytes) return "<" + std::string(bytes.error()) + ">";
  return std::string(bytes->begin(), bytes->end());
}

TEST(Base64, LenientOnePassRule) {
  struct Case {
    std::string text, expected;
  };
  const std::vector<Case> cases = {
      {"QUJD", "ABC"},
      {"\r\nRA==", "D"},
      {"QQ", "A"},
      {"Q", ""},
      {"", ""},
      {"QU=JD", "A"},
      {"QU JD", "ABC"},
      {"Q\tU\nJ\rD", "ABC"},
      {"QUJD!", "<bad base64>"},
      {"QUJD-", "<bad base64>"},
      {"QUJD_", "<bad base64>"},
      {"QUJD=!", "ABC"},  // nothing after the first "=" is looked at
      {"////", "\xff\xff\xff"},
      {"+++A", "\xfb\xef\x80"},
      {std::string("QU\0JD", 5), "<bad base64>"},
      {"\x80QUJD", "<bad base64>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decoded(c.text), c.expected);
  }
}

TEST(Base64, DecodesLongInputExactly) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // The standard encoding of bytes 0..255, written out once by a reference encoder.
  static const char kEncoded[] =
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BB"
      "QkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKD"
      "hIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TF"
      "xsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7/P3+/w==";
  EXPECT_EQ(decoded(kEncoded), all);
}

// Runs of whole groups are decoded many bytes at a time; a byte outside the
// alphabet anywhere in a long run, at any place of a group and of a block,
// must still follow the one-byte rule.
TEST(Base64, SpecialByteAtEveryPlaceOfARun) {
  std::string run, all;
  for (int i = 0; i < 20; ++i) {
    run += "QUJD";
    all += "ABC";
  }
  for (size_t at = 0; at <= run.size(); ++at) {
    SCOPED_TRACE(at);
    auto with = [&](std::string_view inserted) {
      return run.substr(0, at) + std::string(inserted) + run.substr(at);
    };
    EXPECT_EQ(decoded(with(" ")), all);
    EXPECT_EQ(decoded(with("\r\n")), all);
    // Bytes beside the alphabet's ranges, the URL-safe alphabet's two, and
    // bytes with the high bit set (whose low nibbles are the alphabet's).
    for (std::string_view bad : std::initializer_list<std::string_view>{"!", "@", "[", "`", "{", "-", "_", ":", "\x80", "\xaf", "\xc1",
                                 "\xff", std::string_view("\0", 1)}) {
      EXPECT_EQ(decoded(with(bad)), "<bad base64>") << static_cast<int>(bad[0]);
    }
    EXPECT_EQ(decoded(with("=")), all.substr(0, at * 6 / 8));
  }
}

TEST(Progress, PercentRule) {
  struct Case {
    uint64_t received, total;
    int32_t expected;
  };
  const std::vector<Case> cases = {
      {0, 0, -1},        {5, 0, -1},      {1, 8, 13},       {4, 8, 50},
      {10, 8, 100},      {8, 8, 100},     {0, 8, 0},        {1, 200, 1},  // 0.5 rounds up
      {1, 400, 0},       {UINT64_MAX, 1, 100}, {1, UINT64_MAX, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(progress_percent(c.received, c.total), c.expected) << c.received << "/" << c.total;
  }
}

}  // namespace
}  // namespace tovek::shell
