// Lookup of the store against the same query on a plain copy through the stock engine.
// For each table size, an encrypted data file and a plain file with the same rows and
// the same 1024-byte pages are made in a temporary folder; the two sides then run in
// turn, and the medians and their ratio are printed. Two measures per size:
//   call:   open, table check, lookup, close (what one call of the library does);
//   lookup: the lookup alone, on a store that stays open.
// The start page is listed nowhere, so every lookup reads the whole table. Both wall
// clock and processor time are printed: on a machine shared with other work the
// processor time of this process is the steadier of the two.
//   store_lookup_bench [repetitions] [rows ...]    default: 31 0 10000 100000 1000000
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cipher/key_attachment.h"
#include "store/bad_url_store.h"
#include "store/database_connection.h"
#include "store/key_text.h"

namespace {

constexpr char kCreateTableSql[] =
    "Create table [WebSites] ([id] INTEGER PRIMARY KEY AUTOINCREMENT, [url] char(256));";
constexpr char kTableCountSql[] =
    "select count(*) from sqlite_master where type='table' and name=?1";
constexpr char kLookupSql[] = "select * from WebSites where url like '%' || ?1 || '%'";
constexpr char kStartPage[] = "www.not-listed-anywhere.example";

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "store_lookup_bench: %s failed\n", what);
    std::exit(1);
  }
}

std::string Url(long i) {
  return "http://site" + std::to_string(i) + ".example.com/landing/" + std::to_string(i * 7919 % 100003);
}

// Fills table WebSites of an open connection with `rows` urls in one transaction.
void Fill(sqlite3* db, long rows) {
  Check(sqlite3_exec(db, "begin", nullptr, nullptr, nullptr) == SQLITE_OK, "begin");
  sqlite3_stmt* insert = nullptr;
  Check(sqlite3_prepare_v2(db, "insert into WebSites(url) values (?1)", -1, &insert, nullptr) ==
            SQLITE_OK, "prepare insert");
  for (long i = 0; i < rows; ++i) {
    const std::string url = Url(i);
    sqlite3_bind_text(insert, 1, url.c_str(), -1, SQLITE_TRANSIENT);
    Check(sqlite3_step(insert) == SQLITE_DONE, "insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  Check(sqlite3_exec(db, "commit", nullptr, nullptr, nullptr) == SQLITE_OK, "commit");
}

void MakeEncrypted(const std::string& path, long rows) {
  store::CloseBadUrlStore(store::OpenBadUrlStore(path.c_str()));  // creates file and table
  sqlite3* db = nullptr;
  Check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, cipher::cipherVfsName()) ==
            SQLITE_OK, "open encrypted");
  Check(cipher::setDatabaseKey(db, store::kDataFileKeyText,
                               static_cast<int>(sizeof store::kDataFileKeyText - 1)) == SQLITE_OK,
        "key");
  Fill(db, rows);
  sqlite3_close(db);
}

void MakePlain(const std::string& path, long rows) {
  sqlite3* db = nullptr;
  Check(sqlite3_open(path.c_str(), &db) == SQLITE_OK, "open plain");
  Check(sqlite3_exec(db, "pragma page_size=1024", nullptr, nullptr, nullptr) == SQLITE_OK, "page size");
  Check(sqlite3_exec(db, kCreateTableSql, nullptr, nullptr, nullptr) == SQLITE_OK, "create");
  Fill(db, rows);
  sqlite3_close(db);
}

// One statement with the text bound to ?1, stepped once; whether it gave a row.
int StepOnce(sqlite3* db, const char* sql, const char* text) {
  sqlite3_stmt* statement = nullptr;
  Check(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK, "prepare");
  sqlite3_bind_text(statement, 1, text, -1, SQLITE_TRANSIENT);
  const int result = sqlite3_step(statement);
  Check(result == SQLITE_ROW || result == SQLITE_DONE, "step");
  sqlite3_finalize(statement);
  return result == SQLITE_ROW ? 1 : 0;
}

sqlite3* OpenPlain(const std::string& path) {
  sqlite3* db = nullptr;
  Check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) ==
            SQLITE_OK, "open plain");
  sqlite3_busy_timeout(db, 60000);
  return db;
}

struct Sample {
  double wallMs;
  double cpuMs;  // of this process: less disturbed by other work on a shared machine
};

Sample Measure(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  const std::clock_t cpuStart = std::clock();
  work();
  const std::clock_t cpuEnd = std::clock();
  return {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
          1000.0 * static_cast<double>(cpuEnd - cpuStart) / CLOCKS_PER_SEC};
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Runs the two sides in turn (so that a busy machine slows both alike), after one
// round of warming up; returns the medians.
void Compare(const char* measure, long rows, int repetitions, const std::function<void()>& encrypted,
             const std::function<void()>& plain) {
  encrypted();
  plain();
  std::vector<Sample> encryptedRuns;
  std::vector<Sample> plainRuns;
  for (int i = 0; i < repetitions; ++i) {
    if (i % 2 == 0) {
      encryptedRuns.push_back(Measure(encrypted));
      plainRuns.push_back(Measure(plain));
    } else {
      plainRuns.push_back(Measure(plain));
      encryptedRuns.push_back(Measure(encrypted));
    }
  }
  auto median = [](const std::vector<Sample>& runs, double Sample::*field) {
    std::vector<double> values;
    for (const Sample& run : runs) values.push_back(run.*field);
    return Median(values);
  };
  const double e = median(encryptedRuns, &Sample::wallMs);
  const double p = median(plainRuns, &Sample::wallMs);
  const double eCpu = median(encryptedRuns, &Sample::cpuMs);
  const double pCpu = median(plainRuns, &Sample::cpuMs);
  std::printf("%-7s %9ld %12.3f %12.3f %7.3f %12.3f %12.3f %7.3f\n", measure, rows, p, e,
              p > 0 ? e / p : 0.0, pCpu, eCpu, pCpu > 0 ? eCpu / pCpu : 0.0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int repetitions = 31;
  std::vector<long> sizes = {0, 10000, 100000, 1000000};
  if (argc > 1) repetitions = std::max(1, std::atoi(argv[1]));
  if (argc > 2) {
    sizes.clear();
    for (int i = 2; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
  }

  std::random_device random;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("norvane-bench-" + std::to_string(random()));
  Check(std::filesystem::create_directory(dir), "temporary folder");

  std::printf("store lookup, encrypted data file vs plain copy through the stock engine\n");
  std::printf("medians of %d runs each, in milliseconds: wall clock, then processor time\n",
              repetitions);
  std::printf("%-7s %9s %12s %12s %7s %12s %12s %7s\n", "measure", "rows", "plain", "encrypted",
              "ratio", "plain cpu", "encr. cpu", "ratio");
  for (long rows : sizes) {
    const std::string encrypted = (dir / ("encrypted-" + std::to_string(rows) + ".dat")).string();
    const std::string plain = (dir / ("plain-" + std::to_string(rows) + ".db")).string();
    MakeEncrypted(encrypted, rows);
    MakePlain(plain, rows);

    int answers = 0;
    Compare("call", rows, repetitions,
            [&] {
              store::DatabaseConnection* store = store::OpenBadUrlStore(encrypted.c_str());
              answers += store::FindBadUrl(store, kStartPage);
              store::CloseBadUrlStore(store);
            },
            [&] {
              sqlite3* db = OpenPlain(plain);
              Check(StepOnce(db, kTableCountSql, "WebSites") == 1, "table check");
              answers += StepOnce(db, kLookupSql, kStartPage);
              sqlite3_close(db);
            });

    store::DatabaseConnection* store = store::OpenBadUrlStore(encrypted.c_str());
    sqlite3* db = OpenPlain(plain);
    Compare("lookup", rows, repetitions, [&] { answers += store::FindBadUrl(store, kStartPage); },
            [&] { answers += StepOnce(db, kLookupSql, kStartPage); });
    sqlite3_close(db);
    store::CloseBadUrlStore(store);

    Check(answers == 0, "lookup of an unlisted start page");
    // A listed address is found on both sides (the last row, so the whole table is read).
    if (rows > 0) {
      const std::string last = Url(rows - 1);
      store = store::OpenBadUrlStore(encrypted.c_str());
      db = OpenPlain(plain);
      Check(store::FindBadUrl(store, last.c_str()) == 1 && StepOnce(db, kLookupSql, last.c_str()) == 1,
            "lookup of a listed address");
      sqlite3_close(db);
      store::CloseBadUrlStore(store);
    }
    std::filesystem::remove(encrypted);
    std::filesystem::remove(plain);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
