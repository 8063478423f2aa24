// The settings file qd.ini read into a graph.
//
// Line by line (LF or CR LF, at most 65536 bytes a line):
//   - empty lines and lines starting "# " or ";" are skipped;
//   - "[name" opens a section: the rest of the line trimmed, less one final "]" (so a blank
//     before the "]" stays in the name, and nothing is cut as a comment);
//   - on any other line an inline comment is cut from the first " # " on;
//   - a section whose first such line has no " = " is raw: its lines are Qarn text, and
//     the section holds the top-level nodes of that text;
//   - otherwise "key = value": the line split at every " = " must give exactly two parts;
//     the key as written, the value less one leading and one trailing double quote;
//     other lines are ignored. Keys before the first section belong to the root.
// The root has no value; a section is a child of the root named by its name, a key a
// child of its section with its value as only child. Repeated keys or sections repeat.
#pragma once

#include <string>

#include "qarn/graph.h"

namespace vantor::ini {

// The graph of the file, or null and the open or read error.
qarn::Result<qarn::Graph> Load(const std::string& path);

}  // namespace vantor::ini
