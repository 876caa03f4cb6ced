// norvane-list's commands. A data file is opened through the page-encryption layer and
// keyed before its first statement; the first read of page 1 then tells whether the key
// fits. Writes run in one immediate transaction each, so a failed command leaves the
// file as it was, and a reader such as the library sees the whole change or none of it.
#include "tools/list_tool.h"

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <istream>
#include <ostream>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cipher/key_attachment.h"
#include "cipher/key_change.h"
#include "entry/start_page_reader.h"
#include "store/bad_url_store.h"
#include "store/key_text.h"

namespace tools {

namespace {

namespace fs = std::filesystem;

constexpr char kProgram[] = "norvane-list";

// How long a command waits for a lock that another connection (the library, a second
// tool) holds on the data file.
constexpr int kBusyWaitMs = 10000;

// The longest start page the library reads from the registry; a longer one is never
// looked up, and the library answers "not listed".
constexpr size_t kLongestStartPage = entry::RegistryKey::kValueCapacity - 1;

constexpr char kPlainMagic[] = "SQLite format 3";  // and its zero byte: 16 bytes
constexpr int kExpectedPageSize = 1024;

constexpr char kUsage[] =
    "Usage: norvane-list [--key-file PATH | --key-env NAME] COMMAND FILE [ARGUMENTS]\n"
    "       norvane-list [KEY OPTION] [--new-key-file PATH | --new-key-env NAME] rekey FILE\n"
    "\n"
    "Commands:\n"
    "  create FILE             make a new list file holding the empty table\n"
    "  add FILE URL...         add addresses; ones already listed are skipped\n"
    "  remove FILE URL...      remove every row holding one of the addresses\n"
    "  list FILE               print every row: its id, a tab, its address\n"
    "  import FILE [TEXT|-]    add the addresses of a text file (standard input for -\n"
    "                          or none), one per line; blank lines and lines starting\n"
    "                          with # are skipped, and so are addresses already listed\n"
    "  export FILE             print the addresses, one per line, in the order added\n"
    "  check FILE START_PAGE   answer as the library does: exit 1 when a listed address\n"
    "                          contains the start page, 0 when none does\n"
    "  verify FILE             check the key, the file's integrity and its table\n"
    "  rekey FILE              re-encrypt the list under the new key: the key named by\n"
    "                          --new-key-file or --new-key-env, or the build's key\n"
    "  decrypt FILE OUT        write a plain SQLite copy of the list to OUT (new file)\n"
    "  encrypt PLAIN OUT       make the list OUT (new file) from table WebSites of the\n"
    "                          plain SQLite file PLAIN, keeping the ids; then verify it\n"
    "  recover FILE            play back the journal of an interrupted write\n"
    "\n"
    "The key text is the one the tools and the library were built with, unless\n"
    "--key-file names a file holding it (one trailing line break is dropped) or\n"
    "--key-env names an environment variable holding it. The key is never accepted\n"
    "on the command line itself. Put -- before addresses that begin with '-'.\n"
    "\n"
    "Exit status: 0 done (check: not listed), 1 check: listed, 2 usage or key source,\n"
    "3 the data file is missing, keyed otherwise, no list or damaged, 4 other failures.\n";

// Ends the command with an exit status and a message; RunListTool prints it.
struct Failure {
  int status;
  std::string message;
};

[[noreturn]] void Fail(int status, std::string message) {
  throw Failure{status, std::move(message)};
}

// Engine results that say the file itself is wrong, as opposed to the moment or the
// system (busy, read-only, out of space).
int StatusOfResult(int result) {
  switch (result & 0xff) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_CANTOPEN:
    case SQLITE_FORMAT:
      return kExitDataFile;
    default:
      return kExitFailure;
  }
}

bool StartsWithPlainMagic(const std::string& path) {
  char head[sizeof kPlainMagic] = {};
  std::ifstream file(fs::u8path(path), std::ios::binary);
  return file.read(head, sizeof head) &&
         std::string(head, sizeof head) == std::string(kPlainMagic, sizeof kPlainMagic);
}

// One database file: a list, or a plain SQLite file on its way into or out of one.
class ListFile {
 public:
  // The first three open a list through the page-encryption layer under a key; the
  // plain ones open an unencrypted SQLite file through the engine's default layer.
  enum class Mode { kCreate, kWrite, kRead, kReadPlain, kCreatePlain };

  ListFile(const std::string& path, Mode mode, const std::string& key) : path_(path) {
    const bool creates = mode == Mode::kCreate || mode == Mode::kCreatePlain;
    const bool plain = mode == Mode::kReadPlain || mode == Mode::kCreatePlain;
    // Without this the engine would report "unable to open database file". A new file
    // is the caller's to check, before it opens.
    std::error_code error;
    if (!creates && !fs::exists(fs::u8path(path), error))
      Fail(kExitDataFile, path + ": no such file");

    const char* vfs = plain ? nullptr : cipher::cipherVfsName();
    if (!plain && vfs == nullptr) Fail(kExitFailure, "the page-encryption layer is not available");
    const int flags = mode == Mode::kRead || mode == Mode::kReadPlain ? SQLITE_OPEN_READONLY
                      : creates ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
                                : SQLITE_OPEN_READWRITE;
    // A name that begins with "file:" would be read as a URI, with parameters.
    const std::string name = path.compare(0, 5, "file:") == 0 ? "./" + path : path;
    // The engine hands out a handle also when the open fails; the owner closes it.
    const int opened = sqlite3_open_v2(name.c_str(), &owner_.handle, flags, vfs);
    if (opened != SQLITE_OK) fail(opened, "cannot open");
    if (!plain) {
      const int keyed = cipher::setDatabaseKey(handle(), key.data(), static_cast<int>(key.size()));
      if (keyed != SQLITE_OK) fail(kExitFailure, keyed, "cannot attach the key");
    }
    sqlite3_busy_timeout(handle(), kBusyWaitMs);
    probe(plain);
  }

  ListFile(const ListFile&) = delete;
  ListFile& operator=(const ListFile&) = delete;

  sqlite3* handle() const { return owner_.handle; }
  const std::string& path() const { return path_; }

  // Runs one statement of fixed text, which never holds outside text.
  void execute(const char* sql) {
    const int result = sqlite3_exec(handle(), sql, nullptr, nullptr, nullptr);
    if (result != SQLITE_OK) fail(result, "cannot run \"" + std::string(sql) + "\"");
  }

  // Makes sure the file holds table WebSites; with `exactly`, as the library creates it.
  void requireTable(bool exactly);

  [[noreturn]] void fail(int result, const std::string& what) const {
    fail(StatusOfResult(result), result, what);
  }

  [[noreturn]] void fail(int status, int result, const std::string& what) const {
    std::string message = path_ + ": " + what;
    const char* detail = handle() != nullptr ? sqlite3_errmsg(handle()) : sqlite3_errstr(result);
    if (detail != nullptr && *detail != '\0') message += std::string(" (") + detail + ")";
    Fail(status, std::move(message));
  }

 private:
  // The first statement reads page 1 through the key: a key that does not fit, a plain
  // database, or a file that is none at all fail here, and nothing has been written.
  void probe(bool plain);

  // Closes the handle, also when the constructor fails after the open. Closing rolls
  // back a transaction that a failed command left open.
  struct HandleOwner {
    sqlite3* handle = nullptr;
    HandleOwner() = default;
    HandleOwner(const HandleOwner&) = delete;
    HandleOwner& operator=(const HandleOwner&) = delete;
    ~HandleOwner() { sqlite3_close(handle); }
  };

  std::string path_;
  HandleOwner owner_;
};

// A compiled statement of one ListFile, finalized when it goes away.
class Statement {
 public:
  Statement(const ListFile& file, const char* sql) : file_(file) {
    const int result = sqlite3_prepare_v2(file.handle(), sql, -1, &statement_, nullptr);
    if (result != SQLITE_OK) file.fail(result, "cannot compile \"" + std::string(sql) + "\"");
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binds `text` to parameter ?1 and makes the statement ready to run again.
  void bind(const std::string& text) {
    sqlite3_reset(statement_);
    bindAt(1, text);
  }

  // Binds `text` to parameter `index` of a statement that is not running.
  void bindAt(int index, const std::string& text) {
    const int result = sqlite3_bind_text(statement_, index, text.data(),
                                         static_cast<int>(text.size()), SQLITE_TRANSIENT);
    if (result != SQLITE_OK) file_.fail(result, "cannot bind a value");
  }

  // Binds a field of another statement's row, of whatever type, to parameter `index`.
  void bindAt(int index, const Statement& row, int column) {
    const int result =
        sqlite3_bind_value(statement_, index, sqlite3_column_value(row.statement_, column));
    if (result != SQLITE_OK) file_.fail(result, "cannot bind a value");
  }

  void reset() { sqlite3_reset(statement_); }

  // Steps once: true at a row, false when done; a failure ends the command.
  bool step() {
    const int result = sqlite3_step(statement_);
    if (result == SQLITE_ROW) return true;
    if (result == SQLITE_DONE) return false;
    file_.fail(result, "cannot read or write the list");
  }

  bool isNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

  std::string text(int column) const {
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    return bytes == nullptr
               ? std::string()
               : std::string(bytes, static_cast<size_t>(sqlite3_column_bytes(statement_, column)));
  }

  int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }

 private:
  const ListFile& file_;
  sqlite3_stmt* statement_ = nullptr;
};

void ListFile::probe(bool plain) {
  const int result =
      sqlite3_exec(handle(), "select count(*) from sqlite_master", nullptr, nullptr, nullptr);
  if (result == SQLITE_OK) return;
  if (sqlite3_extended_errcode(handle()) == SQLITE_READONLY_ROLLBACK)
    fail(kExitDataFile, result,
         "a write to it was interrupted and its journal must be played back first; run recover");
  if ((result & 0xff) != SQLITE_NOTADB) fail(result, "cannot read");
  if (plain) fail(kExitDataFile, result, "is no plain SQLite database (an encrypted list?)");
  if (StartsWithPlainMagic(path_))
    fail(kExitDataFile, result, "is a plain SQLite database, not an encrypted list");
  fail(kExitDataFile, result, "the key does not fit, or this is no list file");
}

// The table's definition as the engine keeps it in sqlite_master (it rewrites the
// leading words of the creating statement), learnt from a database in memory.
std::string StoredDefinition() {
  std::string definition;
  sqlite3* db = nullptr;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_open(":memory:", &db) == SQLITE_OK &&
      sqlite3_exec(db, store::kCreateTableSql, nullptr, nullptr, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "select sql from sqlite_master where name=?1", -1, &statement,
                         nullptr) == SQLITE_OK &&
      sqlite3_bind_text(statement, 1, store::kTableName, -1, SQLITE_STATIC) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW)
    definition = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  sqlite3_finalize(statement);
  sqlite3_close(db);
  if (definition.empty()) Fail(kExitFailure, "the engine cannot compile the table's definition");
  return definition;
}

void ListFile::requireTable(bool exactly) {
  Statement table(*this, "select sql from sqlite_master where type='table' and name=?1");
  table.bind(store::kTableName);
  if (!table.step())
    Fail(kExitDataFile,
         path_ + ": holds no table " + store::kTableName + "; make list files with create");
  if (exactly && table.text(0) != StoredDefinition())
    Fail(kExitDataFile, path_ + ": table " + store::kTableName +
                            " is not defined as the library defines it; run verify");
}

// ---- Addresses

// Refuses addresses that cannot be stored and exported again as one line.
void RequireStorable(const std::string& url, const std::string& where) {
  if (url.empty()) Fail(kExitUsage, where + ": an empty address");
  for (const char c : url)
    if (c == '\n' || c == '\r' || c == '\0')
      Fail(kExitUsage, where + ": an address may not hold a line break or a zero byte");
}

std::string Trimmed(const std::string& line) {
  const char* const kSpace = " \t\r\n\v\f";
  const size_t first = line.find_first_not_of(kSpace);
  if (first == std::string::npos) return std::string();
  return line.substr(first, line.find_last_not_of(kSpace) - first + 1);
}

// The addresses of a text: one per line, trimmed, blank lines and # comments skipped.
std::vector<std::string> ReadAddresses(std::istream& in, const std::string& source) {
  std::vector<std::string> urls;
  std::string line;
  for (size_t number = 1; std::getline(in, line); ++number) {
    if (number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);  // BOM
    const std::string url = Trimmed(line);
    if (url.empty() || url[0] == '#') continue;
    RequireStorable(url, source + ", line " + std::to_string(number));
    urls.push_back(url);
  }
  if (in.bad()) Fail(kExitFailure, source + ": cannot be read");
  return urls;
}

struct AddCount {
  size_t added = 0;
  size_t skipped = 0;
};

// Adds the addresses not yet listed to the list `path`, in one transaction. The listed
// ones are read once, so a large import does not scan the table for every line.
AddCount AddNew(const std::string& path, const std::string& key,
                const std::vector<std::string>& urls) {
  ListFile file(path, ListFile::Mode::kWrite, key);
  file.requireTable(true);
  file.execute("begin immediate");
  std::unordered_set<std::string> listed;
  Statement all(file, "select url from WebSites where url is not null");
  while (all.step()) listed.insert(all.text(0));
  AddCount count;
  Statement insert(file, "insert into WebSites (url) values (?1)");
  for (const std::string& url : urls) {
    if (!listed.insert(url).second) {
      ++count.skipped;
      continue;
    }
    insert.bind(url);
    insert.step();
    ++count.added;
  }
  file.execute("commit");
  return count;
}

// ---- Commands

struct Command {
  std::vector<std::string> operands;  // after the command name; [0] is the data file
  std::string key;
  std::string newKey;  // rekey only
  const ListToolStreams* io;
};

// Makes `path`, a file that must not exist yet, with `make`; a failure removes it again,
// so no half-made file is left behind.
template <typename Make>
void MakeNewFile(const std::string& path, Make make) {
  std::error_code error;
  if (fs::exists(fs::u8path(path), error) || error)
    Fail(kExitDataFile, path + ": already exists; the tool makes new files only");
  try {
    make();
  } catch (const Failure&) {
    std::error_code ignored;
    fs::remove(fs::u8path(path + "-journal"), ignored);
    fs::remove(fs::u8path(path), ignored);
    throw;
  }
}

int Create(const Command& c) {
  const std::string& path = c.operands[0];
  MakeNewFile(path, [&] {
    ListFile file(path, ListFile::Mode::kCreate, c.key);
    file.execute("begin immediate");
    file.execute(store::kCreateTableSql);
    file.execute("commit");
  });
  c.io->out << path << ": created, with an empty table " << store::kTableName << "\n";
  return kExitSuccess;
}

int Add(const Command& c) {
  const std::vector<std::string> urls(c.operands.begin() + 1, c.operands.end());
  for (size_t i = 0; i < urls.size(); ++i)
    RequireStorable(urls[i], "address " + std::to_string(i + 1));
  const AddCount count = AddNew(c.operands[0], c.key, urls);
  c.io->out << c.operands[0] << ": " << count.added << " added, " << count.skipped
            << " already listed\n";
  return kExitSuccess;
}

int Remove(const Command& c) {
  ListFile file(c.operands[0], ListFile::Mode::kWrite, c.key);
  file.requireTable(true);
  file.execute("begin immediate");
  Statement remove(file, "delete from WebSites where url = ?1");
  int removed = 0;
  for (size_t i = 1; i < c.operands.size(); ++i) {
    remove.bind(c.operands[i]);
    remove.step();
    const int rows = sqlite3_changes(file.handle());
    if (rows == 0) c.io->err << kProgram << ": not listed: " << c.operands[i] << "\n";
    removed += rows;
  }
  file.execute("commit");
  c.io->out << file.path() << ": " << removed << (removed == 1 ? " row" : " rows") << " removed\n";
  return kExitSuccess;
}

int List(const Command& c) {
  ListFile file(c.operands[0], ListFile::Mode::kRead, c.key);
  file.requireTable(false);
  Statement rows(file, "select id, url from WebSites order by id");
  while (rows.step()) c.io->out << rows.integer(0) << '\t' << rows.text(1) << '\n';
  return kExitSuccess;
}

int Import(const Command& c) {
  const std::string source = c.operands.size() > 1 ? c.operands[1] : "-";
  std::vector<std::string> urls;
  if (source == "-") {
    urls = ReadAddresses(c.io->in, "standard input");
  } else {
    std::ifstream text(fs::u8path(source), std::ios::binary);
    if (!text) Fail(kExitFailure, source + ": cannot be opened");
    urls = ReadAddresses(text, source);
  }
  const AddCount count = AddNew(c.operands[0], c.key, urls);
  c.io->out << c.operands[0] << ": " << count.added << " imported, " << count.skipped
            << " already listed or repeated\n";
  return kExitSuccess;
}

int Export(const Command& c) {
  ListFile file(c.operands[0], ListFile::Mode::kRead, c.key);
  file.requireTable(false);
  Statement rows(file, "select id, url from WebSites where url is not null order by id");
  std::string lines;
  while (rows.step()) {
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
  std::string page = c.operands[1];
  // The library lower-cases the start page; the lookup ignores the case of ASCII letters
  // anyway and compares every other byte as it is.
  for (char& ch : page)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  ListFile file(c.operands[0], ListFile::Mode::kRead, c.key);
  file.requireTable(false);
  if (page.empty() || page.size() > kLongestStartPage) {
    c.io->err << kProgram << ": the library never looks up "
              << (page.empty()
                      ? "an empty start page"
                      : "a start page longer than " + std::to_string(kLongestStartPage) + " bytes")
              << "\n";
    c.io->out << "not listed\n";
    return kExitSuccess;
  }
  Statement lookup(file, store::kLookupSql);  // the library's own statement, page bound
  lookup.bind(page);
  if (!lookup.step()) {
    c.io->out << "not listed\n";
    return kExitSuccess;
  }
  c.io->out << "listed: row " << lookup.integer(0) << " holds " << lookup.text(1) << "\n";
  return kExitListed;
}

int Verify(const Command& c) {
  ListFile file(c.operands[0], ListFile::Mode::kRead, c.key);
  std::vector<std::string> problems;

  Statement integrity(file, "pragma integrity_check");
  while (integrity.step())
    if (integrity.text(0) != "ok") problems.push_back("integrity: " + integrity.text(0));

  bool hasTable = false;
  bool hasSequence = false;
  Statement schema(file, "select type, name, sql from sqlite_master order by rowid");
  while (schema.step()) {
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

  Statement pageSize(file, "pragma page_size");
  const int64_t size = pageSize.step() ? pageSize.integer(0) : 0;
  if (size != kExpectedPageSize)
    problems.push_back("page size " + std::to_string(size) + ", the library reads " +
                       std::to_string(kExpectedPageSize));

  if (!problems.empty()) {
    for (const std::string& problem : problems)
      c.io->err << kProgram << ": " << file.path() << ": " << problem << "\n";
    return kExitDataFile;
  }

  Statement counts(file,
                   "select count(*), count(distinct url), "
                   "sum(url is null or url = '') from WebSites");
  counts.step();
  const int64_t rows = counts.integer(0);
  const int64_t distinct = counts.integer(1);
  const int64_t neverMatch = counts.integer(2);
  Statement pages(file, "pragma page_count");
  pages.step();
  c.io->out << file.path() << ": ok, " << rows << (rows == 1 ? " address" : " addresses") << " ("
            << distinct << " distinct), " << pages.integer(0) << " pages of " << size << " bytes\n";
  if (neverMatch > 0)
    c.io->err << kProgram << ": note: " << neverMatch
              << " rows hold no address (NULL or empty) and never match\n";

  // The library looks the start page up in the bytes of the user's ANSI code page, so
  // an address stored in UTF-8 matches only in its ASCII parts.
  int64_t beyondAscii = 0;
  Statement urls(file, "select url from WebSites where url is not null");
  while (urls.step()) {
    const std::string url = urls.text(0);
    for (const char ch : url)
      if (static_cast<unsigned char>(ch) >= 0x80) {
        ++beyondAscii;
        break;
      }
  }
  if (beyondAscii > 0)
    c.io->err << kProgram << ": note: " << beyondAscii
              << " rows hold bytes beyond ASCII, which the library compares byte for byte with"
                 " the start page in the user's ANSI code page\n";
  return kExitSuccess;
}

int Rekey(const Command& c) {
  if (c.newKey == c.key) Fail(kExitUsage, "the new key is the old one; name another");
  {
    ListFile file(c.operands[0], ListFile::Mode::kWrite, c.key);
    file.requireTable(false);
    const int result = cipher::changeDatabaseKey(file.handle(), c.newKey.data(),
                                                 static_cast<int>(c.newKey.size()));
    if (result != SQLITE_OK) file.fail(result, "cannot re-encrypt; the file keeps its old key");
  }
  ListFile reopened(c.operands[0], ListFile::Mode::kRead, c.newKey);  // reads under the new key
  c.io->out << reopened.path() << ": re-encrypted under the new key\n";
  return kExitSuccess;
}

// A plain copy of the whole database, page for page, through the engine's backup.
int Decrypt(const Command& c) {
  const std::string& target = c.operands[1];
  ListFile source(c.operands[0], ListFile::Mode::kRead, c.key);
  MakeNewFile(target, [&] {
    ListFile plain(target, ListFile::Mode::kCreatePlain, std::string());
    sqlite3_backup* backup = sqlite3_backup_init(plain.handle(), "main", source.handle(), "main");
    if (backup == nullptr) plain.fail(sqlite3_errcode(plain.handle()), "cannot copy into it");
    const int stepped = sqlite3_backup_step(backup, -1);
    const int finished = sqlite3_backup_finish(backup);
    if (stepped != SQLITE_DONE) plain.fail(stepped, "cannot copy into it");
    if (finished != SQLITE_OK) plain.fail(finished, "cannot copy into it");
  });
  c.io->out << target << ": a plain copy of " << source.path() << "\n";
  c.io->err << kProgram << ": note: " << target
            << " is not encrypted; anyone can read it. Ship lists made by encrypt.\n";
  return kExitSuccess;
}

// A new list holding the rows of table WebSites of a plain SQLite file, with their ids
// and the table's sequence, in 1024-byte pages under the key; then verified.
int Encrypt(const Command& c) {
  const std::string& target = c.operands[1];
  ListFile source(c.operands[0], ListFile::Mode::kReadPlain, std::string());
  source.requireTable(false);
  Statement others(source,
                   "select type || ' ' || name from sqlite_master where name not in "
                   "('WebSites', 'sqlite_sequence') and name not like 'sqlite_autoindex_%'");
  while (others.step()) c.io->err << kProgram << ": note: " << others.text(0) << " is not copied\n";
  MakeNewFile(target, [&] {
    ListFile list(target, ListFile::Mode::kCreate, c.key);
    list.execute("begin immediate");
    list.execute(store::kCreateTableSql);
    Statement rows(source, "select id, url from WebSites order by id");
    Statement insert(list, "insert into WebSites (id, url) values (?1, ?2)");
    while (rows.step()) {
      insert.reset();
      insert.bindAt(1, rows, 0);
      insert.bindAt(2, rows, 1);
      insert.step();
    }
    // Ids handed out before, and deleted since, stay unused in the copy too.
    Statement sequence(source, "select 1 from sqlite_master where name = 'sqlite_sequence'");
    if (sequence.step()) {
      Statement used(source, "select seq from sqlite_sequence where name = 'WebSites'");
      if (used.step()) {
        Statement raise(list,
                        "update sqlite_sequence set seq = max(seq, ?1) where name = 'WebSites'");
        raise.reset();
        raise.bindAt(1, used, 0);
        raise.step();
        if (sqlite3_changes(list.handle()) == 0) {
          Statement first(list, "insert into sqlite_sequence (name, seq) values ('WebSites', ?1)");
          first.bindAt(1, used, 0);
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

// ---- Command line

struct CommandSpec {
  const char* name;
  size_t minOperands;  // the data file included
  size_t maxOperands;  // 0: no limit
  int (*run)(const Command&);
};

constexpr CommandSpec kCommands[] = {
    {"create", 1, 1, Create},   {"add", 2, 0, Add},         {"remove", 2, 0, Remove},
    {"list", 1, 1, List},       {"import", 1, 2, Import},   {"export", 1, 1, Export},
    {"check", 2, 2, Check},     {"verify", 1, 1, Verify},   {"rekey", 1, 1, Rekey},
    {"decrypt", 2, 2, Decrypt}, {"encrypt", 2, 2, Encrypt}, {"recover", 1, 1, Recover},
};

struct CommandLine {
  bool help = false;
  std::vector<std::string> positional;
  std::string keyFile;
  std::string keyEnv;
  bool hasKeyFile = false;
  bool hasKeyEnv = false;
  std::string newKeyFile;  // rekey's new key
  std::string newKeyEnv;
  bool hasNewKeyFile = false;
  bool hasNewKeyEnv = false;
};

// Takes the value of an option given as "--name VALUE" or "--name=VALUE".
bool TakeOption(const std::vector<std::string>& arguments, size_t& i, const std::string& name,
                std::string& value, bool& seen) {
  const std::string& argument = arguments[i];
  if (argument == name) {
    if (i + 1 >= arguments.size()) Fail(kExitUsage, name + " needs a value");
    value = arguments[++i];
  } else if (argument.compare(0, name.size() + 1, name + "=") == 0) {
    value = argument.substr(name.size() + 1);
  } else {
    return false;
  }
  if (seen) Fail(kExitUsage, name + " is given twice");
  seen = true;
  return true;
}

CommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
  CommandLine line;
  bool optionsEnded = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (optionsEnded || argument == "-" || argument.empty() || argument[0] != '-') {
      line.positional.push_back(argument);
    } else if (argument == "--") {
      optionsEnded = true;
    } else if (argument == "-h" || argument == "--help") {
      line.help = true;
    } else if (TakeOption(arguments, i, "--key-file", line.keyFile, line.hasKeyFile) ||
               TakeOption(arguments, i, "--key-env", line.keyEnv, line.hasKeyEnv) ||
               TakeOption(arguments, i, "--new-key-file", line.newKeyFile, line.hasNewKeyFile) ||
               TakeOption(arguments, i, "--new-key-env", line.newKeyEnv, line.hasNewKeyEnv)) {
    } else if (argument == "--key" || argument.compare(0, 6, "--key=") == 0 ||
               argument == "--new-key" || argument.compare(0, 10, "--new-key=") == 0) {
      Fail(kExitUsage,
           "a key on the command line shows in the process list; use --key-file or --key-env");
    } else {
      // Only the name: a mistyped key option must not print its value.
      Fail(kExitUsage, "unknown option " + argument.substr(0, argument.find('=')));
    }
  }
  if (line.hasKeyFile && line.hasKeyEnv) Fail(kExitUsage, "give --key-file or --key-env, not both");
  if (line.hasNewKeyFile && line.hasNewKeyEnv)
    Fail(kExitUsage, "give --new-key-file or --new-key-env, not both");
  return line;
}

// The key from a file (one trailing line break dropped) or an environment variable, or
// the build's key text when neither is named. An empty key would mean no encryption.
std::string LoadKey(bool hasFile, const std::string& path, bool hasEnv, const std::string& name,
                    const ListToolStreams& io) {
  std::string key;
  if (hasFile) {
    std::ifstream file(fs::u8path(path), std::ios::binary);
    if (!file) Fail(kExitUsage, "key file " + path + " cannot be read");
    key.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (file.bad()) Fail(kExitUsage, "key file " + path + " cannot be read");
    if (!key.empty() && key.back() == '\n') key.pop_back();
    if (!key.empty() && key.back() == '\r') key.pop_back();
    if (key.empty()) Fail(kExitUsage, "key file " + path + " holds no key");
  } else if (hasEnv) {
    const char* value = io.environment ? io.environment(name.c_str()) : nullptr;
    if (value == nullptr) Fail(kExitUsage, "environment variable " + name + " is not set");
    key = value;
    if (key.empty()) Fail(kExitUsage, "environment variable " + name + " is empty");
  } else {
    key = store::kDataFileKeyText;
  }
  return key;
}

int Run(const std::vector<std::string>& arguments, const ListToolStreams& io) {
  const CommandLine line = ParseCommandLine(arguments);
  if (line.help) {
    io.out << kUsage;
    return kExitSuccess;
  }
  if (line.positional.empty()) Fail(kExitUsage, "no command; see --help");
  const std::string& name = line.positional[0];
  for (const CommandSpec& spec : kCommands) {
    if (name != spec.name) continue;
    Command command;
    command.operands.assign(line.positional.begin() + 1, line.positional.end());
    const size_t n = command.operands.size();
    if (n < spec.minOperands || (spec.maxOperands != 0 && n > spec.maxOperands))
      Fail(kExitUsage, "wrong number of arguments for " + name + "; see --help");
    const bool rekey = spec.run == Rekey;
    if ((line.hasNewKeyFile || line.hasNewKeyEnv) && !rekey)
      Fail(kExitUsage, "--new-key-file and --new-key-env are for rekey only");
    command.key = LoadKey(line.hasKeyFile, line.keyFile, line.hasKeyEnv, line.keyEnv, io);
    if (rekey)
      command.newKey =
          LoadKey(line.hasNewKeyFile, line.newKeyFile, line.hasNewKeyEnv, line.newKeyEnv, io);
    command.io = &io;
    return spec.run(command);
  }
  Fail(kExitUsage, "unknown command " + name + "; see --help");
}

}  // namespace

int RunListTool(const std::vector<std::string>& arguments, const ListToolStreams& io) {
  int status = kExitSuccess;
  try {
    status = Run(arguments, io);
  } catch (const Failure& failure) {
    io.err << kProgram << ": " << failure.message << "\n";
    status = failure.status;
  }
  io.out.flush();
  if (!io.out) {
    io.err << kProgram << ": cannot write the output\n";
    return kExitFailure;
  }
  return status;
}

}  // namespace tools
