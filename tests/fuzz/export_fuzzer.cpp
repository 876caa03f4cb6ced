// The whole export with arbitrary start pages. The input's first byte chooses the code
// page, its second the caller's buffer (a size of 0 to 239 bytes, allocated to exactly
// that size so that a write beyond it is caught, or a null buffer); the rest is the start
// page, written into a hive of the target's own that stands for the current user's
// registry. The export is linked into this program, so the data file it opens lies beside
// the program, in a folder of its own, holding a few listed addresses.
//
// Besides the sanitizers, the host's promise is checked: the buffer always ends up
// zero-terminated within its size, and the answer is 0 or 1.
#include "norvane.h"

#include "entry/data_file_path.h"
#include "store/bad_url_store.h"
#include "store/database_connection.h"
#include "store/key_text.h"
#include "store/statement.h"
#include "tests/fuzz/fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>


namespace {

std::string hivePath;

void Fail(const char* what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

void UseStartPage(const unsigned char* page, size_t size) {
  const std::string hive = fuzzsupport::HiveWithStartPage(page, size);
  fuzzsupport::WriteFile(hivePath, hive.data(), hive.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hivePath = fuzzsupport::Folder() + "/user.reg";
  setenv("WINEPREFIX", fuzzsupport::Folder().c_str(), 1);

  // A fresh data file, made by the export's first call, with listed addresses in it.
  char path[entry::kPathCapacity];
  if (!entry::BuildDataFilePath(path)) Fail("no data file path beside the program");
  std::remove(path);
  std::remove((std::string(path) + "-journal").c_str());
  const unsigned char page[] = "http://first.example/";
  UseStartPage(page, sizeof page - 1);
  NorvaneHasBadUrl(nullptr, 0);
  store::DatabaseConnection connection;
  connection.open(path, store::kDataFileKeyText, store::OpenMode::kReadWrite);
  store::Statement insert(connection, store::kInsertUrlSql);
  for (const char* url : {"http://bad.example.com/path?q=1", "http://xn--bcher-kva.example/",
                          "http://\xc3\xa9vil.example/\xe4\xb8\xad", "ftp://under_score%percent/",
                          "http://\xe9vil.example/"}) {
    insert.reset();
    insert.bind(1, url);
    insert.step();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  fuzzsupport::SelectCodePage(data[0]);
  UseStartPage(data + 2, size - 2);

  const bool nullBuffer = data[1] >= 240;
  const uint32_t bufferSize = nullBuffer ? 200 : data[1];
  std::unique_ptr<char[]> buffer(nullBuffer ? nullptr : new char[bufferSize]);
  if (buffer) std::memset(buffer.get(), 0x55, bufferSize);

  const int answer = NorvaneHasBadUrl(buffer.get(), bufferSize);
  if (answer != 0 && answer != 1) Fail("the export answered neither 0 nor 1");
  if (buffer && bufferSize > 0 && std::memchr(buffer.get(), 0, bufferSize) == nullptr)
    Fail("the buffer holds no terminator within its size");
  return 0;
}
