// Cost of the page encryption on a full scan: `url like '%x%'` over a table of 100k and
// 1M rows, each call opening the file, keying it, running the query and closing it, once
// through the page-encryption VFS with a key and once on a plain file with the same rows
// and the same 1024-byte pages through the default VFS. The two run in turn; the medians
// and their ratio are printed (goal: at most 1.05), for wall-clock time and for the
// processor time of the process (less disturbed by other work on the machine).
//   cipher_scan_bench [repetitions] [rows ...]    default: 15 100000 1000000
#include "cipher/key_attachment.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr char kKeyText[] = "PelkaDrum";
constexpr char kScanSql[] = "SELECT count(*) FROM WebSites WHERE url LIKE '%x%'";

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "cipher_scan_bench: %s failed\n", what);
    std::exit(1);
  }
}

sqlite3* Open(const std::string& path, bool keyed) {
  sqlite3* db = nullptr;
  Check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        keyed ? cipher::cipherVfsName() : nullptr) == SQLITE_OK, "open");
  if (keyed) Check(cipher::setDatabaseKey(db, kKeyText, 9) == SQLITE_OK, "key");
  return db;
}

void Fill(const std::string& path, bool keyed, long rows) {
  sqlite3* db = Open(path, keyed);
  Check(sqlite3_exec(db,
                     "PRAGMA page_size=1024;"
                     "CREATE TABLE WebSites (id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT);"
                     "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK, "create");
  sqlite3_stmt* insert = nullptr;
  Check(sqlite3_prepare_v2(db, "INSERT INTO WebSites (url) VALUES (?1)", -1, &insert, nullptr) ==
            SQLITE_OK, "prepare");
  for (long i = 0; i < rows; ++i) {
    const std::string url = "http://site" + std::to_string(i) + ".example.com/landing/" +
                            std::to_string(i * 7919 % 100003);
    sqlite3_bind_text(insert, 1, url.c_str(), -1, SQLITE_TRANSIENT);
    Check(sqlite3_step(insert) == SQLITE_DONE, "insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "commit");
  sqlite3_close(db);
}

struct Timing {
  double wall;
  double processor;
};

// One call: open, key, scan, close. Returns seconds.
Timing Call(const std::string& path, bool keyed, long expected) {
  const std::clock_t processorStart = std::clock();
  const auto start = std::chrono::steady_clock::now();
  sqlite3* db = Open(path, keyed);
  sqlite3_stmt* scan = nullptr;
  Check(sqlite3_prepare_v2(db, kScanSql, -1, &scan, nullptr) == SQLITE_OK, "prepare scan");
  Check(sqlite3_step(scan) == SQLITE_ROW, "scan");
  const long count = static_cast<long>(sqlite3_column_int64(scan, 0));
  sqlite3_finalize(scan);
  sqlite3_close(db);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  const double processor = static_cast<double>(std::clock() - processorStart) / CLOCKS_PER_SEC;
  Check(count == expected, "scan result");
  return {elapsed.count(), processor};
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  std::vector<long> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
  if (sizes.empty()) sizes = {100000, 1000000};

  std::random_device random;
  const auto folder = std::filesystem::temp_directory_path() /
                      ("norvane-bench-" + std::to_string(random()));
  std::filesystem::create_directories(folder);
  std::printf("full scan, open + key + query + close per call, %d repetitions, medians\n",
              repetitions);
  for (long rows : sizes) {
    const std::string keyedPath = (folder / ("keyed-" + std::to_string(rows) + ".dat")).string();
    const std::string plainPath = (folder / ("plain-" + std::to_string(rows) + ".db")).string();
    Fill(keyedPath, true, rows);
    Fill(plainPath, false, rows);
    Call(keyedPath, true, rows);  // warm the operating system's file cache for both
    Call(plainPath, false, rows);
    std::vector<double> keyedWall, plainWall, keyedProcessor, plainProcessor;
    for (int r = 0; r < repetitions; ++r) {
      const Timing k = Call(keyedPath, true, rows);
      const Timing p = Call(plainPath, false, rows);
      keyedWall.push_back(k.wall);
      plainWall.push_back(p.wall);
      keyedProcessor.push_back(k.processor);
      plainProcessor.push_back(p.processor);
    }
    const double kw = Median(keyedWall);
    const double pw = Median(plainWall);
    const double kp = Median(keyedProcessor);
    const double pp = Median(plainProcessor);
    std::printf("rows %8ld: wall keyed %8.2f ms plain %8.2f ms ratio %.3f | "
                "processor keyed %8.2f ms plain %8.2f ms ratio %.3f\n",
                rows, kw * 1e3, pw * 1e3, kw / pw, kp * 1e3, pp * 1e3, kp / pp);
  }
  std::error_code error;
  std::filesystem::remove_all(folder, error);
  return 0;
}
