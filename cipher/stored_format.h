// The stored format's fixed facts: what a database header and a rollback journal look
// like on disk, and which page sizes exist. The shim, the key change and the list tools
// read them here, so that each rule has one spelling.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cipher {

// A plain database file begins with these 16 bytes, the terminating zero included.
inline constexpr char kHeaderString[16] = "SQLite format 3";
inline constexpr uint32_t kDatabaseHeaderBytes = 100;

// Page sizes are powers of two in this range.
inline constexpr uint32_t kMinPageSize = 512;
inline constexpr uint32_t kMaxPageSize = 65536;

// The page size of every data file the system makes, and the one the library reads.
inline constexpr uint32_t kNewFilePageSize = 1024;

// The page that holds this offset is the lock page: the engine never reads or writes it.
inline constexpr uint64_t kLockByteOffset = 0x40000000;

// A rollback journal's header: the magic, then big-endian record count, nonce, initial
// database size in pages, sector size and page size. The rest of its sector is unused.
inline constexpr unsigned char kJournalMagic[8] = {0xd9, 0xd5, 0x05, 0xf9,
                                                   0x20, 0xa1, 0x63, 0xd7};
inline constexpr uint32_t kJournalHeaderBytes = 28;
inline constexpr uint32_t kJournalRecordCountOffset = 8;
inline constexpr uint32_t kJournalSectorSizeOffset = 20;
inline constexpr uint32_t kJournalPageSizeOffset = 24;

// A journal record: 4-byte page number, the page image, 4-byte checksum.
inline constexpr uint32_t kRecordPageNumberBytes = 4;
inline constexpr uint32_t kRecordChecksumBytes = 4;

bool isPageSize(uint64_t size) noexcept;

// The lock page's number in a file of `pageSize`-byte pages.
uint32_t lockPageNumber(uint32_t pageSize) noexcept;

// Whether `amount` bytes begin with the plain header string.
bool beginsWithPlainHeader(const unsigned char* bytes, size_t amount) noexcept;

// The page size that a plain page 1 of `amount` bytes declares, or 0 when the bytes are
// no plain header or declare no valid page size.
uint32_t declaredPageSize(const unsigned char* page, size_t amount) noexcept;

uint32_t readBig32(const unsigned char* bytes) noexcept;
void writeBig32(unsigned char* bytes, uint32_t value) noexcept;

// The engine's journal checksum over a page image, without the nonce: the bytes at
// pageSize-200, pageSize-400, ... above offset 0, summed modulo 2^32.
uint32_t checksumSamples(const unsigned char* image, uint32_t pageSize) noexcept;

}  // namespace cipher
