// norvane-list's commands. Writes run in one immediate transaction each, so a failed
// command leaves the file as it was, and a reader such as the library sees the whole
// change or none of it. Every address is bound to its statement, never spliced into SQL.
#include "tools/list_commands.h"

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <istream>
#include <ostream>
#include <string>
#include <system_error>
#include <unordered_set>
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
#include "tools/list_file.h"

namespace tools {

namespace {

namespace fs = std::filesystem;

// The longest start page the library reads from the registry; a longer one is never
// looked up, and the library answers "not listed".
constexpr size_t kLongestStartPage = entry::RegistryKey::kValueCapacity - 1;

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
  store::Statement all = file.compile("select url from WebSites where url is not null");
  while (file.step(all)) listed.insert(all.text(0));
  AddCount count;
  store::Statement insert = file.compile(store::kInsertUrlSql);
  for (const std::string& url : urls) {
    if (!listed.insert(url).second) {
      ++count.skipped;
      continue;
    }
    insert.reset();
    insert.bind(1, url);
    file.step(insert);
    ++count.added;
  }
  file.execute("commit");
  return count;
}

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
  store::Statement remove = file.compile("delete from WebSites where url = ?1");
  int removed = 0;
  for (size_t i = 1; i < c.operands.size(); ++i) {
    remove.reset();
    remove.bind(1, c.operands[i]);
    file.step(remove);
    const int rows = sqlite3_changes(file.handle());
    if (rows == 0) c.io->err << kListProgram << ": not listed: " << c.operands[i] << "\n";
    removed += rows;
  }
  file.execute("commit");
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

int Verify(const Command& c) {
  ListFile file(c.operands[0], ListFile::Mode::kRead, c.key);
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

  if (!problems.empty()) {
    for (const std::string& problem : problems)
      c.io->err << kListProgram << ": " << file.path() << ": " << problem << "\n";
    return kExitDataFile;
  }

  store::Statement counts = file.compile(
                   "select count(*), count(distinct url), "
                   "sum(url is null or url = '') from WebSites");
  file.step(counts);
  const int64_t rows = counts.integer(0);
  const int64_t distinct = counts.integer(1);
  const int64_t neverMatch = counts.integer(2);
  store::Statement pages = file.compile("pragma page_count");
  file.step(pages);
  c.io->out << file.path() << ": ok, " << rows << (rows == 1 ? " address" : " addresses") << " ("
            << distinct << " distinct), " << pages.integer(0) << " pages of " << size << " bytes\n";
  if (neverMatch > 0)
    c.io->err << kListProgram << ": note: " << neverMatch
              << " rows hold no address (NULL or empty) and never match\n";

  // The library looks the start page up in the bytes of the user's ANSI code page, while
  // the engine's LIKE reads bytes beyond ASCII as UTF-8: an address stored in UTF-8
  // matches only in its ASCII parts, one stored in the code page may match other letters.
  int64_t beyondAscii = 0;
  store::Statement urls = file.compile("select url from WebSites where url is not null");
  while (file.step(urls)) {
    const std::string url = urls.text(0);
    for (const char ch : url)
      if (static_cast<unsigned char>(ch) >= 0x80) {
        ++beyondAscii;
        break;
      }
  }
  if (beyondAscii > 0)
    c.io->err << kListProgram << ": note: " << beyondAscii
              << " rows hold bytes beyond ASCII, which the library's lookup reads as UTF-8"
                 " while the start page is in the user's ANSI code page\n";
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
  // The copy keeps the list's page size, which a backup into memory cannot change.
  store::Statement pageSize = source.compile("pragma page_size");
  const int64_t size = source.step(pageSize) ? pageSize.integer(0) : 0;
  MakeNewFile(target, std::string(), [&](store::DatabaseConnection& plain) {
    plain.execute(("pragma page_size=" + std::to_string(size)).c_str());
    sqlite3_backup* backup = sqlite3_backup_init(plain.handle(), "main", source.handle(), "main");
    if (backup == nullptr) source.fail(sqlite3_errcode(plain.handle()), "cannot be copied");
    const int stepped = sqlite3_backup_step(backup, -1);
    const int finished = sqlite3_backup_finish(backup);
    if (stepped != SQLITE_DONE) source.fail(stepped, "cannot be copied");
    if (finished != SQLITE_OK) source.fail(finished, "cannot be copied");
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
    store::Statement rows = source.compile("select id, url from WebSites order by id");
    store::Statement insert(list, store::kInsertUrlSql);
    while (source.step(rows)) {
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

constexpr CommandSpec kCommands[] = {
    {"create", 1, 1, false, Create},   {"add", 2, 0, false, Add},
    {"remove", 2, 0, false, Remove},   {"list", 1, 1, false, List},
    {"import", 1, 2, false, Import},   {"export", 1, 1, false, Export},
    {"check", 2, 2, false, Check},     {"verify", 1, 1, false, Verify},
    {"rekey", 1, 1, true, Rekey},      {"decrypt", 2, 2, false, Decrypt},
    {"encrypt", 2, 2, false, Encrypt}, {"recover", 1, 1, false, Recover},
};

}  // namespace

const CommandSpec* FindCommand(const std::string& name) {
  for (const CommandSpec& spec : kCommands)
    if (name == spec.name) return &spec;
  return nullptr;
}

}  // namespace tools
