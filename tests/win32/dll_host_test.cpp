// Norvane.dll as a host sees it: a copy loaded from a folder of its own, the export
// found by name and by ordinal and called as stdcall, the start page written with the
// registry's own API, and the data file beside the library. The folder's name holds a
// character beyond ASCII in the ANSI code page the suite runs under (it runs once in
// 1252 and once in 936), which the library's path must carry through to the engine.
// Runs in a Wine prefix of its own; the user's start page is put back all the same.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "store/bad_url_store.h"
#include "store/database_connection.h"
#include "store/key_text.h"
#include "store/statement.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

// Calls a stdcall function of (char*, unsigned) and reports how far the stack pointer
// moved across the call: 0 when the callee removed its two arguments itself, 8 when it
// left them (a cdecl function behind a stdcall name).
extern "C" int CallMeasuringStack(FARPROC function, char* buffer, unsigned size, int* leftBytes);
asm(R"(
  .text
  .globl _CallMeasuringStack
_CallMeasuringStack:
  pushl %ebp
  movl  %esp, %ebp
  pushl %esi
  movl  %esp, %esi
  pushl 16(%ebp)
  pushl 12(%ebp)
  call  *8(%ebp)
  movl  %esi, %ecx
  subl  %esp, %ecx
  movl  %esi, %esp
  movl  20(%ebp), %edx
  movl  %ecx, (%edx)
  popl  %esi
  popl  %ebp
  ret
)");

namespace {

constexpr char kMainKey[] = "Software\\Microsoft\\Internet Explorer\\Main";
constexpr char kStartPage[] = "Start Page";

std::string ProgramDirectory() {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string directory(path, n);
  return directory.substr(0, directory.rfind('\\') + 1);
}

// A character beyond ASCII of the ANSI code page, for folder names, and its UTF-16 unit.
// Wine keeps file names in the character set of the Unix locale, and the 936 run names
// a locale (zh_CN.UTF-8) that the build machine need not have, so that run keeps to ASCII.
struct WideCharacter {
  const char* ansi;
  wchar_t unit;  // 0: none
};
WideCharacter FolderCharacter() {
  if (GetACP() == 1252) return {"\xE9", L'\u00E9'};
  return {"", 0};
}

// ANSI text of the process's code page in UTF-8, as the engine takes file names.
std::string Utf8Of(const std::string& ansi) {
  std::wstring wide(ansi.size() + 1, L'\0');
  wide.resize(static_cast<size_t>(MultiByteToWideChar(CP_ACP, 0, ansi.c_str(), -1, &wide[0],
                                                      static_cast<int>(wide.size()))));
  std::string utf8(wide.size() * 3 + 1, '\0');
  utf8.resize(static_cast<size_t>(WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, &utf8[0],
                                                      static_cast<int>(utf8.size()), nullptr, nullptr)));
  if (!utf8.empty()) utf8.pop_back();  // the terminator
  return utf8;
}

bool FileExists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The current user's start page, saved at construction and put back at destruction.
class SavedStartPage {
 public:
  SavedStartPage() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kMainKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    DWORD size = 0;
    if (RegQueryValueExA(key, kStartPage, nullptr, &type_, nullptr, &size) == ERROR_SUCCESS) {
      value_.resize(size);
      present_ = RegQueryValueExA(key, kStartPage, nullptr, &type_, value_.data(), &size) ==
                 ERROR_SUCCESS;
      value_.resize(size);
    }
    RegCloseKey(key);
  }
  ~SavedStartPage() {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, kMainKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &key, nullptr) != ERROR_SUCCESS)
      return;
    if (present_)
      RegSetValueExA(key, kStartPage, 0, type_, value_.data(), static_cast<DWORD>(value_.size()));
    else
      RegDeleteValueA(key, kStartPage);
    RegCloseKey(key);
  }
  SavedStartPage(const SavedStartPage&) = delete;
  SavedStartPage& operator=(const SavedStartPage&) = delete;

 private:
  bool present_ = false;
  DWORD type_ = REG_SZ;
  std::vector<BYTE> value_;
};

void SetStartPage(const std::string& text, DWORD type = REG_SZ) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, kMainKey, 0, nullptr, 0,
                                           KEY_ALL_ACCESS, nullptr, &key, nullptr));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, kStartPage, 0, type,
                                          reinterpret_cast<const BYTE*>(text.c_str()),
                                          static_cast<DWORD>(text.size() + 1)));
  RegCloseKey(key);
}

void RemoveStartPage() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kMainKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
  RegDeleteValueA(key, kStartPage);
  RegCloseKey(key);
}

// A copy of Norvane.dll in a fresh folder of the temp directory, loaded.
class LoadedLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH];
    ASSERT_NE(0u, GetTempPathA(MAX_PATH, temp));
    static int counter = 0;
    folder_ = std::string(temp) + "norvane-" + FolderCharacter().ansi + "-" +
              std::to_string(GetCurrentProcessId()) + "-" +
              std::to_string(++counter) + "\\";
    ASSERT_TRUE(CreateDirectoryA(folder_.c_str(), nullptr)) << folder_ << " error " << GetLastError();
    ASSERT_TRUE(CopyFileA((ProgramDirectory() + "Norvane.dll").c_str(), library().c_str(), TRUE))
        << "Norvane.dll beside the test program";
    module_ = LoadLibraryA(library().c_str());
    ASSERT_NE(nullptr, module_);
    byName_ = GetProcAddress(module_, "NorvaneHasBadUrl");
    byOrdinal_ = GetProcAddress(module_, MAKEINTRESOURCEA(1));
    ASSERT_NE(nullptr, byName_);
  }
  void TearDown() override {
    if (module_ != nullptr) FreeLibrary(module_);
    for (const char* name : {"Telmarin.dat", "Telmarin.dat-journal", "Norvane.dll"})
      DeleteFileA((folder_ + name).c_str());
    RemoveDirectoryA(folder_.c_str());
  }

  std::string library() const { return folder_ + "Norvane.dll"; }
  std::string dataFile() const { return folder_ + "Telmarin.dat"; }

  // Calls the export through `function` with a buffer of `size` bytes (filled with a
  // marker first) and checks that the stack is as it was.
  int call(FARPROC function, std::string& buffer, unsigned size) {
    std::vector<char> bytes(size + 16, '\x5A');
    int leftBytes = -1;
    const int result = CallMeasuringStack(function, bytes.data(), size, &leftBytes);
    EXPECT_EQ(0, leftBytes) << "the export left its arguments on the stack";
    for (size_t i = size; i < bytes.size(); ++i)
      EXPECT_EQ('\x5A', bytes[i]) << "byte " << i << " written beyond the buffer";
    buffer.assign(bytes.data(), size);
    return result;
  }

  void addListedUrl(const char* url) {
    store::DatabaseConnection connection;
    connection.open(Utf8Of(dataFile()).c_str(), store::kDataFileKeyText);
    store::Statement insert(connection, store::kInsertUrlSql);
    insert.bind(1, url);  // bound, so that an address is never read as SQL
    insert.step();
  }

  std::string folder_;
  HMODULE module_ = nullptr;
  FARPROC byName_ = nullptr;
  FARPROC byOrdinal_ = nullptr;
  SavedStartPage saved_;
};

TEST(HostProcess, RunsUnderTheExpectedCodePage) {
  const char* expected = std::getenv("NORVANE_EXPECT_ACP");
  if (expected == nullptr) GTEST_SKIP() << "no code page expected";
  EXPECT_EQ(static_cast<UINT>(std::atoi(expected)), GetACP());
}

const IMAGE_DATA_DIRECTORY& Directory(HMODULE module, int entry) {
  const auto* base = reinterpret_cast<const BYTE*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
  return nt->OptionalHeader.DataDirectory[entry];
}

TEST_F(LoadedLibrary, ExportsOneUndecoratedFunctionAtOrdinalOne) {
  EXPECT_EQ(byName_, byOrdinal_);
  EXPECT_EQ(nullptr, GetProcAddress(module_, "_NorvaneHasBadUrl@8"));
  EXPECT_EQ(nullptr, GetProcAddress(module_, "NorvaneHasBadUrl@8"));

  const auto* base = reinterpret_cast<const BYTE*>(module_);
  const IMAGE_DATA_DIRECTORY& entry = Directory(module_, IMAGE_DIRECTORY_ENTRY_EXPORT);
  ASSERT_NE(0u, entry.VirtualAddress);
  const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + entry.VirtualAddress);
  EXPECT_STREQ("Norvane.dll", reinterpret_cast<const char*>(base + exports->Name));
  EXPECT_EQ(1u, exports->Base);
  EXPECT_EQ(1u, exports->NumberOfFunctions);
  ASSERT_EQ(1u, exports->NumberOfNames);
  const auto* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
  EXPECT_STREQ("NorvaneHasBadUrl", reinterpret_cast<const char*>(base + names[0]));
}

// Linked with static runtimes: nothing but system DLLs is needed beside the library.
TEST_F(LoadedLibrary, ImportsOnlySystemLibraries) {
  const std::set<std::string> system = {"ADVAPI32.DLL", "KERNEL32.DLL", "MSVCRT.DLL", "USER32.DLL"};
  const auto* base = reinterpret_cast<const BYTE*>(module_);
  const IMAGE_DATA_DIRECTORY& entry = Directory(module_, IMAGE_DIRECTORY_ENTRY_IMPORT);
  ASSERT_NE(0u, entry.VirtualAddress);
  for (auto* import = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + entry.VirtualAddress);
       import->Name != 0; ++import) {
    std::string name = reinterpret_cast<const char*>(base + import->Name);
    for (char& c : name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(1u, system.count(name)) << "imports " << name;
  }
}

TEST_F(LoadedLibrary, CarriesItsVersion) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(library().c_str(), &ignored);
  ASSERT_NE(0u, size);
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoA(library().c_str(), 0, size, info.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(static_cast<DWORD>(VFT_DLL), fixed->dwFileType);
  EXPECT_EQ(static_cast<DWORD>(NORVANE_VERSION_MAJOR), HIWORD(fixed->dwFileVersionMS));
  EXPECT_EQ(fixed->dwFileVersionMS, fixed->dwProductVersionMS);
  char* text = nullptr;
  ASSERT_TRUE(VerQueryValueA(info.data(), "\\StringFileInfo\\040904B0\\FileVersion",
                             reinterpret_cast<void**>(&text), &length));
  EXPECT_STREQ(NORVANE_VERSION_TEXT, text);
  ASSERT_TRUE(VerQueryValueA(info.data(), "\\StringFileInfo\\040904B0\\FileDescription",
                             reinterpret_cast<void**>(&text), &length));
  EXPECT_NE(0u, std::strlen(text));
}

TEST_F(LoadedLibrary, FirstCallCreatesTheDataFileBesideTheLibrary) {
  SetStartPage("http://Clean.Example.org/");
  ASSERT_FALSE(FileExists(dataFile()));
  std::string buffer;
  EXPECT_EQ(0, call(byName_, buffer, 200));
  EXPECT_STREQ("http://Clean.Example.org/", buffer.c_str());
  EXPECT_TRUE(FileExists(dataFile()));
  EXPECT_FALSE(FileExists(folder_ + "Norvane.dllTelmarin.dat"));
  // Found again through the wide API: the folder's character came through unchanged.
  std::wstring wide(MAX_PATH, L'\0');
  wide.resize(static_cast<size_t>(MultiByteToWideChar(CP_ACP, 0, folder_.c_str(), -1, &wide[0], MAX_PATH)) - 1);
  if (FolderCharacter().unit != 0) {
    EXPECT_NE(std::wstring::npos, wide.find(FolderCharacter().unit));
  }
  EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW((wide + L"Telmarin.dat").c_str()));

  store::DatabaseConnection connection;
  connection.open(Utf8Of(dataFile()).c_str(), store::kDataFileKeyText);
  EXPECT_TRUE(connection.hasTable("WebSites"));
  EXPECT_EQ(0, connection.queryScalar("select count(*) from WebSites"));
}

TEST_F(LoadedLibrary, AnswersByNameAndByOrdinal) {
  std::string buffer;
  EXPECT_EQ(0, call(byName_, buffer, 200));  // creates the data file
  addListedUrl("http://www.bad.example.com/landing");

  const struct {
    std::string startPage;
    DWORD type;
    unsigned size;
    int result;
    std::string buffer;  // up to its first zero byte
  } cases[] = {
      {"WWW.Bad.Example.com", REG_SZ, 200, 1, "WWW.Bad.Example.com"},
      {"bad.example.com/landing", REG_EXPAND_SZ, 200, 1, "bad.example.com/landing"},
      {"http://clean.example.org/", REG_SZ, 200, 0, "http://clean.example.org/"},
      {"", REG_SZ, 200, 0, ""},
      {std::string(199, 'a'), REG_SZ, 200, 0, std::string(199, 'a')},
      {std::string(200, 'a'), REG_SZ, 200, 0, ""},
      {"bad.example", REG_SZ, 300, 1, "bad.example"},
  };
  for (const auto& c : cases) {
    SetStartPage(c.startPage, c.type);
    for (FARPROC function : {byName_, byOrdinal_}) {
      const char* how = function == byName_ ? "by name" : "by ordinal";
      EXPECT_EQ(c.result, call(function, buffer, c.size)) << how << ", start page " << c.startPage;
      EXPECT_EQ(c.buffer, std::string(buffer.c_str())) << how;
      EXPECT_EQ(std::string(c.size - c.buffer.size(), '\0'), buffer.substr(c.buffer.size()))
          << how << ": the rest of the buffer is zero";
    }
  }

  RemoveStartPage();
  EXPECT_EQ(0, call(byOrdinal_, buffer, 200));
  EXPECT_EQ(std::string(200, '\0'), buffer);
}

// A copy of Norvane.dll placed by the test: in a folder and under a name of its choosing.
class PlacedLibrary : public LoadedLibrary {
 protected:
  void SetUp() override {}  // each test places its own copy
  void TearDown() override {
    if (module_ != nullptr) FreeLibrary(module_);
    module_ = nullptr;
    if (folder_.empty()) return;
    DeleteFileA(library().c_str());
    LoadedLibrary::TearDown();  // the data file, and the folder unless it is a drive's root
  }

  // Copies the library into `folder` (made when missing) as `name` and loads it.
  void place(const std::string& folder, const std::string& name) {
    folder_ = folder;
    name_ = name;
    if (!FileExists(folder_)) {
      ASSERT_TRUE(CreateDirectoryA(folder_.c_str(), nullptr)) << folder_ << " error " << GetLastError();
    }
    ASSERT_TRUE(CopyFileA((ProgramDirectory() + "Norvane.dll").c_str(), library().c_str(), FALSE))
        << library() << " error " << GetLastError();
    module_ = LoadLibraryA(library().c_str());
    ASSERT_NE(nullptr, module_) << library();
    byName_ = GetProcAddress(module_, "NorvaneHasBadUrl");
    ASSERT_NE(nullptr, byName_);
  }

  std::string library() const { return folder_ + name_; }

  // The start page is listed once its address is in the data file the library made.
  void expectTheDataFileIsFound() {
    SetStartPage("http://listed.example.net/");
    std::string buffer;
    EXPECT_EQ(0, call(byName_, buffer, 200));
    ASSERT_TRUE(FileExists(dataFile()));
    addListedUrl("http://listed.example.net/landing");
    EXPECT_EQ(1, call(byName_, buffer, 200));
  }

  std::string name_;
};

// The names of the files in `folder`.
std::set<std::string> FilesIn(const std::string& folder) {
  std::set<std::string> names;
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((folder + "*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) names.insert(found.cFileName);
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return names;
}

// In a double-byte code page the second byte of a character may have the separator's
// value: the library's name ends at the last real separator, not at such a byte.
TEST_F(PlacedLibrary, DataFileIsBesideANameWhoseTrailByteIsTheSeparator) {
  const struct {
    UINT codePage;
    const char* character;  // its trail byte is 0x5C
  } characters[] = {{932, "\x83\x5C"}, {936, "\x81\x5C"}, {950, "\xA5\x5C"}};
  const char* character = nullptr;
  for (const auto& c : characters)
    if (c.codePage == GetACP()) character = c.character;
  if (character == nullptr) GTEST_SKIP() << "code page " << GetACP() << " has no double-byte characters";
  ASSERT_TRUE(IsDBCSLeadByte(static_cast<BYTE>(character[0])));

  char temp[MAX_PATH];
  ASSERT_NE(0u, GetTempPathA(MAX_PATH, temp));
  ASSERT_NO_FATAL_FAILURE(place(std::string(temp) + "norvane-" + character + "-" +
                                    std::to_string(GetCurrentProcessId()) + "\\",
                                std::string("Norvane") + character + ".dll"));
  expectTheDataFileIsFound();
  EXPECT_EQ((std::set<std::string>{name_, "Telmarin.dat"}), FilesIn(folder_));
}

TEST_F(PlacedLibrary, InADrivesRootFolderFindsItsDataFileThere) {
  char temp[MAX_PATH];
  ASSERT_NE(0u, GetTempPathA(MAX_PATH, temp));
  ASSERT_EQ(':', temp[1]);
  ASSERT_NO_FATAL_FAILURE(place(std::string(temp, 2) + "\\", "Norvane.dll"));
  expectTheDataFileIsFound();
  EXPECT_FALSE(FileExists(library() + "Telmarin.dat"));
}

}  // namespace
