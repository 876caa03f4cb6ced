// Helpers of the tests above the store, writing through the store's own open and statements.
#include "tests/support/store_test_support.h"

#include "cipher/page_cipher.h"
#include "platform/platform.h"
#include "store/bad_url_store.h"
#include "store/database_connection.h"
#include "store/statement.h"

namespace testsupport {

void AddUrls(const std::string& path, const char* keyText, const std::vector<const char*>& urls) {
  store::DatabaseConnection connection;
  connection.open(path.c_str(), keyText);
  // The table is made only when it is missing, so later calls on the same file add rows instead of
  // failing.
  if (!connection.hasTable(store::kTableName)) connection.execute(store::kCreateTableSql);
  store::Statement insert(connection, store::kInsertUrlSql);
  for (const char* url : urls) {
    // One prepared insert serves every url: reset makes it runnable again before the next bind.
    insert.reset();
    insert.bind(1, url);
    insert.step();
  }
}

NoCryptoService::NoCryptoService() {
  // The cipher's provider is forgotten as well as the service being marked unavailable; the
  // destructor only marks the service available again.
  cipher::forgetCipherProvider();
  platform::SetCryptoServiceAvailable(false);
}

NoCryptoService::~NoCryptoService() { platform::SetCryptoServiceAvailable(true); }

}  // namespace testsupport
