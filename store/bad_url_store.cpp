// The store of bad web addresses. The lookup binds the start page as a parameter:
// its quotes stay text, while its '%' and '_' still act as LIKE wildcards.
#include "store/bad_url_store.h"

#include <cstring>
#include <new>
#include <string>

#include "store/database_connection.h"
#include "store/database_error.h"
#include "store/key_text.h"
#include "store/result_cursor.h"
#include "text/ansi_text.h"

namespace store {

DatabaseConnection* OpenBadUrlStore(const char* path) {
  std::string utf8Path;
  try {
    if (!text::AnsiToUtf8(path, std::strlen(path), utf8Path)) return nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  DatabaseConnection* store = new (std::nothrow) DatabaseConnection();
  if (store == nullptr) return nullptr;
  try {
    store->open(utf8Path.c_str(), kDataFileKeyText);
    if (!store->hasTable(kTableName)) store->execute(kCreateTableSql);
  } catch (const DatabaseError&) {
    // Kept as it is: a lookup on a connection that failed here answers 0.
  }
  return store;
}

int FindBadUrl(DatabaseConnection* store, const char* startPage) {
  if (store == nullptr) return 0;
  try {
    ResultCursor found;
    found = store->query(kLookupSql, startPage);  // bound, never spliced
    return found.atEnd() ? 0 : 1;
  } catch (const DatabaseError&) {
    return 0;  // any database failure means "not listed"
  }
}

void CloseBadUrlStore(DatabaseConnection* store) {
  if (store == nullptr) return;
  store->close();
  delete store;
}

}  // namespace store
