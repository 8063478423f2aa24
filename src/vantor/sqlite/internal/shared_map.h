// One map of a database file for all its connections in the process.
//
// SQLite's own memory-mapped reads give each connection a map of its own, and the process
// counts a page once for each map that touched it (64 readers of a 140 MB store showed
// 9 GB resident). The file layer here sits over SQLite's default one and serves the pages
// that a connection's pager fetches (PRAGMA mmap_size) from one map per file (device and
// inode) shared by every connection of the process that opened it through this layer. The
// default layer below never maps the file itself; everything else passes through to it.
//
// The map reserves as much address space as the first connection to fetch asked for and
// maps the file into it from the start, in steps, as the file grows; what was mapped stays
// mapped at its address until the last connection of the file closes, so a page handed out
// stays valid. A connection hands out only pages below the file's size as it last saw it:
// it looks again when its pager tells it that the file changed (an unfetch of everything,
// at the start of a read after a commit), as SQLite's own layer does, so a file that grew
// is mapped further and no page past the end of a file that shrank is handed out. Pages
// past the reserve are read as before. The process counts the pages of the map it holds as
// its own memory: once 64 MiB of it were handed out since the last release, the map is
// released (the page table entries dropped, the pages stay in the kernel's cache of the
// file and are read from there again when used). Fetches take no lock; growing the map and
// releasing it take the file's locks.
#pragma once

#include <sqlite3.h>

namespace vantor::sqlite::internal {

// The name of the layer, registered on first use over the default layer of that moment.
const char* SharedMapVfs();

// File controls of the layer (sqlite3_file_control on the "main" database).
// Drops the process's page table entries of the file's map (its pages stay in the kernel's
// cache of the file and are read from there again on use): argument unused.
inline constexpr int kReleaseMapOp = 0x51440001;
// The bytes of the file mapped now, 0 without a map: argument an int64_t*.
inline constexpr int kMappedBytesOp = 0x51440002;

}  // namespace vantor::sqlite::internal
