// The committed golden data file was made by a short script on a path of its own (the
// stock engine plus an XOR with a keystream it computes itself): the library must read it,
// and the same statements run through the library must store exactly its bytes.
#include "cipher/key_attachment.h"

#include "tests/support/temp_dir.h"
#include "tests/support/test_connection.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using testsupport::ReadFileBytes;
using testsupport::TempDir;
using testsupport::TestConnection;

const std::string kGoldenDir = NORVANE_GOLDEN_DIR;

TEST(GoldenFile, LibraryReadsTheGoldenFile) {
  const std::vector<unsigned char> golden = ReadFileBytes(kGoldenDir + "/golden.dat");
  ASSERT_EQ(17u * 1024, golden.size());
  TempDir dir;
  const std::string path = dir.file("Telmarin.dat");
  testsupport::WriteFileBytes(path, golden);
  TestConnection db(path);
  ASSERT_EQ(SQLITE_OK, db.key());
  EXPECT_EQ("ok", db.text("PRAGMA integrity_check"));
  // Computed by the stock engine on the decrypted file.
  EXPECT_EQ("112:4128:http://www.example.net/start:HTTP://HOST102.EXAMPLE.COM/000000000000",
            db.text("SELECT count(*) || ':' || sum(length(url)) || ':' || max(url) || ':' ||"
                    " min(url) FROM WebSites"));
  EXPECT_EQ("1", db.text("SELECT count(*) FROM WebSites WHERE url LIKE '%bad.example%'"));
}

TEST(GoldenFile, ScriptStoresTheGoldenBytes) {
  std::ifstream in(kGoldenDir + "/golden_script.sql");
  std::stringstream script;
  script << in.rdbuf();
  ASSERT_FALSE(script.str().empty());
  TempDir dir;
  const std::string path = dir.file("scripted.dat");
  {
    TestConnection db(path);
    ASSERT_EQ(SQLITE_OK, db.key());
    ASSERT_EQ(SQLITE_OK, db.exec(script.str())) << db.error();  // one transaction each
  }
  EXPECT_TRUE(ReadFileBytes(kGoldenDir + "/golden.dat") == ReadFileBytes(path));
}

}  // namespace
