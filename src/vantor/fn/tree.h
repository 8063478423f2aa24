// Compiled-in file trees: a directory packed by the build into an uncompressed tar
// (qd_embed_tree in cmake/qd.cmake) and linked into the program with the assembler's
// .incbin. At start-up an index maps each path to its byte range inside the tar.
//
// Tar layout read here: 512-byte header blocks (ustar name and prefix, octal or base-256
// sizes, header checksum), each followed by the file's bytes padded to 512; pax extended
// headers ("x": path, size, mtime) and GNU long names ("L") apply to the next entry; global
// pax headers, links and devices are skipped; two zero blocks, or the end of the bytes,
// end the archive.
//
// Thread safety: read-only after FromTar; share it freely.
//
// Compiled-in trees: `qd_embed_tree(<target> <dir> <symbol>)` (cmake/qd.cmake) links the directory
// as a tar; `QD_DECLARE_EMBEDDED_TREE(symbol)` and
// `vantor::fn::FileTree::FromTar(QD_EMBEDDED_TREE(symbol))` read it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qarn/value.h"

namespace vantor::fn {

class FileTree {
 public:
  struct Entry {
    std::string path;  // without leading "/"; "" for the root
    std::string name;  // last element of the path
    bool dir = false;
    int64_t size = 0;
    int64_t mtime = 0;       // Unix seconds
    std::string_view data;   // the file's bytes inside the tar
    std::vector<const Entry*> children;  // of a directory, ascending by name
  };

  // Indexes the tar; the bytes must outlive the tree. Parent directories that the archive
  // does not list are made up.
  static qarn::Result<std::shared_ptr<const FileTree>> FromTar(std::string_view tar);

  // The entry at a path ("" and "." name the root; a leading "/" or "./" is ignored).
  const Entry* Find(std::string_view path) const;

 private:
  FileTree() = default;
  Entry* add(std::string path);

  std::vector<std::unique_ptr<Entry>> entries_;
  std::unordered_map<std::string_view, Entry*> byPath_;
};

}  // namespace vantor::fn

// The bytes linked by qd_embed_tree(<target> <dir> <symbol>): declare at namespace scope
// with QD_DECLARE_EMBEDDED_TREE(symbol); QD_EMBEDDED_TREE(symbol) is then a string_view.
#define QD_DECLARE_EMBEDDED_TREE(symbol) \
  extern "C" const char symbol[];        \
  extern "C" const char symbol##_end[]
#define QD_EMBEDDED_TREE(symbol) \
  std::string_view(symbol, static_cast<size_t>(symbol##_end - symbol))
