// The data file's path beside the module that the check runs in.
#include "entry/data_file_path.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

const int kAnchor = 1;  // an address inside the test program

TEST(DataFilePath, LiesBesideTheModule) {
  setenv("LC_ALL", "C.UTF-8", 1);
  entry::moduleInstance = platform::ModuleContaining(&kAnchor);
  char area[entry::kPathCapacity];
  ASSERT_TRUE(entry::BuildDataFilePath(area));
  const std::filesystem::path program = std::filesystem::canonical("/proc/self/exe");
  EXPECT_EQ((program.parent_path() / "Telmarin.dat").string(),
            std::filesystem::weakly_canonical(area).string());
  EXPECT_EQ('/', area[0]);

  entry::moduleInstance = nullptr;  // no module, no path
  EXPECT_FALSE(entry::BuildDataFilePath(area));
  EXPECT_STREQ("", area);
}

}  // namespace
