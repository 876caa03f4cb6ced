// The Win32 platform layer against the real services under Wine: registry values
// written with the registry's own API, the code page the process runs under (the suite
// is registered once for 1252 and once for 936), the module's file name, and the
// default key container of the cryptographic service.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <wincrypt.h>

#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The rows below sit on either side of this capacity: 199 one-byte characters plus the terminator
// fill it exactly, and 200 need 201 bytes.
constexpr uint32_t kValueCapacity = 200;  // what the start-page reader asks for

// An unset variable gives 0, and so does a value std::atoi cannot read; either way the code-page
// check below is skipped.
uint32_t ExpectedCodePage() {
  const char* expected = std::getenv("NORVANE_EXPECT_ACP");
  return expected != nullptr ? static_cast<uint32_t>(std::atoi(expected)) : 0;
}

// A private subkey of the current user's hive, written through the registry's own API
// and removed afterwards, so tests sharing a prefix never see each other's values.
class Win32Registry : public ::testing::Test {
 protected:
  // The process id makes the path unique to each running process, and full access lets the fixture
  // write values that the platform layer then reads. An ASSERT failure here stops the test before
  // its body runs.
  void SetUp() override {
    path_ = "Software\\Norvane Tests\\Registry " + std::to_string(GetCurrentProcessId());
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &key_, nullptr));
  }
  // Deletes the whole subtree, values included, so a failed test leaves nothing behind for the
  // next run.
  void TearDown() override {
    RegCloseKey(key_);
    RegDeleteTreeA(HKEY_CURRENT_USER, path_.c_str());
  }
  // Stores the text with its terminator, so the stored size is the length plus one: 199 'a' become
  // 200 bytes.
  void setA(const char* name, DWORD type, const std::string& text) {
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key_, name, 0, type,
                                            reinterpret_cast<const BYTE*>(text.c_str()),
                                            static_cast<DWORD>(text.size() + 1)));
  }
  // Written through the wide API, so the ANSI query must convert to the code page. The size counts
  // UTF-16 bytes including the terminator.
  void setW(const wchar_t* name, const std::wstring& text) {
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key_, name, 0, REG_SZ,
                                            reinterpret_cast<const BYTE*>(text.c_str()),
                                            static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))));
  }
  // EXPECT rather than ASSERT, because gtest's ASSERT cannot return from a function that returns a
  // value. On failure this returns null and the test goes on.
  platform::RegistryHandle open() {
    platform::RegistryHandle opened = nullptr;
    EXPECT_EQ(platform::kSuccess,
              platform::OpenRegistryKey(platform::CurrentUserKey(), path_.c_str(), &opened));
    return opened;
  }

  std::string path_;
  HKEY key_ = nullptr;
};

TEST_F(Win32Registry, ReadsValuesUpToTheCapacity) {
  setA("Fits", REG_SZ, std::string(199, 'a'));
  setA("Too long", REG_SZ, std::string(200, 'b'));
  setA("Empty", REG_SZ, "");
  setA("Expandable", REG_EXPAND_SZ, "%SystemRoot%\\start.htm");
  // On kMoreData the size is the full size the value needs (200 characters plus the terminator
  // make 201), and no data is checked. The expandable text has 22 characters, so 23.
  const struct {
    const char* name;
    long result;
    uint32_t type;
    uint32_t size;
    std::string text;  // checked on success only
  } cases[] = {
      {"Fits", platform::kSuccess, platform::kRegSz, 200, std::string(199, 'a')},
      {"Too long", platform::kMoreData, platform::kRegSz, 201, ""},
      {"Empty", platform::kSuccess, platform::kRegSz, 1, ""},
      {"Expandable", platform::kSuccess, platform::kRegExpandSz, 23, "%SystemRoot%\\start.htm"},
      {"Missing", platform::kFileNotFound, 0, 0, ""},
  };
  platform::RegistryHandle key = open();
  for (const auto& c : cases) {
    unsigned char data[kValueCapacity];
    // Filling the buffer with 0xCC makes bytes the call never wrote stand out from real data.
    std::memset(data, 0xCC, sizeof data);
    uint32_t type = 0;
    uint32_t size = kValueCapacity;
    EXPECT_EQ(c.result, platform::QueryRegistryValue(key, c.name, &type, data, &size))
        << "value " << c.name;
    // A missing value reports no type or size worth checking.
    if (c.result == platform::kFileNotFound) continue;
    EXPECT_EQ(c.type, type) << "value " << c.name;
    EXPECT_EQ(c.size, size) << "value " << c.name;
    if (c.result == platform::kSuccess) {
      // size - 1 drops the stored terminator, so the empty value with size 1 compares as "".
      EXPECT_EQ(c.text, std::string(reinterpret_cast<char*>(data), size - 1)) << "value " << c.name;
    }
  }
  platform::CloseRegistryKey(key);
}

TEST_F(Win32Registry, OpensForReadingOnly) {
  platform::RegistryHandle key = open();
  const BYTE one = 1;
  // The platform opens with KEY_READ, so a write through its handle must be refused.
  EXPECT_EQ(ERROR_ACCESS_DENIED,
            RegSetValueExA(static_cast<HKEY>(key), "Written", 0, REG_BINARY, &one, 1));
  platform::CloseRegistryKey(key);

  platform::RegistryHandle missing = nullptr;
  EXPECT_EQ(platform::kFileNotFound,
            platform::OpenRegistryKey(platform::CurrentUserKey(),
                                      (path_ + "\\No such key").c_str(), &missing));
  // OpenRegistryKey stores the handle only on success, so a missing key leaves the caller's null
  // in place.
  EXPECT_EQ(nullptr, missing);
}

TEST_F(Win32Registry, ClosingTheRootKeepsItUsable) {
  // Closing the predefined root returns without closing it, so opening below it afterwards must
  // still work.
  platform::CloseRegistryKey(platform::CurrentUserKey());
  platform::RegistryHandle key = open();
  EXPECT_NE(nullptr, key);
  platform::CloseRegistryKey(key);
}

// The capacity counts bytes of the ANSI form: a double-byte code page fits half as
// many characters.
TEST_F(Win32Registry, CountsTheAnsiBytesOfTheCodePage) {
  // In 1252 the character takes one byte, so 199 fit in 200 bytes. In 936 it takes two, so 99 fit
  // in 198 + 1 = 199 bytes, while 100 need 201.
  const struct { uint32_t codePage; wchar_t character; size_t count; long result; uint32_t size; } cases[] = {
      {1252, L'\u00E9', 199, platform::kSuccess, 200},
      {1252, L'\u00E9', 200, platform::kMoreData, 201},
      {936, L'\u4E2D', 99, platform::kSuccess, 199},
      {936, L'\u4E2D', 100, platform::kMoreData, 201},
  };
  const uint32_t codePage = platform::AnsiCodePage();
  platform::RegistryHandle key = open();
  for (const auto& c : cases) {
    // Each run checks only the two rows of its own code page.
    if (c.codePage != codePage) continue;
    setW(L"Wide", std::wstring(c.count, c.character));
    unsigned char data[kValueCapacity];
    uint32_t size = kValueCapacity;
    // A null type pointer is allowed: QueryRegistryValue then does not report the type.
    EXPECT_EQ(c.result, platform::QueryRegistryValue(key, "Wide", nullptr, data, &size))
        << c.count << " characters";
    EXPECT_EQ(c.size, size) << c.count << " characters";
    if (c.result == platform::kSuccess && codePage == 936) {
      EXPECT_EQ(0, std::memcmp(data, "\xD6\xD0", 2));
    }
  }
  platform::CloseRegistryKey(key);
}

TEST(Win32Text, RunsUnderTheExpectedCodePage) {
  if (ExpectedCodePage() == 0) GTEST_SKIP() << "no code page expected";
  EXPECT_EQ(ExpectedCodePage(), platform::AnsiCodePage());
}

TEST(Win32Text, ConvertsPairsAndRefusesWhatNamesNoCharacter) {
  // Rows with zero units expect the conversion to fail, as MB_ERR_INVALID_CHARS makes it, rather
  // than return a default character. Their first unit is not checked.
  const struct { uint32_t codePage; const char* text; int length; int units; uint16_t first; } cases[] = {
      {936, "\xD6\xD0", 2, 1, 0x4E2D},
      {936, "\xA6\xA1", 2, 1, 0x0391},
      {936, "\x81\x20", 2, 0, 0},  // no such pair
      {936, "\xFF", 1, 0, 0},
      {1252, "\xD6\xD0", 2, 2, 0x00D6},
      {1252, "\x80", 1, 1, 0x20AC},
  };
  const uint32_t codePage = platform::AnsiCodePage();
  for (const auto& c : cases) {
    if (c.codePage != codePage) continue;
    uint16_t units[4] = {};
    // &c - cases is the row index, printed so a failure names its row.
    EXPECT_EQ(c.units, platform::AnsiToUnits(c.text, c.length, units, 4)) << "row " << &c - cases;
    if (c.units != 0) {
      EXPECT_EQ(c.first, units[0]) << "row " << &c - cases;
    }
  }
}

// Its address lies inside the test executable, whose handle GetModuleHandleA(nullptr) returns.
void AnyFunctionOfThisProgram() {}

TEST(Win32Module, NamesTheModuleThatHoldsAnAddress) {
  EXPECT_EQ(GetModuleHandleA(nullptr),
            platform::ModuleContaining(reinterpret_cast<const void*>(&AnyFunctionOfThisProgram)));
  // An address inside kernel32 must map to kernel32's handle rather than to the caller's module.
  EXPECT_EQ(GetModuleHandleA("kernel32.dll"),
            platform::ModuleContaining(reinterpret_cast<const void*>(&GetModuleHandleA)));
}

TEST(Win32Module, FileNameIsAbsoluteAndCutToTheCapacity) {
  platform::ModuleHandle self = GetModuleHandleA(nullptr);
  char full[MAX_PATH];
  const uint32_t length = platform::ModuleFileName(self, full, MAX_PATH);
  ASSERT_GT(length, 3u);
  ASSERT_LT(length, static_cast<uint32_t>(MAX_PATH));
  EXPECT_EQ(length, std::strlen(full));
  // An absolute name starts with a drive letter, a colon and a backslash.
  EXPECT_EQ(':', full[1]);
  EXPECT_EQ('\\', full[2]);
  const std::string name = std::string("\\") + "platform_win32_tests.exe";
  // The executable's name is compared without regard to case.
  EXPECT_EQ(0, _stricmp(full + length - name.size(), name.c_str())) << full;
  EXPECT_EQ('\\', platform::PathSeparator());

  char cut[8];
  // The 'x' filling makes a missing terminator visible. On a cut, ModuleFileName returns the
  // capacity and keeps 7 characters plus the terminator.
  std::memset(cut, 'x', sizeof cut);
  EXPECT_EQ(8u, platform::ModuleFileName(self, cut, 8));
  EXPECT_EQ(std::string(full, 7), std::string(cut));
  // Capacity 0 returns 0 before the system is called.
  EXPECT_EQ(0u, platform::ModuleFileName(self, cut, 0));
}

// Both crypto tests compare against the same fixed 16 bytes, so the two kinds of context must
// derive the same keystream from the same key text.
void ExpectTheDataFileKeystream(platform::CryptoContext context) {
  unsigned char stream[16];
  ASSERT_TRUE(platform::DeriveRc4Keystream(context, "PelkaDrum", 9, stream, sizeof stream));
  EXPECT_EQ(0, std::memcmp(stream,
                           "\xa4\xe4\x15\x11\xf8\xec\x29\x40\x91\x2d\x3c\xe2\x98\x91\xa6\x57", 16));
}

// A context without a key container gives the same bytes as the user's default one.
TEST(Win32Crypto, ContextWithoutContainerGivesTheSameBytes) {
  HCRYPTPROV verify = 0;
  // Acquired directly with CRYPT_VERIFYCONTEXT, the last of the three attempts in
  // AcquireCryptoContext.
  ASSERT_TRUE(CryptAcquireContextA(&verify, nullptr, MS_ENHANCED_PROV_A, PROV_RSA_FULL,
                                   CRYPT_VERIFYCONTEXT));
  ExpectTheDataFileKeystream(verify);
  CryptReleaseContext(verify, 0);
}

// Needs a prefix of its own: the first acquisition in a profile without a default key
// container creates it.
TEST(Win32CryptoPristine, FirstAcquisitionCreatesTheDefaultContainer) {
  HCRYPTPROV probe = 0;
  // Flags 0 must fail with NTE_BAD_KEYSET, which shows that the profile has no default container
  // yet. If one exists, the test stops here.
  ASSERT_FALSE(CryptAcquireContextA(&probe, nullptr, MS_ENHANCED_PROV_A, PROV_RSA_FULL, 0))
      << "the profile already has a default key container";
  EXPECT_EQ(static_cast<DWORD>(NTE_BAD_KEYSET), GetLastError());

  platform::CryptoContext context = 0;
  // Its first attempt fails like the probe above, so the CRYPT_NEWKEYSET attempt must be the one
  // that succeeds.
  ASSERT_TRUE(platform::AcquireCryptoContext(&context));
  ExpectTheDataFileKeystream(context);

  // Flags 0 succeeding now shows that the acquisition above left the container in place.
  ASSERT_TRUE(CryptAcquireContextA(&probe, nullptr, MS_ENHANCED_PROV_A, PROV_RSA_FULL, 0));
  CryptReleaseContext(probe, 0);
}

}  // namespace
