// Cost of the page encryption on a full scan: `url like '%x%'` over a table of 100k and
// 1M rows, each call opening the file, keying it, running the query and closing it, once
// through the page-encryption VFS with a key and once on a plain file with the same rows
// and the same 1024-byte pages through the default VFS. The two run in turn; the medians
// and their ratio are printed (goal: at most 1.05), for wall-clock time and for the
// processor time of the process (less disturbed by other work on the machine).
//   cipher_scan_bench [repetitions] [rows ...]    default: 15 100000 1000000
#include "bench/bench_support.h"
#include "store/database_error.h"
#include "store/key_text.h"
#include "store/statement.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

const char bench::kProgramName[] = "cipher_scan_bench";

namespace {

using bench::Check;

const char* const kKeyText = store::kDataFileKeyText;  // the build's key setting
constexpr char kScanSql[] = "SELECT count(*) FROM WebSites WHERE url LIKE '%x%'";

std::unique_ptr<store::DatabaseConnection> Open(const std::string& path, bool keyed) {
  return keyed ? bench::OpenKeyed(path.c_str(), kKeyText) : bench::OpenPlain(path.c_str());
}

void Fill(const std::string& path, bool keyed, long rows) {
  bench::CreateAndFill(*Open(path, keyed), rows);
}

// One call: open, key, scan, close.
bench::Sample Call(const std::string& path, bool keyed, long expected) {
  long count = 0;
  const bench::Sample sample = bench::Measure([&] {
    const auto db = Open(path, keyed);
    try {
      store::Statement scan(*db, kScanSql);
      Check(scan.step(), "scan");
      count = static_cast<long>(scan.integer(0));
    } catch (const store::DatabaseError&) {
      Check(false, "scan");
    }
  });
  Check(count == expected, "scan result");
  return sample;
}

}  // namespace

int main(int argc, char** argv) {
  const auto [repetitions, sizes] = bench::ParseArguments(argc, argv, 15, {100000, 1000000});
  const auto folder = bench::MakeTemporaryFolder();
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
      const bench::Sample k = Call(keyedPath, true, rows);
      const bench::Sample p = Call(plainPath, false, rows);
      keyedWall.push_back(k.wallMs);
      plainWall.push_back(p.wallMs);
      keyedProcessor.push_back(k.cpuMs);
      plainProcessor.push_back(p.cpuMs);
    }
    const double kw = bench::Median(keyedWall);
    const double pw = bench::Median(plainWall);
    const double kp = bench::Median(keyedProcessor);
    const double pp = bench::Median(plainProcessor);
    std::printf("rows %8ld: wall keyed %8.2f ms plain %8.2f ms ratio %.3f | "
                "processor keyed %8.2f ms plain %8.2f ms ratio %.3f\n",
                rows, kw, pw, kw / pw, kp, pp, kp / pp);
  }
  std::error_code error;
  std::filesystem::remove_all(folder, error);
  return 0;
}
