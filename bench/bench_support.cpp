/*
 * Shared helpers for the benchmark programs: generated addresses for table WebSites, filling it,
 * opening keyed or plain connections, a plain lookup, and timers. Every store::DatabaseError is
 * caught here and turned into Check(false, ...), which prints the program's name and exits with
 * status 1, so callers never see an exception. Fill runs InsertUrls inside one begin/commit, and
 * CreateAndFill sets the page size and creates the table before filling.
 */
#include "bench/bench_support.h"

#include "store/bad_url_store.h"
#include "store/database_error.h"
#include "store/statement.h"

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
  // atoi gives 0 for text that is not a number, so "abc" becomes 1 repetition instead of 0.
  if (argc > 1) arguments.repetitions = std::max(1, std::atoi(argv[1]));
  if (argc > 2) {
    // Any size given on the command line replaces all of the default sizes.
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
  // Each host name "site<i>" differs, so rows never repeat; the path part for i = 2 is 2 * 7919 %
  // 100003 = 15838.
  return "http://site" + std::to_string(i) + ".example.com/landing/" + std::to_string(i * 7919 % 100003);
}

void InsertUrls(store::DatabaseConnection& connection, long rows) {
  try {
    store::Statement insert(connection, store::kInsertUrlSql);
    for (long i = 0; i < rows; ++i) {
      // Resetting before each bind lets one prepared statement serve every row.
      insert.reset();
      insert.bind(1, Url(i));
      insert.step();
    }
  } catch (const store::DatabaseError&) {
    Check(false, "insert");
  }
}

void Fill(store::DatabaseConnection& connection, long rows) {
  try {
    connection.execute("begin");
    InsertUrls(connection, rows);
    connection.execute("commit");
  } catch (const store::DatabaseError&) {
    Check(false, "fill");
  }
}

void CreateAndFill(store::DatabaseConnection& connection, long rows) {
  try {
    // The page size must be set before the table is created, because the engine fixes it once the
    // file has content.
    connection.execute("pragma page_size=1024");
    connection.execute(store::kCreateTableSql);
  } catch (const store::DatabaseError&) {
    Check(false, "create");
  }
  Fill(connection, rows);
}

namespace {

std::unique_ptr<store::DatabaseConnection> Open(const char* path, const char* keyText) {
  auto connection = std::make_unique<store::DatabaseConnection>();
  try {
    connection->open(path, keyText);
  } catch (const store::DatabaseError&) {
    Check(false, keyText != nullptr ? "open keyed" : "open plain");
  }
  return connection;
}

}  // namespace

std::unique_ptr<store::DatabaseConnection> OpenKeyed(const char* path, const char* keyText) {
  return Open(path, keyText);
}

std::unique_ptr<store::DatabaseConnection> OpenPlain(const char* path) {
  return Open(path, nullptr);
}

int PlainCall(const char* path, const char* startPage) {
  try {
    store::DatabaseConnection plain;
    plain.open(path, nullptr);
    Check(plain.hasTable(store::kTableName), "table check");
    // No matching row leaves the query at its end, which gives 0 for unlisted.
    return plain.query(store::kLookupSql, startPage).atEnd() ? 0 : 1;
  } catch (const store::DatabaseError&) {
    Check(false, "plain lookup");
  }
  // Not reached, because Check(false, ...) exits; it is there so every path returns a value.
  return 0;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  // For example, {4, 1, 3, 2} sorts to 1 2 3 4, and with n = 4 the result is (2 + 3) / 2 = 2.5.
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
