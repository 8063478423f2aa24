/*
 * Builds a path index over an uncompressed tar held in memory and answers lookups against it.
 * FromTar walks the archive one 512-byte header at a time, checks each header's checksum and
 * numbers, and carries pax ('x') and GNU long-name ('L') state forward to the next real entry. It
 * cleans each entry's name and registers regular files and directories through add, which creates
 * missing parents recursively and links each new entry to its parent. Entries keep views into the
 * tar bytes, and byPath_ keys view the entries' own path strings.
 */
#include "vantor/fn/tree.h"

#include <algorithm>
#include <cstring>

namespace vantor::fn {

namespace {

// Header and data blocks all have this size; file data is padded up to a multiple of it.
constexpr size_t kBlock = 512;

// Octal field (NUL or blank terminated), or base-256 when the high bit of the first byte is set.
bool numberField(std::string_view f, int64_t* out) {
  // Base-256 form: the first byte's low seven bits start the value, and each following byte shifts
  // in eight more.
  if (!f.empty() && (static_cast<unsigned char>(f[0]) & 0x80)) {
    uint64_t v = static_cast<unsigned char>(f[0]) & 0x7f;
    for (size_t i = 1; i < f.size(); ++i) {
      // Stops once another eight-bit shift could pass 63 bits, so the cast below stays
      // non-negative.
      if (v >> 55) return false;
      v = (v << 8) | static_cast<unsigned char>(f[i]);
    }
    *out = static_cast<int64_t>(v);
    return true;
  }
  // Octal form: leading blanks are skipped and digits accumulate, so an all-NUL or all-blank field
  // reads as 0. Example: "00000000003\0" gives 3.
  size_t i = 0;
  while (i < f.size() && f[i] == ' ') ++i;
  int64_t v = 0;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i) {
    // Refuses values of 2^60 or more before multiplying by 8, which could pass 2^63.
    if (v >> 60) return false;
    v = v * 8 + (f[i] - '0');
  }
  // After the digits only NUL or blank may follow; a digit 8 or a letter makes the field invalid.
  for (; i < f.size(); ++i) {
    if (f[i] != '\0' && f[i] != ' ') return false;
  }
  *out = v;
  return true;
}

// Text of a fixed-width field up to its first NUL, or the whole field when it has none, as with a
// full 100-byte name.
std::string cString(std::string_view f) {
  size_t end = f.find('\0');
  return std::string(end == std::string_view::npos ? f : f.substr(0, end));
}

// The header checksum is the plain sum of all 512 bytes, with the checksum field itself (bytes 148
// to 155) counted as eight blanks. It must equal the number stored in that field.
bool checksumOK(std::string_view h) {
  int64_t want = 0;
  if (!numberField(h.substr(148, 8), &want)) return false;
  int64_t sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
  }
  return sum == want;
}

// Strips "./", leading and trailing "/"; refuses ".." steps.
bool cleanName(std::string name, std::string* out) {
  // Splits on '/', drops empty and "." segments and rejoins the rest, so "./a//b/" becomes "a/b"
  // and "./" becomes the empty root path.
  std::string clean;
  size_t pos = 0;
  // The <= lets the segment after the last slash be read; when the name ends in '/', that segment
  // is empty and skipped.
  while (pos <= name.size()) {
    size_t slash = name.find('/', pos);
    if (slash == std::string::npos) slash = name.size();
    std::string_view seg(name.data() + pos, slash - pos);
    pos = slash + 1;
    if (seg.empty() || seg == ".") continue;
    // A single ".." step fails the whole name.
    if (seg == "..") return false;
    if (!clean.empty()) clean.push_back('/');
    clean.append(seg);
  }
  *out = std::move(clean);
  return true;
}

// pax records: "<length> <key>=<value>\n".
void paxRecords(std::string_view data, std::string* path, int64_t* size, int64_t* mtime) {
  // Each record's length counts the whole record, its own digits and blank included, so the next
  // record starts len bytes on. Example: "13 size=4096\n" is 13 bytes and sets size to 4096. A bad
  // length ends parsing and keeps what was read so far.
  while (!data.empty()) {
    size_t blank = data.find(' ');
    if (blank == std::string_view::npos) return;
    int64_t len = 0;
    if (!qarn::ParseInt64(data.substr(0, blank), &len) || len <= static_cast<int64_t>(blank) ||
        static_cast<size_t>(len) > data.size()) {
      return;
    }
    std::string_view rec = data.substr(blank + 1, static_cast<size_t>(len) - blank - 1);
    data.remove_prefix(static_cast<size_t>(len));
    if (!rec.empty() && rec.back() == '\n') rec.remove_suffix(1);
    size_t eq = rec.find('=');
    // Records without '=' are skipped; keys other than path, size and mtime are ignored.
    if (eq == std::string_view::npos) continue;
    std::string_view key = rec.substr(0, eq), value = rec.substr(eq + 1);
    if (key == "path") {
      *path = std::string(value);
    } else if (key == "size") {
      qarn::ParseInt64(value, size);
    } else if (key == "mtime") {
      // Only the whole seconds are kept: "17.5" gives 17.
      qarn::ParseInt64(value.substr(0, value.find('.')), mtime);
    }
  }
}

}  // namespace

// Returns an existing entry unchanged; otherwise it creates one and recursively makes sure its
// parent exists, marking the parent a directory. Example: add("a/b.txt") creates "a/b.txt", then
// "a", then finds the root "". Only a new entry is appended to its parent, so a path added twice
// is listed once.
FileTree::Entry* FileTree::add(std::string path) {
  auto it = byPath_.find(path);
  if (it != byPath_.end()) return it->second;
  auto e = std::make_unique<Entry>();
  e->path = std::move(path);
  size_t slash = e->path.rfind('/');
  e->name = slash == std::string::npos ? e->path : e->path.substr(slash + 1);
  Entry* raw = e.get();
  entries_.push_back(std::move(e));
  // The key views the entry's own path, which stays in place because the Entry lives on the heap
  // behind its unique_ptr.
  byPath_.emplace(raw->path, raw);
  // The root has the empty path and no parent; this ends the recursion.
  if (!raw->path.empty()) {
    Entry* parent = add(slash == std::string::npos ? std::string() : raw->path.substr(0, slash));
    parent->dir = true;
    parent->children.push_back(raw);
  }
  return raw;
}

qarn::Result<std::shared_ptr<const FileTree>> FileTree::FromTar(std::string_view tar) {
  std::shared_ptr<FileTree> tree(new FileTree());
  // The root exists even for an empty archive, so Find("") succeeds on any built tree.
  tree->add("")->dir = true;

  // State from 'x' and 'L' headers, held for the next entry; -1 means no pax override.
  std::string longName, paxPath;
  int64_t paxSize = -1, paxMtime = -1;
  size_t pos = 0;
  while (pos + kBlock <= tar.size()) {
    std::string_view h = tar.substr(pos, kBlock);
    // A single zero block ends the scan. So does a remainder shorter than 512 bytes, which the
    // loop condition stops at without error.
    if (h.find_first_not_of('\0') == std::string_view::npos) break;  // end-of-archive block
    if (!checksumOK(h)) return qarn::Error{"bad tar header checksum"};
    int64_t size = 0, mtime = 0;
    if (!numberField(h.substr(124, 12), &size) || !numberField(h.substr(136, 12), &mtime)) {
      return qarn::Error{"bad tar header number"};
    }
    // A pax size replaces the header's size, including how much data is taken and skipped.
    if (paxSize >= 0) size = paxSize;
    if (paxMtime >= 0) mtime = paxMtime;
    pos += kBlock;
    // The data must fit in what follows the header; a negative size can only come from a pax
    // record.
    if (size < 0 || static_cast<uint64_t>(size) > tar.size() - pos) {
      return qarn::Error{"truncated tar entry"};
    }
    std::string_view data = tar.substr(pos, static_cast<size_t>(size));
    // Skips to the next header with the size rounded up to whole blocks: 3 bytes take one block,
    // 513 take two.
    pos += (static_cast<size_t>(size) + kBlock - 1) / kBlock * kBlock;

    char type = h[156];
    if (type == 'x') {
      paxRecords(data, &paxPath, &paxSize, &paxMtime);
      continue;
    }
    if (type == 'L') {
      longName = cString(data);
      continue;
    }
    // Global pax headers and 'K' headers are skipped without touching the pending state.
    if (type == 'g' || type == 'K') continue;

    std::string name;
    // Precedence: pax path, then GNU long name, then the header's 100-byte name with any ustar
    // prefix joined in front.
    if (!paxPath.empty()) {
      name = paxPath;
    } else if (!longName.empty()) {
      name = longName;
    } else {
      name = cString(h.substr(0, 100));
      if (h.substr(257, 5) == "ustar") {
        std::string prefix = cString(h.substr(345, 155));
        if (!prefix.empty()) name = prefix + "/" + name;
      }
    }
    // Pending state is cleared before the type check, so a skipped link still uses it up.
    longName.clear();
    paxPath.clear();
    paxSize = paxMtime = -1;

    // Type '5' is a directory, as is a '0' or NUL entry whose name ends in '/'. Types '0', NUL and
    // '7' are files.
    bool dir = type == '5' || (!name.empty() && name.back() == '/' && (type == '0' || type == '\0'));
    bool file = !dir && (type == '0' || type == '\0' || type == '7');
    if (!dir && !file) continue;  // links, devices, FIFOs
    std::string clean;
    // A name with a ".." step fails the whole archive instead of being skipped.
    if (!cleanName(std::move(name), &clean)) return qarn::Error{"tar entry outside the tree"};
    if (clean.empty()) continue;  // the root itself
    // The entry may already exist as an implied parent or from an earlier header; this header's
    // type and time then overwrite its fields.
    Entry* e = tree->add(std::move(clean));
    e->dir = dir;
    e->mtime = mtime;
    if (file) {
      e->size = size;
      e->data = data;
    }
  }

  // Children are sorted only after every entry is added, since add appends them in archive order.
  for (auto& e : tree->entries_) {
    std::sort(e->children.begin(), e->children.end(),
              [](const Entry* a, const Entry* b) { return a->name < b->name; });
  }
  return std::shared_ptr<const FileTree>(std::move(tree));
}

// Strips only leading "/" or "./" and trailing "/", so "a//b" or "a/./b" finds nothing. Example:
// "/./a/" becomes "a".
const FileTree::Entry* FileTree::Find(std::string_view path) const {
  while (path.starts_with("/") || path.starts_with("./")) path.remove_prefix(path[0] == '/' ? 1 : 2);
  while (path.ends_with("/")) path.remove_suffix(1);
  // A lone "." survives the stripping because it has no slash, so it is mapped to the root here;
  // "/" already strips to "".
  if (path == ".") path = {};
  auto it = byPath_.find(path);
  return it == byPath_.end() ? nullptr : it->second;
}

}  // namespace vantor::fn
