// Faults of the machine and of the files around the library, as one table run through
// the real export (a copy of the library loaded from the scene's folder) and through
// norvane-list: the answer is 0 or the right one, the tool fails with its exit status,
// nothing that was in the folder is lost, and no stray file appears.
//
// A full disk comes in two forms. For the export, every file access of this process
// goes through a fault layer registered as the engine's default file layer before
// anything opens a database, so that the page-encryption layer of the tool and of every
// library copy sits on it: it fails writes with SQLITE_FULL once a set number of bytes
// has been added to the files. norvane-list's create, which writes its new file itself,
// past the engine, runs as its own program with no file allowed to grow past a set size
// (RLIMIT_FSIZE).
// A host that loads the library by a relative name and then changes folder is the end-to-
// end test LibraryLoadedByARelativeNameKeepsItsDataFileWhenTheHostMovesOn.
#include "store/database_connection.h"
#include "store/key_text.h"
#include "tests/library_folder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_vfs.h"
#include "tools/list_tool.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using norvane_test::LibraryFolder;

// The fault layer: passes everything down until armed with a byte budget.
struct FaultLayer {
  testsupport::TestVfs vfs{"norvane-faults"};
  long long fullAfter = -1;  // bytes that may still be written; -1: no limit
  long long written = 0;     // bytes written since the last arming
  bool refused = false;      // whether a write has been refused since then

  FaultLayer() {
    vfs.setHook([this](testsupport::TestVfs::Operation operation, const std::string& file,
                       sqlite3_int64 offset, int amount) {
      if (operation != testsupport::TestVfs::kWrite) return SQLITE_OK;
      // Only the bytes beyond the file's end take space: a full disk still lets a
      // rollback write the old pages back over the new ones.
      std::error_code error;
      const auto size = static_cast<long long>(fs::file_size(file, error));
      const long long grows = offset + amount - (error ? 0 : size);
      if (grows <= 0) return SQLITE_OK;
      if (fullAfter >= 0 && written + grows > fullAfter) {
        refused = true;
        return SQLITE_FULL;
      }
      written += grows;
      return SQLITE_OK;
    });
    sqlite3_vfs_register(vfs.vfs(), 1);
  }
  void arm(long long bytes) {
    fullAfter = bytes;
    written = 0;
    refused = false;
  }
};

FaultLayer& Layer() {
  static FaultLayer layer;
  return layer;
}

// Registered before any test runs, so before any page-encryption layer is made.
class FaultLayerFirst : public ::testing::Environment {
 public:
  void SetUp() override { Layer(); }
};
const auto* const kFaultLayerFirst = ::testing::AddGlobalTestEnvironment(new FaultLayerFirst);

constexpr char kPage[] = "bad.example";

std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct ToolResult {
  int status;
  std::string out;
  std::string err;
};

ToolResult RunTool(const std::vector<std::string>& arguments, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out;
  std::ostringstream err;
  const tools::ListToolStreams io{in, out, err, [](const char*) -> const char* { return nullptr; }};
  const int status = tools::RunListTool(arguments, io);
  return {status, out.str(), err.str()};
}

// Runs `program` as an unprivileged user (the tests run as root in CI, where permission
// bits stop nobody) with `environment`, and returns its exit status; -1 when it could
// not be run.
int RunUnprivileged(const std::string& program, const std::vector<std::string>& arguments,
                    const std::string& environment) {
  std::string command = environment + " setpriv --reuid=65534 --regid=65534 --clear-groups " +
                        Quoted(program);
  for (const std::string& argument : arguments) command += " " + Quoted(argument);
  command += " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  return status == -1 || !WIFEXITED(status) ? -1 : WEXITSTATUS(status);
}

// Runs `program` with no file growing beyond `bytes` (RLIMIT_FSIZE; with SIGXFSZ
// ignored a write beyond fails with EFBIG, as one on a full disk fails with ENOSPC),
// and returns its exit status; -1 when it could not be run. Only for a program that
// writes new files: unlike a full disk, the limit also refuses writes over bytes that
// already lie beyond it.
int RunWithFilesLimited(const std::string& program, const std::vector<std::string>& arguments,
                        long long bytes) {
  const pid_t child = fork();
  if (child == -1) return -1;
  if (child == 0) {
    const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
    signal(SIGXFSZ, SIG_IGN);
    const int quiet = open("/dev/null", O_WRONLY);
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0 || quiet < 0) _exit(127);
    dup2(quiet, 1);
    dup2(quiet, 2);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status) == 127 ? -1 : WEXITSTATUS(status);
}

// The folder's entries, each with its bytes ("<folder>" for a folder, "<link>" for a
// symbolic link), below `root`.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().lexically_relative(root).string();
    if (entry.is_symlink()) files[name] = "<link>";
    else if (entry.is_directory()) files[name] = "<folder>";
    else if (entry.is_regular_file() && entry.file_size() > (uintmax_t{1} << 24))
      files[name] = "<" + std::to_string(entry.file_size()) + " bytes>";  // the huge hive
    else if (entry.is_regular_file()) files[name] = norvane_test::ReadFile(entry.path());
    else files[name] = "<other>";
  }
  return files;
}

// The list's rows as the tool exports them after recover has played back a journal,
// read from a copy so that the scene stays as it is; "unreadable" when it cannot.
std::string RowsAfterRecovery(const fs::path& dataFile, const fs::path& scratch) {
  std::error_code error;
  fs::remove_all(scratch, error);
  fs::create_directories(scratch);
  std::error_code notThere;
  if (!fs::is_regular_file(dataFile, notThere)) return "unreadable";
  fs::copy_file(dataFile, scratch / "copy.dat");
  fs::path journal = dataFile;
  journal += "-journal";
  if (fs::exists(journal)) fs::copy_file(journal, scratch / "copy.dat-journal");
  const std::string copy = (scratch / "copy.dat").string();
  if (RunTool({"recover", copy}).status != tools::kExitSuccess) return "unreadable";
  const ToolResult rows = RunTool({"export", copy});
  return rows.status == tools::kExitSuccess ? rows.out : "unreadable";
}

// One scene: a folder with a copy of the library, a hive whose start page is kPage, and
// whatever a row puts there.
struct Scene {
  fs::path folder;
  fs::path dataFile() const { return folder / "Telmarin.dat"; }
  fs::path hive() const { return folder / "user.reg"; }
  std::string data() const { return dataFile().string(); }
};

// A list holding kPage and 400 other addresses.
void MakeList(const std::string& path) {
  ASSERT_EQ(0, RunTool({"create", path}).status);
  std::string feed;
  for (int i = 0; i < 400; ++i) feed += "address-" + std::to_string(i) + ".example/start\n";
  feed += std::string(kPage) + "/start\n";
  ASSERT_EQ(0, RunTool({"import", path}, feed).status);
}

// The list at `path`, and beside it `journal`: the journal of a write to the list that a
// crash stopped after it had reached the file (every row changed, with a cache too small
// to hold the change); the file itself is as the crash left it.
void MakeInterruptedWrite(const std::string& path, std::vector<unsigned char>* journal) {
  ASSERT_NO_FATAL_FAILURE(MakeList(path));
  const fs::path crashed = fs::path(path).parent_path() / "crashed.dat";
  fs::copy_file(path, crashed);
  store::DatabaseConnection db;
  ASSERT_NO_THROW({
    db.open(crashed.c_str(), store::kDataFileKeyText, store::OpenMode::kReadWrite);
    db.execute("pragma cache_size=2; begin;"
               "update WebSites set url = 'changed-' || url");
  });
  *journal = testsupport::ReadFileBytes(crashed.string() + "-journal");
  testsupport::WriteFileBytes(path, testsupport::ReadFileBytes(crashed.string()));
  db.execute("rollback");
  db.close();
  fs::remove(crashed);
}

// What a run must leave of what was in the folder: every byte, the list's rows (read
// after recover has played back any journal), or, for a journal the engine never wrote,
// only no stray file.
enum class Keeps { kBytes, kRows, kNoStray };

struct FaultCase {
  const char* name;
  std::function<void(const Scene&)> arrange;
  int listed;                     // the right answer of the export
  Keeps exportKeeps;
  std::vector<std::string> tool;  // norvane-list's command line ("@": the data file,
                                  // "%": the scene's folder); empty: the export only
  int toolStatus;                 // its exit status (with a full disk: when the work fits)
  Keeps toolKeeps;
  bool unprivileged = false;      // both run as an unprivileged user
  bool fullDisk = false;          // both run with 0, 1024, 2048... bytes of disk (for
                                  // the tool: of file size) left, until the work fits
  std::set<std::string> mayAppear = {};  // names that may appear in the folder
};

std::string StartPage(const std::string& text) { return "\"Start Page\"=\"" + text + "\""; }

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<unsigned char> Noise(size_t size) {
  std::vector<unsigned char> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
  return bytes;
}

// Lets the unprivileged user read the scene and pass through every folder up to it, but
// write nothing in it.
void OpenToOthersForReading(const fs::path& root, const fs::path& folder) {
  const auto read = fs::perms::group_read | fs::perms::others_read;
  const auto pass = fs::perms::group_exec | fs::perms::others_exec;
  fs::permissions(root, read | pass, fs::perm_options::add);
  for (const auto& entry : fs::directory_iterator(folder))
    if (!entry.is_symlink()) fs::permissions(entry.path(), read, fs::perm_options::add);
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | read | pass);
}

class Faults : public ::testing::Test {
 protected:
  // The scenes' folders get their owner's permissions back, so that they can be removed.
  void TearDown() override {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(root(), ignored))
      if (entry.is_directory(ignored) && !entry.is_symlink(ignored))
        fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }

  testsupport::TempDir temp_;
  fs::path root() const { return temp_.path(); }
  int scenes_ = 0;

  // A fresh scene made by `c`, as the unprivileged user may see it.
  std::unique_ptr<LibraryFolder> makeScene(const FaultCase& c, Scene* scene) {
    scene->folder = root() / std::to_string(scenes_++);
    auto library = std::make_unique<LibraryFolder>(scene->folder, StartPage(kPage));
    c.arrange(*scene);
    if (c.unprivileged) OpenToOthersForReading(root(), scene->folder);
    return library;
  }

  // What the run left, held to what the row says it keeps.
  void expectKept(const FaultCase& c, Keeps keeps, const Scene& scene,
                  const std::map<std::string, std::string>& before, const std::string& rowsBefore,
                  const std::string& who) {
    const auto after = Snapshot(scene.folder);
    for (const auto& entry : after)
      if (before.count(entry.first) == 0 && c.mayAppear.count(entry.first) == 0)
        ADD_FAILURE() << who << ": a stray " << entry.first << " of " << entry.second.size() << " bytes";
    if (keeps == Keeps::kBytes) {
      for (const auto& entry : before) {
        const auto found = after.find(entry.first);
        if (found == after.end()) ADD_FAILURE() << who << ": " << entry.first << " is gone";
        else if (found->second != entry.second) ADD_FAILURE() << who << ": " << entry.first << " changed";
      }
    } else if (keeps == Keeps::kRows && rowsBefore != "unreadable") {
      EXPECT_EQ(rowsBefore, RowsAfterRecovery(scene.dataFile(), root() / "scratch")) << who;
    }
  }
};

TEST_F(Faults, AnswerIsZeroOrRightAndNothingIsLostOrLeftBehind) {
  auto list = [](const Scene& s) { MakeList(s.data()); };
  auto journalBeside = [](const Scene& s, std::vector<unsigned char> journal) {
    testsupport::WriteFileBytes(s.data() + "-journal", journal);
  };
  const FaultCase cases[] = {
      {"read-only folder, no data file", [](const Scene&) {}, 0, Keeps::kBytes,
       {"create", "@"}, tools::kExitFailure, Keeps::kBytes, true},
      {"read-only data file in a read-only folder",
       [&](const Scene& s) {
         list(s);
         fs::permissions(s.dataFile(), fs::perms::owner_read);
       },
       1, Keeps::kBytes, {"add", "@", "new.example"}, tools::kExitFailure, Keeps::kBytes, true},
      {"full disk at the first call's creation", [](const Scene&) {}, 0, Keeps::kRows,
       {"create", "@"}, tools::kExitSuccess, Keeps::kBytes, false, true, {"Telmarin.dat"}},
      {"full disk during an import",
       [&](const Scene& s) {
         list(s);
         std::string feed;
         for (int i = 0; i < 300; ++i) feed += "imported-" + std::to_string(i) + ".example/start\n";
         WriteText(s.folder / "feed.txt", feed);
       },
       1, Keeps::kBytes, {"import", "@", "%/feed.txt"}, tools::kExitSuccess, Keeps::kBytes, false, true},
      {"full disk during a key change",
       [&](const Scene& s) {
         list(s);
         WriteText(s.folder / "new.key", "another key\n");
       },
       1, Keeps::kBytes, {"--new-key-file", "%/new.key", "rekey", "@"}, tools::kExitSuccess,
       Keeps::kBytes, false, true},
      {"data file truncated within a page",
       [&](const Scene& s) {
         list(s);
         fs::resize_file(s.dataFile(), 5000);
       },
       1, Keeps::kBytes, {"verify", "@"}, tools::kExitDataFile, Keeps::kBytes},
      {"data file truncated at a page boundary",
       [&](const Scene& s) {
         list(s);
         fs::resize_file(s.dataFile(), 4096);
       },
       1, Keeps::kBytes, {"verify", "@"}, tools::kExitDataFile, Keeps::kBytes},
      // The library gives an empty file its table, as it does a missing one.
      {"zero-byte data file", [](const Scene& s) { WriteText(s.dataFile(), ""); }, 0,
       Keeps::kRows, {"verify", "@"}, tools::kExitDataFile, Keeps::kBytes},
      {"folder in place of the data file",
       [](const Scene& s) { fs::create_directory(s.dataFile()); }, 0, Keeps::kBytes,
       {"add", "@", "x.example"}, tools::kExitDataFile, Keeps::kBytes},
      {"symbolic link loop in place of the data file",
       [](const Scene& s) { fs::create_symlink("Telmarin.dat", s.dataFile()); }, 0,
       Keeps::kBytes, {"create", "@"}, tools::kExitDataFile, Keeps::kBytes},
      {"garbage hot journal",
       [&](const Scene& s) {
         list(s);
         journalBeside(s, Noise(3000));
       },
       1, Keeps::kRows, {"recover", "@"}, tools::kExitSuccess, Keeps::kRows},
      {"hot journal cut in half",
       [&](const Scene& s) {
         std::vector<unsigned char> journal;
         MakeInterruptedWrite(s.data(), &journal);
         journal.resize(journal.size() / 2);
         journalBeside(s, journal);
       },
       1, Keeps::kNoStray, {"recover", "@"}, tools::kExitSuccess, Keeps::kNoStray},
      {"hot journal cut in its header",
       [&](const Scene& s) {
         std::vector<unsigned char> journal;
         MakeInterruptedWrite(s.data(), &journal);
         journal.resize(20);
         journalBeside(s, journal);
       },
       1, Keeps::kNoStray, {"recover", "@"}, tools::kExitSuccess, Keeps::kNoStray},
      {"hot journal of another list",
       [&](const Scene& s) {
         std::vector<unsigned char> journal;
         const fs::path other = s.folder / "other";
         fs::create_directory(other);
         MakeInterruptedWrite((other / "Telmarin.dat").string(), &journal);
         fs::remove_all(other);
         std::string feed;
         for (int i = 0; i < 50; ++i) feed += "own-" + std::to_string(i) + ".example\n";
         ASSERT_EQ(0, RunTool({"create", s.data()}).status);
         ASSERT_EQ(0, RunTool({"import", s.data()}, feed + kPage + "\n").status);
         journalBeside(s, journal);
       },
       1, Keeps::kNoStray, {"recover", "@"}, tools::kExitSuccess, Keeps::kNoStray},
      {"FIFO in place of the hive",
       [&](const Scene& s) {
         list(s);
         fs::remove(s.hive());
         ASSERT_EQ(0, mkfifo(s.hive().c_str(), 0600));
       },
       0, Keeps::kBytes, {}, 0, Keeps::kBytes},
      {"huge file in place of the hive",
       [&](const Scene& s) {
         list(s);
         fs::resize_file(s.hive(), uintmax_t{3} << 30);  // sparse: costs no disk
       },
       1, Keeps::kBytes, {}, 0, Keeps::kBytes},
  };

  const bool privileged = geteuid() == 0;
  setenv("LC_ALL", "C.UTF-8", 1);
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The budgets of the full disk: 0, 1024, 2048... bytes, until the work fits.
    bool exportFits = !c.fullDisk;
    bool toolFits = !c.fullDisk || c.tool.empty();
    for (long long budget = c.fullDisk ? 0 : -1; !(exportFits && toolFits) || budget < 0;
         budget += 1024) {
      const std::string where = budget < 0 ? "" : " with " + std::to_string(budget) + " bytes of disk";
      Scene scene;
      if (!exportFits || budget < 0) {
        auto library = makeScene(c, &scene);
        const auto before = Snapshot(scene.folder);
        const std::string rowsBefore = RowsAfterRecovery(scene.dataFile(), root() / "scratch");
        int answer = -1;
        if (c.unprivileged && privileged) {
          answer = RunUnprivileged(NORVANE_CHECK_PROGRAM,
                                   {"--library", (scene.folder / "libnorvane.so").string()},
                                   "WINEPREFIX=" + Quoted(scene.folder.string()) + " LC_ALL=C.UTF-8");
          ASSERT_NE(-1, answer) << "no unprivileged user to run as";
        } else {
          std::vector<char> buffer(200);
          Layer().arm(budget);
          answer = library->check(buffer.data(), 200);
          exportFits = exportFits || !Layer().refused;
          Layer().arm(-1);
        }
        EXPECT_TRUE(answer == 0 || answer == c.listed) << "the export answered " << answer << where;
        expectKept(c, c.exportKeeps, scene, before, rowsBefore, "the export" + where);
        if (budget >= 0) {
          // A later call with room on the disk finds or makes the list.
          std::vector<char> buffer(200);
          EXPECT_EQ(c.listed, library->check(buffer.data(), 200)) << "a later call" << where;
          EXPECT_FALSE(fs::exists(scene.data() + "-journal")) << "a later call" << where;
        }
      }
      if (c.tool.empty() || (toolFits && budget >= 0)) continue;

      auto library = makeScene(c, &scene);
      const auto before = Snapshot(scene.folder);
      const std::string rowsBefore = RowsAfterRecovery(scene.dataFile(), root() / "scratch");
      std::vector<std::string> arguments;
      for (const std::string& argument : c.tool)
        arguments.push_back(argument == "@" ? scene.data()
                            : argument[0] == '%' ? scene.folder.string() + argument.substr(1)
                                                 : argument);
      const std::string who = "norvane-list " + c.tool[c.tool.size() > 2 && c.tool[0][0] == '-' ? 2 : 0] + where;
      int status = -1;
      std::string message;
      if (c.unprivileged && privileged) {
        status = RunUnprivileged(NORVANE_LIST_PROGRAM, arguments, "");
        ASSERT_NE(-1, status) << "no unprivileged user to run as";
      } else if (budget >= 0 && c.tool[0] == "create") {
        // A new file is written by the tool itself, past the engine's file layer.
        status = RunWithFilesLimited(NORVANE_LIST_PROGRAM, arguments, budget);
        ASSERT_NE(-1, status) << "the tool could not be run";
      } else {
        Layer().arm(budget);
        const ToolResult result = RunTool(arguments);
        Layer().arm(-1);
        status = result.status;
        message = result.err;
      }
      if (budget >= 0 && status == c.toolStatus) {
        toolFits = true;  // the work fitted: nothing more to hold it to
        continue;
      }
      EXPECT_EQ(budget >= 0 ? tools::kExitFailure : c.toolStatus, status) << who << ": " << message;
      expectKept(c, c.toolKeeps, scene, before, rowsBefore, who);
    }
  }
}

}  // namespace
