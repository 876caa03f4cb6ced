// The registry reader against a hive file written into a temp folder: the POSIX
// stand-in's registry of the current user.
#include "entry/start_page_reader.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using entry::CountedString;
using entry::RegistryKey;

// Each test gets a fresh temporary folder as WINEPREFIX, so the current user's registry is read
// from the user.reg written there and nothing carries over between tests.
class StartPageReader : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("WINEPREFIX", dir_.c_str(), 1);
    setenv("LC_ALL", "C.UTF-8", 1);
  }
  void TearDown() override { unsetenv("WINEPREFIX"); }
  // Each call replaces the hive with a header and one key section, written with doubled
  // backslashes, followed by the given value lines.
  void WriteHive(const std::string& values) {
    std::ofstream(dir_ / "user.reg", std::ios::binary)
        << "WINE REGISTRY Version 2\n\n"
           "[Software\\\\Microsoft\\\\Internet Explorer\\\\Main] 1700000000\n"
        << values << "\n";
  }
  // Declared before dir_, so the folder exists when dir_ takes its path, since members are built
  // in this order.
  testsupport::TempDir temp_;
  fs::path dir_{temp_.path()};
};

TEST_F(StartPageReader, ReadsTextOfAtMost199Bytes) {
  // Fits is 199 bytes plus the terminator, exactly kValueCapacity, while TooLong needs 201 and is
  // refused; Unterminated200 fills all 200 bytes with no zero and leaves no room for one.
  WriteHive("\"Fits\"=\"" + std::string(199, 'a') + "\"\n\"TooLong\"=\"" + std::string(200, 'b') +
            "\"\n\"Empty\"=\"\"\n\"Expand\"=str(2):\"%TEMP%\\\\page\"\n"
            "\"Unterminated\"=hex(1):61,00,62,00\n"
            "\"Unterminated200\"=hex(1):" +
            [] { std::string s; for (int i = 0; i < 200; ++i) s += "63,00,"; s.pop_back(); return s; }() +
            "\n\"Number\"=dword:00000041\n");
  RegistryKey key(platform::CurrentUserKey());
  // The key is named here in other letter case than in the hive, so the lookup is expected to
  // ignore case.
  ASSERT_TRUE(key.open("SOFTWARE\\Microsoft\\Internet Explorer\\Main"));
  const struct { const char* name; bool read; std::string text; } cases[] = {
      {"Fits", true, std::string(199, 'a')},
      {"TooLong", false, "before"},
      {"Missing", false, "before"},
      {"Empty", true, ""},
      {"Expand", true, "%TEMP%\\page"},  // never expanded
      {"Unterminated", true, "ab"},
      {"Unterminated200", false, "before"},
      {"Number", true, "A"},  // the type is not examined
  };
  for (const auto& c : cases) {
    CountedString text;
    // A failed read must leave this text, which the expected rows show as "before".
    text.assign("before");
    EXPECT_EQ(c.read, key.queryValue(c.name, text)) << c.name;
    EXPECT_EQ(c.text, text.chars()) << c.name;
  }
}

TEST_F(StartPageReader, FailedOpenKeepsTheRootAndCloseDropsIt) {
  WriteHive("\"Start Page\"=\"http://example.com/\"\n");
  RegistryKey key(platform::CurrentUserKey());
  EXPECT_FALSE(key.open("Software\\Nowhere"));
  CountedString text;
  EXPECT_FALSE(key.queryValue("Start Page", text));  // the root holds no start page
  ASSERT_TRUE(key.open("Software\\Microsoft\\Internet Explorer\\Main"));
  EXPECT_TRUE(key.queryValue("Start Page", text));
  EXPECT_STREQ("http://example.com/", text.chars());
  // After close the key holds no handle, so the read fails and leaves the text as it was.
  key.close();
  EXPECT_FALSE(key.queryValue("Start Page", text));
  EXPECT_STREQ("http://example.com/", text.chars());
}

}  // namespace
