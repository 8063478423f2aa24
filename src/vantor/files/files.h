// Files: the directory lister templates reach as `files`. List is confined to the working
// directory `app` of its server (Paths.app), never the process's: a path that is absolute,
// has a ".." step or leads through a symbolic link out of it gives null and a log line.
// Read-only after construction, so one value serves every session of its context.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "qarn/calls.h"
#include "qarn/graph.h"

namespace vantor::files {

class Files final : public qarn::Object {
 public:
  // `app` is the working directory of the server; one that cannot be read lists nothing.
  explicit Files(std::filesystem::path app) : app_(std::move(app)) {}

  std::string_view typeName() const override { return "Files"; }
  const qarn::MethodTable& methods() const override;

  // The entries of a directory below `app`: a value-less node with one "d" per
  // subdirectory, then one "f" per other entry, each group in byte order of the names;
  // each holds "n" (name), "b" (size, 64-bit) and "t" (modification time as text). Null
  // when the path is refused or the directory cannot be read.
  qarn::Graph List(const std::string& path) const;

  qarn::Graph Config;  // kept for the pages' configuration; List reads neither field
  std::string base;

 private:
  std::filesystem::path app_;
};

// The default text form of a point in time (seconds since 1970 UTC and nanoseconds):
// "2023-11-14 23:13:20.5 +0100 CET" in local time, the fraction without trailing zeros
// (none when whole).
std::string TimeText(int64_t seconds, int64_t nanoseconds);

}  // namespace vantor::files
