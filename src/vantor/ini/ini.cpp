/*
 * Reads the whole settings file into memory, then walks it line by line into a graph whose root
 * holds root keys and one child per section. Each section settles on its first content line
 * whether it is raw Qarn text or key lines. Raw text is only collected while reading, and it is
 * parsed into the section by finish, which must run before the next section replaces current and
 * once after the last line.
 */
#include "vantor/ini/ini.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "qarn/text.h"
#include "vantor/strings/text.h"

namespace vantor::ini {

namespace {

qarn::Result<std::string> readAll(const std::string& path) {
  // fclose closes the file on every return path.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) return qarn::Error{"open " + path + ": " + std::strerror(errno)};
  std::string data;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) data.append(buf, n);
  // fread returning 0 means either end of file or an error; ferror tells the two apart.
  if (std::ferror(f.get())) return qarn::Error{"read " + path + ": " + std::strerror(errno)};
  return data;
}

// One section being read: raw until its first content line says otherwise.
struct Section {
  qarn::Graph node;
  bool decided = false;
  bool raw = false;
  std::string text;  // the raw section's Qarn text

  void finish() {
    if (raw) node.AddNodes(qarn::FromString(text));
  }
};

void addKey(const qarn::Graph& to, std::string_view line) {
  static constexpr std::string_view kEquals = " = ";
  size_t at = line.find(kEquals);
  if (at == std::string_view::npos) return;
  std::string_view key = line.substr(0, at);
  std::string_view value = line.substr(at + kEquals.size());
  // A line such as "x = 1 = 2" splits into three parts and is dropped whole.
  if (value.find(kEquals) != std::string_view::npos) return;
  if (value.starts_with('"')) value.remove_prefix(1);
  if (value.ends_with('"')) value.remove_suffix(1);
  to.Add(qarn::Value(key)).Add(qarn::Value(value));
}

}  // namespace

qarn::Result<qarn::Graph> Load(const std::string& path) {
  auto data = readAll(path);
  if (!data.ok()) return *data.error;
  qarn::Graph root = qarn::Graph::New();
  // The root is marked decided and not raw, so lines before the first section are only ever
  // treated as key lines.
  Section current{root, true, false, {}};  // the root takes key lines only
  strings::LineScanner lines(data.value);
  std::string_view line;
  while (lines.Next(&line)) {
    if (line.empty() || line.starts_with("# ") || line.starts_with(';')) continue;
    if (line.starts_with('[')) {
      std::string_view name = strings::TrimSpace(line.substr(1));
      if (name.ends_with(']')) name.remove_suffix(1);
      // Finishing here gives a raw section its collected text before current is overwritten.
      current.finish();
      current = Section{root.Add(qarn::Value(name)), false, false, {}};
      continue;
    }
    // Comments are cut only after the section test, so " # " stays inside section names.
    if (size_t hash = line.find(" # "); hash != std::string_view::npos) line = line.substr(0, hash);
    if (!current.decided) {
      current.decided = true;
      current.raw = line.find(" = ") == std::string_view::npos;
    }
    if (current.raw) {
      current.text.append(line);
      current.text.push_back('\n');
    } else {
      addKey(current.node, line);
    }
  }
  if (lines.error()) return *lines.error();
  current.finish();
  return root;
}

}  // namespace vantor::ini
