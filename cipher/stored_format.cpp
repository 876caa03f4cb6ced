// The stored format's fixed facts.
#include "cipher/stored_format.h"

#include <sqlite3.h>

#include <cstring>

namespace cipher {

// The range test comes first, since 0 would also pass the bit test: size & (size - 1) is zero only
// for powers of two, so 1024 passes and 1536 (1536 & 1535 = 1024) fails.
bool isPageSize(uint64_t size) noexcept {
  return size >= kMinPageSize && size <= kMaxPageSize && (size & (size - 1)) == 0;
}

uint64_t lockByteOffset() noexcept {
  // The engine tells where its lock bytes are only through this control; asked with 0 it
  // reports them and moves nothing. An engine built without the control answers 0.
  const int offset = sqlite3_test_control(SQLITE_TESTCTRL_PENDING_BYTE, 0u);
  return offset > 0 ? static_cast<uint64_t>(offset) : kLockByteOffset;
}

uint32_t lockPageNumber(uint32_t pageSize) noexcept {
  // Pages are numbered from 1; for example 0x40000000 / 1024 + 1 gives page 1048577. pageSize must
  // not be 0.
  return static_cast<uint32_t>(lockByteOffset() / pageSize) + 1;
}

bool beginsWithPlainHeader(const unsigned char* bytes, size_t amount) noexcept {
  return amount >= sizeof kHeaderString &&
         std::memcmp(bytes, kHeaderString, sizeof kHeaderString) == 0;
}

uint32_t declaredPageSize(const unsigned char* page, size_t amount) noexcept {
  if (amount < kDatabaseHeaderBytes || !beginsWithPlainHeader(page, amount)) return 0;
  // Bytes 16 and 17 hold the page size big-endian, and 1 stands for 65536, which 16 bits cannot
  // hold.
  const uint32_t size = (uint32_t{page[16]} << 8) | page[17];
  const uint32_t declared = size == 1 ? kMaxPageSize : size;
  return isPageSize(declared) ? declared : 0;
}

uint32_t readBig32(const unsigned char* bytes) noexcept {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
         uint32_t{bytes[3]};
}

void writeBig32(unsigned char* bytes, uint32_t value) noexcept {
  bytes[0] = static_cast<unsigned char>(value >> 24);
  bytes[1] = static_cast<unsigned char>(value >> 16);
  bytes[2] = static_cast<unsigned char>(value >> 8);
  bytes[3] = static_cast<unsigned char>(value);
}

uint32_t checksumSamples(const unsigned char* image, uint32_t pageSize) noexcept {
  uint32_t sum = 0;
  // With a 1024-byte page, i takes the values 824, 624, 424, 224 and 24. Because i is signed, a
  // page under 200 bytes adds nothing instead of wrapping around.
  for (int64_t i = static_cast<int64_t>(pageSize) - 200; i > 0; i -= 200) sum += image[i];
  return sum;
}

}  // namespace cipher
