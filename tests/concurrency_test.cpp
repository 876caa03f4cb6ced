// Threads of several processes call the export while norvane-list runs each of its
// writing commands on the data file, one after another: no call crashes its host, and
// every answer is the right one for a state of the list that the call may have seen (the
// state before the command running when it began, or one after it).
#include "store/key_text.h"
#include "tests/library_folder.h"
#include "tests/support/temp_dir.h"
#include "tools/list_tool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kProcesses = 3;
constexpr int kThreads = 4;

// What the parent tells the processes: which command runs, which one has finished.
struct Progress {
  std::atomic<int> running;    // the command under way, or the last one
  std::atomic<int> completed;  // the last command that has finished
  std::atomic<int> stop;
  std::atomic<long> calls[kProcesses];
};

int RunTool(const std::vector<std::string>& arguments, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out;
  std::ostringstream err;
  const tools::ListToolStreams io{in, out, err, [](const char* name) { return std::getenv(name); }};
  const int status = tools::RunListTool(arguments, io);
  if (status != 0) ADD_FAILURE() << arguments[0] << ": " << err.str();
  return status;
}

TEST(Concurrency, ExportAnswersForTheStateBeforeOrAfterEachCommand) {
  testsupport::TempDir temp;
  const fs::path folder = fs::path(temp.path()) / "lib";
  norvane_test::LibraryFolder library(folder, "");
  const std::string data = library.dataFile().string();
  const std::string plain = (fs::path(temp.path()) / "plain.db").string();
  setenv("LC_ALL", "C.UTF-8", 1);
  setenv("NORVANE_OTHER_KEY", "another key", 1);
  setenv("NORVANE_BUILD_KEY", store::kDataFileKeyText, 1);
  ASSERT_EQ(0, RunTool({"create", data}));
  ASSERT_EQ(0, RunTool({"add", data, "stay.example/home"}));

  // The pages of the processes, and whether each state of the list holds them.
  const char* const pages[kProcesses] = {"stay.example", "flip.example", "never.example"};
  std::string feed;
  for (int i = 0; i < 2000; ++i) feed += "imported-" + std::to_string(i) + ".example/start\n";
  const struct {
    std::vector<std::string> command;
    int listed[kProcesses];  // after the command
  } commands[] = {
      {{}, {1, 0, 0}},  // the list as it starts
      {{"add", data, "flip.example/a"}, {1, 1, 0}},
      {{"remove", data, "flip.example/a"}, {1, 0, 0}},
      {{"import", data, "-"}, {1, 1, 0}},  // the feed holds flip.example/b
      {{"--new-key-env", "NORVANE_OTHER_KEY", "rekey", data}, {0, 0, 0}},
      {{"--key-env", "NORVANE_OTHER_KEY", "--new-key-env", "NORVANE_BUILD_KEY", "rekey", data},
       {1, 1, 0}},
      {{"decrypt", data, plain}, {1, 1, 0}},
      {{"remove", data, "flip.example/b"}, {1, 0, 0}},
      {{"encrypt", plain, (fs::path(temp.path()) / "copy.dat").string()}, {1, 0, 0}},
      {{"recover", data}, {1, 0, 0}},
      {{"create", (fs::path(temp.path()) / "new.dat").string()}, {1, 0, 0}},
  };
  const int count = static_cast<int>(sizeof commands / sizeof commands[0]);

  void* shared = mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, shared);
  auto* progress = new (shared) Progress{};

  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const fs::path hive = fs::path(temp.path()) / ("hive-" + std::to_string(p));
    fs::create_directories(hive);
    std::ofstream(hive / "user.reg", std::ios::binary)
        << "WINE REGISTRY Version 2\n\n[Software\\\\Microsoft\\\\Internet Explorer\\\\Main] 1\n"
        << "\"Start Page\"=\"" << pages[p] << "\"\n";
    const pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child != 0) {
      children.push_back(child);
      continue;
    }
    // A host: its own hive, the library loaded from the data file's folder, threads.
    setenv("WINEPREFIX", hive.c_str(), 1);
    norvane_test::CheckFunction check = library.function();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, p] {
        while (progress->stop.load() == 0) {
          const int from = progress->completed.load();
          char buffer[200];
          std::memset(buffer, 'x', sizeof buffer);
          const int answer = check(buffer, sizeof buffer);
          const int to = progress->running.load();
          progress->calls[p].fetch_add(1);
          bool allowed = std::strcmp(buffer, pages[p]) == 0;
          bool seen = false;
          for (int state = from; state <= to && state < count; ++state)
            seen = seen || commands[state].listed[p] == answer;
          if (!allowed || !seen) {
            std::fprintf(stderr, "process %d: answer %d between states %d and %d\n", p,
                         answer, from, to);
            ++wrong;
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    _exit(wrong.load() == 0 ? 0 : 1);
  }

  // Waits until every process has made a few more calls; false when one has ended.
  auto eachProcessCalls = [&] {
    for (int p = 0; p < kProcesses; ++p) {
      const long seen = progress->calls[p].load();
      while (progress->calls[p].load() < seen + kThreads) {
        int status = 0;
        if (waitpid(children[p], &status, WNOHANG) != 0) {
          ADD_FAILURE() << "process " << p << " ended: status " << status;
          return false;
        }
        std::this_thread::yield();
      }
    }
    return true;
  };
  // Each command, once every process has made calls on the state before it.
  for (int i = 1; i < count; ++i) {
    if (!eachProcessCalls()) break;
    progress->running.store(i);
    std::vector<std::string> arguments = commands[i].command;
    EXPECT_EQ(0, RunTool(arguments, i == 3 ? feed + "flip.example/b\n" : "")) << i;
    progress->completed.store(i);
  }
  eachProcessCalls();
  progress->stop.store(1);
  long calls = 0;
  for (int p = 0; p < kProcesses; ++p) {
    int status = 0;
    if (waitpid(children[p], &status, 0) != children[p]) continue;  // reported above
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "process " << p << (WIFSIGNALED(status) ? " crashed" : " saw a wrong answer");
    calls += progress->calls[p].load();
  }
  std::printf("%ld calls of the export in %d processes of %d threads, over %d commands\n", calls,
              kProcesses, kThreads, count - 1);
  munmap(shared, sizeof(Progress));
}

}  // namespace
