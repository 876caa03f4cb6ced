// Whole checks through the export of a library copy loaded from a temp folder that
// also holds the current user's hive and the data file.
#include "tests/library_folder.h"

#include "store/key_text.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

// The replacements below pair malloc with free; GCC cannot see that through inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Allocation failures on demand: the library's own allocations come here too, because
// the test program exports its operator new to the libraries it loads.
namespace {
// Allocations still allowed before one is refused. It is thread_local, so arming it in one thread
// leaves allocations made in other threads untouched.
thread_local long allocationsBeforeFailure = -1;  // -1: never fail
// Lets a test tell a call that met a refusal from one that finished with every allocation granted.
thread_local bool allocationRefused = false;

// Refuses exactly one allocation per arming. With the counter at 2, the first two calls take it to
// 1 and then 0 and return false. The third sees 0, takes it to -1 and refuses. After that, -1 lets
// every later call through.
bool RefuseThisAllocation() {
  if (allocationsBeforeFailure < 0) return false;
  if (allocationsBeforeFailure-- > 0) return false;
  allocationRefused = true;
  return true;
}
}  // namespace

// A zero size becomes 1 because operator new must return a distinct non-null pointer even for zero
// bytes, and malloc(0) may return null, which would be taken for a failure.
void* operator new(size_t size) {
  if (RefuseThisAllocation()) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The nothrow form reports a refusal as null instead of throwing, so callers that test for null
// see the failure too.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return RefuseThisAllocation() ? nullptr : std::malloc(size == 0 ? 1 : size);
}
// The array forms go through the scalar ones, so their allocations count against the same budget.
void* operator new[](size_t size) { return operator new(size); }
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
// Every form of delete frees with free, matching the malloc behind every form of new.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;
using norvane_test::AddRows;
using norvane_test::LibraryFolder;

// The exact text the library must store for its table. It is compared whole, so brackets, case and
// spacing all count.
constexpr char kCreateStatement[] =
    "CREATE TABLE [WebSites] ([id] INTEGER PRIMARY KEY AUTOINCREMENT, [url] char(256))";

// The value is placed as given, so callers write hive escapes such as \\x0160 themselves.
std::string StartPage(const std::string& escaped) { return "\"Start Page\"=\"" + escaped + "\""; }

// The buffer as text up to its first zero byte, and whether every byte after it is zero.
std::string TextIn(const std::vector<char>& buffer, size_t size) {
  // strnlen stops at size, so a buffer with no zero byte yields all size bytes. For "abc\0\0" and
  // size 5 the result is "abc"; "abc\0x" gives the marker string instead.
  const std::string text(buffer.data(), strnlen(buffer.data(), size));
  for (size_t i = text.size(); i < size; ++i)
    if (buffer[i] != 0) return "<byte after the text is not zero>";
  return text;
}

class EndToEnd : public ::testing::Test {
 protected:
  // Two tests change LC_ALL, so each test sets it back and no locale carries over into the next.
  void SetUp() override { setenv("LC_ALL", "C.UTF-8", 1); }
  testsupport::TempDir temp_;
  fs::path root() const { return temp_.path(); }
};

TEST_F(EndToEnd, FirstCallCreatesTheDataFileWithItsTable) {
  LibraryFolder library(root() / "lib", StartPage("http://www.example.com/"));
  std::vector<char> buffer(200, 'x');
  ASSERT_FALSE(fs::exists(library.dataFile()));
  // The first call makes the data file and answers 0 from its empty list, yet still copies the
  // start page.
  EXPECT_EQ(0, library.check(buffer.data(), 200));
  EXPECT_EQ("http://www.example.com/", TextIn(buffer, 200));

  ASSERT_TRUE(fs::exists(library.dataFile()));
  const std::string bytes = norvane_test::ReadFile(library.dataFile());
  EXPECT_EQ(1024, norvane_test::PageSize(library.dataFile()));
  EXPECT_EQ(0u, bytes.size() % 1024);
  EXPECT_NE(0, bytes.compare(0, 16, std::string("SQLite format 3\0", 16)));  // encrypted
  EXPECT_EQ(kCreateStatement, norvane_test::TableStatement(library.dataFile(), "WebSites"));
  // AUTOINCREMENT makes the engine keep sqlite_sequence, so its table must exist too.
  EXPECT_NE("", norvane_test::TableStatement(library.dataFile(), "sqlite_sequence"));
  EXPECT_EQ(0, library.check(buffer.data(), 200));  // still empty
  // The whole file is compared, not only its rows: a lookup on an existing file must not rewrite a
  // single byte.
  EXPECT_EQ(bytes, norvane_test::ReadFile(library.dataFile()));  // a check writes nothing
}

TEST_F(EndToEnd, AnswersFromTheListWithTheLowerCasedPage) {
  const struct {
    const char* name; std::string line; std::vector<std::string> rows; std::string buffer; int answer;
  } cases[] = {
      {"contained", StartPage("http://bad.example/"), {"xx-http://bad.example/-yy"},
       "http://bad.example/", 1},
      {"not contained", StartPage("http://bad.example/"), {"http://bad.example"}, "http://bad.example/", 0},
      {"mixed case kept", StartPage("HTTP://Bad.Example/"), {"http://bad.example/"}, "HTTP://Bad.Example/", 1},
      // LIKE folds ASCII only: the listed address matches only the lower-cased page
      // (capital S with caron, 8A in code page 1252, lowers to 9A).
      {"lowered for lookup", StartPage("http://\\x0160ek.example/"), {"http://\x9A" "ek.example/"},
       "http://\x8A" "ek.example/", 1},
      {"upper case unlisted", StartPage("http://\\x0160ek.example/"), {"http://\x8A" "ek.example/"},
       "http://\x8A" "ek.example/", 0},
      {"no value", "", {"http://bad.example/"}, "", 0},
      {"empty value", StartPage(""), {"http://bad.example/"}, "", 0},
      {"199 characters", StartPage(std::string(199, 'a')), {std::string(300, 'a')}, std::string(199, 'a'), 1},
      {"200 characters", StartPage(std::string(200, 'a')), {std::string(300, 'a')}, "", 0},
  };
  // Each case gets its own numbered folder, so one case's data file never answers for another.
  int index = 0;
  for (const auto& c : cases) {
    LibraryFolder library(root() / std::to_string(index++), c.line);
    // The file is made with the library's key before the first call, so the call reads it instead
    // of creating it.
    norvane_test::MakeDataFileWithKey(library.dataFile(), store::kDataFileKeyText, c.rows);
    std::vector<char> buffer(200, 'x');
    EXPECT_EQ(c.answer, library.check(buffer.data(), 200)) << c.name;
    EXPECT_EQ(c.buffer, TextIn(buffer, 200)) << c.name;
  }
}

TEST_F(EndToEnd, WritesNoByteBeyondTheBuffer) {
  LibraryFolder library(root() / "lib", StartPage("http://bad.example/"));
  std::vector<char> first(200);
  // This first call creates the data file that AddRows then adds the listed address to.
  library.check(first.data(), 200);
  AddRows(library.dataFile(), {"http://bad.example/"});

  // The page is 19 characters, so 20 bytes is the least that holds it with its terminator.
  const struct { uint32_t size; std::string text; } cases[] = {
      {300, "http://bad.example/"},  // larger: the rest zero
      {20, "http://bad.example/"},   // exactly the page and its terminator
      {19, ""},                      // one short: nothing copied, the lookup still runs
      {5, ""},
      {0, ""},
  };
  for (const auto& c : cases) {
    // Sixteen 'x' bytes sit past the size given to check; any write beyond that size shows up in
    // the comparison three lines down.
    std::vector<char> buffer(c.size + 16, 'x');
    EXPECT_EQ(1, library.check(buffer.data(), c.size)) << "size " << c.size;
    EXPECT_EQ(c.text, TextIn(buffer, c.size)) << "size " << c.size;
    EXPECT_EQ(std::string(16, 'x'), std::string(buffer.data() + c.size, 16)) << "size " << c.size;
  }
  // With no buffer at all, the lookup still runs and answers 1.
  EXPECT_EQ(1, library.check(nullptr, 200));
}

TEST_F(EndToEnd, UnreadableDataFileAnswersZeroAndStaysAsItWas) {
  // Two unreadable files: bytes that are not a database, and a database encrypted with another
  // key.
  const struct { const char* name; bool database; } cases[] = {{"not a database", false}, {"other key", true}};
  int index = 0;
  for (const auto& c : cases) {
    LibraryFolder library(root() / std::to_string(index++), StartPage("http://bad.example/"));
    if (c.database) {
      norvane_test::MakeDataFileWithKey(library.dataFile(), "AnotherKey", {"http://bad.example/"});
    } else {
      std::string noise(4096, '\0');
      for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>(i * 131 + 7);
      std::ofstream(library.dataFile(), std::ios::binary) << noise;
    }
    // The bytes are kept to show that the library neither repairs nor replaces a file it cannot
    // read.
    const std::string before = norvane_test::ReadFile(library.dataFile());
    std::vector<char> buffer(200);
    EXPECT_EQ(0, library.check(buffer.data(), 200)) << c.name;
    // The start page is still copied though the lookup failed.
    EXPECT_EQ("http://bad.example/", TextIn(buffer, 200)) << c.name;
    EXPECT_EQ(before, norvane_test::ReadFile(library.dataFile())) << c.name;
  }
}

TEST_F(EndToEnd, FindsTheDataFileInFoldersOfTheCodePage) {
  const struct {
    const char* name; const char* locale; std::string folder; bool works;
  } cases[] = {
      {"936", "zh_CN.UTF-8", "\xE4\xB8\xAD\xCE\x91", true},  // D6 D0 and A6 A1 in the path
      {"1252", "C.UTF-8", "caf\xC3\xA9", true},
      {"not in 1252", "C.UTF-8", "\xE4\xB8\xAD", false},  // no ANSI name exists
      {"too long", "C.UTF-8", std::string(200, 'd') + "/" + std::string(40, 'e'), false},
  };
  int index = 0;
  for (const auto& c : cases) {
    // The locale is set before the library copy is loaded, and it chooses the code page that the
    // folder name must convert into.
    setenv("LC_ALL", c.locale, 1);
    const fs::path base = root() / std::to_string(index++);
    LibraryFolder library(base / c.folder, StartPage("http://bad.example/"));
    std::vector<char> buffer(200);
    EXPECT_EQ(0, library.check(buffer.data(), 200)) << c.name;
    EXPECT_EQ("http://bad.example/", TextIn(buffer, 200)) << c.name;
    // When the folder has no name in the code page, no data file is made; the answer is still 0
    // and the page is still copied.
    EXPECT_EQ(c.works, fs::exists(library.dataFile())) << c.name;
    size_t files = 0;  // nothing else, anywhere: no stray database in a parent folder
    for (const auto& entry : fs::recursive_directory_iterator(base))
      files += entry.is_regular_file() ? 1 : 0;
    // Below base, LibraryFolder leaves two files before any data file, so 3 means the data file
    // was made and nothing else appeared.
    EXPECT_EQ(c.works ? 3u : 2u, files) << c.name;
    if (!c.works) continue;
    AddRows(library.dataFile(), {"http://bad.example/"});
    EXPECT_EQ(1, library.check(buffer.data(), 200)) << c.name;
  }
}

TEST_F(EndToEnd, StartPageComesInTheCodePage) {
  setenv("LC_ALL", "zh_CN.UTF-8", 1);
  // The hive holds escaped characters; the buffer must receive them as bytes of the locale's code
  // page.
  LibraryFolder library(root() / "lib", StartPage("http://\\x4e2d\\x391.example/"));
  std::vector<char> buffer(200);
  library.check(buffer.data(), 200);
  EXPECT_EQ("http://\xD6\xD0\xA6\xA1.example/", TextIn(buffer, 200));
  AddRows(library.dataFile(), {"http://\xD6\xD0\xA6\xC1.example/"});  // alpha lower-cased
  // The stored row differs from the copied page only in its last character, so a match shows the
  // lookup used the lower-cased page.
  EXPECT_EQ(1, library.check(buffer.data(), 200));
}

TEST_F(EndToEnd, TwoCopiesEachFindTheirOwnDataFile) {
  // Held by a pointer so that this copy can be unloaded partway through while the other stays
  // loaded.
  auto listed = std::make_unique<LibraryFolder>(root() / "a", StartPage("http://bad.example/"));
  LibraryFolder clean(root() / "b", "");
  listed->useHive();  // one hive for both
  std::vector<char> buffer(200);
  // Both copies read the same hive and page, so differing answers can only come from their own
  // data files.
  EXPECT_EQ(0, listed->check(buffer.data(), 200));
  EXPECT_EQ(0, clean.check(buffer.data(), 200));
  AddRows(listed->dataFile(), {"http://bad.example/"});
  EXPECT_EQ(1, listed->check(buffer.data(), 200));
  EXPECT_EQ(0, clean.check(buffer.data(), 200));

  listed.reset();  // unloaded while the other stays
  // Several calls after the other copy is gone show that unloading it left this copy's state
  // intact.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(0, clean.check(buffer.data(), 200));
  AddRows(clean.dataFile(), {"http://bad.example/"});
  EXPECT_EQ(1, clean.check(buffer.data(), 200));
  EXPECT_EQ("http://bad.example/", TextIn(buffer, 200));
}

// Makes `folder` the process's current folder for the life of the object.
class CurrentFolder {
 public:
  // The old folder is taken before the change, so the destructor can return to it.
  explicit CurrentFolder(const fs::path& folder) : old_(fs::current_path()) { fs::current_path(folder); }
  ~CurrentFolder() {
    std::error_code ignored;
    fs::current_path(old_, ignored);  // nothing may leave a destructor
  }
  CurrentFolder(const CurrentFolder&) = delete;
  CurrentFolder& operator=(const CurrentFolder&) = delete;

 private:
  fs::path old_;
};

TEST_F(EndToEnd, LibraryLoadedByARelativeNameKeepsItsDataFileWhenTheHostMovesOn) {
  LibraryFolder library(root() / "lib", StartPage("http://bad.example/"));
  const fs::path elsewhere = root() / "elsewhere";
  // An empty lib folder here would catch a data file made by resolving the relative name against
  // the current folder.
  fs::create_directories(elsewhere / "lib");  // where a name relative to the host's folder would lead
  CurrentFolder host(root());
  // The relative name resolves against root now; the call below runs only after the host has moved
  // to elsewhere.
  library.loadAs("./lib/libnorvane.so");
  fs::current_path(elsewhere);  // the host moves on after loading the library

  std::vector<char> buffer(200);
  EXPECT_EQ(0, library.check(buffer.data(), 200));
  EXPECT_EQ("http://bad.example/", TextIn(buffer, 200));
  EXPECT_TRUE(fs::is_empty(elsewhere / "lib"));
  ASSERT_TRUE(fs::exists(library.dataFile()));
  AddRows(library.dataFile(), {"http://bad.example/"});
  EXPECT_EQ(1, library.check(buffer.data(), 200));
  // Moving into the library's own folder must not change which file is read.
  fs::current_path(root() / "lib");  // and again, to the library's own folder
  EXPECT_EQ(1, library.check(buffer.data(), 200));
  EXPECT_TRUE(fs::is_empty(elsewhere / "lib"));
}

TEST_F(EndToEnd, ThreadsCheckWhileAnotherProcessAddsRows) {
  LibraryFolder library(root() / "lib", StartPage("http://bad.example/"));
  std::vector<char> first(200);
  library.check(first.data(), 200);
  AddRows(library.dataFile(), {"http://bad.example/"});
  norvane_test::CheckFunction check = library.function();

  // The fork comes before any thread starts, so the writer process has only its main thread.
  const pid_t writer = fork();
  ASSERT_NE(-1, writer);
  if (writer == 0) {
    // Each AddRows is a separate write, so the checks meet the file between many commits.
    for (int i = 0; i < 200; ++i) AddRows(library.dataFile(), {"http://other-" + std::to_string(i) + "/"});
    // The child's failures cannot reach the parent's results, so HasFailure turns them into its
    // exit status.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        std::vector<char> buffer(200, 'x');
        // Every check must see the first listed row whatever the writer has added so far, and must
        // copy the page unchanged.
        if (check(buffer.data(), 200) != 1 || TextIn(buffer, 200) != "http://bad.example/") ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  int status = 0;
  ASSERT_EQ(writer, waitpid(writer, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(0, wrong.load());
  std::vector<char> buffer(200);
  EXPECT_EQ(1, library.check(buffer.data(), 200));
}

// Refuses the n-th allocation of a check for n = 0, 1, 2 and so on. Each call that meets a refusal
// must answer 0. The first n at which nothing was refused means the check needs fewer than n + 1
// allocations; that call must answer 1, and the loop ends.
TEST_F(EndToEnd, EveryAllocationFailureAnswersZero) {
  LibraryFolder library(root() / "lib", StartPage("http://bad.example/"));
  std::vector<char> buffer(200);
  library.check(buffer.data(), 200);
  AddRows(library.dataFile(), {"http://bad.example/"});
  norvane_test::CheckFunction check = library.function();
  long failures = 0;
  for (long n = 0; n < 100000; ++n) {
    // The budget is armed only around the call, so the test's own EXPECT allocations are never
    // refused.
    allocationsBeforeFailure = n;
    allocationRefused = false;
    const int answer = check(buffer.data(), 200);
    allocationsBeforeFailure = -1;
    if (!allocationRefused) {
      EXPECT_EQ(1, answer);  // every allocation of a check has been refused once
      break;
    }
    ++failures;
    EXPECT_EQ(0, answer) << "allocation " << n << " refused";
  }
  // At least one refusal shows that the library's allocations really pass through these operators.
  EXPECT_GT(failures, 0);
  // A normal call after the sweep answers 1, so no refused allocation left the library unable to
  // answer.
  EXPECT_EQ(1, check(buffer.data(), 200));
}

}  // namespace
