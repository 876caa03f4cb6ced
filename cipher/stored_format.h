// The encrypted file format, and the fixed facts of the stored format that the shim, the
// key change and the list tools read here, so that each rule has one spelling.
//
// A keyed database file has the layout of a plain SQLite 3 file of P-byte pages, and the
// same length. Each stored byte at file offset o is the plain byte XOR byte (o mod P) of
// the RC4 keystream of the key: every page, page 1 with its 100-byte header included, is
// the plain page XOR the first P bytes of the one keystream. Nothing is added: no nonce, no
// tag, no use of the reserved area. So the stored file does not begin with
// "SQLite format 3", and a wrong key shows only when page 1 fails the engine's checks.
// An empty file is an empty database under any key.
//
// The rollback journal "<database>-journal" keeps the engine's layout. Its headers, the
// page numbers of its records and the super-journal record are plain. Each record's page
// image is the page as the file held it before the transaction, encrypted under the read
// key; the record's checksum is the engine's (nonce plus every 200th byte from the end)
// taken over that stored image. Playing a journal back therefore restores the file byte
// for byte whatever key, if any, is attached, and journals of any writer of this format
// replay. Which bytes are images follows from their offset and the journal's headers,
// never from how a transfer was cut.
//
// Nothing else reaches the disk. Temporary databases, statement journals and WAL files
// would hold plain page images, so keyed connections keep temp storage in memory and the
// shim refuses to open such files at all (with an I/O error, under which the engine rolls
// back the whole transaction). There are no memory-mapped reads: every page the engine
// reads passes through the shim and is decrypted there. A keyed file keeps its page size:
// a write of page 1 whose plain header declares another page size fails and leaves the
// file as it was.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cipher {

// Plain constexpr, not inline: an inline variable becomes a process-unique symbol, which
// keeps a loaded copy of the library from ever unloading.

// A plain database file begins with these 16 bytes, the terminating zero included.
constexpr char kHeaderString[16] = "SQLite format 3";
constexpr uint32_t kDatabaseHeaderBytes = 100;

// Page sizes are powers of two in this range.
constexpr uint32_t kMinPageSize = 512;
constexpr uint32_t kMaxPageSize = 65536;

// The page size of every data file the system makes, and the one the library reads.
constexpr uint32_t kNewFilePageSize = 1024;

// The page that holds the engine's lock bytes is the lock page: the engine never reads or
// writes it, and a journal record numbered as it holds the super-journal's name. The
// bytes lie at this offset unless the process has moved them (SQLite's own test harness
// moves them to 64 KiB), so the layer asks the engine: lockByteOffset.
constexpr uint64_t kLockByteOffset = 0x40000000;

// A rollback journal's header: the magic, then big-endian record count, nonce, initial
// database size in pages, sector size and page size. The rest of its sector is unused.
constexpr unsigned char kJournalMagic[8] = {0xd9, 0xd5, 0x05, 0xf9,
                                                   0x20, 0xa1, 0x63, 0xd7};
constexpr uint32_t kJournalHeaderBytes = 28;
constexpr uint32_t kJournalRecordCountOffset = 8;
constexpr uint32_t kJournalSectorSizeOffset = 20;
constexpr uint32_t kJournalPageSizeOffset = 24;

// A journal record: 4-byte page number, the page image, 4-byte checksum.
constexpr uint32_t kRecordPageNumberBytes = 4;
constexpr uint32_t kRecordChecksumBytes = 4;

bool isPageSize(uint64_t size) noexcept;

// Where the engine now places its lock bytes: kLockByteOffset, or where the process
// moved them. Any thread.
uint64_t lockByteOffset() noexcept;

// The lock page's number in a file of `pageSize`-byte pages, at lockByteOffset.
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
