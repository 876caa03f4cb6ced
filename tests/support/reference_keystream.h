// The keystream of the data file's key text "PelkaDrum", computed without the library:
// the key is the first 16 bytes of the text's published SHA-1 digest, and RC4 is the
// textbook algorithm written out here. Tests decrypt stored files with it.
#pragma once

#include <cstdint>
#include <vector>

namespace testsupport {

// The first `length` bytes of the RC4 keystream of "PelkaDrum".
std::vector<unsigned char> ReferenceKeystream(uint32_t length);

// `bytes` XORed page by page with the first `pageSize` bytes of that keystream: the plain
// file of a stored one, and the stored file of a plain one.
std::vector<unsigned char> XorWithReferenceKeystream(std::vector<unsigned char> bytes,
                                                     uint32_t pageSize);

}  // namespace testsupport
