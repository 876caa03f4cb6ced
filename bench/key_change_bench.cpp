// Cost of a key change: re-encrypting a keyed file of about 100 MB under another key,
// against three sequential copies of the same file (one read, one journal write and one
// rewrite are the floor of any key change), and the engine memory it uses at its peak.
// The copies go through the engine's default VFS in 64 KiB transfers with one sync at
// the end of each, as the key change syncs its journal and its file. The two measures run
// in turn on a warm file cache; the medians and their ratio are printed (goal: at most
// 1.5), and the highest engine memory in use during any key change (goal: under 16 MB).
// For the process's own peak resident size, `--make FILE MEGABYTES` builds a keyed file
// and `--change-only FILE` changes its key and back, to be run under an outside measure
// such as /usr/bin/time -v.
//   key_change_bench [repetitions] [megabytes]    default: 5 100
// Measured (Release, 2-core VM, 116 MB file, 7 repetitions, quiet machine): key change
// 0.42 to 0.50 s against 0.29 to 0.36 s for the copies on disk, ratio 1.40 to 1.49, and
// 1.39 to 1.67 while the host's disk was slower, the 27 syncs of a key change against the
// copies' 3 then weighing more (1.76
// to 1.78 with batches of 4 MiB, so 29 syncs of the journal instead of 13, and pages
// copied through one buffer more on each side of the transform; 2.2 to 2.8 before the
// journal's records
// were gathered). Engine memory peak 14.4 MB; process peak resident size of --change-only
// about 19 MB.
#include "bench/bench_support.h"
#include "store/key_text.h"
#include "cipher/key_change.h"
#include "store/bad_url_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

const char bench::kProgramName[] = "key_change_bench";

namespace {

const char* const kKeyText = store::kDataFileKeyText;  // the build's key setting
constexpr char kOtherKeyText[] = "Another key text";
constexpr int kChunkBytes = 64 * 1024;

using bench::Check;

// Rows of about 1 KiB each until the file holds `megabytes` MB.
void Fill(const std::string& path, long megabytes) {
  const auto connection = bench::OpenKeyed(path.c_str(), kKeyText);
  sqlite3* db = connection->handle();
  Check(sqlite3_exec(db, store::kCreateTableSql, nullptr, nullptr, nullptr) == SQLITE_OK, "create");
  Check(sqlite3_exec(db,
                     "BEGIN;"
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)"
                     " INSERT INTO WebSites (url) SELECT 'http://host' || i || '/' ||"
                     " hex(randomblob(400)) FROM n;"
                     "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "create");
  while (std::filesystem::file_size(path) < static_cast<uintmax_t>(megabytes) * 1000 * 1000)
    Check(sqlite3_exec(db, "INSERT INTO WebSites (url) SELECT 'http://host' || id || '/' ||"
                           " hex(randomblob(400)) FROM WebSites LIMIT 20000",
                       nullptr, nullptr, nullptr) == SQLITE_OK, "grow");
}

// Copies `from` to `to` through the default VFS and syncs the copy. Returns seconds.
double Copy(const std::string& from, const std::string& to) {
  const auto start = std::chrono::steady_clock::now();
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  std::vector<char> in(static_cast<size_t>(vfs->szOsFile));
  std::vector<char> out(static_cast<size_t>(vfs->szOsFile));
  auto* source = reinterpret_cast<sqlite3_file*>(in.data());
  auto* target = reinterpret_cast<sqlite3_file*>(out.data());
  // Names laid out as the engine lays out its own (zero bytes after them).
  const std::string fromName = from + std::string(4, '\0');
  const std::string toName = to + std::string(4, '\0');
  Check(vfs->xOpen(vfs, fromName.c_str(), source, SQLITE_OPEN_READONLY | SQLITE_OPEN_SUPER_JOURNAL,
                   nullptr) == SQLITE_OK, "open copy source");
  Check(vfs->xOpen(vfs, toName.c_str(), target,
                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_SUPER_JOURNAL,
                   nullptr) == SQLITE_OK, "open copy target");
  sqlite3_int64 size = 0;
  Check(source->pMethods->xFileSize(source, &size) == SQLITE_OK, "size");
  std::vector<unsigned char> buffer(kChunkBytes);
  for (sqlite3_int64 offset = 0; offset < size; offset += kChunkBytes) {
    const int amount = static_cast<int>(std::min<sqlite3_int64>(kChunkBytes, size - offset));
    Check(source->pMethods->xRead(source, buffer.data(), amount, offset) == SQLITE_OK, "read");
    Check(target->pMethods->xWrite(target, buffer.data(), amount, offset) == SQLITE_OK, "write");
  }
  Check(target->pMethods->xSync(target, SQLITE_SYNC_NORMAL) == SQLITE_OK, "sync");
  source->pMethods->xClose(source);
  target->pMethods->xClose(target);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count();
}

// One key change of `path` from `from` to `to`. Returns seconds; the engine's memory
// peak during it goes to *peakBytes.
double ChangeKey(const std::string& path, const char* from, const char* to,
                 sqlite3_int64* peakBytes) {
  const auto connection = bench::OpenKeyed(path.c_str(), from);
  sqlite3* db = connection->handle();
  Check(sqlite3_exec(db, "SELECT count(*) FROM WebSites", nullptr, nullptr, nullptr) == SQLITE_OK,
        "read under the old key");
  sqlite3_memory_highwater(1);
  const auto start = std::chrono::steady_clock::now();
  Check(cipher::changeDatabaseKey(db, to, static_cast<int>(std::strlen(to))) == SQLITE_OK,
        "key change");
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  *peakBytes = sqlite3_memory_highwater(0);
  return elapsed.count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--make") == 0) {
    Fill(argv[2], std::max(1L, std::atol(argv[3])));
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--change-only") == 0) {
    sqlite3_int64 peak = 0;
    const double there = ChangeKey(argv[2], kKeyText, kOtherKeyText, &peak);
    const double back = ChangeKey(argv[2], kOtherKeyText, kKeyText, &peak);
    std::printf("key changes %.3f s and %.3f s, engine memory peak %.2f MB\n", there, back,
                static_cast<double>(peak) / 1e6);
    return 0;
  }
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const long megabytes = argc > 2 ? std::max(1L, std::atol(argv[2])) : 100;

  const auto folder = bench::MakeTemporaryFolder();
  const std::string path = (folder / "Telmarin.dat").string();
  Fill(path, megabytes);
  const auto size = std::filesystem::file_size(path);
  std::printf("key change of a %.1f MB keyed file against three sequential copies, "
              "%d repetitions, medians\n", static_cast<double>(size) / 1e6, repetitions);

  std::vector<double> changes;
  std::vector<double> copies;
  sqlite3_int64 highest = 0;
  const char* keys[2] = {kKeyText, kOtherKeyText};
  for (int r = 0; r < repetitions; ++r) {
    const std::string a = (folder / "copy-a").string();
    const std::string b = (folder / "copy-b").string();
    const std::string c = (folder / "copy-c").string();
    copies.push_back(Copy(path, a) + Copy(a, b) + Copy(b, c));
    for (const std::string& copy : {a, b, c}) std::filesystem::remove(copy);
    sqlite3_int64 peak = 0;
    changes.push_back(ChangeKey(path, keys[r % 2], keys[(r + 1) % 2], &peak));
    highest = std::max(highest, peak);
  }
  const double change = bench::Median(changes);
  const double copy = bench::Median(copies);
  std::printf("key change %8.3f s  three copies %8.3f s  ratio %.3f  (goal: at most 1.5)\n",
              change, copy, change / copy);
  std::printf("engine memory peak during a key change: %.2f MB  (goal: under 16 MB)\n",
              static_cast<double>(highest) / 1e6);
  std::error_code error;
  std::filesystem::remove_all(folder, error);
  return 0;
}
