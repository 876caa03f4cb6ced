// The platform's ANSI text services under the code page the process runs under
// (the suite is registered once per code page and picks its rows by it).
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PlatformText, LeadBytesOfTheCodePage) {
  const bool doubleByte = platform::AnsiCodePage() == 936;
  EXPECT_FALSE(platform::IsLeadByte('A'));
  EXPECT_FALSE(platform::IsLeadByte(0x80));
  EXPECT_EQ(doubleByte, platform::IsLeadByte(0x81));
  EXPECT_EQ(doubleByte, platform::IsLeadByte(0xD6));
  EXPECT_EQ(doubleByte, platform::IsLeadByte(0xFE));
  EXPECT_FALSE(platform::IsLeadByte(0xFF));
}

TEST(PlatformText, ConvertsToUnitsAndAnswersSizeQueries) {
  uint16_t units[8] = {};
  if (platform::AnsiCodePage() == 936) {
    EXPECT_EQ(2, platform::AnsiToUnits("a\xD6\xD0", 3, units, 8));
    EXPECT_EQ(0x61, units[0]);
    EXPECT_EQ(0x4E2D, units[1]);
    EXPECT_EQ(2, platform::AnsiToUnits("a\xD6\xD0", 3, nullptr, 0));
  } else {
    EXPECT_EQ(3, platform::AnsiToUnits("a\xD6\xD0", 3, units, 8));
    EXPECT_EQ(0x00D6, units[1]);
    EXPECT_EQ(0x00D0, units[2]);
  }
  EXPECT_EQ(0, platform::AnsiToUnits("abc", 3, units, 2));  // no room
  EXPECT_EQ(4, platform::AnsiToUnits("abc", -1, units, 8));  // -1 counts the terminator
}

TEST(PlatformText, LowersCharactersOfTheCodePage) {
  const struct { uint32_t codePage; std::string text; std::string lower; } cases[] = {
      {0, "HTTP://Example.COM/Path?Q=A", "http://example.com/path?q=a"},
      {1252, "\xC0\xD6\xDE", "\xE0\xF6\xFE"},
      {1252, "\xD7\xDF", "\xD7\xDF"},  // the multiplication sign and sharp s have no lower case
      {936, "A\xD6\xD0Z", "a\xD6\xD0z"},
      {936, "\xC0\x41", "\xC0\x41"},  // 41 trails C0 here: it is no letter A
      {936, "\xA6\xA1", "\xA6\xC1"},  // capital alpha lowers to small alpha
  };
  const uint32_t codePage = platform::AnsiCodePage();
  for (const auto& c : cases) {
    if (c.codePage != 0 && c.codePage != codePage) continue;
    std::string text = c.text;
    platform::LowerAnsi(&text[0]);
    EXPECT_EQ(c.lower, text) << "input " << c.text;
  }
}

}  // namespace
