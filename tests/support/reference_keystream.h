// The keystream of the reference key text, computed without the library: the key is the
// first 16 bytes of the text's published SHA-1 digest, and RC4 is the textbook algorithm
// written out here. Tests decrypt stored files with it. The golden data file is stored
// under the same key text, which stays fixed whatever key the build gives its data files.
#pragma once

#include <cstdint>
#include <vector>

namespace testsupport {

// The reference key text and its length in bytes, no terminator counted.
constexpr char kReferenceKeyText[] = "PelkaDrum";
constexpr int kReferenceKeyLength = static_cast<int>(sizeof kReferenceKeyText) - 1;

// The first `length` bytes of the RC4 keystream of kReferenceKeyText.
std::vector<unsigned char> ReferenceKeystream(uint32_t length);

// `bytes` XORed page by page with the first `pageSize` bytes of that keystream: the plain
// file of a stored one, and the stored file of a plain one.
std::vector<unsigned char> XorWithReferenceKeystream(std::vector<unsigned char> bytes,
                                                     uint32_t pageSize);

}  // namespace testsupport
