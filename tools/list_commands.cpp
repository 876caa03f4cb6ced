// norvane-list's commands. Writes run in one immediate transaction each, so a failed
// command leaves the file as it was, and a reader such as the library sees the whole
// change or none of it. Every address is bound to its statement, never spliced into SQL.
#include "tools/list_commands.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <istream>
#include <ostream>
#include <string>
#include <system_error>
#include <string_view>
#include <unordered_map>
#include <memory>
#include <utility>
#include <vector>

#include "cipher/key_change.h"
#include "cipher/stored_format.h"
#include "cipher/page_cipher.h"
#include "entry/start_page_reader.h"
#include "platform/platform.h"
#include "store/database_connection.h"
#include "store/database_error.h"
#include "store/bad_url_store.h"
#include "store/statement.h"
#include "tools/address_digest.h"
#include "tools/list_file.h"
#include "tools/progress.h"

namespace tools {

namespace {

namespace fs = std::filesystem;

// The longest start page the library reads from the registry; a longer one is never
// looked up, and the library answers "not listed".
constexpr size_t kLongestStartPage = entry::RegistryKey::kValueCapacity - 1;

// ---- Addresses

// Whether `url` holds a byte that would break its line in an export.
bool BreaksItsLine(std::string_view url) {
  for (const char c : url)
    if (c == '\n' || c == '\r' || c == '\0') return true;
  return false;
}

// Refuses addresses that cannot be stored and exported again as one line.
void RequireStorable(const std::string& url, const std::string& where) {
  if (url.empty()) Fail(kExitUsage, where + ": an empty address");
  if (BreaksItsLine(url))
    Fail(kExitUsage, where + ": an address may not hold a line break or a zero byte");
}

// `line` without the white space around it, into `trimmed` (whose storage is reused).
void Trim(const std::string& line, std::string& trimmed) {
  const char* const kSpace = " \t\r\n\v\f";
  const size_t first = line.find_first_not_of(kSpace);
  if (first == std::string::npos) {
    trimmed.clear();
    return;
  }
  trimmed.assign(line, first, line.find_last_not_of(kSpace) - first + 1);
}

// Reads a text of addresses one at a time: one per line, trimmed, blank lines and
// # comments skipped, a byte-order mark at the start dropped.
class AddressReader {
 public:
  AddressReader(std::istream& in, std::string source) : in_(in), source_(std::move(source)) {}

  // The next address, or false at the end of the text.
  bool next(std::string& url) {
    while (std::getline(in_, line_)) {
      ++number_;
      if (number_ == 1 && line_.compare(0, 3, "\xEF\xBB\xBF") == 0) line_.erase(0, 3);
      Trim(line_, url);
      if (url.empty() || url[0] == '#') continue;
      // The place is named only for an address that is refused.
      if (BreaksItsLine(url)) RequireStorable(url, source_ + ", line " + std::to_string(number_));
      return true;
    }
    if (in_.bad()) Fail(kExitFailure, source_ + ": cannot be read");
    return false;
  }

 private:
  std::istream& in_;
  std::string source_;
  std::string line_;
  size_t number_ = 0;
};

// A text of addresses: a file, or standard input for "-".
class AddressText {
 public:
  AddressText(const std::string& source, std::istream& standardInput) {
    if (source == "-") {
      reader_ = std::make_unique<AddressReader>(standardInput, "standard input");
      return;
    }
    file_.open(fs::u8path(source), std::ios::binary);
    if (!file_) Fail(kExitFailure, source + ": cannot be opened");
    reader_ = std::make_unique<AddressReader>(file_, source);
  }

  bool next(std::string& url) { return reader_->next(url); }

 private:
  std::ifstream file_;
  std::unique_ptr<AddressReader> reader_;
};

// The addresses of a command that takes them from the command line or, by --from, from
// a text; kept whole, since such a command first looks for all of them in the list.
std::vector<std::string> CommandAddresses(const Command& c) {
  std::vector<std::string> urls;
  if (c.hasFrom) {
    AddressText text(c.from, c.io->in);
    std::string url;
    while (text.next(url)) urls.push_back(url);
    return urls;
  }
  urls.assign(c.operands.begin() + 1, c.operands.end());
  if (urls.empty())
    Fail(kExitUsage, "no addresses: name them after the file, or a text of them by --from");
  for (size_t i = 0; i < urls.size(); ++i)
    RequireStorable(urls[i], "address " + std::to_string(i + 1));
  return urls;
}

struct AddCount {
  size_t added = 0;
  size_t skipped = 0;
};

// ---- Commands

// The stored bytes of the database in memory of `memory`: its file image, each page
// encrypted under `key` as the page-encryption layer stores it, or plain when `key` is
// empty. Owned by the engine's allocator (sqlite3_free); null on failure.
unsigned char* StoredImage(store::DatabaseConnection& memory, const std::string& key,
                           sqlite3_int64* size) {
  unsigned char* image = sqlite3_serialize(memory.handle(), "main", size, 0);
  if (image == nullptr || key.empty()) return image;
  cipher::CipherKey cipherKey = nullptr;
  cipher::PageCipherState* state = nullptr;
  if (cipher::deriveCipherKey(key.data(), static_cast<int>(key.size()), &cipherKey) ==
      cipher::KeyDerivation::kKey)
    state = cipher::makePageCipherState(cipherKey, cipher::kNewFilePageSize, nullptr);
  if (state == nullptr) cipher::releaseCipherKey(cipherKey);
  bool encrypted = state != nullptr && *size % cipher::kNewFilePageSize == 0;
  for (sqlite3_int64 offset = 0; encrypted && offset < *size; offset += cipher::kNewFilePageSize) {
    const void* stored = cipher::encryptForFile(state, image + offset, cipher::kNewFilePageSize,
                                                static_cast<uint64_t>(offset),
                                                cipher::kNewFilePageSize);
    if (stored == nullptr) encrypted = false;
    else std::memcpy(image + offset, stored, cipher::kNewFilePageSize);
  }
  cipher::freePageCipherState(state);
  if (encrypted) return image;
  sqlite3_free(image);
  return nullptr;
}

// Makes `path`, a file that must not exist yet: `build` fills a database in memory
// (plain, in 1024-byte pages unless it sets another page size), whose bytes, encrypted
// under `key` (plain when it is empty), become the file in one step. The file never
// exists half made, so a failure or a kill of the tool leaves nothing behind; and an
// existing file is never replaced, not even one made meanwhile.
template <typename Build>
void MakeNewFile(const std::string& path, const std::string& key, Build build) {
  std::error_code error;
  if (fs::exists(fs::u8path(path), error) || error)
    Fail(kExitDataFile, path + ": already exists; the tool makes new files only");
  store::DatabaseConnection memory;
  try {
    memory.open(":memory:", nullptr);
    memory.execute(("pragma page_size=" + std::to_string(cipher::kNewFilePageSize)).c_str());
    build(memory);
  } catch (const store::DatabaseError& failed) {
    const char* detail = memory.handle() != nullptr ? sqlite3_errmsg(memory.handle()) : nullptr;
    Fail(StatusOfResult(failed.code()),
         path + ": cannot be made" + (detail != nullptr ? std::string(" (") + detail + ")" : ""));
  }
  sqlite3_int64 size = 0;
  unsigned char* image = StoredImage(memory, key, &size);
  if (image == nullptr) Fail(kExitFailure, path + ": cannot be made (out of memory)");
  const platform::NewFileResult written =
      platform::WriteNewFile(path.c_str(), image, static_cast<size_t>(size));
  sqlite3_free(image);
  if (written == platform::NewFileResult::kExists)
    Fail(kExitDataFile, path + ": already exists; the tool makes new files only");
  if (written != platform::NewFileResult::kWritten)
    Fail(kExitFailure, path + ": cannot be created (no permission to write the folder, or the"
                              " disk is full)");
}

int Create(const Command& c) {
  const std::string& path = c.operands[0];
  MakeNewFile(path, c.key, [](store::DatabaseConnection& list) {
    list.execute(store::kCreateTableSql);
  });
  c.io->out << path << ": created, with an empty table " << store::kTableName << "\n";
  return kExitSuccess;
}

// Adds the addresses not yet listed, in one transaction and one pass over the list:
// the addresses are looked up as the list is read, so memory grows with them, not
// with the list.
int Add(const Command& c) {
  const std::vector<std::string> urls = CommandAddresses(c);
  std::unordered_map<std::string_view, bool> listed;  // address: found in the list
  listed.reserve(urls.size());
  for (const std::string& url : urls) listed.emplace(url, false);

  ListFile file(c.operands[0], ListFile::Mode::kWrite, c.key);
  file.requireTable(true);
  file.execute("begin immediate");
  {
    store::Statement all = file.compile("select url from WebSites where url is not null");
    while (file.step(all)) {
      const auto found = listed.find(all.textView(0));
      if (found != listed.end()) found->second = true;
    }
  }
  AddCount count;
  store::Statement insert = file.compile(store::kInsertUrlSql);
  for (const std::string& url : urls) {
    bool& done = listed.find(url)->second;
    if (done) {
      ++count.skipped;
      continue;
    }
    done = true;  // a repeat among the addresses is skipped too
    insert.reset();
    insert.bind(1, url);
    file.step(insert);
    ++count.added;
  }
  file.execute("commit");
  c.io->out << c.operands[0] << ": " << count.added << " added, " << count.skipped
            << " already listed\n";
  return kExitSuccess;
}

// Removes every row holding one of the addresses, in one transaction and one pass over
// the list, which collects the rows to remove; memory grows with the addresses.
int Remove(const Command& c) {
  const std::vector<std::string> urls = CommandAddresses(c);
  std::unordered_map<std::string_view, size_t> rowsOf;  // address: rows holding it
  rowsOf.reserve(urls.size());
  for (const std::string& url : urls) rowsOf.emplace(url, 0);

  ListFile file(c.operands[0], ListFile::Mode::kWrite, c.key);
  file.requireTable(true);
  file.execute("begin immediate");
  std::vector<std::string> doomed;  // ids, as text
  {
    store::Statement all = file.compile("select id, url from WebSites where url is not null");
    while (file.step(all)) {
      const auto found = rowsOf.find(all.textView(1));
      if (found == rowsOf.end()) continue;
      ++found->second;
      doomed.push_back(all.text(0));
    }
  }
  store::Statement remove = file.compile("delete from WebSites where id = cast(?1 as integer)");
  for (const std::string& id : doomed) {
    remove.reset();
    remove.bind(1, id);
    file.step(remove);
  }
  file.execute("commit");
  for (const std::string& url : urls) {
    size_t& rows = rowsOf.find(url)->second;
    if (rows == 0) c.io->err << kListProgram << ": not listed: " << url << "\n";
    rows = 1;  // named once, however often given
  }
  const size_t removed = doomed.size();
  c.io->out << file.path() << ": " << removed << (removed == 1 ? " row" : " rows") << " removed\n";
  return kExitSuccess;
}

int List(const Command& c) {
  ListFile file(c.operands[0], ListFile::Mode::kRead, c.key);
  file.requireTable(false);
  store::Statement rows = file.compile("select id, url from WebSites order by id");
  while (file.step(rows)) c.io->out << rows.integer(0) << '\t' << rows.text(1) << '\n';
  return kExitSuccess;
}

// Streams the text into the list in one transaction: each address is inserted as it is
// read, unless its digest was seen in the list or earlier in the text, so memory holds
// one digest per address and never the text or the list.
int Import(const Command& c) {
  if (c.hasFrom && c.operands.size() > 1)
    Fail(kExitUsage, "import takes its text from --from or from the command line, not both");
  const std::string source = c.hasFrom ? c.from : c.operands.size() > 1 ? c.operands[1] : "-";
  AddressText text(source, c.io->in);

  ListFile file(c.operands[0], ListFile::Mode::kWrite, c.key);
  file.requireTable(true);
  file.execute("begin immediate");
  AddressDigestSet seen;
  {
    {
      // Room for the rows at once: the highest id bounds their number (ids are never
      // reused), and so does the file's size (a page holds a few dozen addresses of the
      // usual length; a list of shorter ones grows the set on the way).
      store::Statement bound = file.compile(
          "select min(max(id), (select page_count * 32 from pragma_page_count)) from WebSites");
      if (file.step(bound) && bound.integer(0) > 0)
        seen.reserve(static_cast<size_t>(bound.integer(0)));
    }
    // Each listed address's digest goes in some rows after its slot was asked for: a
    // row is read faster than memory answers.
    constexpr size_t kAhead = 8;
    AddressDigestSet::Digest waiting[kAhead];
    size_t read = 0;
    store::Statement all = file.compile("select url from WebSites where url is not null");
    for (; file.step(all); ++read) {
      AddressDigestSet::Digest& slot = waiting[read % kAhead];
      if (read >= kAhead) seen.insert(slot);
      slot = AddressDigestSet::digestOf(all.textView(0));
      seen.prefetch(slot);
    }
    for (size_t i = read > kAhead ? read - kAhead : 0; i < read; ++i)
      seen.insert(waiting[i % kAhead]);
  }
  AddCount count;
  Progress progress(*c.io, c.progress, "import", "addresses", 0);
  store::Statement insert = file.compile(store::kInsertUrlSql);
  // Each address's digest is looked up while the previous address is being inserted.
  std::string url;
  std::string next;
  bool more = text.next(url);
  AddressDigestSet::Digest digest = AddressDigestSet::digestOf(url);
  while (more) {
    progress.advance();
    const bool isNew = seen.insert(digest);
    const bool hasNext = text.next(next);
    if (hasNext) {
      digest = AddressDigestSet::digestOf(next);
      seen.prefetch(digest);
    }
    if (isNew) {
      insert.reset();
      insert.bind(1, url);
      file.step(insert);
      ++count.added;
    } else {
      ++count.skipped;
    }
    url.swap(next);
    more = hasNext;
  }
  file.execute("commit");
  progress.finish();
  c.io->out << c.operands[0] << ": " << count.added << " imported, " << count.skipped
            << " already listed or repeated\n";
  return kExitSuccess;
}

int Export(const Command& c) {
  ListFile file(c.operands[0], ListFile::Mode::kRead, c.key);
  file.requireTable(false);
  store::Statement rows =
      file.compile("select id, url from WebSites where url is not null order by id");
  std::string lines;
  while (file.step(rows)) {
    const std::string url = rows.text(1);
    if (url.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
      Fail(kExitDataFile, file.path() + ": row " + std::to_string(rows.integer(0)) +
                              " holds a line break or a zero byte and cannot be exported");
    lines += url;
    lines += '\n';
  }
  c.io->out << lines;  // all or nothing: a refused row leaves no half export behind
  return kExitSuccess;
}

int Check(const Command& c) {
  // Lower-cased as the library lower-cases the start page it reads: by the user's ANSI
  // code page, so that a letter beyond ASCII matches its small form as in the library.
  entry::CountedString lowered;
  lowered.assign(c.operands[1].c_str());
  lowered.makeLower();
  const std::string page = lowered.chars();
  ListFile file(c.operands[0], ListFile::Mode::kRead, c.key);
  file.requireTable(false);
  if (page.empty() || page.size() > kLongestStartPage) {
    c.io->err << kListProgram << ": the library never looks up "
              << (page.empty()
                      ? "an empty start page"
                      : "a start page longer than " + std::to_string(kLongestStartPage) + " bytes")
              << "\n";
    c.io->out << "not listed\n";
    return kExitSuccess;
  }
  // The library's own statement, with the page bound.
  store::Statement lookup = file.compile(store::kLookupSql);
  lookup.bind(1, page);
  if (!file.step(lookup)) {
    c.io->out << "not listed\n";
    return kExitSuccess;
  }
  c.io->out << "listed: row " << lookup.integer(0) << " holds " << lookup.text(1) << "\n";
  return kExitListed;
}

// What keeps the list `file` from being shipped: its integrity, its schema, its page
// size. Empty when it verifies.
std::vector<std::string> ListProblems(ListFile& file, int64_t* pageSizeOut) {
  std::vector<std::string> problems;
  store::Statement integrity = file.compile("pragma integrity_check");
  while (file.step(integrity))
    if (integrity.text(0) != "ok") problems.push_back("integrity: " + integrity.text(0));

  bool hasTable = false;
  bool hasSequence = false;
  store::Statement schema =
      file.compile("select type, name, sql from sqlite_master order by rowid");
  while (file.step(schema)) {
    const std::string type = schema.text(0);
    const std::string name = schema.text(1);
    if (type == "table" && name == store::kTableName) {
      hasTable = true;
      if (schema.text(2) != StoredDefinition())
        problems.push_back("table " + name + " is defined otherwise: " + schema.text(2));
    } else if (type == "table" && name == "sqlite_sequence") {
      hasSequence = true;
    } else {
      problems.push_back("unexpected " + type + " " + name);
    }
  }
  if (!hasTable) problems.push_back(std::string("no table ") + store::kTableName);
  if (hasTable && !hasSequence) problems.push_back("no table sqlite_sequence");

  store::Statement pageSize = file.compile("pragma page_size");
  const int64_t size = file.step(pageSize) ? pageSize.integer(0) : 0;
  if (size != cipher::kNewFilePageSize)
    problems.push_back("page size " + std::to_string(size) + ", the library reads " +
                       std::to_string(cipher::kNewFilePageSize));

  *pageSizeOut = size;
  return problems;
}

// Verify's progress, in pages read from the file. The engine's integrity check tells
// nothing on its way (one instruction of the engine's machine walks every tree), and no
// statement says how far it has got; but every page a statement reads from the file is
// a miss of the connection's page cache, which the engine counts. Verify reads the list
// about three times over: the integrity check walks every tree and then scans the table's
// rows, and the counts scan the table. So the line shows the cache misses so far of three
// times the page count, read by a progress handler every few thousand instructions (a
// call to the engine's counter and the clock: nothing next to the reading of the pages,
// and no handler at all unless the line is shown). This costs no extra pass over the file, as reading every page first would.
// It is an estimate: a file that the cache holds is read once, and the line is wiped
// before it is full.
class PageReadProgress {
 public:
  // Reports to `progress` the pages `db` reads from here on, of `total`.
  PageReadProgress(sqlite3* db, Progress& progress, int64_t total)
      : db_(db), progress_(progress), total_(total), start_(PagesRead(db)) {
    sqlite3_progress_handler(db_, kInstructionsBetweenReports, &PageReadProgress::report, this);
  }
  PageReadProgress(const PageReadProgress&) = delete;
  PageReadProgress& operator=(const PageReadProgress&) = delete;
  ~PageReadProgress() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }

  // How many times verify reads each page of the list.
  static constexpr int64_t kReadsOfEachPage = 3;

 private:
  static constexpr int kInstructionsBetweenReports = 4096;

  static int64_t PagesRead(sqlite3* db) {
    int current = 0;
    int highest = 0;
    sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_MISS, &current, &highest, 0);
    return current;
  }

  // Called by the engine amid a statement's steps; a non-zero answer would interrupt it.
  static int report(void* context) noexcept {
    auto* self = static_cast<PageReadProgress*>(context);
    try {
      self->progress_.set(std::min(PagesRead(self->db_) - self->start_, self->total_),
                          self->total_);
    } catch (...) {}  // a line that cannot be drawn must not stop the check
    return 0;
  }

  sqlite3* db_;
  Progress& progress_;
  int64_t total_;
  int64_t start_;
};

// The list's pages, by a statement that is done when this returns.
int64_t PageCount(ListFile& file) {
  store::Statement pages = file.compile("pragma page_count");
  return file.step(pages) ? pages.integer(0) : 0;
}

int Verify(const Command& c) {
  ListFile file(c.operands[0], ListFile::Mode::kRead, c.key);
  const int64_t pageCount = PageCount(file);
  Progress progress(*c.io, c.progress, "verify", "page reads",
                    pageCount * PageReadProgress::kReadsOfEachPage);
  std::unique_ptr<PageReadProgress> reads;
  if (c.progress)
    reads = std::make_unique<PageReadProgress>(file.handle(), progress,
                                               pageCount * PageReadProgress::kReadsOfEachPage);
  int64_t size = 0;
  const std::vector<std::string> problems = ListProblems(file, &size);
  if (!problems.empty()) {
    progress.finish();
    for (const std::string& problem : problems)
      c.io->err << kListProgram << ": " << file.path() << ": " << problem << "\n";
    return kExitDataFile;
  }

  // One scan counts the rows, the distinct addresses (by digest, as import tells
  // repeats), the rows that can never match and those holding bytes beyond ASCII.
  //
  // The library looks the start page up in the bytes of the user's ANSI code page, while
  // the engine's LIKE reads bytes beyond ASCII as UTF-8: an address stored in UTF-8
  // matches only in its ASCII parts, one stored in the code page may match other letters.
  int64_t rows = 0;
  int64_t neverMatch = 0;
  int64_t beyondAscii = 0;
  AddressDigestSet addresses;
  store::Statement all = file.compile("select url from WebSites");
  while (file.step(all)) {
    ++rows;
    if (all.isNull(0)) {
      ++neverMatch;
      continue;
    }
    const std::string_view url = all.textView(0);
    if (url.empty()) ++neverMatch;
    addresses.insert(url);
    for (const char ch : url)
      if (static_cast<unsigned char>(ch) >= 0x80) {
        ++beyondAscii;
        break;
      }
  }
  const auto distinct = static_cast<int64_t>(addresses.size());
  reads.reset();
  progress.finish();

  c.io->out << file.path() << ": ok, " << rows << (rows == 1 ? " address" : " addresses") << " ("
            << distinct << " distinct), " << pageCount << " pages of " << size << " bytes\n";
  if (neverMatch > 0)
    c.io->err << kListProgram << ": note: " << neverMatch
              << " rows hold no address (NULL or empty) and never match\n";
  if (beyondAscii > 0)
    c.io->err << kListProgram << ": note: " << beyondAscii
              << " rows hold bytes beyond ASCII, which the library's lookup reads as UTF-8"
                 " while the start page is in the user's ANSI code page\n";
  return kExitSuccess;
}

// Draws a key change's progress, told after each batch of pages. The key change calls it
// from the engine's C frames, so nothing may leave it.
void ShowKeyChange(void* context, int64_t done, int64_t total) noexcept {
  try {
    static_cast<Progress*>(context)->set(done, total);
  } catch (...) {}  // a line that cannot be drawn must not stop the key change
}

int Rekey(const Command& c) {
  if (c.newKey == c.key) Fail(kExitUsage, "the new key is the old one; name another");
  {
    ListFile file(c.operands[0], ListFile::Mode::kWrite, c.key);
    file.requireTable(false);
    // The key change wants no statement open: the count's is done.
    Progress progress(*c.io, c.progress, "rekey", "pages", PageCount(file));
    const int result = cipher::changeDatabaseKey(file.handle(), c.newKey.data(),
                                                 static_cast<int>(c.newKey.size()),
                                                 ShowKeyChange, &progress);
    progress.finish();
    if (result != SQLITE_OK) file.fail(result, "cannot re-encrypt; the file keeps its old key");
  }
  ListFile reopened(c.operands[0], ListFile::Mode::kRead, c.newKey);  // reads under the new key
  c.io->out << reopened.path() << ": re-encrypted under the new key\n";
  return kExitSuccess;
}

// Pages the engine's backup copies per step, between two progress updates.
constexpr int kCopyStepPages = 1024;

// Runs `backup` to its end, kCopyStepPages at a time, showing the pages copied, and
// finishes it. SQLITE_OK, or the code of the step or of the finish that failed.
int RunBackup(sqlite3_backup* backup, Progress& progress) {
  int stepped = SQLITE_OK;
  while (stepped == SQLITE_OK) {
    stepped = sqlite3_backup_step(backup, kCopyStepPages);
    progress.set(sqlite3_backup_pagecount(backup) - sqlite3_backup_remaining(backup),
                 sqlite3_backup_pagecount(backup));
  }
  const int finished = sqlite3_backup_finish(backup);
  progress.finish();
  return stepped != SQLITE_DONE ? stepped : finished;
}

// A plain copy of the whole database, page for page, through the engine's backup.
int Decrypt(const Command& c) {
  const std::string& target = c.operands[1];
  ListFile source(c.operands[0], ListFile::Mode::kRead, c.key);
  // The copy keeps the list's page size, which a backup into memory cannot change.
  store::Statement pageSize = source.compile("pragma page_size");
  const int64_t size = source.step(pageSize) ? pageSize.integer(0) : 0;
  MakeNewFile(target, std::string(), [&](store::DatabaseConnection& plain) {
    plain.execute(("pragma page_size=" + std::to_string(size)).c_str());
    sqlite3_backup* backup = sqlite3_backup_init(plain.handle(), "main", source.handle(), "main");
    if (backup == nullptr) source.fail(sqlite3_errcode(plain.handle()), "cannot be copied");
    store::Statement pages = source.compile("pragma page_count");
    source.step(pages);
    Progress progress(*c.io, c.progress, "decrypt", "pages", pages.integer(0));
    const int copied = RunBackup(backup, progress);
    if (copied != SQLITE_OK) source.fail(copied, "cannot be copied");
  });
  c.io->out << target << ": a plain copy of " << source.path() << "\n";
  c.io->err << kListProgram << ": note: " << target
            << " is not encrypted; anyone can read it. Ship lists made by encrypt.\n";
  return kExitSuccess;
}

// A new list holding the rows of table WebSites of a plain SQLite file, with their ids
// and the table's sequence, in 1024-byte pages under the key; then verified.
int Encrypt(const Command& c) {
  const std::string& target = c.operands[1];
  ListFile source(c.operands[0], ListFile::Mode::kReadPlain, std::string());
  source.requireTable(false);
  store::Statement others = source.compile(
                   "select type || ' ' || name from sqlite_master where name not in "
                   "('WebSites', 'sqlite_sequence') and name not like 'sqlite_autoindex_%'");
  while (source.step(others))
    c.io->err << kListProgram << ": note: " << others.text(0) << " is not copied\n";
  MakeNewFile(target, c.key, [&](store::DatabaseConnection& list) {
    list.execute("begin");
    list.execute(store::kCreateTableSql);
    store::Statement total = source.compile("select count(*) from WebSites");
    source.step(total);
    Progress progress(*c.io, c.progress, "encrypt", "rows", total.integer(0));
    store::Statement rows = source.compile("select id, url from WebSites order by id");
    store::Statement insert(list, store::kInsertUrlSql);
    while (source.step(rows)) {
      progress.advance();
      insert.reset();
      insert.bind(1, rows, 1);
      insert.bind(2, rows, 0);
      insert.step();
    }
    // Ids handed out before, and deleted since, stay unused in the copy too.
    store::Statement sequence =
        source.compile("select 1 from sqlite_master where name = 'sqlite_sequence'");
    if (source.step(sequence)) {
      store::Statement used =
          source.compile("select seq from sqlite_sequence where name = 'WebSites'");
      if (source.step(used)) {
        store::Statement raise(
            list, "update sqlite_sequence set seq = max(seq, ?1) where name = 'WebSites'");
        raise.bind(1, used, 0);
        raise.step();
        if (sqlite3_changes(list.handle()) == 0) {
          store::Statement first(list,
                                 "insert into sqlite_sequence (name, seq) values ('WebSites', ?1)");
          first.bind(1, used, 0);
          first.step();
        }
      }
    }
    list.execute("commit");
  });
  Command check = c;
  check.operands = {target};
  return Verify(check);
}

// The most page cache a deploy gives the live file, in KiB. A copy that fits is written
// into the live file only at its commit, so readers wait for the commit alone; a larger
// one spills into the file earlier, and readers wait from then on.
constexpr int64_t kDeployCacheKib = 256 * 1024;

// Replaces the content of the list LIVE, which hosts may be reading, by that of the list
// NEW, after checking that NEW verifies: the engine's backup copies NEW's pages into
// LIVE in one write transaction of LIVE, under its lock and through the encryption
// layer, with LIVE's rollback journal beside it. Readers see the old list or the new
// one; a deploy killed at any point leaves LIVE as it was (its journal is played back
// at the next open) or as NEW.
int Deploy(const Command& c) {
  const std::string& livePath = c.operands[1];
  ListFile source(c.operands[0], ListFile::Mode::kRead, c.key);
  int64_t pageSize = 0;
  const std::vector<std::string> problems = ListProblems(source, &pageSize);
  if (!problems.empty()) {
    for (const std::string& problem : problems)
      c.io->err << kListProgram << ": " << source.path() << ": " << problem << "\n";
    Fail(kExitDataFile, source.path() + ": does not verify; " + livePath + " is unchanged");
  }
  ListFile live(livePath, ListFile::Mode::kWrite, c.key);
  live.requireTable(false);
  store::Statement livePageSize = live.compile("pragma page_size");
  if (!live.step(livePageSize) || livePageSize.integer(0) != pageSize)
    Fail(kExitDataFile, live.path() + ": page size " + std::to_string(livePageSize.integer(0)) +
                            ", not " + std::to_string(pageSize) + "; it is unchanged");
  store::Statement pages = source.compile("pragma page_count");
  source.step(pages);
  const int64_t total = pages.integer(0);
  const int64_t cacheKib = std::min(kDeployCacheKib, total * (pageSize + 256) / 1024 + 1024);
  live.execute(("pragma cache_size=-" + std::to_string(cacheKib)).c_str());

  // The source is read in one read transaction, so that nobody's change to NEW
  // restarts the copy half-way.
  source.execute("begin");
  sqlite3_backup* backup = sqlite3_backup_init(live.handle(), "main", source.handle(), "main");
  if (backup == nullptr) live.fail(sqlite3_errcode(live.handle()), "cannot copy into it");
  Progress progress(*c.io, c.progress, "deploy", "pages", total);
  // A lock held too long fails a step once the live file's busy wait is over.
  const int copied = RunBackup(backup, progress);
  if (copied != SQLITE_OK)
    live.fail(copied, "cannot deploy " + source.path() + " into it; it keeps its list");
  source.execute("commit");

  store::Statement rows = live.compile("select count(*) from WebSites");
  live.step(rows);
  const int64_t count = rows.integer(0);
  c.io->out << live.path() << ": deployed " << source.path() << ", " << count
            << (count == 1 ? " address" : " addresses") << "\n";
  return kExitSuccess;
}

// Opening for writing plays back the journal of an interrupted write that had reached
// the file, which restores the file as it was before that write, byte for byte; reading
// commands open read-only and cannot. A journal of a write that never reached the file
// stays after the open; it is stale once this connection holds the write lock, as no
// other writer can then be at work, and is removed.
int Recover(const Command& c) {
  const fs::path journal = fs::u8path(c.operands[0] + "-journal");
  std::error_code error;
  const bool hadJournal = fs::exists(journal, error);
  ListFile file(c.operands[0], ListFile::Mode::kWrite, c.key);
  file.execute("begin immediate");
  const bool stale = fs::exists(journal, error);
  if (stale && !fs::remove(journal, error))
    Fail(kExitFailure, file.path() + "-journal: cannot be removed");
  file.execute("commit");
  c.io->out << file.path()
            << (!hadJournal ? ": no interrupted write to recover\n"
                : stale     ? ": removed the journal of a write that never reached the file\n"
                            : ": rolled back an interrupted write\n");
  return kExitSuccess;
}

constexpr char kAddressSyntax[] =
    "A text of addresses (a file, or standard input for -) holds one address a line;\n"
    "each line is trimmed, and blank lines and lines starting with # are skipped.";

constexpr CommandSpec kCommands[] = {
    {"create", "FILE", "make a new list file holding the empty table", "", 1, 1, false, Create},
    {"add", "FILE URL...", "add addresses; ones already listed are skipped",
     "Addresses come from the command line, or from a text named by --from.", 1, 0, false, Add},
    {"remove", "FILE URL...", "remove every row holding one of the addresses",
     "Addresses come from the command line, or from a text named by --from.", 1, 0, false,
     Remove},
    {"list", "FILE", "print every row: its id, a tab, its address", "", 1, 1, false, List},
    {"import", "FILE [TEXT]", "add the addresses of a text; ones already listed are skipped",
     "The text is TEXT, the one named by --from, or standard input (- or none).", 1, 2, false,
     Import},
    {"export", "FILE", "print the addresses, one a line, in the order added", "", 1, 1, false,
     Export},
    {"check", "FILE START_PAGE", "answer as the library does: exit 1 when listed",
     "Exit 1 when a listed address contains the start page, 0 when none does.", 2, 2, false,
     Check},
    {"verify", "FILE", "check the key, the file's integrity and its table", "", 1, 1, false,
     Verify},
    {"rekey", "FILE", "re-encrypt the list under the new key",
     "The new key is the one named by --new-key-file or --new-key-env, or the build's key.", 1,
     1, true, Rekey},
    {"decrypt", "FILE OUT", "write a plain SQLite copy of the list to OUT (a new file)", "", 2,
     2, false, Decrypt},
    {"encrypt", "PLAIN OUT", "make the list OUT (a new file) from a plain SQLite file",
     "Copies table WebSites of PLAIN with its ids, then verifies OUT.", 2, 2, false, Encrypt},
    {"recover", "FILE", "play back the journal of an interrupted write", "", 1, 1, false,
     Recover},
    {"deploy", "NEW LIVE", "replace the list LIVE, which hosts may be reading, by NEW",
     "Checks that NEW verifies, then copies it into LIVE in one short write transaction:\n"
     "readers see the old list or the new one, and a deploy cut short leaves LIVE as it\n"
     "was or as NEW. Never copy a file over a list that hosts may be reading.",
     2, 2, false, Deploy},
};

}  // namespace

const CommandSpec* Commands(size_t* count) {
  *count = sizeof kCommands / sizeof kCommands[0];
  return kCommands;
}

const char* AddressSyntax() { return kAddressSyntax; }

}  // namespace tools
