#include "qarn/template.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>

#include "qarn/budget.h"
#include "qarn/eval.h"
#include "qarn/expression.h"
#include "qarn/internal/context_names.h"
#include "qarn/internal/markers.h"
#include "qarn/internal/print.h"
#include "qarn/internal/text_hash.h"

namespace qarn {

using internal::Marker;
using internal::markerOf;

namespace {

// Blocks nested deeper are not opened, so that rendering cannot exhaust the stack.
constexpr size_t kMaxBlockNesting = 500;

const char* markerText(Marker m) {
  switch (m) {
    case Marker::If: return "!if";
    case Marker::End: return "!end";
    case Marker::For: return "!for";
    case Marker::Else: return "!else";
    case Marker::Break: return "!break";
    case Marker::ElseIf: return "!elseif";
    default: return "";
  }
}

// An output path that begins with a keyword becomes a block item; the keyword is dropped.
void simplify(const Graph& item) {
  if (markerOf(item) != Marker::Path) return;
  const ChildList& elements = internal::childrenOf(item);
  if (elements.empty()) return;
  const std::string* first = internal::textIf(internal::valueOf(elements.front()));
  if (!first) return;
  Marker m = internal::blockKeyword(*first);
  if (m == Marker::None) return;
  item.SetThis(Value(markerText(m)));
  auto& out = item.MutableOut();
  out.erase(out.begin());
}

// Moves the items, as they are read, into blocks: bodies "!t" below "!if", "!elseif",
// "!else" and "!for". The items of a list are gathered in a buffer kept for its depth and
// given to the list when it ends, so that each list is allocated once, at its size.
class Flow {
 public:
  explicit Flow(internal::NodeArena& arena)
      : arena_(arena), root_(arena.New(Value(std::string()))), lists_{root_}, gathered_(1) {}

  // False once a stray end was met: the items after it are dropped.
  // Flattened: the appends of an item, made once a piece of the page, otherwise stay calls.
  [[gnu::flatten]] bool add(Graph&& item) {
    const size_t top = lists_.size() - 1;
    const Marker m = markerOf(item);
    if (m == Marker::End && top == 0) return false;
    switch (m) {
      case Marker::If:
      case Marker::For: {
        if (lists_.size() > kMaxBlockNesting) break;
        Graph body = addBody(item);
        gathered_[top].push_back(std::move(item));
        open(std::move(body));
        break;
      }
      case Marker::ElseIf:
      case Marker::Else: {
        // The block joins the list that holds the current one, whose body it replaces.
        Graph body = addBody(item);
        if (top > 0) {
          gathered_[top - 1].push_back(std::move(item));
          finish();
          lists_.back() = std::move(body);
        } else {
          gathered_[0].push_back(std::move(item));
          open(std::move(body));
        }
        break;
      }
      case Marker::End:
        finish();
        lists_.pop_back();
        break;
      default: gathered_[top].push_back(std::move(item)); break;
    }
    return true;
  }

  Graph root() {
    while (!lists_.empty()) {
      finish();
      lists_.pop_back();
    }
    return root_;
  }

 private:
  // The deepest list ends.
  void finish() {
    std::vector<Graph>& g = gathered_[lists_.size() - 1];
    arena_.Fill(lists_.back().MutableOut(), g.data(), g.size());
    g.clear();
  }
  void open(Graph&& list) {
    lists_.push_back(std::move(list));
    if (gathered_.size() < lists_.size()) gathered_.emplace_back();
  }
  Graph addBody(const Graph& block) {
    Graph body = arena_.New(Value("!t"));
    ChildList& out = block.MutableOut();
    arena_.Reserve(out, out.size() + 1);
    out.push_back(body);
    return body;
  }

  internal::NodeArena& arena_;
  Graph root_;
  std::vector<Graph> lists_;  // lists_[d]: where the items at depth d go
  std::vector<std::vector<Graph>> gathered_;
};

class TemplateParser : public ExpressionParser {
 public:
  explicit TemplateParser(std::string_view text) : ExpressionParser(text), flow_(arena_) {
    carve_ = true;
    share_ = true;
  }

  // Each item goes to its block when it has been read, while its nodes are at hand.
  Graph Template() {
    for (;;) {
      bool text = Text();
      bool variable = Variable();
      if (!text && !variable) break;
      for (Graph& item : items_) {
        simplify(item);
        if (!flow_.add(std::move(item))) {
          items_.clear();
          return flow_.root();
        }
      }
      items_.clear();
    }
    return flow_.root();
  }

  bool Text() {
    auto [text, ok] = TemplateText();
    // A text that reads as a marker ("!if") becomes a block, which gets children.
    if (ok) {
      if (text[0] == '!') {
        add(text);
      } else {
        addShared(text);
      }
    }
    return ok;
  }

  bool Variable() {
    if (peek() != '$') return false;
    const size_t start = r_;
    if (reread(start)) return true;
    const size_t before = items_.size();
    read();
    if (items_.size() == before + 1) keep(start);
    return true;
  }

 private:
  // A construct written before ($ritem.x1, $if(R.f=="edit")) is not read again. Reading one
  // moves back at most over a byte it has just read, so the item it gives is set by its
  // bytes and the byte after them, the last one looked at; a byte from 0x80 up (a letter
  // read as a character) or the end of the text could look further, and such a construct
  // is read each time.
  struct Construct {
    uint64_t key = 0;  // its first bytes (kKeyBytes, or a short key)
    size_t hash = 0;  // slotOf(key)
    uint32_t start = 0;  // in the text, at its "$"
    uint32_t length = 0;  // its bytes and the one after them
    Graph node;  // a shared node, given as it is; else a node whose copy is given; null: a free slot
    bool shared = false;
  };
  static constexpr size_t kKeyBytes = 8;
  static constexpr size_t kShortKeyBytes = 4;
  static constexpr size_t kMaxConstruct = 1024;

  // The key of the text at `at` for constructs of `bytes` bytes at least; 0 if the text is
  // shorter.
  uint64_t keyAt(size_t at, size_t bytes) const {
    if (in_.size() - at < bytes) return 0;
    uint64_t k = 0;
    std::memcpy(&k, in_.data() + at, bytes);  // the bytes as they lie: only compared
    return bytes == kKeyBytes ? k | 1 : (k << 1) | (uint64_t{1} << 63);  // never 0; kinds differ
  }
  static size_t slotOf(uint64_t key) { return static_cast<size_t>(internal::mixWord(key)); }

  bool reread(size_t start) {
    if (constructs_.empty()) return false;
    for (size_t bytes : {kKeyBytes, kShortKeyBytes}) {
      const uint64_t key = keyAt(start, bytes);
      if (key == 0) continue;
      const size_t mask = constructs_.size() - 1;
      for (size_t i = slotOf(key) & mask; constructs_[i].node; i = (i + 1) & mask) {
        const Construct& c = constructs_[i];
        if (c.key != key || in_.size() - start < c.length ||
            std::memcmp(in_.data() + start, in_.data() + c.start, c.length) != 0)
          continue;
        r_ = start + c.length - 1;
        items_.push_back(c.shared ? c.node : copyOf(c.node));
        return true;
      }
    }
    return false;
  }

  Graph copyOf(const Graph& g) {
    Graph copy = node(internal::valueOf(g).textView());
    const ChildList& from = internal::childrenOf(g);
    ChildList& to = copy.MutableOut();
    arena_.Reserve(to, from.size());
    for (const Graph& c : from) to.push_back(c);
    return copy;
  }

  void keep(size_t start) {
    const size_t length = r_ + 1 - start;
    if (r_ >= in_.size() || eos_ || length > kMaxConstruct || r_ > UINT32_MAX) return;
    for (size_t i = start; i <= r_; ++i)
      if (static_cast<uint8_t>(in_[i]) >= 0x80) return;
    const uint64_t key = keyAt(start, length >= kKeyBytes ? kKeyBytes : kShortKeyBytes);
    if (length < kShortKeyBytes || key == 0) return;
    const Graph& item = items_.back();
    if (!internal::textIf(internal::valueOf(item))) return;
    // A node no table holds may change (a path that opens a block): a copy of it is kept.
    const bool shared = item.data().use_count() >= 2;
    Construct c{key, slotOf(key), static_cast<uint32_t>(start), static_cast<uint32_t>(length),
                shared ? item : copyOf(item), shared};
    constructs_[freeSlot(constructs_, constructCount_, c.hash)] = std::move(c);
    ++constructCount_;
  }

  void read() {
    ++r_;
    uint8_t b = peek();
    if (b == '\\') {
      ++r_;
      add(std::string_view("$"));
    } else if (b == '(') {
      ++r_;
      open("!e");
      Expression();
      close();
      SkipSpace();
      Byte();  // the closing byte, whatever it is
    } else if (b == '{') {
      ++r_;
      SkipSpace();
      open("!p");
      Path();
      close();
      SkipSpace();
      Byte();
    } else {
      open("!p");
      Path();
      close();
    }
  }

  Flow flow_;
  std::vector<Construct> constructs_;  // open addressing, a power of two in size
  size_t constructCount_ = 0;
};

Graph body(const Graph& block) { return block.Out().empty() ? Graph() : block.Out().back(); }

bool condition(const Graph& block, const Graph& context, const EvalOptions& o) {
  const auto& out = block.Out();
  if (out.size() < 2) return false;
  const Graph& args = out.front();
  if (args.Out().empty() || markerOf(args.Out().front()) != Marker::Expression) return false;
  return evalBool(context, args.Out().front(), o);
}

// The loop variable's name: the first element of the first argument.
std::string variableName(const Graph& arg) {
  Graph e = arg;
  if (markerOf(e) == Marker::Expression) e = e.GetAt(0);
  if (markerOf(e) == Marker::Path) e = e.GetAt(0);
  return _string(e.This());
}

void loop(const Graph& block, const Graph& context, const EvalOptions& o, std::string& out) {
  const auto& parts = block.Out();
  if (parts.size() < 2 || parts.front().Out().size() < 2) return;
  const auto& args = parts.front().Out();
  Result<Value> r = Eval(context, args[1], o);
  if (!r.ok() || !r.value.isNode()) return;
  Graph list(*r.value.get<NodeRef>());
  if (list.Out().empty()) return;
  // An index at the end of the path gives its wrapper: iterate the element.
  if (const Value& v = list.This(); v.isText() && v.textView() == "[") list = list.GetAt(0);
  std::string name = variableName(args[0]);
  context.Delete(Value(name));
  Graph var = context.Add(Value(std::move(name)));
  if (var.isNull()) return;
  Graph b = body(block);
  // The children the list has now: a body that appends to the list does not extend the loop.
  // Each goes from this copy into the variable, which saves a count step per round.
  ChildList items = list.Out();
  for (Graph& item : items) {
    auto& slot = var.MutableOut();
    slot.clear();
    slot.push_back(std::move(item));
    if (process(b, context, o, out)) break;
    if (o.budget && (o.budget->step() || o.budget->wrote(out.size()))) break;
  }
}

}  // namespace

Graph NewTemplate(std::string_view text) {
  TemplateParser p(text);
  return p.Template();  // expressions are nested while reading
}

bool process(const Graph& list, const Graph& context, const EvalOptions& o, std::string& out) {
  bool flag = false;  // an "$if" of this list held
  for (const Graph& item : internal::childrenOf(list)) {
    const Value& v = internal::valueOf(item);
    const std::string* text = internal::textIf(v);
    // Text pieces, most of the items, are written without looking for a marker.
    if (text && (text->empty() || (*text)[0] != '!')) {
      out += *text;
      continue;
    }
    if (o.budget && o.budget->step()) return false;
    switch (text ? internal::markerOf(std::string_view(*text)) : Marker::None) {
      case Marker::Expression: (void)Eval(context, item, o); break;
      case Marker::Path:
        internal::printPath(context, item, o, out);
        if (o.budget && o.budget->wrote(out.size())) return false;
        break;
      case Marker::If:
        flag = condition(item, context, o);
        // A $break inside ends only this body.
        if (flag) process(body(item), context, o, out);
        break;
      case Marker::ElseIf:
        if (flag) break;
        flag = condition(item, context, o);
        if (flag) process(body(item), context, o, out);
        break;
      case Marker::Else:
        if (!flag) process(body(item), context, o, out);
        break;
      case Marker::Break: return true;
      case Marker::For: loop(item, context, o, out); break;
      default:
        if (text) {
          out += *text;
        } else {
          AppendString(v, out);
        }
        break;
    }
  }
  return false;
}

namespace {

// The size of the last rendering of a template: the next one reserves it at once instead of
// growing (and copying) its buffer step by step: a worksheet of 44 MB grown by doubling
// copies 60 MB and touches 124 MB of fresh pages. Shared by all threads, since a server's
// requests go to whichever handler thread is free: kept per thread, the guess was missing
// for most of them. Kept by the template's address; a template made where a freed one was,
// or an entry read while another thread writes it, only gives a wrong guess.
struct SizeGuess {
  std::atomic<const void*> key{nullptr};
  std::atomic<size_t> size{0};
};
std::array<SizeGuess, 256> sizeGuesses;

SizeGuess& guessOf(const void* key) {
  return sizeGuesses[(reinterpret_cast<uintptr_t>(key) >> 4) % sizeGuesses.size()];
}

size_t lastSize(const Graph& tmpl) {
  const void* key = tmpl.data().get();
  const SizeGuess& g = guessOf(key);
  return g.key.load(std::memory_order_relaxed) == key ? g.size.load(std::memory_order_relaxed) : 0;
}

void keepSize(const Graph& tmpl, size_t size) {
  const void* key = tmpl.data().get();
  SizeGuess& g = guessOf(key);
  g.key.store(key, std::memory_order_relaxed);
  g.size.store(size, std::memory_order_relaxed);
}

constexpr size_t kMinReserved = 4096;

// A rendering far smaller than the guess gives the rest back: its text may be kept (in a
// context, a cache) long after the page, and one huge rendering must not make every later
// one hold as much.
void fitGuess(std::string& out) {
  if (out.capacity() > 2 * out.size() + (size_t{64} << 10)) out.shrink_to_fit();
}

// Renders into out, which the caller's buffer may already hold; o is the caller's.
Error render(const Graph& tmpl, const Graph& context, const EvalOptions& caller, std::string& out,
             bool* own) {
  EvalOptions o = caller;
  ++o.templates;
  o.printedInto = nullptr;  // the items print into out themselves
  std::optional<RenderBudget> budget;
  if (!o.budget) o.budget = &budget.emplace();
  std::optional<internal::ContextNames> names;
  if (!o.contextNames) o.contextNames = &names.emplace(context);
  *own = budget.has_value();
  process(tmpl, context, o, out);
  return o.budget->spent() ? Error{o.budget->why()} : Error{};
}

}  // namespace

Result<std::string> Process(const Graph& tmpl, const Graph& context, const EvalOptions& caller) {
  if (caller.templates >= kMaxTemplateNesting) return Error{"template nesting too deep"};
  std::string out;
  // Some room over the last size: a page that grew a little is not copied again.
  size_t guess = lastSize(tmpl);
  guess += guess / 8;
  const size_t cap = caller.budget ? caller.budget->limits().outputBytes : CurrentRenderLimits().outputBytes;
  out.reserve(std::clamp<size_t>(guess, kMinReserved, std::max(cap, kMinReserved)));
  bool own = false;
  Error failed = render(tmpl, context, caller, out, &own);
  keepSize(tmpl, out.size());
  // Past a cap the outermost render gives the error in place of its output.
  if (!failed.text.empty()) {
    std::string shown = own ? failed.text : std::string();
    return Result<std::string>(std::move(shown), std::move(failed));
  }
  fitGuess(out);
  return out;
}

std::optional<Error> ProcessInto(const Graph& tmpl, const Graph& context, const EvalOptions& caller,
                                 std::string& out) {
  if (caller.templates >= kMaxTemplateNesting) return Error{"template nesting too deep"};
  const size_t start = out.size();
  bool own = false;
  Error failed = render(tmpl, context, caller, out, &own);
  if (failed.text.empty()) return std::nullopt;
  if (own) {
    out.resize(start);
    out += failed.text;
  }
  return failed;
}

}  // namespace qarn
