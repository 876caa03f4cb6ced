// The POSIX stand-in's registry (a hive file that each test writes into a temp folder)
// and module file names, with the results that RegQueryValueExA and GetModuleFileNameA give.
#include "platform/platform.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

const int kAnchor = 1;  // an address inside the test program

// Sets an environment variable for the life of the object.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    if (old != nullptr) old_ = old;
    hadOld_ = old != nullptr;
    if (value != nullptr) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnvironment() {
    if (hadOld_) setenv(name_.c_str(), old_.c_str(), 1);
    else unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::string old_;
  bool hadOld_;
};

class PlatformRegistry : public ::testing::Test {
 protected:
  void WriteHive(const std::string& values) {
    std::ofstream(dir_ / "user.reg", std::ios::binary)
        << "WINE REGISTRY Version 2\n\n#arch=win32\n\n"
           "[Software\\\\Microsoft\\\\Internet Explorer\\\\Main] 1700000000\n"
        << values << "\n";
  }

  testsupport::TempDir temp_;
  fs::path dir_{temp_.path()};
};

TEST_F(PlatformRegistry, QueriesWithWindowsResults) {
  ScopedEnvironment prefix("WINEPREFIX", dir_.c_str());
  ScopedEnvironment locale("LC_ALL", "C.UTF-8");
  WriteHive("\"Fits\"=\"" + std::string(199, 'a') + "\"\n\"TooLong\"=\"" + std::string(200, 'b') +
            "\"\n\"Empty\"=\"\"\n\"Expand\"=str(2):\"%TEMP%\\\\x\"\n\"Number\"=dword:01020304\n"
            "\"Accent\"=\"caf\\xe9\"\n\"Han\"=\"\\x4e2d\"\n");
  platform::RegistryHandle key = nullptr;
  ASSERT_EQ(platform::kSuccess,
            platform::OpenRegistryKey(platform::CurrentUserKey(),
                                      "software\\MICROSOFT\\Internet Explorer\\Main", &key));

  const struct {
    const char* name; uint32_t capacity; long result; uint32_t type; uint32_t size; std::string data;
  } cases[] = {
      {"Fits", 200, platform::kSuccess, platform::kRegSz, 200, std::string(199, 'a') + '\0'},
      {"TooLong", 200, platform::kMoreData, platform::kRegSz, 201, ""},
      {"Empty", 200, platform::kSuccess, platform::kRegSz, 1, std::string(1, '\0')},
      {"Expand", 200, platform::kSuccess, platform::kRegExpandSz, 9, std::string("%TEMP%\\x") + '\0'},
      {"Number", 200, platform::kSuccess, platform::kRegDword, 4, "\x04\x03\x02\x01"},
      {"Accent", 200, platform::kSuccess, platform::kRegSz, 5, std::string("caf\xE9") + '\0'},
      {"Han", 200, platform::kSuccess, platform::kRegSz, 2, std::string("?") + '\0'},
      {"Missing", 200, platform::kFileNotFound, 0, 200, ""},
  };
  for (const auto& c : cases) {
    unsigned char data[256] = {};
    uint32_t type = 0;
    uint32_t size = c.capacity;
    EXPECT_EQ(c.result, platform::QueryRegistryValue(key, c.name, &type, data, &size)) << c.name;
    EXPECT_EQ(c.size, size) << c.name;
    if (c.result != platform::kSuccess) continue;
    EXPECT_EQ(c.type, type) << c.name;
    EXPECT_EQ(c.data, std::string(reinterpret_cast<char*>(data), size)) << c.name;
  }
  uint32_t size = 0;  // a size query
  EXPECT_EQ(platform::kSuccess, platform::QueryRegistryValue(key, "TooLong", nullptr, nullptr, &size));
  EXPECT_EQ(201u, size);
  platform::CloseRegistryKey(key);
}

TEST_F(PlatformRegistry, TextComesInTheCodePage) {
  ScopedEnvironment prefix("WINEPREFIX", dir_.c_str());
  ScopedEnvironment locale("LC_ALL", "zh_CN.UTF-8");
  WriteHive("\"Han\"=\"\\x4e2d\\x391\"\n");
  platform::RegistryHandle key = nullptr;
  ASSERT_EQ(platform::kSuccess,
            platform::OpenRegistryKey(platform::CurrentUserKey(),
                                      "Software\\Microsoft\\Internet Explorer\\Main", &key));
  unsigned char data[16] = {};
  uint32_t size = sizeof data;
  EXPECT_EQ(platform::kSuccess, platform::QueryRegistryValue(key, "Han", nullptr, data, &size));
  EXPECT_EQ(std::string("\xD6\xD0\xA6\xA1", 5), std::string(reinterpret_cast<char*>(data), size));
  platform::CloseRegistryKey(key);
}

TEST_F(PlatformRegistry, OpensKeysStepByStepAndFindsTheHive) {
  WriteHive("\"Start Page\"=\"x\"\n");
  fs::create_directories(dir_ / ".wine");
  fs::copy_file(dir_ / "user.reg", dir_ / ".wine" / "user.reg");
  ScopedEnvironment prefix("WINEPREFIX", nullptr);  // the default prefix below HOME
  ScopedEnvironment home("HOME", dir_.c_str());
  platform::RegistryHandle software = nullptr;
  platform::RegistryHandle main = nullptr;
  ASSERT_EQ(platform::kSuccess,
            platform::OpenRegistryKey(platform::CurrentUserKey(), "Software", &software));
  ASSERT_EQ(platform::kSuccess,
            platform::OpenRegistryKey(software, "Microsoft\\Internet Explorer\\Main", &main));
  uint32_t size = 0;
  EXPECT_EQ(platform::kSuccess, platform::QueryRegistryValue(main, "start page", nullptr, nullptr, &size));
  EXPECT_EQ(2u, size);
  platform::RegistryHandle missing = nullptr;
  EXPECT_EQ(platform::kFileNotFound, platform::OpenRegistryKey(software, "Nowhere", &missing));
  platform::CloseRegistryKey(main);
  platform::CloseRegistryKey(software);
}

TEST_F(PlatformRegistry, MissingOrBrokenHiveIsAMissingKey) {
  ScopedEnvironment prefix("WINEPREFIX", dir_.c_str());
  platform::RegistryHandle key = nullptr;
  EXPECT_EQ(platform::kFileNotFound,
            platform::OpenRegistryKey(platform::CurrentUserKey(), "Software", &key));
  std::ofstream(dir_ / "user.reg", std::ios::binary) << "\x01\x02[[[\\\n\"=\n[Software\\\\";
  EXPECT_EQ(platform::kFileNotFound,
            platform::OpenRegistryKey(platform::CurrentUserKey(), "Software", &key));
  uint32_t size = 0;
  EXPECT_EQ(platform::kFileNotFound,
            platform::QueryRegistryValue(platform::CurrentUserKey(), "Start Page", nullptr, nullptr, &size));
  EXPECT_EQ(platform::kInvalidHandle, platform::QueryRegistryValue(nullptr, "x", nullptr, nullptr, &size));
}

TEST(PlatformModule, NamesTheFileOfTheModule) {
  ScopedEnvironment locale("LC_ALL", "C.UTF-8");
  const platform::ModuleHandle module = platform::ModuleContaining(&kAnchor);
  ASSERT_NE(nullptr, module);
  char name[4096];
  const uint32_t length = platform::ModuleFileName(module, name, sizeof name);
  ASSERT_GT(length, 0u);
  EXPECT_EQ(fs::canonical("/proc/self/exe"), fs::canonical(name));
  EXPECT_EQ('/', name[0]);

  char small[8];
  EXPECT_EQ(8u, platform::ModuleFileName(module, small, sizeof small));
  EXPECT_EQ(std::string(name, 7), std::string(small));
  EXPECT_EQ('/', platform::PathSeparator());
}

}  // namespace
