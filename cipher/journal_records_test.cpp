// The journal unit driven by bytes alone, with no engine: a journal of two segments and a
// super-journal name, written over the leftovers of an earlier, longer journal, is stored
// the same whichever way its writes are cut, and reads back plain whichever way its reads
// are cut. The expected bytes come from the reference keystream and the journal's own
// checksum rule, not from the unit.
#include "cipher/journal_records.h"

#include "cipher/database_pages.h"
#include "cipher/page_cipher.h"
#include "cipher/stored_format.h"
#include "tests/support/reference_keystream.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

constexpr uint32_t kPage = 1024;
constexpr uint32_t kSector = 512;
constexpr uint32_t kRecord = 4 + kPage + 4;
constexpr unsigned char kLeftover = 0xa5;  // what an earlier transaction's journal left

// A file in memory beneath the unit.
struct MemoryFile {
  sqlite3_file file;
  Bytes* bytes;
  int failingReads;  // reads of this many bytes fail, as a failing disk's would
  bool onceOnly;     // only the next such read fails, as a passing fault's would
};

Bytes& bytesOf(sqlite3_file* f) { return *reinterpret_cast<MemoryFile*>(f)->bytes; }

const sqlite3_io_methods kMemoryMethods = {
    1,
    [](sqlite3_file*) { return SQLITE_OK; },
    [](sqlite3_file* f, void* out, int n, sqlite3_int64 at) {
      auto* memory = reinterpret_cast<MemoryFile*>(f);
      if (memory->failingReads == n) {
        if (memory->onceOnly) memory->failingReads = 0;
        return SQLITE_IOERR_READ;
      }
      const Bytes& b = bytesOf(f);
      std::memset(out, 0, static_cast<size_t>(n));
      const auto present = at >= static_cast<sqlite3_int64>(b.size()) ? 0
                           : std::min<sqlite3_int64>(n, static_cast<sqlite3_int64>(b.size()) - at);
      if (present > 0) std::memcpy(out, b.data() + at, static_cast<size_t>(present));
      return present == n ? SQLITE_OK : SQLITE_IOERR_SHORT_READ;
    },
    [](sqlite3_file* f, const void* in, int n, sqlite3_int64 at) {
      Bytes& b = bytesOf(f);
      if (b.size() < static_cast<size_t>(at + n)) b.resize(static_cast<size_t>(at + n));
      std::memcpy(b.data() + at, in, static_cast<size_t>(n));
      return SQLITE_OK;
    },
    [](sqlite3_file* f, sqlite3_int64 size) {
      bytesOf(f).resize(static_cast<size_t>(size));
      return SQLITE_OK;
    },
    [](sqlite3_file*, int) { return SQLITE_OK; },
    [](sqlite3_file* f, sqlite3_int64* size) {
      *size = static_cast<sqlite3_int64>(bytesOf(f).size());
      return SQLITE_OK;
    },
    [](sqlite3_file*, int) { return SQLITE_OK; },
    [](sqlite3_file*, int) { return SQLITE_OK; },
    [](sqlite3_file*, int* reserved) {
      *reserved = 0;
      return SQLITE_OK;
    },
    [](sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; },
    [](sqlite3_file*) { return 512; },
    [](sqlite3_file*) { return 0; },
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

struct Write {
  sqlite3_int64 offset;
  Bytes bytes;
};

void Put32(Bytes& b, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(value >> (24 - 8 * i));
}

Bytes Be32(uint32_t value) {
  Bytes b(4);
  Put32(b, 0, value);
  return b;
}

uint32_t Samples(const unsigned char* image) {
  uint32_t sum = 0;
  for (int i = kPage - 200; i > 0; i -= 200) sum += image[i];
  return sum;
}

// The writes the engine makes for a journal of three records, a sync that starts a
// second segment of two, and a super-journal name of `nameLength` bytes, at the next
// sector boundary (as with synchronous=FULL) or right after the records (NORMAL); and
// what the journal then holds plain, and stored.
struct Journal {
  std::vector<Write> writes;
  Bytes plain;
  Bytes stored;
};

Journal MakeJournal(size_t nameLength = 13, bool atSectorBoundary = true) {
  Journal j;
  const auto header = [&](sqlite3_int64 at, uint32_t nonce) {
    Bytes h(kSector, 0);  // unsynced: zeros where the magic and the count go
    Put32(h, 12, nonce);
    Put32(h, 16, 40);
    Put32(h, 20, kSector);
    Put32(h, 24, kPage);
    j.writes.push_back({at, h});
  };
  const auto record = [&](sqlite3_int64 at, uint32_t page, uint32_t nonce) {
    Bytes image(kPage);
    for (uint32_t i = 0; i < kPage; ++i) image[i] = static_cast<unsigned char>(page * 31 + i * 7);
    j.writes.push_back({at, Be32(page)});
    j.writes.push_back({at + 4, image});
    j.writes.push_back({at + 4 + kPage, Be32(nonce + Samples(image.data()))});
  };
  const auto synced = [&](sqlite3_int64 at, uint32_t count) {
    Bytes b(cipher::kJournalMagic, cipher::kJournalMagic + 8);
    const Bytes n = Be32(count);
    b.insert(b.end(), n.begin(), n.end());
    j.writes.push_back({at, b});
  };
  header(0, 0x1234abcd);
  for (uint32_t r = 0; r < 3; ++r) record(kSector + r * kRecord, 2 + 3 * r, 0x1234abcd);
  synced(0, 3);
  const sqlite3_int64 second = 4096;  // the sector boundary after 512 + 3 records
  header(second, 0x0badf00d);
  for (uint32_t r = 0; r < 2; ++r) record(second + kSector + r * kRecord, 7 - 4 * r, 0x0badf00d);
  // The sector boundary after them, or the end of the last record.
  const sqlite3_int64 super = atSectorBoundary ? 7168 : second + kSector + 2 * kRecord;
  const auto length = static_cast<sqlite3_int64>(nameLength);
  Bytes name(nameLength, 'n');
  name[0] = '/';
  j.writes.push_back({super, Be32(cipher::lockPageNumber(kPage))});
  j.writes.push_back({super + 4, name});
  j.writes.push_back({super + 4 + length, Be32(static_cast<uint32_t>(nameLength))});
  j.writes.push_back({super + 8 + length, Be32(1234)});
  j.writes.push_back({super + 12 + length, Bytes(cipher::kJournalMagic, cipher::kJournalMagic + 8)});
  synced(second, 2);

  j.plain.assign(8192, kLeftover);
  for (const Write& w : j.writes) {
    const auto at = static_cast<size_t>(w.offset);
    if (j.plain.size() < at + w.bytes.size()) j.plain.resize(at + w.bytes.size());
    std::copy(w.bytes.begin(), w.bytes.end(), j.plain.begin() + static_cast<std::ptrdiff_t>(at));
  }
  // Stored: each image under the keystream, each checksum over the stored image.
  const Bytes stream = testsupport::ReferenceKeystream(kPage);
  j.stored = j.plain;
  for (sqlite3_int64 at : {512, 512 + 1032, 512 + 2064, 4608, 4608 + 1032}) {
    unsigned char* image = j.stored.data() + at + 4;
    const uint32_t plainSamples = Samples(image);
    for (uint32_t i = 0; i < kPage; ++i) image[i] ^= stream[i];
    const uint32_t checksum = cipher::readBig32(image + kPage) - plainSamples + Samples(image);
    Put32(j.stored, static_cast<size_t>(at + 4 + kPage), checksum);
  }
  return j;
}

// The same writes cut another way.
std::vector<Write> Cut(const std::vector<Write>& writes, const std::string& how) {
  std::vector<Write> cut;
  for (const Write& w : writes) {
    if (how == "merged" && !cut.empty() &&
        cut.back().offset + static_cast<sqlite3_int64>(cut.back().bytes.size()) == w.offset) {
      cut.back().bytes.insert(cut.back().bytes.end(), w.bytes.begin(), w.bytes.end());
      continue;
    }
    const sqlite3_int64 piece = how == "512" ? 512 : how == "1" ? 1 : 0;
    for (size_t done = 0; done < w.bytes.size();) {
      const sqlite3_int64 at = w.offset + static_cast<sqlite3_int64>(done);
      const size_t length = piece == 0 ? w.bytes.size() - done
                            : std::min<size_t>(w.bytes.size() - done, static_cast<size_t>(piece - at % piece));
      cut.push_back({at, Bytes(w.bytes.begin() + done, w.bytes.begin() + done + length)});
      done += length;
    }
  }
  return cut;
}

// Reads of a whole journal: in pieces cut at multiples of `piece`, or record by record.
std::vector<std::pair<sqlite3_int64, int>> Reads(sqlite3_int64 size, const std::string& how) {
  std::vector<std::pair<sqlite3_int64, int>> reads;
  if (how == "records") {
    const sqlite3_int64 starts[] = {0, 512, 512 + 1032, 512 + 2064, 3608, 4096, 4608, 4608 + 1032, 6672, size};
    for (size_t i = 0; i + 1 < sizeof starts / sizeof starts[0]; ++i)
      reads.emplace_back(starts[i], static_cast<int>(starts[i + 1] - starts[i]));
    return reads;
  }
  const sqlite3_int64 piece = how == "512" ? 512 : 1;
  for (sqlite3_int64 at = 0; at < size; at += piece) reads.emplace_back(at, static_cast<int>(piece));
  return reads;
}

// A journal of a keyed database of 1024-byte pages over a file in memory.
class JournalUnit {
 public:
  explicit JournalUnit(Bytes content, bool gather = false) : content_(std::move(content)) {
    memory_.file.pMethods = &kMemoryMethods;
    memory_.bytes = &content_;
    cipher::CipherKey key = nullptr;
    EXPECT_EQ(cipher::KeyDerivation::kKey, cipher::deriveCipherKey("PelkaDrum", 9, &key));
    database_.state = cipher::makePageCipherState(key, kPage, nullptr);
    database_.headerPageSize = kPage;
    database_.gatherWrites = gather;
    cipher::openJournal(&journal_, &memory_.file, &database_);
  }
  ~JournalUnit() {
    cipher::releaseJournal(&journal_);
    cipher::releaseDatabase(&database_);
  }
  JournalUnit(const JournalUnit&) = delete;
  JournalUnit& operator=(const JournalUnit&) = delete;

  cipher::JournalFile* journal() { return &journal_; }
  void failReadsOf(int bytes, bool onceOnly = false) {
    memory_.failingReads = bytes;
    memory_.onceOnly = onceOnly;
  }
  const Bytes& content() const { return content_; }

  Bytes readAll(const std::string& how) {
    Bytes out(content_.size());
    for (const auto& [at, length] : Reads(static_cast<sqlite3_int64>(content_.size()), how)) {
      const int rc = cipher::journalRead(&journal_, out.data() + at, length, at);
      EXPECT_EQ(SQLITE_OK, rc) << how << " read at " << at;
    }
    return out;
  }

 private:
  Bytes content_;
  MemoryFile memory_{};
  cipher::DatabaseFile database_{};
  cipher::JournalFile journal_{};
};

// The journals the tests run on: a short super-journal name at a sector boundary, and one
// longer than a record slot right after the records, whose trailer lies in the next slot.
std::vector<Journal> Journals() { return {MakeJournal(), MakeJournal(1100, false)}; }

TEST(JournalRecords, WritesCutAnyWayStoreTheSameBytesAndReadBackPlain) {
  for (const Journal& expected : Journals())
  for (const bool gather : {false, true}) {
    for (const char* how : {"engine", "512", "1", "merged"}) {
      JournalUnit unit(Bytes(8192, kLeftover), gather);
      for (const Write& w : Cut(expected.writes, how))
        ASSERT_EQ(SQLITE_OK, cipher::journalWrite(unit.journal(), w.bytes.data(),
                                                  static_cast<int>(w.bytes.size()), w.offset))
            << how << " write at " << w.offset;
      ASSERT_EQ(SQLITE_OK, cipher::flushJournal(unit.journal()));
      EXPECT_TRUE(expected.stored == unit.content()) << "writes cut " << how << ", gathered " << gather;
      // The handle that wrote it reads it back plain, as a rollback does.
      EXPECT_TRUE(expected.plain == unit.readAll("512")) << "writes cut " << how << ", gathered " << gather;
    }
  }
}

TEST(JournalRecords, ReadsCutAnyWayGiveThePlainJournal) {
  for (const Journal& expected : Journals())
  for (const char* how : {"records", "512", "1"}) {
    JournalUnit unit(expected.stored);  // a hot journal: this handle wrote none of it
    EXPECT_TRUE(expected.plain == unit.readAll(how)) << "reads cut " << how;
    EXPECT_TRUE(expected.stored == unit.content()) << "reads cut " << how;
  }
}

TEST(JournalRecords, HeadersThatCannotBeReadFailTheRead) {
  // The bytes of a record read whole; the journal's headers, which say what they are, do
  // not: the read fails rather than hand back the stored image as if it were plain.
  const Journal journal = MakeJournal();
  for (const int failing : {static_cast<int>(cipher::kJournalHeaderBytes), 12}) {
    JournalUnit unit(journal.stored);
    unit.failReadsOf(failing);
    Bytes image(kPage);
    EXPECT_EQ(SQLITE_IOERR_READ, cipher::journalRead(unit.journal(), image.data(), kPage, 516))
        << "reads of " << failing << " bytes failing";
  }
}

TEST(JournalRecords, AWriteWhoseLayoutCannotBeReadFailsEvenIfARetryWouldRead) {
  // A handle that did not write the journal's header reads it to place a write. When that
  // read fails once, the write fails with it: the engine counts on hearing of every
  // failed I/O, and a later read that happens to pass must not hide it.
  const Journal journal = MakeJournal();
  JournalUnit first(Bytes{});
  for (size_t i = 0; i < 4; ++i)
    ASSERT_EQ(SQLITE_OK, cipher::journalWrite(first.journal(), journal.writes[i].bytes.data(),
                                              static_cast<int>(journal.writes[i].bytes.size()),
                                              journal.writes[i].offset));
  ASSERT_EQ(SQLITE_OK, cipher::flushJournal(first.journal()));
  JournalUnit unit(first.content());
  unit.failReadsOf(static_cast<int>(cipher::kJournalHeaderBytes), true);
  const Write& next = journal.writes[4];
  EXPECT_EQ(SQLITE_IOERR_READ, cipher::journalWrite(unit.journal(), next.bytes.data(),
                                                    static_cast<int>(next.bytes.size()), next.offset));
  ASSERT_EQ(SQLITE_OK, cipher::flushJournal(unit.journal()));
  EXPECT_TRUE(first.content() == unit.content()) << "nothing of the failed write is kept";
}

TEST(JournalRecords, PageSizedBytesOutsideEveryRecordAreRefused) {
  const Bytes page(kPage, 'p');
  const Journal journal = MakeJournal();
  const struct {
    const char* name;
    Bytes content;
    sqlite3_int64 offset;
  } cases[] = {{"no header yet", Bytes(), 512},
               {"beyond the records written", Bytes(), 5000}};
  for (const auto& c : cases) {
    JournalUnit unit(c.content);
    if (c.offset == 5000) {  // a header and one record written, then a jump
      for (size_t i = 0; i < 4; ++i)
        ASSERT_EQ(SQLITE_OK, cipher::journalWrite(unit.journal(), journal.writes[i].bytes.data(),
                                                  static_cast<int>(journal.writes[i].bytes.size()),
                                                  journal.writes[i].offset));
    }
    EXPECT_EQ(SQLITE_IOERR_WRITE, cipher::journalWrite(unit.journal(), page.data(), kPage, c.offset))
        << c.name;
    ASSERT_EQ(SQLITE_OK, cipher::flushJournal(unit.journal()));
    EXPECT_EQ(std::string::npos, std::string(unit.content().begin(), unit.content().end()).find("pppp"))
        << c.name;
  }
}

}  // namespace
