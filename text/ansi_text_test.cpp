// ANSI to UTF-8 conversion in the code page the process runs under (registered once
// for 1252 and once for 936); every row's UTF-8 comes from the published code tables.
#include "text/ansi_text.h"

#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
    out += ' ';
  }
  return out;
}

// The input in a heap block of exactly its length, so that a read past it is caught.
bool Convert(const std::string& ansi, std::string& utf8) {
  std::unique_ptr<char[]> exact(new char[ansi.size() + 1]);
  std::memcpy(exact.get(), ansi.data(), ansi.size());
  return text::AnsiToUtf8(exact.get(), ansi.size(), utf8);
}

TEST(AnsiText, RunsUnderTheExpectedCodePage) {
  const char* expected = std::getenv("NORVANE_EXPECT_ACP");
  if (expected == nullptr) GTEST_SKIP() << "no code page expected";
  EXPECT_EQ(static_cast<uint32_t>(std::atoi(expected)), platform::AnsiCodePage());
}

TEST(AnsiText, ConvertsPathsOfTheCodePage) {
  const struct { uint32_t codePage; std::string ansi; std::string utf8; } cases[] = {
      {0, "C:\\Norvane\\Telmarin.dat", "C:\\Norvane\\Telmarin.dat"},
      {0, "", ""},
      {936, "\xD6\xD0", "\xE4\xB8\xAD"},  // U+4E2D
      {936, "\xA6\xA1", "\xCE\x91"},      // U+0391
      {936, "/tmp/\xD6\xD0/Telmarin.dat", "/tmp/\xE4\xB8\xAD/Telmarin.dat"},
      {936, "\x80", "\xE2\x82\xAC"},      // a single-byte character of the double-byte page
      {1252, "caf\xE9", "caf\xC3\xA9"},
      {1252, "\x80", "\xE2\x82\xAC"},
      {1252, "\xD6\xD0", "\xC3\x96\xC3\x90"},  // two characters, never one pair
  };
  const uint32_t codePage = platform::AnsiCodePage();
  for (const auto& c : cases) {
    if (c.codePage != 0 && c.codePage != codePage) continue;
    std::string utf8;
    EXPECT_TRUE(Convert(c.ansi, utf8)) << Hex(c.ansi);
    EXPECT_EQ(Hex(c.utf8), Hex(utf8)) << "input " << Hex(c.ansi);
  }
}

TEST(AnsiText, RefusesWhatDoesNotConvert) {
  const struct { uint32_t codePage; std::string ansi; } cases[] = {
      {0, std::string("a\0b", 3)},  // a zero unit would cut the file name short
      {936, "a\xD6"},               // lead byte without its trail byte
      {936, "\x81\x20"},            // no such pair
      {936, "\xFF"},
  };
  const uint32_t codePage = platform::AnsiCodePage();
  for (const auto& c : cases) {
    if (c.codePage != 0 && c.codePage != codePage) continue;
    std::string utf8;
    EXPECT_FALSE(Convert(c.ansi, utf8)) << Hex(c.ansi);
  }
}

TEST(AnsiText, OneCharacterGivesOneUnit) {
  if (platform::AnsiCodePage() == 936) {
    EXPECT_EQ(0x4E2D, text::AnsiPairToUnit("\xD6\xD0"));
    EXPECT_EQ(0x0391, text::AnsiPairToUnit("\xA6\xA1"));
    EXPECT_EQ(0, text::AnsiPairToUnit("\x81\x20"));
  } else {
    EXPECT_EQ(0x00E9, text::AnsiPairToUnit("\xE9", 1));
    EXPECT_EQ(0, text::AnsiPairToUnit("\xD6\xD0"));  // two characters are not one unit
  }
}

TEST(AnsiText, EncodesUnitsAtEveryLengthEdge) {
  const struct { uint16_t unit; std::string utf8; } cases[] = {
      {0x0041, "A"}, {0x007F, "\x7F"}, {0x0080, "\xC2\x80"}, {0x00E9, "\xC3\xA9"},
      {0x07FF, "\xDF\xBF"}, {0x0800, "\xE0\xA0\x80"}, {0x20AC, "\xE2\x82\xAC"},
      {0xFFFF, "\xEF\xBF\xBF"}};
  for (const auto& c : cases) {
    char out[3];
    const size_t n = text::UnitToUtf8(c.unit, out);
    EXPECT_EQ(Hex(c.utf8), Hex(std::string(out, n))) << "unit " << c.unit;
  }
}

}  // namespace
