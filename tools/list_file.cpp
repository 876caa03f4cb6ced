// norvane-list's data files. A list is opened through the store's keyed open and read
// once before anything else, so that the first read of page 1 tells whether the key
// fits; the tool waits less for locks than the library does.
#include "tools/list_file.h"

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "cipher/key_attachment.h"
#include "cipher/stored_format.h"
#include "store/bad_url_store.h"
#include "store/database_error.h"
#include "tools/list_tool.h"

namespace tools {

namespace {

namespace fs = std::filesystem;

// How long a command waits for a lock that another connection (the library, a second
// tool) holds on the data file.
constexpr int kBusyWaitMs = 10000;

bool BeginsWithPlainHeader(const std::string& path) {
  unsigned char head[sizeof cipher::kHeaderString] = {};
  std::ifstream file(fs::u8path(path), std::ios::binary);
  return file.read(reinterpret_cast<char*>(head), sizeof head) &&
         cipher::beginsWithPlainHeader(head, sizeof head);
}

}  // namespace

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

ListFile::ListFile(const std::string& path, Mode mode, const std::string& key) : path_(path) {
  const bool creates = mode == Mode::kCreate || mode == Mode::kCreatePlain;
  const bool plain = mode == Mode::kReadPlain || mode == Mode::kCreatePlain;
  // Without this the engine would report "unable to open database file". A new file
  // is the caller's to check, before it opens.
  std::error_code error;
  if (!creates && !fs::exists(fs::u8path(path), error))
    Fail(kExitDataFile, path + ": no such file");
  if (!plain && cipher::cipherVfsName() == nullptr)
    Fail(kExitFailure, "the page-encryption layer is not available");

  const store::OpenMode openMode = mode == Mode::kRead || mode == Mode::kReadPlain
                                       ? store::OpenMode::kReadOnly
                                   : creates ? store::OpenMode::kReadWriteCreate
                                             : store::OpenMode::kReadWrite;
  // A name that begins with "file:" would be read as a URI, with parameters.
  const std::string name = path.compare(0, 5, "file:") == 0 ? "./" + path : path;
  try {
    connection_.open(name.c_str(), plain ? nullptr : key.c_str(), openMode, kBusyWaitMs);
  } catch (const store::DatabaseError& failed) {
    // A file that is open failed at its key; otherwise the open itself failed.
    if (handle() != nullptr && sqlite3_db_filename(handle(), "main") != nullptr)
      fail(kExitFailure, failed.code(), "cannot attach the key");
    // A new file that cannot be made is a refused write, not a damaged list.
    if (creates) fail(kExitFailure, failed.code(), "cannot be created");
    fail(failed.code(), "cannot open");
  }
  probe(plain, openMode != store::OpenMode::kReadOnly);
}

void ListFile::execute(const char* sql) {
  try {
    connection_.execute(sql);
  } catch (const store::DatabaseError& failed) {
    fail(failed.code(), "cannot run \"" + std::string(sql) + "\"");
  }
}

store::Statement ListFile::compile(const char* sql) {
  try {
    return store::Statement(connection_, sql);
  } catch (const store::DatabaseError& failed) {
    fail(failed.code(), "cannot compile \"" + std::string(sql) + "\"");
  }
}

bool ListFile::step(store::Statement& statement) {
  try {
    return statement.step();
  } catch (const store::DatabaseError& failed) {
    fail(failed.code(), "cannot read or write the list");
  }
}

void ListFile::fail(int result, const std::string& what) const {
  fail(StatusOfResult(result), result, what);
}

void ListFile::fail(int status, int result, const std::string& what) const {
  std::string message = path_ + ": " + what;
  const char* detail = handle() != nullptr ? sqlite3_errmsg(handle()) : sqlite3_errstr(result);
  if (detail != nullptr && *detail != '\0') message += std::string(" (") + detail + ")";
  Fail(status, std::move(message));
}

void ListFile::probe(bool plain, bool writes) {
  int result = SQLITE_OK;
  try {
    connection_.execute("select count(*) from sqlite_master");
    return;
  } catch (const store::DatabaseError& failed) {
    result = failed.code();
  }
  if (sqlite3_extended_errcode(handle()) == SQLITE_READONLY_ROLLBACK) {
    // Opened for writing, the engine falls back to reading when the system refuses
    // writes to the file; recover would be refused the same way.
    if (writes && sqlite3_db_readonly(handle(), "main") == 1)
      Fail(kExitFailure, path_ +
                             ": cannot be opened for writing (no permission to write it, or a"
                             " read-only file system), which playing back the journal of its"
                             " interrupted write needs");
    fail(kExitDataFile, result,
         "a write to it was interrupted and its journal must be played back first; run recover");
  }
  if ((result & 0xff) != SQLITE_NOTADB) fail(result, "cannot read");
  if (plain) fail(kExitDataFile, result, "is no plain SQLite database (an encrypted list?)");
  if (BeginsWithPlainHeader(path_))
    fail(kExitDataFile, result, "is a plain SQLite database, not an encrypted list");
  fail(kExitDataFile, result, "the key does not fit, or this is no list file");
}

void ListFile::requireTable(bool exactly) {
  store::Statement table = compile("select sql from sqlite_master where type='table' and name=?1");
  table.bind(1, store::kTableName);
  if (!step(table))
    Fail(kExitDataFile,
         path_ + ": holds no table " + store::kTableName + "; make list files with create");
  if (exactly && table.text(0) != StoredDefinition())
    Fail(kExitDataFile, path_ + ": table " + store::kTableName +
                            " is not defined as the library defines it; run verify");
}

std::string StoredDefinition() {
  // Learnt from a database in memory, made with the library's own statement.
  std::string definition;
  try {
    store::DatabaseConnection memory;
    memory.open(":memory:", nullptr);
    memory.execute(store::kCreateTableSql);
    store::Statement stored(memory, "select sql from sqlite_master where name=?1");
    stored.bind(1, store::kTableName);
    if (stored.step()) definition = stored.text(0);
  } catch (const store::DatabaseError&) {
    // Reported below, as when the statement gives no row.
  }
  if (definition.empty()) Fail(kExitFailure, "the engine cannot compile the table's definition");
  return definition;
}

}  // namespace tools
