// norvane-list import against stock SQLite doing the least an import can do: the tool
// (its own process, as people run it) reads a text of addresses into an encrypted list,
// skipping repeats and listed ones; the plain side (a child process too) reads and
// parses the same text and inserts every line with one prepared statement in one
// transaction into a plain file of the same schema and page size, without an index.
// Addresses are 40 to 60 bytes, 1 % of the lines repeat an earlier one. Each size runs
// into a new list and into one that holds a million addresses already. Printed: the
// medians of the wall-clock times and of the processor times, their ratios, and each
// side's peak resident memory.
//
//   list_import_bench [repetitions] [addresses ...]      (defaults: 3, 1000000 10000000)
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "store/bad_url_store.h"

namespace fs = std::filesystem;

const char bench::kProgramName[] = "list_import_bench";

namespace {

constexpr long kListedAlready = 1000000;

// `count` lines of 40 to 60 bytes; every hundredth repeats an earlier line. `salt`
// keeps two texts apart.
void WriteText(const fs::path& path, long count, unsigned salt) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 random(salt);
  std::vector<std::string> some;
  std::string line;
  for (long i = 0; i < count; ++i) {
    if (i % 100 == 99) {
      out << some[random() % some.size()] << '\n';
      continue;
    }
    line = "http://s" + std::to_string(salt) + "-" + std::to_string(i) + ".example.com/";
    const size_t length = 40 + random() % 21;
    while (line.size() < length) line += static_cast<char>('a' + random() % 26);
    if (some.size() < 4096) some.push_back(line);
    else if (random() % 64 == 0) some[random() % some.size()] = line;
    out << line << '\n';
  }
  bench::Check(static_cast<bool>(out.flush()), "writing the text");
}

struct Run {
  double ms;
  double cpuMs;  // user and system time: steadier than the wall clock on a shared machine
  long peakKb;
};

// Runs `child` in a process of its own; its wall-clock time and peak resident memory.
template <typename Child>
Run InChild(Child child) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  bench::Check(pid >= 0, "fork");
  if (pid == 0) _exit(child());
  int status = 0;
  rusage usage{};
  bench::Check(wait4(pid, &status, 0, &usage) == pid, "wait4");
  const auto end = std::chrono::steady_clock::now();
  bench::Check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the child");
  const double cpuMs = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  return {std::chrono::duration<double, std::milli>(end - start).count(), cpuMs, usage.ru_maxrss};
}

// The plain side: parse as the tool parses (trimmed, blanks and comments skipped) and
// insert every line.
int PlainImport(const fs::path& text, const fs::path& data) {
  sqlite3* db = nullptr;
  if (sqlite3_open(data.c_str(), &db) != SQLITE_OK) return 1;
  if (sqlite3_exec(db, "pragma page_size=1024", nullptr, nullptr, nullptr) != SQLITE_OK) return 1;
  if (sqlite3_exec(db, store::kCreateTableSql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    // The list that holds a million already has the table.
  }
  std::ifstream in(text, std::ios::binary);
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_exec(db, "begin", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, store::kInsertUrlSql, -1, &insert, nullptr) != SQLITE_OK)
    return 1;
  std::string line;
  const char* const kSpace = " \t\r\n\v\f";
  while (std::getline(in, line)) {
    const size_t first = line.find_first_not_of(kSpace);
    if (first == std::string::npos || line[first] == '#') continue;
    const size_t last = line.find_last_not_of(kSpace);
    sqlite3_reset(insert);
    sqlite3_bind_text(insert, 1, line.data() + first, static_cast<int>(last - first + 1),
                      SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) return 1;
  }
  sqlite3_finalize(insert);
  if (sqlite3_exec(db, "commit", nullptr, nullptr, nullptr) != SQLITE_OK) return 1;
  return sqlite3_close(db) == SQLITE_OK ? 0 : 1;
}

int ToolImport(const char* command, const fs::path& text, const fs::path& data) {
  const int quiet = open("/dev/null", O_WRONLY);
  dup2(quiet, STDOUT_FILENO);
  if (text.empty())
    execl(NORVANE_LIST_PROGRAM, NORVANE_LIST_PROGRAM, command, data.c_str(),
          static_cast<char*>(nullptr));
  else
    execl(NORVANE_LIST_PROGRAM, NORVANE_LIST_PROGRAM, command, data.c_str(), text.c_str(),
          static_cast<char*>(nullptr));
  _exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Arguments arguments =
      bench::ParseArguments(argc, argv, 3, {1000000, 10000000});
  const fs::path folder = bench::MakeTemporaryFolder();
  std::printf("list_import_bench: norvane-list import vs stock SQLite inserting the same "
              "text, %d repetitions, in %s\n",
              arguments.repetitions, folder.c_str());

  // The lists that hold a million addresses already, each side's own.
  const fs::path million = folder / "million.txt";
  WriteText(million, kListedAlready, 7);
  const fs::path listedTool = folder / "listed.dat";
  const fs::path listedPlain = folder / "listed.db";
  bench::Check(InChild([&] { return ToolImport("create", fs::path(), listedTool); }).ms >= 0,
               "create");
  InChild([&] { return ToolImport("import", million, listedTool); });
  InChild([&] { return PlainImport(million, listedPlain); });
  sync();

  std::printf("%-10s %-8s %9s %9s %6s %12s %12s %6s %9s %9s\n", "addresses", "into",
              "tool ms", "plain ms", "ratio", "tool cpu ms", "plain cpu ms", "ratio",
              "tool MB", "plain MB");
  for (const long count : arguments.sizes) {
    const fs::path text = folder / ("import-" + std::to_string(count) + ".txt");
    WriteText(text, count, 11);
    for (const bool intoListed : {false, true}) {
      std::vector<double> tool, plain, toolCpu, plainCpu;
      long toolPeak = 0, plainPeak = 0;
      for (int r = 0; r < arguments.repetitions; ++r) {
        const fs::path data = folder / "target.dat";
        const fs::path plainData = folder / "target.db";
        fs::remove(data);
        fs::remove(plainData);
        if (intoListed) {
          fs::copy_file(listedTool, data);
          fs::copy_file(listedPlain, plainData);
        } else {
          InChild([&] { return ToolImport("create", fs::path(), data); });
        }
        sync();  // neither side flushes the other's copies
        const Run t = InChild([&] { return ToolImport("import", text, data); });
        const Run p = InChild([&] { return PlainImport(text, plainData); });
        tool.push_back(t.ms);
        plain.push_back(p.ms);
        toolCpu.push_back(t.cpuMs);
        plainCpu.push_back(p.cpuMs);
        toolPeak = std::max(toolPeak, t.peakKb);
        plainPeak = std::max(plainPeak, p.peakKb);
      }
      const double toolMs = bench::Median(tool);
      const double plainMs = bench::Median(plain);
      const double toolCpuMs = bench::Median(toolCpu);
      const double plainCpuMs = bench::Median(plainCpu);
      std::printf("%-10ld %-8s %9.0f %9.0f %6.2f %12.0f %12.0f %6.2f %9.1f %9.1f\n", count,
                  intoListed ? "1M list" : "new list", toolMs, plainMs, toolMs / plainMs,
                  toolCpuMs, plainCpuMs, toolCpuMs / plainCpuMs,
                  static_cast<double>(toolPeak) / 1024, static_cast<double>(plainPeak) / 1024);
      std::fflush(stdout);
    }
    fs::remove(text);
  }
  fs::remove_all(folder);
  return 0;
}
