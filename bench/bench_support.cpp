#include "bench/bench_support.h"

#include "cipher/key_attachment.h"
#include "store/bad_url_store.h"
#include "store/database_connection.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <utility>

namespace bench {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s: %s failed\n", kProgramName, what);
    std::exit(1);
  }
}

Arguments ParseArguments(int argc, char** argv, int repetitions, std::vector<long> sizes) {
  Arguments arguments{repetitions, std::move(sizes)};
  if (argc > 1) arguments.repetitions = std::max(1, std::atoi(argv[1]));
  if (argc > 2) {
    arguments.sizes.clear();
    for (int i = 2; i < argc; ++i) arguments.sizes.push_back(std::atol(argv[i]));
  }
  return arguments;
}

std::filesystem::path MakeTemporaryFolder() {
  std::random_device random;
  const auto folder = std::filesystem::temp_directory_path() /
                      ("norvane-bench-" + std::to_string(random()));
  Check(std::filesystem::create_directory(folder), "temporary folder");
  return folder;
}

std::string Url(long i) {
  return "http://site" + std::to_string(i) + ".example.com/landing/" + std::to_string(i * 7919 % 100003);
}

void InsertUrls(sqlite3_stmt* insert, long rows) {
  for (long i = 0; i < rows; ++i) {
    const std::string url = Url(i);
    sqlite3_bind_text(insert, 1, url.c_str(), -1, SQLITE_TRANSIENT);
    Check(sqlite3_step(insert) == SQLITE_DONE, "insert");
    sqlite3_reset(insert);
  }
}

void Fill(sqlite3* db, long rows) {
  Check(sqlite3_exec(db, "begin", nullptr, nullptr, nullptr) == SQLITE_OK, "begin");
  sqlite3_stmt* insert = nullptr;
  Check(sqlite3_prepare_v2(db, kInsertSql, -1, &insert, nullptr) == SQLITE_OK, "prepare insert");
  InsertUrls(insert, rows);
  sqlite3_finalize(insert);
  Check(sqlite3_exec(db, "commit", nullptr, nullptr, nullptr) == SQLITE_OK, "commit");
}

void CreateAndFill(sqlite3* db, long rows) {
  Check(sqlite3_exec(db, "pragma page_size=1024", nullptr, nullptr, nullptr) == SQLITE_OK, "page size");
  Check(sqlite3_exec(db, store::kCreateTableSql, nullptr, nullptr, nullptr) == SQLITE_OK, "create");
  Fill(db, rows);
}

sqlite3* OpenKeyed(const char* path, const char* keyText) {
  sqlite3* db = nullptr;
  Check(sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, cipher::cipherVfsName()) ==
            SQLITE_OK, "open keyed");
  Check(cipher::setDatabaseKey(db, keyText, static_cast<int>(std::strlen(keyText))) == SQLITE_OK, "key");
  return db;
}

sqlite3* OpenPlain(const char* path) {
  sqlite3* db = nullptr;
  Check(sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK,
        "open plain");
  return db;
}

int StepOnce(sqlite3* db, const char* sql, const char* text) {
  sqlite3_stmt* statement = nullptr;
  Check(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK, "prepare");
  sqlite3_bind_text(statement, 1, text, -1, SQLITE_TRANSIENT);
  const int result = sqlite3_step(statement);
  Check(result == SQLITE_ROW || result == SQLITE_DONE, "step");
  sqlite3_finalize(statement);
  return result == SQLITE_ROW ? 1 : 0;
}

int PlainCall(const char* path, const char* startPage) {
  constexpr char kTableCountSql[] = "select count(*) from sqlite_master where type='table' and name=?1";
  sqlite3* db = OpenPlain(path);
  sqlite3_busy_timeout(db, store::DatabaseConnection::kDefaultBusyWaitMs);
  Check(StepOnce(db, kTableCountSql, store::kTableName) == 1, "table check");
  const int answer = StepOnce(db, store::kLookupSql, startPage);
  sqlite3_close(db);
  return answer;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double Milliseconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

Sample Measure(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  const std::clock_t cpuStart = std::clock();
  work();
  const std::clock_t cpuEnd = std::clock();
  return {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
          1000.0 * static_cast<double>(cpuEnd - cpuStart) / CLOCKS_PER_SEC};
}

}  // namespace bench
