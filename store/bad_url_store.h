// The store of bad web addresses: table WebSites of the encrypted data file.
// The three operations here are the only places where DatabaseError is caught;
// every failure ends quietly in the answer 0 and nothing reaches the export.
#pragma once

namespace store {

class DatabaseConnection;

// The name of the table of bad web addresses.
inline constexpr char kTableName[] = "WebSites";

// The table's one definition; nothing else is ever written to a data file. The list
// tools create data files with it and hold shipped files against it.
inline constexpr char kCreateTableSql[] =
    "Create table [WebSites] ([id] INTEGER PRIMARY KEY AUTOINCREMENT, [url] char(256));";

// The insert of one address, bound to ?1. Left unbound, ?2 is NULL and the row gets the
// next unused id; bound, it keeps the id the row had in another copy of the list.
inline constexpr char kInsertUrlSql[] = "insert into WebSites (url, id) values (?1, ?2)";

// The lookup: a row whose url contains the start page, which is bound to ?1.
inline constexpr char kLookupSql[] = "select * from WebSites where url like '%' || ?1 || '%'";

// Opens (creating when missing) the data file at `path`, ANSI text of the user's code
// page, with the data file's key, and makes sure table WebSites exists. Returns a
// heap-allocated connection that the caller hands to CloseBadUrlStore, also when opening
// failed (a lookup on it then answers 0); null only when no connection can be made
// (no memory, or a path that does not convert). Throws nothing.
DatabaseConnection* OpenBadUrlStore(const char* path);

// 1 when some stored url contains `startPage` (SQL LIKE, ASCII case-insensitive), else 0;
// 0 for a null store and on any database failure. LIKE reads the ANSI bytes beyond ASCII
// as UTF-8: a byte from 0xC0 up that makes no valid character reads as U+FFFD, so such
// bytes match one another. Throws nothing.
int FindBadUrl(DatabaseConnection* store, const char* startPage);

// Closes and deletes the store; null does nothing. Throws nothing.
void CloseBadUrlStore(DatabaseConnection* store);

}  // namespace store
