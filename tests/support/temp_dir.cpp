// Temporary folders of the tests, named with a random number so that test programs
// running at the same time never share one.
#include "tests/support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <system_error>

namespace testsupport {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device random;
  const fs::path base = fs::temp_directory_path();
  // Up to 100 random names are tried. create_directory returns false for a name that already
  // exists, so a clash just draws another number, and the error_code form keeps a failure from
  // throwing before all attempts are spent.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate = base / ("norvane-test-" + std::to_string(random()));
    std::error_code error;
    if (fs::create_directory(candidate, error)) {
      path_ = candidate.string();
      return;
    }
  }
  throw std::runtime_error("no temporary folder can be made in " + base.string());
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Owner permissions go back first, since remove_all cannot delete the contents of a folder whose
  // permissions a test took away; errors land in `ignored` so the destructor never throws.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

std::string TempDir::file(const std::string& name) const {
  return path_ + static_cast<char>(fs::path::preferred_separator) + name;
}

bool TempDir::holds(const std::string& utf8Name) const {
  for (const auto& entry : fs::directory_iterator(path_))
    if (entry.path().filename().u8string() == utf8Name) return true;
  return false;
}

std::vector<unsigned char> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file leaves the stream failed, so both iterators are at the end at once and the
  // vector is empty.
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool FileExists(const std::string& path) {
  std::error_code error;
  // With the error_code form, a path that cannot be checked counts as missing instead of throwing.
  return fs::exists(path, error);
}

}  // namespace testsupport
