// Makes and reads data files from the command line, through the library's own store,
// so that a file made by one build can be checked by the other.
//
//   data_file_tool make FILE [URL...]   creates FILE as the library does, then lists the URLs
//   data_file_tool find FILE PAGE       prints 1 when a listed URL contains PAGE, else 0
//
// Exit status 0 on success, 1 when the file cannot be made, 2 on wrong usage.
#include "store/bad_url_store.h"
#include "store/database_connection.h"
#include "store/database_error.h"
#include "store/key_text.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstring>

namespace {

int Make(const char* file, int count, char** urls) {
  store::CloseBadUrlStore(store::OpenBadUrlStore(file));
  try {
    store::DatabaseConnection connection;
    connection.open(file, store::kDataFileKeyText);
    connection.execute("begin");
    for (int i = 0; i < count; ++i) {
      sqlite3_stmt* insert = connection.prepareStatement("insert into WebSites (url) values (?1)");
      sqlite3_bind_text(insert, 1, urls[i], -1, SQLITE_TRANSIENT);
      const int stepped = sqlite3_step(insert);
      sqlite3_finalize(insert);
      if (stepped != SQLITE_DONE) {
        std::fprintf(stderr, "data_file_tool: cannot list %s\n", urls[i]);
        return 1;
      }
    }
    connection.execute("commit");
  } catch (const store::DatabaseError& error) {
    std::fprintf(stderr, "data_file_tool: %s\n", error.message() ? error.message() : "failed");
    return 1;
  }
  return 0;
}

int Find(const char* file, const char* page) {
  store::DatabaseConnection* opened = store::OpenBadUrlStore(file);
  const int answer = store::FindBadUrl(opened, page);
  store::CloseBadUrlStore(opened);
  std::printf("%d\n", answer);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "make") == 0) return Make(argv[2], argc - 3, argv + 3);
  if (argc == 4 && std::strcmp(argv[1], "find") == 0) return Find(argv[2], argv[3]);
  std::fprintf(stderr, "usage: data_file_tool make FILE [URL...] | find FILE PAGE\n");
  return 2;
}
