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
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "store/bad_url_store.h"
#include "store/key_text.h"

const char bench::kProgramName[] = "store_lookup_bench";

namespace {

using bench::Check;
using bench::Sample;

constexpr char kStartPage[] = "www.not-listed-anywhere.example";

void MakeEncrypted(const std::string& path, long rows) {
  store::CloseBadUrlStore(store::OpenBadUrlStore(path.c_str()));  // creates file and table
  bench::Fill(*bench::OpenKeyed(path.c_str(), store::kDataFileKeyText), rows);
}

void MakePlain(const std::string& path, long rows) {
  bench::CreateAndFill(*bench::OpenPlain(path.c_str()), rows);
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
      encryptedRuns.push_back(bench::Measure(encrypted));
      plainRuns.push_back(bench::Measure(plain));
    } else {
      plainRuns.push_back(bench::Measure(plain));
      encryptedRuns.push_back(bench::Measure(encrypted));
    }
  }
  auto median = [](const std::vector<Sample>& runs, double Sample::*field) {
    std::vector<double> values;
    for (const Sample& run : runs) values.push_back(run.*field);
    return bench::Median(values);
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
  const auto [repetitions, sizes] =
      bench::ParseArguments(argc, argv, 31, {0, 10000, 100000, 1000000});
  const auto dir = bench::MakeTemporaryFolder();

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
            [&] { answers += bench::PlainCall(plain.c_str(), kStartPage); });

    store::DatabaseConnection* store = store::OpenBadUrlStore(encrypted.c_str());
    auto db = bench::OpenPlain(plain.c_str());
    Compare("lookup", rows, repetitions, [&] { answers += store::FindBadUrl(store, kStartPage); },
            [&] { answers += store::FindBadUrl(db.get(), kStartPage); });
    db.reset();
    store::CloseBadUrlStore(store);

    Check(answers == 0, "lookup of an unlisted start page");
    // A listed address is found on both sides (the last row, so the whole table is read).
    if (rows > 0) {
      const std::string last = bench::Url(rows - 1);
      store = store::OpenBadUrlStore(encrypted.c_str());
      db = bench::OpenPlain(plain.c_str());
      Check(store::FindBadUrl(store, last.c_str()) == 1 &&
                store::FindBadUrl(db.get(), last.c_str()) == 1,
            "lookup of a listed address");
      db.reset();
      store::CloseBadUrlStore(store);
    }
    std::filesystem::remove(encrypted);
    std::filesystem::remove(plain);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
