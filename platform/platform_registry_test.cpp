// The POSIX stand-in's registry (a hive file that each test writes into a temp folder)
// and module file names, with the results that RegQueryValueExA and GetModuleFileNameA give.
#include "platform/platform.h"
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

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

// What a call opening a key finds, run in a child process that an alarm ends if the
// call still waits: an open that waits for a FIFO's writer would wait for ever.
std::string OpenInChild(const char* subkey) {
  const pid_t child = fork();
  if (child == -1) return "no child";
  if (child == 0) {
    alarm(20);  // a bound for a call that waits; one that does not returns at once
    platform::RegistryHandle key = nullptr;
    const long result = platform::OpenRegistryKey(platform::CurrentUserKey(), subkey, &key);
    _exit(result == platform::kFileNotFound ? 0 : result == platform::kSuccess ? 1 : 2);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return "lost child";
  if (WIFSIGNALED(status)) return "still waiting";
  const char* const results[] = {"missing", "found", "failed otherwise"};
  return WIFEXITED(status) && WEXITSTATUS(status) <= 2 ? results[WEXITSTATUS(status)] : "crashed";
}

// Only a regular file of a hive's size is a hive. Anything else in its place reads as no
// hive at all: even its root, which an empty hive file has, is missing.
TEST_F(PlatformRegistry, HiveThatIsNoRegularFileIsMissing) {
  ScopedEnvironment prefix("WINEPREFIX", dir_.c_str());
  const fs::path hive = dir_ / "user.reg";
  const struct { const char* name; void (*make)(const fs::path&); } cases[] = {
      {"FIFO without a writer", [](const fs::path& p) { ASSERT_EQ(0, mkfifo(p.c_str(), 0600)); }},
      {"device", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }},
      // Well-formed, but larger than any hive Wine writes: reading it whole could take
      // the host's memory.
      {"file of 65 MiB", [](const fs::path& p) {
         std::ofstream file(p, std::ios::binary);
         file << "WINE REGISTRY Version 2\n\n[Software] 1700000000\n";
         const std::string comment = ";; " + std::string(1020, 'x') + "\n";
         for (int i = 0; i < 65 * 1024; ++i) file << comment;
       }},
  };
  for (const auto& c : cases) {
    fs::remove_all(hive);
    c.make(hive);
    EXPECT_EQ("missing", OpenInChild("")) << c.name;
    EXPECT_EQ("missing", OpenInChild("Software")) << c.name;
  }
  fs::remove_all(hive);
  std::ofstream(hive, std::ios::binary) << "";
  EXPECT_EQ("found", OpenInChild(""));  // the root of an empty regular file
}

// A FIFO whose writer offers a well-formed hive to whoever opens it for reading, then
// closes: a reader that waits for writers meets it and would read the hive. The test
// cannot wait for ever either way: it opens the reading side itself, once the call is
// over, before it lets the writer go.
TEST_F(PlatformRegistry, FifoWithAWriterIsNoHive) {
  ScopedEnvironment prefix("WINEPREFIX", dir_.c_str());
  const std::string fifo = (dir_ / "user.reg").string();
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const std::string hive =
      "WINE REGISTRY Version 2\n[Software\\\\Microsoft\\\\Internet Explorer\\\\Main] 1\n"
      "\"Start Page\"=\"http://bad.example/\"\n";
  std::thread writer([&] {
    sigset_t pipe;  // a reader gone before the write must not end the test program
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    const int fd = open(fifo.c_str(), O_WRONLY);  // waits for a reader
    if (fd < 0) return;
    if (write(fd, hive.data(), hive.size())) {}  // the result does not matter
    close(fd);
  });
  platform::RegistryHandle key = nullptr;
  const long opened = platform::OpenRegistryKey(
      platform::CurrentUserKey(), "Software\\Microsoft\\Internet Explorer\\Main", &key);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // lets the writer finish
  writer.join();
  if (reader >= 0) close(reader);
  if (opened == platform::kSuccess) platform::CloseRegistryKey(key);
  EXPECT_EQ(platform::kFileNotFound, opened);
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
