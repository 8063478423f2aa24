#include "qarn/text.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <sstream>
#include <vector>

#include "qarn/internal/print.h"
#include "qarn/internal/write_walk.h"

namespace qarn {

// ---- reading

Parser NewParser(std::string_view input) { return Parser(input); }

namespace {

// The indentations of the open blocks, innermost last; a block's level is its place. Texts
// nest a few levels, so the first ones are kept without the heap.
class Indents {
 public:
  explicit Indents(int base) { push(base); }
  void push(int indent) {
    if (size_ < kKept) {
      kept_[size_] = indent;
    } else {
      more_.push_back(indent);
    }
    ++size_;
  }
  void pop() {
    --size_;
    if (size_ >= kKept) more_.pop_back();
  }
  bool empty() const { return size_ == 0; }
  int back() const { return size_ <= kKept ? kept_[size_ - 1] : more_.back(); }
  int level() const { return static_cast<int>(size_) - 1; }

 private:
  static constexpr size_t kKept = 32;
  int kept_[kKept];
  std::vector<int> more_;
  size_t size_ = 0;
};

// Where the run of bytes above 0x20 from i ends, eight bytes at a time while they last.
size_t plainEnd(const char* data, size_t i, size_t size) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  while (i + 8 <= size) {
    uint64_t w;
    std::memcpy(&w, data + i, 8);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    // The high bit of the first byte below 0x21 is set, of the bytes after it maybe;
    // bytes from 0x80 up are never flagged.
    uint64_t low = (w - kOnes * 0x21) & ~w & kHighs;
    if (low != 0) return i + static_cast<size_t>(std::countr_zero(low) / 8);
    i += 8;
  }
  while (i < size && static_cast<uint8_t>(data[i]) > 0x20) ++i;
  return i;
}

// Where the quoted text opened by the quote at `open` ends when it ends on its line without
// a backslash: the closing quote's place; else npos (Quoted reads it).
size_t quotedOnLine(const char* data, size_t open, size_t size) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  const auto quote = static_cast<uint8_t>(data[open]);
  size_t end = open + 1;
  // Eight bytes a step, as plainEnd: the first byte flagged in each mask is exact.
  while (end + 8 <= size) {
    uint64_t w;
    std::memcpy(&w, data + end, 8);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    const uint64_t q = w ^ (kOnes * quote), b = w ^ (kOnes * '\\');
    const uint64_t stop = ((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((w - kOnes * 0x20) & ~w);
    if ((stop & kHighs) != 0) {
      end += static_cast<size_t>(std::countr_zero(stop & kHighs) / 8);
      break;
    }
    end += 8;
  }
  while (end < size) {
    auto c = static_cast<uint8_t>(data[end]);
    if (c == quote || c == '\\' || c < 0x20) break;
    ++end;
  }
  return end < size && static_cast<uint8_t>(data[end]) == quote ? end : std::string_view::npos;
}

}  // namespace

namespace {

// Texts up to this size tell their tree builder how many nodes come: a store record or a
// form value then takes the memory of its nodes, not whole blocks of them. Beyond it the
// unused part of the last block is small beside the rest.
constexpr size_t kCountedText = 16 * 1024;

// The LF bytes of a text, sixteen bytes a step: a byte-wise count took as long as a
// quarter of the parse of a store record.
size_t lineFeeds(std::string_view text) {
  using Bytes16 = uint8_t __attribute__((vector_size(16)));
  const char* data = text.data();
  const size_t size = text.size();
  size_t n = 0, i = 0;
  while (i + 16 <= size) {
    // Each lane counts up to 255 steps before it is summed.
    Bytes16 lanes{};
    for (int steps = 0; steps < 255 && i + 16 <= size; ++steps, i += 16) {
      Bytes16 w;
      std::memcpy(&w, data + i, 16);
      lanes -= reinterpret_cast<Bytes16>(w == '\n');  // a match is all ones: minus -1
    }
    for (int lane = 0; lane < 16; ++lane) n += lanes[lane];
  }
  for (; i < size; ++i) n += data[i] == '\n';
  return n;
}

// The nodes a text makes: one a line, as the writer puts them (and the root); a line of
// several words makes more, which the builder then takes as they come.
size_t expectedNodes(std::string_view text) {
  if (text.size() > kCountedText) return 0;
  return lineFeeds(text) + 2;
}

}  // namespace

Parser::Parser(std::string_view input) : Lexer(input), tree_(expectedNodes(input)) {}

Parser::Parser(std::string_view input, size_t from, ChildList&& names)
    : Lexer(input), tree_(expectedNodes(input.substr(std::min(from, input.size())))) {
  r_ = std::min(from, input.size());
  for (Graph& g : names) tree_.AddNode(std::move(g), 0);
  names.clear();
}

void Parser::Qarn() {
  size_t save = r_;
  auto [base, kind] = Space();
  if (kind == kMixedBlanks) return;
  r_ = save;
  Indents blocks(base);
  const char* data = in_.data();
  const size_t size = in_.size();
  for (;;) {
    // The indentation: blanks of either kind count one each.
    int n = 0;
    while (r_ < size && (data[r_] == ' ' || data[r_] == '\t')) {
      ++r_;
      ++n;
    }
    while (n < blocks.back()) {
      blocks.pop();
      if (blocks.empty()) return;
    }
    if (n > blocks.back()) blocks.push(n);
    switch (line(blocks.level(), n)) {
      case LineEnd::Line: break;
      case LineEnd::Input: return;
      case LineEnd::Block:
        blocks.pop();
        if (blocks.empty()) return;
        break;
    }
  }
}

Parser::LineEnd Parser::line(int level, int indent) {
  if (r_ < in_.size() && in_[r_] == ',') {
    ++r_;
    Space();
  }
  int lev = level;
  const char* data = in_.data();
  const size_t size = in_.size();
  for (;;) {
    // The common forms, plain words and a LF, are read here; the lexer reads the others.
    while (r_ < size && (data[r_] == ' ' || data[r_] == '\t')) ++r_;
    if (r_ < size) {
      auto b = static_cast<uint8_t>(data[r_]);
      // A plain word: none of the forms below can start with this byte.
      if (b > 0x20 && b != '#' && b != '\\' && b != '"' && b != '\'' && b != '`') {
        size_t start = r_;
        r_ = plainEnd(data, r_ + 1, size);
        tree_.AddText(std::string_view(data + start, r_ - start), lev++);
        continue;
      }
      if (b == '\n') {
        ++r_;
        return LineEnd::Line;
      }
      // A quoted text that ends on its line without a backslash (a title with blanks) is
      // its bytes as they stand: taken in place, as Quoted would give them.
      if (b == '"' || b == '\'' || b == '`') {
        if (size_t end = quotedOnLine(data, r_, size); end != std::string_view::npos) {
          tree_.AddText(std::string_view(data + r_ + 1, end - r_ - 1), lev++);
          r_ = end + 1;
          continue;
        }
      }
    }
    if (Break()) return LineEnd::Line;
    if (r_ >= in_.size()) return LineEnd::Input;
    if (End()) return LineEnd::Block;
    if (Comment()) return LineEnd::Line;
    if (auto [text, ok] = Block(indent); ok) {
      tree_.AddAt(Value(std::move(text)), lev);
      return LineEnd::Line;
    }
    if (r_ < in_.size() && (in_[r_] == '"' || in_[r_] == '\'' || in_[r_] == '`')) {
      QuotedText q = Quoted(indent);
      if (q.found) {
        tree_.AddAt(Value(std::move(q.text)), lev++);
        continue;
      }
    }
    if (auto [word, ok] = String(); ok) tree_.AddText(word, lev++);
  }
}

namespace {

// The names a record holds before they go into the root's list at once.
constexpr size_t kHeldNames = 64;

// A store record as the writer puts it, read without the tree builder's stacks: names at
// the margin, each over at most one value on the next line, one word or quoted text a line.
// The nodes are those the parser makes, carved in the same order; null when the text leaves
// that shape, and the parser goes on from the line where it does.
class FlatRecord {
 public:
  explicit FlatRecord(std::string_view text)
      : text_(text), d_(text.data()), size_(text.size()), arena_(expectedNodes(text)) {}

  Graph read() {
    if (size_ == 0 || blank(d_[0])) return {};
    root_ = arena_.New(Value("_"));
    ChildList& names = root_.MutableOut();
    HeldNames held;
    while (p_ < size_) {
      // Each name starts a line at the margin: the parser may go on from there.
      const size_t entry = p_;
      Graph name = token(0);
      if (!name || !lineEnd()) return stop(entry, held);
      if (p_ < size_ && blank(d_[p_])) {
        const size_t start = p_;
        p_ = blanksEnd(p_);
        Graph value = token(static_cast<int>(p_ - start));
        // A second line below the name, or one below the value, is the parser's.
        if (!value || !lineEnd() || (p_ < size_ && blank(d_[p_]))) return stop(entry, held);
        name.MutableOut().push_back(std::move(value));
      }
      if (held.full()) held.moveTo(names);
      held.push(std::move(name));
    }
    held.moveTo(names);
    return root_;
  }

  // After read gave null: where the parser goes on, and the names read before it.
  size_t stoppedAt() const { return stopped_; }
  ChildList&& names() { return std::move(root_.MutableOut()); }

 private:
  static bool blank(char c) { return c == ' ' || c == '\t'; }

  // The word or quoted text at the line's first byte, as Parser::line reads it; null for
  // any other form (a comma, comment, block, a quoted text that ends elsewhere).
  [[gnu::always_inline]] Graph token(int indent) {
    if (p_ >= size_) return {};
    const auto b = static_cast<uint8_t>(d_[p_]);
    if (b > 0x20 && b != ',' && b != '#' && b != '\\' && b != '"' && b != '\'' && b != '`') {
      const size_t start = p_;
      p_ = plainEnd(d_, p_ + 1, size_);
      return arena_.NewText(std::string_view(d_ + start, p_ - start));
    }
    if (b != '"' && b != '\'' && b != '`') return {};
    if (size_t end = quotedOnLine(d_, p_, size_); end != std::string_view::npos) {
      Graph g = arena_.NewText(std::string_view(d_ + p_ + 1, end - p_ - 1));
      p_ = end + 1;
      return g;
    }
    // Its bytes up to the next such quote hold it, less the blanks of its lines' indentation
    // and its backslashes (a document): one allocation instead of one a doubling. A text
    // that ends before it is not kept.
    const void* close = std::memchr(d_ + p_ + 1, b, size_ - p_ - 1);
    const size_t room = close ? static_cast<size_t>(static_cast<const char*>(close) - (d_ + p_)) : 0;
    Lexer lexer(text_);
    lexer.setPos(p_);
    Lexer::QuotedText q = lexer.Quoted(indent, room);
    const size_t after = lexer.pos();
    // Closed by its quote, not by a line indented less.
    if (!q.found || after > size_ || static_cast<uint8_t>(d_[after - 1]) != b) return {};
    p_ = after;
    return arena_.New(Value(std::move(q.text)));
  }

  // Blanks to the end of the line, past it.
  bool lineEnd() {
    size_t p = blanksEnd(p_);
    if (p < size_ && d_[p] != '\n') return false;
    p_ = p < size_ ? p + 1 : p;
    return true;
  }
  size_t blanksEnd(size_t p) const {
    while (p < size_ && blank(d_[p])) ++p;
    return p;
  }

  // The names read, in room of their own: only those held are made and freed.
  class HeldNames {
   public:
    HeldNames() = default;
    HeldNames(const HeldNames&) = delete;
    HeldNames& operator=(const HeldNames&) = delete;
    ~HeldNames() {
      while (n_ > 0) at(--n_).~Graph();
    }
    bool full() const { return n_ == kHeldNames; }
    void push(Graph&& g) { new (&at(n_++)) Graph(std::move(g)); }
    void moveTo(ChildList& list) {
      Graph* first = &at(0);
      if (n_ == 1 && list.empty()) {
        list.push_back(std::move(*first));
      } else {
        list.insert(list.end(), std::make_move_iterator(first), std::make_move_iterator(first + n_));
      }
      while (n_ > 0) at(--n_).~Graph();
    }

   private:
    Graph& at(size_t i) { return reinterpret_cast<Graph*>(room_)[i]; }
    alignas(Graph) unsigned char room_[kHeldNames * sizeof(Graph)];
    size_t n_ = 0;
  };

  Graph stop(size_t entry, HeldNames& held) {
    stopped_ = entry;
    held.moveTo(root_.MutableOut());
    return {};
  }

  std::string_view text_;
  const char* d_;
  size_t size_;
  size_t p_ = 0;
  size_t stopped_ = 0;
  internal::NodeArena arena_;
  Graph root_;
};

}  // namespace

Graph FromString(std::string_view text) {
  FlatRecord flat(text);
  if (Graph g = flat.read()) return g;
  if (flat.stoppedAt() > 0) {
    Parser p(text, flat.stoppedAt(), flat.names());
    p.Qarn();
    return p.Tree();
  }
  Parser p(text);
  p.Qarn();
  return p.Tree();
}

Graph FromBytes(std::string_view bytes) { return FromString(bytes); }

bool ReadFile(const std::string& path, std::string* out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  out->clear();
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

Graph FromFile(const std::string& path) {
  std::string data;
  if (!ReadFile(path, &data) || data.empty()) return {};
  return FromString(data);
}

// ---- writing

bool HasQuotedChar(std::string_view name) {
  for (char c : name) {
    switch (c) {
      case '\n':
      case '\r':
      case ' ':
      case '\t':
      case '\'':
      case '"':
      case ',':
      case '(':
      case ')': return true;
      default: break;
    }
  }
  return false;
}

namespace {

bool needsQuotes(std::string_view name) {
  // A lone backslash would read as a block, a leading backquote as a quoted text.
  return name == "\\" || name[0] == '`' || HasQuotedChar(name);
}

class Writer {
 public:
  Writer(bool show, bool checked, size_t limit = std::string::npos)
      : show_(show), checked_(checked), limit_(limit) {}

  std::optional<Error> write(const Graph& g) {
    if (show_) line(g.This(), 0);
    internal::WalkForWriting(g, show_ ? 1 : 0, *this);
    if (!error_ && out_.size() >= limit_) {
      out_.resize(limit_);
      out_ += "...";
    } else if (!out_.empty() && out_.back() == '\n') {
      out_.pop_back();
    }
    return error_;
  }

  std::string& out() { return out_; }

  // The walk's writer.
  bool stop() const { return error_ || out_.size() >= limit_; }
  bool node(const Graph& c, int level) {
    bool transparent = !show_ && c.This().isNone();
    if (!transparent) line(c.This(), level);
    return transparent;
  }
  void tooDeep() {
    if (checked_) error_ = Error{"graph too deep to be written as Qarn text"};
  }
  void cycle() {
    if (checked_) error_ = Error{"graph holds a reference cycle"};
  }

 private:
  void line(const Value& v, int level) {
    out_.append(static_cast<size_t>(level) * 2, ' ');
    std::string tmp;
    std::string_view name;
    if (v.isTextual()) {
      name = v.textView();
    } else {
      AppendString(v, tmp);
      name = tmp;
    }
    if (name.empty()) {
      out_ += show_ ? "_" : "\"\"";
    } else if (needsQuotes(name)) {
      quoted(name, level);
    } else {
      out_ += name;
    }
    out_.push_back('\n');
    if (checked_ && !error_) check(name);
  }

  void quoted(std::string_view name, int level) {
    out_.push_back('"');
    for (size_t i = 0; i < name.size(); ++i) {
      char c = name[i];
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': {
          char next = i + 1 < name.size() ? name[i + 1] : '\0';
          bool escape = next == '\0' || next == '\\' || next == '"' || next == '\'';
          out_ += escape ? "\\\\" : "\\";
          break;
        }
        case '\n':
          out_.push_back('\n');
          // The reader takes the line's indentation off each continuation line, and at
          // least one blank at level 0.
          out_.append(level > 0 ? static_cast<size_t>(level) * 2 : 1, ' ');
          break;
        default: out_.push_back(c);
      }
    }
    out_.push_back('"');
  }

  void check(std::string_view name) {
    for (char c : name) {
      if (isStopControl(static_cast<uint8_t>(c))) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "value cannot be written as Qarn text: control byte 0x%02x",
                      static_cast<unsigned>(static_cast<uint8_t>(c)));
        error_ = Error{buf};
        return;
      }
    }
  }

  bool show_;
  bool checked_;
  size_t limit_;
  std::string out_;
  std::optional<Error> error_;
};

}  // namespace

std::string Graph::Text() const {
  if (!p_) return "";
  Writer w(false, false);
  (void)w.write(*this);
  return std::move(w.out());
}

Result<std::string> Graph::CheckedText() const {
  if (!p_) return std::string();
  Writer w(false, true);
  if (auto err = w.write(*this)) return *err;
  return std::move(w.out());
}

std::string Graph::Show() const {
  if (!p_) return "";
  Writer w(true, false);
  (void)w.write(*this);
  return std::move(w.out());
}

namespace internal {

std::string showCut(const Graph& g, size_t limit) {
  if (g.isNull()) return "";
  Writer w(true, false, limit);
  (void)w.write(g);
  return std::move(w.out());
}

}  // namespace internal

}  // namespace qarn
