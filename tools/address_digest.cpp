// A 128-bit hash in the manner of MurmurHash3's x64 variant (two 64-bit lanes mixed by
// multiplication and rotation, finished by an avalanche step), and tables with linear
// probing in the Robin Hood manner that grow by half when nine tenths full.
#include "tools/address_digest.h"

#include <cstring>
#include <utility>

namespace tools {

namespace {

constexpr size_t kTableCount = 256;
constexpr size_t kFirstSlots = 64;

inline uint64_t RotateLeft(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

inline uint64_t Avalanche(uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

inline uint64_t Load64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];  // little-endian on every machine
  return v;
}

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

// Where an entry's probe starts in a table of `slots` slots.
inline size_t Home(const uint32_t* word, size_t slots) {
  return static_cast<size_t>((static_cast<uint64_t>(word[1]) * slots) >> 32);
}

}  // namespace

AddressDigestSet::AddressDigestSet() : tables_(kTableCount) {}

AddressDigestSet::Digest AddressDigestSet::digestOf(std::string_view address) {
  uint64_t h1 = 0;
  uint64_t h2 = 0;
  Hash128(address, &h1, &h2);
  Digest digest;
  digest.word[0] = static_cast<uint32_t>(h1 >> 32);
  digest.word[1] = static_cast<uint32_t>(h1);
  digest.word[2] = static_cast<uint32_t>(h2 >> 32) | 1u;  // an empty slot's word is 0
  return digest;
}

void AddressDigestSet::prefetch(const Digest& digest) const {
  const Table& table = tables_[digest.word[0] >> 24];
  if (!table.slots.empty())
    __builtin_prefetch(&table.slots[Home(digest.word, table.slots.size())]);
}

bool AddressDigestSet::insert(const Digest& entry) {
  Table& table = tables_[entry.word[0] >> 24];
  if ((table.used + 1) * 10 > table.slots.size() * 9) grow(table);
  if (!insertInto(table, entry)) return false;
  ++size_;
  return true;
}

// Robin Hood insertion: an entry farther from its home than the slot's occupant takes the
// slot and the occupant moves on. Entries along a probe therefore lie in order of their
// homes, so a search ends at the first occupant nearer its own home than the searched
// entry would be: short probes even when the table is nine tenths full.
bool AddressDigestSet::insertInto(Table& table, const Entry& adding) {
  const size_t slots = table.slots.size();
  Entry entry = adding;
  size_t distance = 0;
  bool searching = true;  // until then, `entry` may already be in the table
  for (size_t i = Home(entry.word, slots);; i = i + 1 == slots ? 0 : i + 1, ++distance) {
    Entry& slot = table.slots[i];
    if (slot.word[2] == 0) {
      slot = entry;
      ++table.used;
      return true;
    }
    if (searching && std::memcmp(slot.word, entry.word, sizeof entry.word) == 0) return false;
    const size_t home = Home(slot.word, slots);
    const size_t occupantDistance = i >= home ? i - home : i + slots - home;
    if (occupantDistance < distance) {
      searching = false;
      std::swap(slot, entry);
      distance = occupantDistance;
    }
  }
}

void AddressDigestSet::grow(Table& table) {
  std::vector<Entry> old;
  old.swap(table.slots);
  const size_t slots = old.empty() ? kFirstSlots : old.size() + old.size() / 2;
  table.slots.assign(slots, Entry{{0, 0, 0}});
  table.used = 0;
  for (const Entry& entry : old)
    if (entry.word[2] != 0) insertInto(table, entry);
}

}  // namespace tools
