// The set of addresses an import has seen, kept as digests rather than as text, so that
// a large import holds about 16 bytes per address instead of the address itself.
//
// A digest is 95 bits of a 128-bit non-cryptographic hash of the address's bytes. Two
// different addresses are taken for one with a chance of about n*n / 2^96 among n
// addresses: below 2^-50 for 11 million (a list of one million and an import of ten).
// The bound holds for addresses not made on purpose to collide; nobody gains from a
// forged collision but the loss of one address of their own list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tools {

class AddressDigestSet {
 public:
  struct Digest {
    uint32_t word[3];  // all zero: an empty slot
  };

  AddressDigestSet();

  // Adds the digest of `address`; false when it was there already.
  bool insert(std::string_view address) { return insert(digestOf(address)); }

  // The same in two steps, so that the caller can do other work while the digest's slot
  // is fetched from memory (a large set misses the processor's caches on every insert).
  static Digest digestOf(std::string_view address);
  void prefetch(const Digest& digest) const;
  bool insert(const Digest& digest);

  // Makes room for about `count` digests in all, so that so many go in without the
  // tables growing on the way.
  void reserve(size_t count);

  size_t size() const { return size_; }

 private:
  // Five entries to a bucket of one cache line: a probe reads one line, and another only
  // when the bucket is full (linear probing over buckets; nothing is ever removed, so a
  // probe that meets an empty entry has seen every entry that could match).
  struct alignas(64) Bucket {
    Digest entry[5];
  };
  static constexpr size_t kBucketEntries = 5;
  // The set is split by the digest's first byte into tables that grow one at a time, so
  // that a table's growth never holds two copies of the whole set at once.
  struct Table {
    std::vector<Bucket> buckets;
    size_t used = 0;
  };

  static bool insertInto(Table& table, const Digest& entry);
  static void grow(Table& table);
  static void resize(Table& table, size_t buckets);

  std::vector<Table> tables_;
  size_t size_ = 0;
};

}  // namespace tools
