// What the fuzz targets share: a folder of their own for the files they write, the
// stored form of plain database and journal bytes under the reference key (so that a
// mutated input reaches the engine's parsers instead of failing at the key), a registry
// hive that holds a given start page, and the code pages a target can switch between.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzzsupport {

// A fresh folder under the system's temporary folder, made at the first call and removed
// when the process exits normally.
const std::string& Folder();

// Stops the process unless the build's data-file key text is the reference one, whose
// keystream the targets encrypt with.
void RequireReferenceKey();

// The page size that the plain database header at the start of `data` declares; 1024
// when it declares none that the engine would take.
uint32_t PlainPageSize(const unsigned char* data, size_t size);

// Plain database bytes as a keyed file stores them: each page XORed with the keystream.
std::vector<unsigned char> StoredDatabase(const unsigned char* data, size_t size);

// A plain rollback journal, as the engine writes it for a plain file, as it stands beside
// a keyed one: every record's page image XORed with the keystream and its checksum taken
// again over the stored image. Headers, page numbers and whatever follows the last record
// the headers describe stay as they are; bytes that no header describes are left alone.
std::vector<unsigned char> StoredJournal(std::vector<unsigned char> journal);

// Where the journal begins in an input that holds a database image followed by a journal:
// the first journal magic; `size` when there is none.
size_t JournalStart(const unsigned char* data, size_t size);

// The text of a Wine hive of the current user whose start page value holds `page` (bytes
// read as the hive's UTF-8; quotes, backslashes and control bytes escaped, so that the
// value holds exactly these bytes).
std::string HiveWithStartPage(const unsigned char* page, size_t size);

// Names of locales whose code pages the POSIX stand-in tells apart: 1252, 936, 950, 932,
// 949. Selected by a byte of the input; the stand-in reads LC_ALL at every call.
void SelectCodePage(unsigned char selector);

// Writes `bytes` to the file at `path`, replacing it; stops the process on failure.
void WriteFile(const std::string& path, const void* bytes, size_t size);

}  // namespace fuzzsupport
