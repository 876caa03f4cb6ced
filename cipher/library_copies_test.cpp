// Two copies of the library loaded into one process each register a VFS of their own and
// both work on the same files. Unloading one never leaves the engine with a VFS in
// unmapped code: a copy that is really unmapped has taken its VFS out, one that the
// loader keeps goes on working.
#include "cipher/key_attachment.h"

#include "tests/support/shared_library.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

namespace {

using NameFunction = const char* (*)();
using AddRowFunction = int (*)(const char*);

struct Copy {
  void* library = nullptr;
  NameFunction name = nullptr;
  AddRowFunction addRow = nullptr;
};

Copy LoadCopy(const std::string& path) {
  Copy copy;
  copy.library = testsupport::LoadLibraryCopy(path);
  if (copy.library != nullptr) {
    copy.name = reinterpret_cast<NameFunction>(
        testsupport::LibraryFunction(copy.library, "NorvaneCopyVfsName"));
    copy.addRow = reinterpret_cast<AddRowFunction>(
        testsupport::LibraryFunction(copy.library, "NorvaneCopyAddRow"));
  }
  return copy;
}

TEST(LibraryCopies, EachCopyHasItsOwnShim) {
  const std::string module = NORVANE_CIPHER_COPY_MODULE;
  if (module.empty()) GTEST_SKIP() << "no loadable copy of the library on this platform";
  testsupport::TempDir dir;
  // Two files, so that the loader sees two libraries rather than one loaded twice.
  const std::string pathA = dir.file("copy-a.module");
  const std::string pathB = dir.file("copy-b.module");
  std::filesystem::copy_file(module, pathA);
  std::filesystem::copy_file(module, pathB);
  Copy a = LoadCopy(pathA);
  Copy b = LoadCopy(pathB);
  ASSERT_TRUE(a.name != nullptr && a.addRow != nullptr);
  ASSERT_TRUE(b.name != nullptr && b.addRow != nullptr);

  const std::string nameA = a.name();
  const std::string nameB = b.name();
  EXPECT_NE(nameA, nameB);
  EXPECT_NE(std::string(cipher::cipherVfsName()), nameA);
  EXPECT_NE(nullptr, sqlite3_vfs_find(nameA.c_str()));
  EXPECT_NE(nullptr, sqlite3_vfs_find(nameB.c_str()));

  const std::string data = dir.file("shared.dat");
  EXPECT_EQ(1, a.addRow(data.c_str()));
  EXPECT_EQ(2, b.addRow(data.c_str()));

  // An unloaded copy is really gone, and its VFS with it; the other keeps working.
  testsupport::UnloadLibrary(a.library);
  EXPECT_FALSE(testsupport::LibraryStillLoaded(pathA));
  EXPECT_EQ(nullptr, sqlite3_vfs_find(nameA.c_str()));
  EXPECT_EQ(3, b.addRow(data.c_str()));
  testsupport::UnloadLibrary(b.library);
  EXPECT_FALSE(testsupport::LibraryStillLoaded(pathB));
  EXPECT_EQ(nullptr, sqlite3_vfs_find(nameB.c_str()));
}

}  // namespace
