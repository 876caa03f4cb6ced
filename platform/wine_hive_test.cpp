// The Wine-format hive parser, on hand-written lines and on a user.reg written by Wine.
#include "platform/wine_hive.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// Writes each UTF-16 unit as two bytes, low byte first, which is the UTF-16LE form HiveValue::data
// holds for strings; for example, u"A" gives "\x41\x00". The failure messages also use it to print
// names.
std::string Utf16(const std::u16string& units) {
  std::string bytes;
  for (char16_t u : units) {
    bytes += static_cast<char>(u & 0xFF);
    bytes += static_cast<char>(u >> 8);
  }
  return bytes;
}

// Returns the first value whose name equals `name` under SameRegistryName's case rule, or null
// when there is none. The empty name finds the default value "@".
const platform::HiveValue* Find(const std::vector<platform::HiveValue>& values,
                                const std::u16string& name) {
  for (const auto& v : values)
    if (platform::SameRegistryName(v.name, name)) return &v;
  return nullptr;
}

// Shows bytes as lowercase hex pairs so that a failed comparison prints embedded zero bytes
// readably; for example, "\x2a\0" becomes "2a00".
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// One key holds every value form, a continued byte list, CRLF endings and malformed lines. Each
// malformed line must be dropped while the line after it still parses.
TEST(WineHive, DecodesEveryValueForm) {
  const std::string hive =
      "WINE REGISTRY Version 2\n"
      ";; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000\n"
      "\n#arch=win32\n\n"
      "[Software\\\\Test] 1700000000\n"
      "#time=1d9a0b0c0d0e0f0\n"
      "@=\"default\"\n"
      "\"Sz\"=\"text\"\n"
      "\"Expand\"=str(2):\"%SystemRoot%\\\\x\"\n"
      "\"Dword\"=dword:0000002a\n"
      "\"Binary\"=hex:01,02,\\\n"
      "  03,ff\n"
      "\"Multi\"=hex(7):6f,00,00,00,\\\n"
      "  00,00\n"
      "\"Empty\"=hex:\n"
      "\"Escapes\"=\"\\\\\\\"\\n\\r\\t\\a\\b\\e\\f\\v\\0\\101\\x41g\\x4e2dZ\\xq\\[\"\n"
      "\"Utf8\"=\"\xC3\xA9\xE4\xB8\xAD\"\n"
      "\"Crlf\"=\"line\"\r\n"
      "\"Bad1\"=hex:zz\n"
      "\"Bad2\"=dword:\n"
      "\"Bad3\"=\"unterminated\n"
      "\"Bad4\"=hex:01,\\\n"
      "garbage line\n"
      "\"After\"=dword:00000001\n"
      "\n"
      "[Software\\\\Test\\\\Below] 1700000000\n"
      "\"Other\"=\"no\"\n";
  std::vector<platform::HiveValue> values;
  // The path differs in letter case from the header [Software\\Test], whose doubled backslash is
  // the escaped separator in the file.
  ASSERT_TRUE(platform::ReadHiveKey(hive, u"SOFTWARE\\test", values));
  // Each expected string ends in its UTF-16 terminator. In Escapes, \0 is a zero unit, \101 is
  // octal for 'A' and \x41g stops at the first non-hex character. \x4e2d takes four digits, and
  // \xq, with no hex digit, leaves 'x' followed by 'q'.
  const struct { std::u16string name; uint32_t type; std::string data; } cases[] = {
      {u"", 1, Utf16(std::u16string(u"default") + u'\0')},
      {u"Sz", 1, Utf16(std::u16string(u"text") + u'\0')},
      {u"Expand", 2, Utf16(std::u16string(u"%SystemRoot%\\x") + u'\0')},
      {u"Dword", 4, std::string("\x2a\0\0\0", 4)},
      {u"Binary", 3, std::string("\x01\x02\x03\xff", 4)},
      {u"Multi", 7, std::string("o\0\0\0\0\0", 6)},
      {u"Empty", 3, std::string()},
      {u"Escapes", 1,
       Utf16(std::u16string(u"\\\"\n\r\t\a\b") + char16_t{0x1B} + u"\f\v" + u'\0' +
             u"AAg\u4e2dZxq[" + u'\0')},
      {u"Utf8", 1, Utf16(std::u16string(u"\u00e9\u4e2d") + u'\0')},
      {u"Crlf", 1, Utf16(std::u16string(u"line") + u'\0')},
      {u"After", 4, std::string("\x01\0\0\0", 4)},
  };
  for (const auto& c : cases) {
    const platform::HiveValue* value = Find(values, c.name);
    ASSERT_NE(nullptr, value) << "value " << Utf16(c.name);
    EXPECT_EQ(c.type, value->type) << "value " << Utf16(c.name);
    EXPECT_EQ(Hex(c.data), Hex(value->data)) << "value " << Utf16(c.name);
  }
  // Bad1 to Bad4 are malformed and must be absent. Other lives in the key below, so values of
  // subkeys are not collected.
  for (const char16_t* bad : {u"Bad1", u"Bad2", u"Bad3", u"Bad4", u"Other"})
    EXPECT_EQ(nullptr, Find(values, bad));
}

TEST(WineHive, FindsKeysWithoutRegardToCase) {
  const std::string hive =
      "WINE REGISTRY Version 2\n"
      "[Software\\\\Alpha\\\\Beta] 1\n\"V\"=\"1\"\n"
      "[Software\\\\Gam\\]ma] 1\n\"V\"=\"2\"\n"
      "[Software\\\\\\x391] 1\n\"V\"=\"3\"\n";
  // A key counts as present when any key lies below it. A matching prefix of a component, such as
  // Alph, does not count. In the third header, \x391 is one escaped unit.
  const struct { std::u16string path; bool found; size_t values; } cases[] = {
      {u"software\\alpha\\beta", true, 1},
      {u"Software\\Alpha", true, 0},  // a key with keys below it and no values of its own
      {u"Software\\Alph", false, 0},
      {u"Software\\Alpha\\Beta\\Gamma", false, 0},
      {u"Software\\Gam]ma", true, 1},
      {u"Software\\\u03b1", true, 1},  // small alpha finds capital alpha
      {u"Other", false, 0},
      {u"", true, 0},
  };
  for (const auto& c : cases) {
    // A fresh vector for each case makes size() count only this call's values, including zero for
    // a key found without values.
    std::vector<platform::HiveValue> values;
    EXPECT_EQ(c.found, platform::ReadHiveKey(hive, c.path, values)) << Utf16(c.path);
    EXPECT_EQ(c.values, values.size()) << Utf16(c.path);
  }
  std::vector<platform::HiveValue> values;
  EXPECT_FALSE(platform::ReadHiveKey("", u"Software", values));
  // A header missing its closing bracket starts no key, so the V below it belongs to nothing.
  EXPECT_FALSE(platform::ReadHiveKey("[Software\\\\Unclosed\n\"V\"=\"1\"\n", u"Software", values));
}

TEST(WineHive, ReadsAHiveWrittenByWine) {
  // Binary mode hands the parser the file's bytes exactly as Wine wrote them, line endings
  // included.
  std::ifstream file(NORVANE_TESTDATA_DIR "/wine_user.reg", std::ios::binary);
  ASSERT_TRUE(file.good());
  std::stringstream text;
  text << file.rdbuf();
  const std::string hive = text.str();

  std::vector<platform::HiveValue> values;
  ASSERT_TRUE(platform::ReadHiveKey(hive, u"Software\\Microsoft\\Internet Explorer\\Main", values));
  const platform::HiveValue* start = Find(values, u"start page");
  ASSERT_NE(nullptr, start);
  EXPECT_EQ(1u, start->type);
  EXPECT_EQ(Utf16(std::u16string(u"https://www.winehq.org") + u'\0'), start->data);

  ASSERT_TRUE(platform::ReadHiveKey(hive, u"Software\\Norvane\\Fixture", values));
  const struct { std::u16string name; uint32_t type; std::string data; } cases[] = {
      {u"Start Page", 1,
       Utf16(std::u16string(u"Quote\"Back\\slash\tTab-\u00e9-\u4e2d-\u0391") + u'\0')},
      {u"Expand", 2, Utf16(std::u16string(u"%SystemRoot%\\x") + u'\0')},
      {u"Multi", 7, Utf16(std::u16string(u"one") + u'\0' + u"two" + u'\0' + u'\0')},
      {u"Number", 4, std::string("\x2a\0\0\0", 4)},
  };
  for (const auto& c : cases) {
    const platform::HiveValue* value = Find(values, c.name);
    ASSERT_NE(nullptr, value) << Utf16(c.name);
    EXPECT_EQ(c.type, value->type) << Utf16(c.name);
    EXPECT_EQ(Hex(c.data), Hex(value->data)) << Utf16(c.name);
  }

  // A LOGFONTW over four lines, its face name at byte 28.
  ASSERT_TRUE(platform::ReadHiveKey(hive, u"Control Panel\\Desktop\\WindowMetrics", values));
  const platform::HiveValue* font = Find(values, u"CaptionFont");
  ASSERT_NE(nullptr, font);
  EXPECT_EQ(3u, font->type);
  // 92 bytes is a LOGFONTW: 28 bytes of numeric fields and then a face name of 32 UTF-16 units.
  // The 12 units of "MS Shell Dlg" take the 24 bytes from offset 28.
  ASSERT_EQ(92u, font->data.size());
  EXPECT_EQ(Utf16(u"MS Shell Dlg"), font->data.substr(28, 24));

  // A key name of surrogate pairs, escaped unit by unit.
  EXPECT_TRUE(platform::ReadHiveKey(
      hive, u"Control Panel\\International\\\U0001F30E\U0001F30F\U0001F30D", values));
}

}  // namespace
