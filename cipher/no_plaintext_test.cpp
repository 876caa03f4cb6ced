// No plain page of a keyed database reaches the disk: a recording file layer beneath the
// shim sees every byte written to every file, temp files included, while the engine does
// the work that writes journals, statement journals and temporary data.
#include "cipher/key_attachment.h"

#include "tests/support/test_vfs.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_connection.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace {

using testsupport::TestVfs;
using testsupport::TempDir;
using testsupport::TestConnection;

constexpr char kMarker[] = "zq7MARKERx4k";

// Rows carrying the marker; a large UPDATE inside a transaction, whose statements journal
// the pages they change; CREATE INDEX, which sorts; VACUUM, which builds a copy.
int RunWorkload(TestConnection& db) {
  const char* steps[] = {
      "PRAGMA cache_size=16",
      "CREATE TABLE WebSites (id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT UNIQUE)",
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000)"
      " INSERT INTO WebSites (url) SELECT 'http://" "zq7MARKERx4k" "/' || i FROM n",
      "BEGIN",
      "UPDATE WebSites SET url = url || '/again/zq7MARKERx4k' WHERE id % 2 = 0",
      "UPDATE WebSites SET url = url || '/more' WHERE id > 10",
      "COMMIT",
      "CREATE INDEX WebSitesById ON WebSites (id, url)",
      "VACUUM",
      "DELETE FROM WebSites WHERE id % 3 = 0"};
  for (const char* step : steps) {
    const int rc = db.exec(step);
    if (rc != SQLITE_OK) {
      ADD_FAILURE() << step << ": " << db.error();
      return rc;
    }
  }
  return SQLITE_OK;
}

class NoPlaintext : public ::testing::Test {
 protected:
  NoPlaintext()
      : recording_("norvane-recording"),
        shim_(cipher::makeCipherVfs("norvane-cipher-over-recording", recording_.vfs())) {
    recording_.watchFor(kMarker);
  }
  ~NoPlaintext() override { cipher::releaseCipherVfs(shim_); }

  TestVfs recording_;
  sqlite3_vfs* shim_;
  TempDir dir_;
};

TEST_F(NoPlaintext, MarkerNeverWrittenUnderAKey) {
  ASSERT_NE(nullptr, shim_);
  {
    TestConnection db(dir_.file("keyed.db"), shim_->zName);
    ASSERT_EQ(SQLITE_OK, db.key());
    ASSERT_EQ(SQLITE_OK, RunWorkload(db));
    EXPECT_EQ("1667", db.text("SELECT count(*) FROM WebSites WHERE url LIKE '%/again/%'"));
  }
  EXPECT_GT(recording_.bytesWritten(), 1000000);
  EXPECT_EQ(0, recording_.markerWrites());
  EXPECT_EQ(0, recording_.openedKinds() & (SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TRANSIENT_DB |
                                           SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_SUBJOURNAL |
                                           SQLITE_OPEN_WAL));
}

TEST_F(NoPlaintext, RecorderSeesTheMarkerWithoutAKey) {
  // The same work on a plain file: the recorder must catch the marker, or the test above
  // would prove nothing.
  TestConnection db(dir_.file("plain.db"), shim_->zName);
  ASSERT_EQ(SQLITE_OK, db.exec("PRAGMA temp_store=MEMORY"));
  ASSERT_EQ(SQLITE_OK, RunWorkload(db));
  EXPECT_GT(recording_.markerWrites(), 0);
}

}  // namespace
