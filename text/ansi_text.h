// ANSI text of the user's code page turned into UTF-8, the form in which the SQL
// engine takes file names. Used by entry/ (paths) and store/ (the data-file path).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace text {

// Converts `length` bytes of ANSI text to UTF-8 into `utf8`. A byte at or above 0x80
// leads a two-byte character only where the code page says it is a lead byte; other
// such bytes convert on their own. Never reads past `length` bytes. Returns false, with
// `utf8` unspecified, when a character does not convert or converts to a zero unit.
// May throw std::bad_alloc.
bool AnsiToUtf8(const char* text, size_t length, std::string& utf8);

// One character of the ANSI code page, of one or two bytes, as one UTF-16 unit
// (MultiByteToWideChar, CP_ACP, MB_PRECOMPOSED). 0 when it does not convert.
uint16_t AnsiPairToUnit(const char* pair, int length = 2);

// The UTF-8 encoding of one UTF-16 unit into `out` (room for 3 bytes); returns 1 to 3.
size_t UnitToUtf8(uint16_t unit, char* out);

}  // namespace text
