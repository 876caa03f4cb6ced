// A 128-bit hash in the manner of MurmurHash3's x64 variant (two 64-bit lanes mixed by
// multiplication and rotation, finished by an avalanche step), and tables of one-line
// buckets with linear probing that grow by half when nine tenths full.
#include "tools/address_digest.h"

#include <cstring>
#include <utility>

namespace tools {

namespace {

// The table is picked by the digest's top byte (word[0] >> 24), which gives exactly these 256
// indices.
constexpr size_t kTableCount = 256;
// An empty table's first growth gives it 16 buckets, room for 80 entries.
constexpr size_t kFirstBuckets = 16;

// Called only with 27, 31 and 33; a count of 0 would shift by 64, which C++ leaves undefined.
inline uint64_t RotateLeft(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

inline uint64_t Avalanche(uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

// memcpy reads the eight bytes at any alignment without breaking aliasing rules.
inline uint64_t Load64(const unsigned char* p) {
  uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);  // read little-endian on every machine
#endif
  return v;
}

// Sixteen-byte blocks feed the two lanes. The 0 to 15 bytes left over are packed with the highest
// index first, so byte 0 ends lowest: bytes past the eighth go into k2, the first eight into k1.
// For 20 bytes there is one block and rest is 4, so k1 takes tail[3] down to tail[0] and k2 stays
// 0.
void Hash128(std::string_view text, uint64_t* out1, uint64_t* out2) {
  constexpr uint64_t c1 = 0x87c37b91114253d5ULL;
  constexpr uint64_t c2 = 0x4cf5ad432745937fULL;
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  const size_t length = text.size();
  uint64_t h1 = 0x9e3779b97f4a7c15ULL;
  uint64_t h2 = 0x9e3779b97f4a7c15ULL;
  const size_t blocks = length / 16;
  for (size_t i = 0; i < blocks; ++i) {
    uint64_t k1 = Load64(data + i * 16);
    uint64_t k2 = Load64(data + i * 16 + 8);
    k1 *= c1; k1 = RotateLeft(k1, 31); k1 *= c2; h1 ^= k1;
    h1 = RotateLeft(h1, 27); h1 += h2; h1 = h1 * 5 + 0x52dce729;
    k2 *= c2; k2 = RotateLeft(k2, 33); k2 *= c1; h2 ^= k2;
    h2 = RotateLeft(h2, 31); h2 += h1; h2 = h2 * 5 + 0x38495ab5;
  }
  const unsigned char* tail = data + blocks * 16;
  uint64_t k1 = 0;
  uint64_t k2 = 0;
  const size_t rest = length & 15;
  for (size_t i = rest; i > 8; --i) k2 = (k2 << 8) | tail[i - 1];
  for (size_t i = rest < 8 ? rest : 8; i > 0; --i) k1 = (k1 << 8) | tail[i - 1];
  if (rest > 8) { k2 *= c2; k2 = RotateLeft(k2, 33); k2 *= c1; h2 ^= k2; }
  if (rest > 0) { k1 *= c1; k1 = RotateLeft(k1, 31); k1 *= c2; h1 ^= k1; }
  // Mixing in the length keeps apart inputs that differ only by trailing zero bytes, such as "a"
  // and "a\0".
  h1 ^= length;
  h2 ^= length;
  h1 += h2;
  h2 += h1;
  h1 = Avalanche(h1);
  h2 = Avalanche(h2);
  h1 += h2;
  h2 += h1;
  *out1 = h1;
  *out2 = h2;
}

// The bucket where an entry's probe starts in a table of `buckets` buckets.
inline size_t Home(const uint32_t* word, size_t buckets) {
  // Scales the 32-bit word[1] onto 0 to buckets-1 without a division: word[1] 0x80000000 with 16
  // buckets starts at bucket 8.
  return static_cast<size_t>((static_cast<uint64_t>(word[1]) * buckets) >> 32);
}

}  // namespace

AddressDigestSet::AddressDigestSet() : tables_(kTableCount) {}

AddressDigestSet::Digest AddressDigestSet::digestOf(std::string_view address) {
  uint64_t h1 = 0;
  uint64_t h2 = 0;
  Hash128(address, &h1, &h2);
  Digest digest;
  // word[0] picks the table and word[1] the home bucket; all three words are compared for
  // equality.
  digest.word[0] = static_cast<uint32_t>(h1 >> 32);
  digest.word[1] = static_cast<uint32_t>(h1);
  digest.word[2] = static_cast<uint32_t>(h2 >> 32) | 1u;  // an empty slot's word is 0
  return digest;
}

void AddressDigestSet::prefetch(const Digest& digest) const {
  const Table& table = tables_[digest.word[0] >> 24];
  if (!table.buckets.empty())
    __builtin_prefetch(&table.buckets[Home(digest.word, table.buckets.size())]);
}

void AddressDigestSet::reserve(size_t count) {
  // Each table gets its share with a tenth to spare, at most nine tenths full.
  const size_t perTable = count / kTableCount + count / kTableCount / 10 + 1;
  // For a million digests, perTable is 3906 + 390 + 1 = 4297 and buckets is 42970 / 9 / 5 + 1 =
  // 955, room for 4775 entries. Insert grows a table only at its 4298th digest.
  const size_t buckets = perTable * 10 / 9 / kBucketEntries + 1;
  for (Table& table : tables_)
    if (table.buckets.size() < buckets) resize(table, buckets);
}

bool AddressDigestSet::insert(const Digest& entry) {
  Table& table = tables_[entry.word[0] >> 24];
  // Grows before the entry that would pass nine tenths full: an empty table grows to 16 buckets at
  // once, and 16 buckets grow to 24 at the 73rd entry.
  if ((table.used + 1) * 10 > table.buckets.size() * kBucketEntries * 9) grow(table);
  if (!insertInto(table, entry)) return false;
  ++size_;
  return true;
}

bool AddressDigestSet::insertInto(Table& table, const Digest& adding) {
  const size_t buckets = table.buckets.size();
  // Wraps from the last bucket to the first; the nine-tenths limit in insert leaves an empty entry
  // for the probe to stop at.
  for (size_t b = Home(adding.word, buckets);; b = b + 1 == buckets ? 0 : b + 1) {
    for (Digest& slot : table.buckets[b].entry) {
      if (slot.word[2] == 0) {
        slot = adding;
        ++table.used;
        return true;
      }
      if (slot.word[0] == adding.word[0] && slot.word[1] == adding.word[1] &&
          slot.word[2] == adding.word[2])
        return false;
    }
  }
}

void AddressDigestSet::grow(Table& table) {
  const size_t size = table.buckets.size();
  // The sizes run 16, 24, 36, 54, each half again the one before.
  resize(table, size < kFirstBuckets ? kFirstBuckets : size + size / 2);
}

void AddressDigestSet::resize(Table& table, size_t buckets) {
  std::vector<Bucket> old;
  old.swap(table.buckets);
  table.buckets.assign(buckets, Bucket{});
  // used is zeroed because insertInto counts each entry as it places it again; the old entries
  // hold no duplicates, so every one goes back in.
  table.used = 0;
  for (const Bucket& bucket : old)
    for (const Digest& entry : bucket.entry)
      if (entry.word[2] != 0) insertInto(table, entry);
}

}  // namespace tools
