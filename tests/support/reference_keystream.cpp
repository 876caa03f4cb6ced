/*
 * The RC4 state is scheduled from the 16 fixed key bytes, then stepped to produce the requested
 * number of stream bytes. XorWithReferenceKeystream restarts that stream at every page boundary.
 */
#include "tests/support/reference_keystream.h"

#include <cstddef>
#include <utility>

namespace testsupport {

std::vector<unsigned char> ReferenceKeystream(uint32_t length) {
  // SHA-1 of kReferenceKeyText ("PelkaDrum") = b73d6d5aa3cdb88fd15a150d6f744bb0cf744eae; RC4 takes 16 bytes.
  const unsigned char key[16] = {0xb7, 0x3d, 0x6d, 0x5a, 0xa3, 0xcd, 0xb8, 0x8f,
                                 0xd1, 0x5a, 0x15, 0x0d, 0x6f, 0x74, 0x4b, 0xb0};
  unsigned char s[256];
  // Key scheduling: the identity permutation is shuffled, driven by the key bytes taken
  // cyclically.
  for (int i = 0; i < 256; ++i) s[i] = static_cast<unsigned char>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + key[i % 16]) & 255;
    std::swap(s[i], s[j]);
  }
  std::vector<unsigned char> stream(length);
  // Generation: each step swaps two state bytes and outputs the byte their sum indexes.
  for (uint32_t n = 0, i = 0, j = 0; n < length; ++n) {
    i = (i + 1) & 255;
    j = (j + s[i]) & 255;
    std::swap(s[i], s[j]);
    stream[n] = s[(s[i] + s[j]) & 255];
  }
  return stream;
}

std::vector<unsigned char> XorWithReferenceKeystream(std::vector<unsigned char> bytes,
                                                     uint32_t pageSize) {
  const std::vector<unsigned char> stream = ReferenceKeystream(pageSize);
  // i % pageSize restarts the stream at every page: with 4096-byte pages, byte 4096 uses
  // stream[0]. pageSize must be nonzero.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= stream[i % pageSize];
  return bytes;
}

}  // namespace testsupport
