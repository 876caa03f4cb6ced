// The fuzz targets' shared helpers. Nothing here parses what the library parses: the
// journal walk below follows the engine's documented layout only far enough to encrypt
// the page images, and hands anything it does not understand on untouched.
#include "tests/fuzz/fuzz_support.h"

#include "store/key_text.h"
#include "tests/support/reference_keystream.h"
#include "tests/support/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace fuzzsupport {

namespace {

// The eight bytes that begin every journal header; StoredJournal and JournalStart both match
// against them.
constexpr unsigned char kJournalMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};

// Reads four bytes, most significant first: 00 00 04 00 gives 1024.
uint32_t BigEndian32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

void PutBigEndian32(unsigned char* p, uint32_t value) {
  p[0] = static_cast<unsigned char>(value >> 24);
  p[1] = static_cast<unsigned char>(value >> 16);
  p[2] = static_cast<unsigned char>(value >> 8);
  p[3] = static_cast<unsigned char>(value);
}

// Clearing the lowest set bit leaves zero only for a power of two: 1024 & 1023 is 0, but 1536 &
// 1535 is 1024.
bool PowerOfTwoIn(uint32_t value, uint32_t low, uint32_t high) {
  return value >= low && value <= high && (value & (value - 1)) == 0;
}

}  // namespace

const std::string& Folder() {
  // Destroyed at exit, which removes the folder and what the targets left in it.
  static const testsupport::TempDir folder;
  return folder.path();
}

void RequireReferenceKey() {
  if (std::strcmp(store::kDataFileKeyText, testsupport::kReferenceKeyText) != 0) {
    std::fprintf(stderr, "fuzz: the build's data-file key text is not the reference key text; "
                         "configure the fuzz build with the default NORVANE_KEY_TEXT\n");
    std::abort();
  }
}

// Reads the two bytes at offset 16 as a big-endian number, and a stored 1 stands for 65536. The
// bytes 10 00 give 4096, while 06 00 give 1536, which is not a power of two, so the result is
// 1024. An input under 18 bytes also gives 1024.
uint32_t PlainPageSize(const unsigned char* data, size_t size) {
  if (size < 18) return 1024;
  const uint32_t field = static_cast<uint32_t>(data[16]) << 8 | data[17];
  const uint32_t pageSize = field == 1 ? 65536 : field;
  return PowerOfTwoIn(pageSize, 512, 65536) ? pageSize : 1024;
}

// The keystream is XORed page by page, with the page size taken from the plain header itself.
std::vector<unsigned char> StoredDatabase(const unsigned char* data, size_t size) {
  return testsupport::XorWithReferenceKeystream(std::vector<unsigned char>(data, data + size),
                                                PlainPageSize(data, size));
}

std::vector<unsigned char> StoredJournal(std::vector<unsigned char> journal) {
  const size_t size = journal.size();
  // Without the magic at offset 0, nothing can be read as a header, so the bytes go back
  // unchanged.
  if (size < 28 || std::memcmp(journal.data(), kJournalMagic, 8) != 0) return journal;
  // The sector and page size of the first header hold for the whole journal.
  const uint32_t sectorSize = BigEndian32(&journal[20]);
  const uint32_t pageSize = BigEndian32(&journal[24]);
  // A lower bound of 32 also keeps sectorSize from being zero, which the sector rounding divides
  // by.
  if (!PowerOfTwoIn(sectorSize, 32, 65536) || !PowerOfTwoIn(pageSize, 512, 65536)) return journal;
  const std::vector<unsigned char> keystream = testsupport::ReferenceKeystream(pageSize);
  // Each record holds a four-byte page number, the page image and a four-byte checksum.
  const size_t recordBytes = static_cast<size_t>(pageSize) + 8;

  size_t header = 0;
  while (header + 28 <= size && std::memcmp(&journal[header], kJournalMagic, 8) == 0) {
    const uint32_t count = BigEndian32(&journal[header + 8]);
    const uint32_t nonce = BigEndian32(&journal[header + 12]);
    size_t record = header + sectorSize;
    // A count of 0xffffffff means the records run to the end of the bytes; in every case a record
    // that does not fit whole ends the loop.
    for (uint64_t i = 0; (count == 0xffffffffu || i < count) && record + recordBytes <= size; ++i) {
      unsigned char* image = &journal[record + 4];
      for (uint32_t j = 0; j < pageSize; ++j) image[j] ^= keystream[j];
      // The checksum is the nonce plus every 200th byte, counting down from pageSize - 200 while
      // the index stays above 0. For 1024 this takes indexes 824, 624, 424, 224 and 24 of the
      // image as stored.
      uint32_t checksum = nonce;
      for (int64_t j = static_cast<int64_t>(pageSize) - 200; j > 0; j -= 200)
        checksum += image[j];
      PutBigEndian32(image + pageSize, checksum);
      // Where the last record ends, rounded up to the sector size, is the next header: with
      // 512-byte sectors, 2580 becomes 3072.
      record += recordBytes;
    }
    // The next header begins at the next sector boundary.
    header = (record + sectorSize - 1) / sectorSize * sectorSize;
  }
  return journal;
}

// The scan tries every offset, so an input shorter than eight bytes gives `size`.
size_t JournalStart(const unsigned char* data, size_t size) {
  for (size_t i = 0; i + sizeof kJournalMagic <= size; ++i)
    if (std::memcmp(data + i, kJournalMagic, sizeof kJournalMagic) == 0) return i;
  return size;
}

std::string HiveWithStartPage(const unsigned char* page, size_t size) {
  std::string hive =
      "WINE REGISTRY Version 2\n;; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000\n\n"
      "#arch=win32\n\n"
      "[Software\\\\Microsoft\\\\Internet Explorer\\\\Main] 1700000000\n"
      "#time=1d9a0b0c0d0e0f0\n"
      "\"Search Page\"=\"http://www.example.com/search\"\n"
      "\"Start Page\"=\"";
  for (size_t i = 0; i < size; ++i) {
    const unsigned char byte = page[i];
    // A backslash or quote inside the quoted value would end or change it, so a backslash goes
    // before each.
    if (byte == '\\' || byte == '"') {
      hive += '\\';
      hive += static_cast<char>(byte);
    } else if (byte < 0x20 || byte == 0x7f) {
      char escape[8];  // four digits, so that a hex digit after it stays a character
      // Byte 0x0a, for example, becomes \x000a.
      std::snprintf(escape, sizeof escape, "\\x%04x", byte);
      hive += escape;
    } else {
      hive += static_cast<char>(byte);
    }
  }
  hive += "\"\n";
  return hive;
}

// The selector is taken modulo five: 7 picks index 2, zh_TW.UTF-8.
void SelectCodePage(unsigned char selector) {
  static const char* const kLocales[] = {"C.UTF-8", "zh_CN.UTF-8", "zh_TW.UTF-8", "ja_JP.UTF-8",
                                         "ko_KR.UTF-8"};
  setenv("LC_ALL", kLocales[selector % (sizeof kLocales / sizeof kLocales[0])], 1);
}

void WriteFile(const std::string& path, const void* bytes, size_t size) {
  // Opening with "wb" empties any earlier file, and the unique_ptr closes it on return.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (file == nullptr || std::fwrite(bytes, 1, size, file.get()) != size) {
    std::fprintf(stderr, "fuzz: cannot write %s\n", path.c_str());
    std::abort();
  }
}

}  // namespace fuzzsupport
