// A fresh folder under the system's temporary folder for one test, removed with
// everything in it when the object goes away, and the raw bytes of files. Needs
// nothing but the standard library, so that tests of every layer can use it.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

class TempDir {
 public:
  // Throws std::runtime_error when no new folder can be made.
  TempDir();
  // Gives the folder back its owner's permissions (a test may have taken them away)
  // and removes it; a folder that cannot be removed is left behind, never thrown over.
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

  // The path of `name` inside the folder, joined by plain concatenation, so that a name
  // in ANSI text stays as it is (std::filesystem may read narrow names in another
  // encoding).
  std::string file(const std::string& name) const;

  // Whether the folder holds an entry whose name, in UTF-8, is `utf8Name`.
  bool holds(const std::string& utf8Name) const;

 private:
  std::string path_;
};

// The whole content of a file; empty when it is missing.
std::vector<unsigned char> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<unsigned char>& bytes);
bool FileExists(const std::string& path);

}  // namespace testsupport
