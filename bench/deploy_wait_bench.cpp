// How long hosts wait while norvane-list deploy replaces the list they read. Readers
// (processes, each call as the library makes it: open, table check, lookup, close) look a
// start page up in the live list over and over, first while nothing else happens, then
// while the tool (its own process) deploys a new list of the same size into it. Printed:
// the deploy's time, and the readers' median and longest call in each phase.
//
//   deploy_wait_bench [repetitions] [addresses ...]      (defaults: 1, 1000000)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "store/bad_url_store.h"
#include "store/key_text.h"

namespace fs = std::filesystem;

const char bench::kProgramName[] = "deploy_wait_bench";

namespace {

constexpr int kReaders = 2;

int Tool(const std::vector<std::string>& arguments) {
  const pid_t pid = fork();
  bench::Check(pid >= 0, "fork");
  if (pid == 0) {
    const int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, STDOUT_FILENO);
    std::vector<char*> argv = {const_cast<char*>(NORVANE_LIST_PROGRAM)};
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(NORVANE_LIST_PROGRAM, argv.data());
    _exit(127);
  }
  int status = 0;
  bench::Check(waitpid(pid, &status, 0) == pid, "waitpid");
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void MakeList(const fs::path& list, const fs::path& text, const char* prefix, long count) {
  {
    std::ofstream out(text, std::ios::binary);
    for (long i = 0; i < count; ++i)
      out << "http://" << prefix << i << ".example.com/landing/page-" << i % 977 << "\n";
  }
  bench::Check(Tool({"--quiet", "create", list.string()}) == 0, "create");
  bench::Check(Tool({"--quiet", "import", list.string(), text.string()}) == 0, "import");
  fs::remove(text);
}

// Readers' call times in milliseconds while `phase` runs. Each reader is a process of
// its own, as hosts are: readers in one process share the engine's read lock on the
// file, and back to back they would keep a writer in another process out for good.
std::vector<double> ReadWhile(const fs::path& live, const std::function<void()>& phase) {
  const fs::path over = live.parent_path() / "over";
  fs::remove(over);
  std::vector<pid_t> readers;
  for (int r = 0; r < kReaders; ++r) {
    const pid_t pid = fork();
    bench::Check(pid >= 0, "fork");
    if (pid == 0) {
      std::vector<double> mine;
      while (!fs::exists(over)) {
        mine.push_back(bench::Milliseconds([&] {
          store::DatabaseConnection* list = store::OpenBadUrlStore(live.c_str());
          store::FindBadUrl(list, "never-listed.example");
          store::CloseBadUrlStore(list);
        }));
      }
      std::ofstream out(live.parent_path() / ("reader-" + std::to_string(r)));
      for (const double ms : mine) out << ms << "\n";
      out.flush();
      _exit(out ? 0 : 1);
    }
    readers.push_back(pid);
  }
  phase();
  std::ofstream(over).put('\n');
  std::vector<double> times;
  for (int r = 0; r < kReaders; ++r) {
    int status = 0;
    bench::Check(waitpid(readers[static_cast<size_t>(r)], &status, 0) > 0 && WIFEXITED(status) &&
                     WEXITSTATUS(status) == 0,
                 "a reader");
    std::ifstream in(live.parent_path() / ("reader-" + std::to_string(r)));
    for (double ms = 0; in >> ms;) times.push_back(ms);
  }
  bench::Check(!times.empty(), "reading");
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Arguments arguments = bench::ParseArguments(argc, argv, 1, {1000000});
  const fs::path folder = bench::MakeTemporaryFolder();
  std::printf("deploy_wait_bench: %d readers calling as the library does while norvane-list "
              "deploys, in %s\n", kReaders, folder.c_str());
  std::printf("%-10s %10s %16s %16s %16s %16s\n", "addresses", "deploy ms", "idle median ms",
              "idle longest ms", "deploy median ms", "deploy longest ms");
  for (const long count : arguments.sizes) {
    const fs::path live = folder / "Telmarin.dat";
    const fs::path fresh = folder / "new.dat";
    const fs::path old = folder / "old.dat";
    MakeList(old, folder / "old.txt", "old", count);
    MakeList(fresh, folder / "new.txt", "new", count);
    for (int r = 0; r < arguments.repetitions; ++r) {
      fs::remove(live);
      fs::copy_file(old, live);
      const std::vector<double> idle = ReadWhile(live, [] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
      });
      double deployMs = 0;
      const std::vector<double> busy = ReadWhile(live, [&] {
        deployMs = bench::Milliseconds([&] {
          bench::Check(Tool({"--quiet", "deploy", fresh.string(), live.string()}) == 0, "deploy");
        });
      });
      std::printf("%-10ld %10.0f %16.2f %16.2f %16.2f %16.2f\n", count, deployMs,
                  bench::Median(idle), *std::max_element(idle.begin(), idle.end()),
                  bench::Median(busy), *std::max_element(busy.begin(), busy.end()));
      std::fflush(stdout);
    }
    fs::remove(old);
    fs::remove(fresh);
    fs::remove(live);
  }
  fs::remove_all(folder);
  return 0;
}
