// The store's query language:
//   select (* | field, ...) [from source] [where expression] {clause argument}
// with the clauses time (one word) and group, limit, order, offset (name lists). The
// condition is solved over the index without reading a record: equality on an indexed
// field lists its positions, "!=" excludes them, "&&" and "||" combine lists. Only the
// sources "links.in" and "links.out" and the first name of "order" change the result.
#include <algorithm>
#include <unordered_set>

#include "qarn/logging.h"
#include "vantor/divore/db.h"
#include "vantor/eventhandler/eventhandler.h"
#include "vantor/parser/parser.h"

namespace divore {

namespace {

using vantor::parser::Parser;

// A word: a run of bytes from "!" upward.
std::string word(Parser& p) {
  p.Space();
  size_t start = p.Ix;
  while (p.Ix < p.Buf.size() && static_cast<uint8_t>(p.Buf[p.Ix]) >= 0x21) ++p.Ix;
  return std::string(p.Buf.substr(start, p.Ix - start));
}

bool isFieldChar(char32_t c) { return vantor::parser::isUnicodeTokenChar(c) || c == '*' || c == '-'; }
bool isNameChar(char32_t c) { return vantor::parser::isUnicodeTokenChar(c); }

// Reports the statement's words to the parser's sink; false when it is no statement.
bool sql(Parser& p) {
  vantor::eventhandler::Sink& ev = *p.ev;
  int level = ev.Level();
  auto deeper = [&](auto&& read) {
    ev.Inc();
    read();
    ev.SetLevel(level);
  };
  if (word(p) != "select") return false;
  ev.Add("select");
  p.Space();
  if (p.Ix < p.Buf.size() && p.Buf[p.Ix] == '*') {
    ++p.Ix;
  } else {
    deeper([&] { p.TokenListEv(isFieldChar); });
  }
  std::string w = word(p);
  if (w == "from") {
    ev.Add(w);
    deeper([&] { ev.Add(word(p)); });
    w = word(p);
  }
  if (w == "where") {
    ev.Add(w);
    deeper([&] {
      p.Space();
      p.Expression();
    });
  }
  for (;;) {
    w = word(p);
    if (w == "time") {
      ev.Add(w);
      deeper([&] { ev.Add(word(p)); });
    } else if (w == "group" || w == "limit" || w == "order" || w == "offset") {
      ev.Add(w);
      deeper([&] {
        p.Space();
        p.TokenListEv(isNameChar);
      });
    } else {
      return true;
    }
  }
}

bool isOperator(const qarn::Graph& n) {
  const qarn::Value& v = n.This();
  return v.isText() && vantor::parser::Precedence(v.textView()) >= 0;
}

// What a solved node stands for.
enum class Solved { kNo, kIds, kIdsNot, kFilter };

}  // namespace

qarn::Result<qarn::Graph> NewSql(std::string_view statement) {
  vantor::eventhandler::EventHandler ev;
  Parser p;
  p.Buf = statement;
  p.ev = &ev;
  if (!sql(p)) return qarn::Error{"bad sql"};
  qarn::Graph g = ev.Graph();
  g.SetThis("!sql");
  vantor::parser::Ast(g.Node("where"));
  return g;
}

index::Positions Db::solve(const qarn::Graph& where) const {
  // Children before their parent, without recursion: a long chain of "&&" nests deeply.
  std::vector<qarn::Graph> order;
  {
    std::vector<std::pair<qarn::Graph, int>> stack{{where, 0}};
    std::unordered_set<const void*> seen;
    while (!stack.empty()) {
      auto [n, depth] = stack.back();
      stack.pop_back();
      if (!seen.insert(n.data().get()).second) continue;
      order.push_back(n);
      if (depth >= qarn::kMaxDepth) continue;
      for (const qarn::Graph& c : n.Out()) stack.push_back({c, depth + 1});
    }
    std::reverse(order.begin(), order.end());
  }
  // A solved node's positions: the index's own list (not copied) or a computed one.
  struct State {
    Solved kind = Solved::kNo;
    const index::Positions* list = nullptr;
    index::Positions own;
    const index::Positions& ids() const { return list ? *list : own; }
  };
  std::unordered_map<const void*, State> solved;
  auto stateOf = [&](const qarn::Graph& n) -> State* {
    auto it = solved.find(n.data().get());
    return it == solved.end() ? nullptr : &it->second;
  };
  // The positions of `list` that are (keep) or are not (!keep) in `set`, in list's order.
  // Index lists are in rising order: a binary search then avoids hashing a long list to
  // pick the few positions of a short one.
  auto filter = [](const index::Positions& list, const index::Positions& set, bool keep) {
    index::Positions out;
    if (std::is_sorted(set.begin(), set.end())) {
      for (int64_t p : list)
        if (std::binary_search(set.begin(), set.end(), p) == keep) out.push_back(p);
    } else {
      std::unordered_set<int64_t> in(set.begin(), set.end());
      for (int64_t p : list)
        if ((in.count(p) > 0) == keep) out.push_back(p);
    }
    return out;
  };
  static const index::Positions kNone;
  for (const qarn::Graph& n : order) {
    if (!isOperator(n) || n.Len() != 2) continue;
    const qarn::Graph& left = n.Out()[0];
    const qarn::Graph& right = n.Out()[1];
    std::string op(n.This().textView());
    State* l = stateOf(left);
    State* r = stateOf(right);
    Solved lk = l ? l->kind : Solved::kNo, rk = r ? r->kind : Solved::kNo;
    State out;
    if (lk == Solved::kIds && rk == Solved::kIds) {
      if (op == "&&") {
        out.own = filter(r->ids(), l->ids(), true);
      } else if (op == "||") {
        out.own = l->ids();
        out.own.insert(out.own.end(), r->ids().begin(), r->ids().end());
      } else {
        continue;
      }
      out.kind = Solved::kIds;
    } else if (op == "&&" && lk == Solved::kIds && rk == Solved::kIdsNot) {
      out.kind = Solved::kIds;
      out.own = filter(l->ids(), r->ids(), false);
    } else if (op == "&&" && lk == Solved::kIdsNot && rk == Solved::kIds) {
      out.kind = Solved::kIds;
      out.own = filter(r->ids(), l->ids(), false);
    } else if (!l && left.This().textView() == "!p") {
      std::string field = left.Len() > 0 ? left.Out()[0].ThisString() : "";
      if (field == "uid") field = "id";
      std::string value = right.This().textView() == "!string" ? right.String() : right.ThisString();
      if (const index::SingleIndex* si = index_.index(field)) {
        const index::Positions* list = si->find(value);
        out.list = list ? list : &kNone;
        out.kind = op == "!=" ? Solved::kIdsNot : Solved::kIds;
      } else {
        // No parent combines a filter: the query answers nothing.
        out.kind = Solved::kFilter;
        n.SetThis("_filter");
        n.Clear();
        n.Add(field);
        n.Add(value);
        n.Add(op);
      }
    } else {
      continue;
    }
    if (out.kind == Solved::kIds) n.SetThis("_ids");
    if (out.kind == Solved::kIdsNot) n.SetThis("_ids_not");
    if (out.kind != Solved::kFilter) n.Clear();
    solved[n.data().get()] = std::move(out);
  }
  // The root "where" is no operator: its answer is that of its first child, when solved.
  if (!isOperator(where)) {
    State* s = where.Len() > 0 ? stateOf(where.Out()[0]) : nullptr;
    return s && s->kind == Solved::kIds ? s->ids() : index::Positions{};
  }
  State* s = stateOf(where);
  return s ? s->ids() : index::Positions{};
}

std::pair<index::Positions, qarn::Graph> Db::sql(std::string_view statement) {
  auto tree = NewSql(statement);
  if (!tree.ok()) return {};
  qarn::Graph where = tree.value.Node("where");
  if (!where) return {};
  std::lock_guard lock(mu_);
  return {solve(where), tree.value};
}

qarn::Graph Db::Query(std::string statement) {
  qarn::Graph result = qarn::Graph::New("_");
  auto tree = NewSql(statement);
  if (!tree.ok()) return result;
  qarn::Graph where = tree.value.Node("where");
  if (!where) return result;
  std::string source = tree.value.Node("from").String();
  std::string linkField = source.starts_with("links.") ? source.substr(6) : "";
  {
    std::lock_guard lock(mu_);
    for (int64_t pos : solve(where)) {
      auto r = read(pos);
      if (!r.ok() || !r.value) continue;
      if (linkField.empty()) {
        result.Add(r.value);
        continue;
      }
      // The node at the link's end, holding the link.
      qarn::Graph link = r.value;
      std::string dest = link.Node(linkField).String();
      int64_t at = index_.Last("id", dest);
      auto node = at >= 0 ? read(at) : qarn::Result<qarn::Graph>(qarn::Graph{});
      if (!node.ok() || !node.value) {
        QLOG("error: orphaned link dest", dest, linkField);
        continue;
      }
      link.SetThis("_link");
      node.value.Add(link);
      result.Add(node.value);
    }
  }
  if (std::string by = tree.value.Node("order").String(); !by.empty()) result.Sort(by);
  return result;
}

}  // namespace divore
