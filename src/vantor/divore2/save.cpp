// Saving revisions: every change of the store goes through Db::save.
//
// One save, on the writer under the save lock and in one transaction: one id row and one
// log row are added, and the node's current row is replaced (add, update) or removed
// (delete). Revisions are never changed by saving.
#include <algorithm>
#include <unordered_set>

#include "qarn/format.h"
#include "qarn/logging.h"
#include "vantor/divore2/db.h"
#include "vantor/divore2/internal/forms.h"
#include "vantor/divore2/internal/store.h"
#include "vantor/divore2/views.h"

namespace divore2 {

using internal::Connection;
using qarn::Error;
using internal::field;
using qarn::Graph;

namespace {

constexpr const char* kEmptyObject = "empty object or missing fields";
constexpr const char* kLocked = "database locked by another user";
constexpr const char* kNoRandom = "no random source for a new id";
constexpr const char* kFixedNode = "the root and the trash cannot be deleted";
constexpr const char* kNoUser = "a save from a page needs the session user";
constexpr const char* kNoDestination = "the destination node does not exist";
constexpr const char* kRootMove = "the root cannot be moved";
constexpr const char* kBelowItself = "an item cannot be moved below itself or an item below it";
constexpr const char* kStale = "the item was changed after the form was loaded";
constexpr int kMaxFormObjects = 100;

bool isFixedNode(std::string_view id) { return id == "1" || id == "3"; }

// The values under tags joined by single blanks, without outer white space.
std::string tagsText(const Graph& rec) {
  std::string s;
  for (const Graph& t : rec.Node("tags").Out()) {
    if (!s.empty()) s.push_back(' ');
    qarn::AppendString(t.This(), s);
  }
  return std::string(qarn::Trim(s));
}

// Each field of g replaces every field of its name in the stored record, in g's order.
Graph merge(const Graph& stored, const Graph& g) {
  for (const Graph& f : g.Out()) {
    stored.Delete(f.This());
    stored.MutableOut().push_back(f);
  }
  return stored;
}

std::string formObject(int k) { return k == 0 ? "obj" : "obj" + std::to_string(k); }

// "$obj.id", "$obj1.id" ... "$obj99.id": the form object it names, else empty.
std::string_view referencedObject(std::string_view v) {
  if (v.size() < 7 || v.substr(0, 4) != "$obj" || v.substr(v.size() - 3) != ".id") return {};
  std::string_view name = v.substr(1, v.size() - 4);
  std::string_view digits = name.substr(3);
  if (digits.empty()) return name;
  if (digits.size() > 2 || digits[0] == '0') return {};
  for (char ch : digits)
    if (ch < '0' || ch > '9') return {};
  return name;
}

Status failed(const std::string& e) { return Error{e}; }

}  // namespace

Status Db::save(const Graph& g, Mode mode) {
  if (!g || g.Out().empty()) return Error{kEmptyObject};
  if (!IsFree(g)) return Error{kLocked};
  return s_->write(
      [&](Connection& c) -> Status {
        internal::Transaction tx(c);
        if (tx.beginError()) return tx.beginError();
        std::string uid = hexUUID();
        if (uid.empty()) return Error{kNoRandom};
        const int64_t now = s_->nowMs();
        g.NodeSet("uid", uid);
        g.NodeSet("time", now);
        Graph rec = g;
        std::string id = g.Node("id").String();
        if (id.empty()) {
          id = hexUUID();
          if (id.empty()) return Error{kNoRandom};
          g.NodeSet("id", id);
        } else if (mode == Mode::kUpdate) {
          Graph stored = internal::getId(c, id);
          if (!stored) return Error{kEmptyObject};
          rec = merge(stored, g);
        } else if (mode == Mode::kDelete) {
          if (qarn::Status e = internal::execute(c, "delete from current where id = ?1", {id}); !e.ok()) return e;
          if (qarn::Status e = internal::dropTagWords(c, id); !e.ok()) return e;
        }
        // Whatever the way a deletion mark comes in, the root and the trash stay.
        if (isFixedNode(id) && (mode == Mode::kDelete || rec.Node("_DELETED"))) return Error{kFixedNode};

        auto ins = c.prepare("insert into id(id, uid, time) values(?1, ?2, ?3)");
        if (!ins.ok()) return ins.error;
        ins.value.bind(1, id).bind(2, uid).bind(3, now);
        if (!ins.value.run()) return Error{ins.value.errorText()};
        std::string x0 = rec.Node("x0").String();
        if (x0.empty()) {
          x0 = std::to_string(c.lastInsertRowid());
          rec.NodeSet("x0", x0);
        }

        // A record that would not read back exactly is refused, never cut.
        auto text = rec.CheckedText();
        if (!text.ok()) return text.error;
        if (qarn::Status e = internal::execute(c, "insert into log(uid, data) values(?1, ?2)",
                                       {uid, text.value}); !e.ok())
          return e;
        if (mode != Mode::kDelete) {
          std::string x1 = rec.Node("x1").String(), y = rec.Node("y").String(),
                      in = rec.Node("in").String(), out = rec.Node("out").String(),
                      tags = tagsText(rec);
          if (qarn::Status e = internal::execute(c,
                                         "replace into current(id, uid, x0, x1, y, \"in\", out, "
                                         "tags) values(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                                         {id, uid, x0, x1, y, in, out, tags}); !e.ok())
            return e;
          if (qarn::Status e = internal::writeTagWords(c, id, tags); !e.ok()) return e;
        }
        return tx.commit();
      },
      failed);
}

Status Db::Together(const std::function<Status()>& saves) {
  return s_->write(
      [&](Connection& c) -> Status {
        internal::Transaction tx(c);
        if (tx.beginError()) return tx.beginError();
        if (qarn::Status e = saves(); !e.ok()) return e;  // the transaction rolls back
        return tx.commit();
      },
      failed);
}

Status Db::Add(const Graph& record) {
  std::string rel = record.Node("_rel_y").String();
  if (rel.empty()) return save(record, Mode::kAdd);
  std::string upper = record.Node("in").String();
  record.Delete(qarn::Value("_rel_y"));
  record.Delete(qarn::Value("in"));
  // The node and its link, or neither: a link to nothing, or a node without its place.
  return Together([&]() -> Status {
    if (qarn::Status e = save(record, Mode::kAdd); !e.ok()) return e;
    return save(internal::linkRecord(rel, upper, record.Node("id").String()), Mode::kAdd);
  });
}

Status Db::Update(const Graph& record) { return save(record, Mode::kUpdate); }

Status Db::saveForms(const Graph& request, std::string_view user, Mode mode,
                     internal::Refusal& why) {
  // Without a user a save would have no author and pass every edit lock.
  if (user.empty()) return Error{kNoUser};
  struct Posted {
    std::string name;
    Graph object;
    Graph asPosted;  // put back when nothing is saved, so the form can come back filled
    std::string base;
  };
  std::vector<Posted> objects;
  for (int k = 0; k < kMaxFormObjects; ++k) {
    std::string name = formObject(k);
    Graph o = request.Node(name);
    if (!o || o.Out().empty()) break;
    objects.push_back({std::move(name), o, o.Clone(), {}});
  }
  auto putBack = [&] {
    for (const Posted& p : objects) {
      for (Graph& child : request.MutableOut()) {
        if (child.same(p.object) && p.asPosted) child = p.asPosted;
      }
    }
  };
  // Every object is checked before anything is saved.
  for (Posted& p : objects) {
    const Graph& o = p.object;
    // Tag selectors post an empty value first, so that clearing every tag still sends the
    // field; that value is no tag.
    if (Graph tags = o.Node("tags")) {
      qarn::ChildList& out = tags.MutableOut();
      out.erase(std::remove_if(out.begin(), out.end(),
                               [](const Graph& v) { return v.This().isText() && v.This().textView().empty(); }),
                out.end());
    }
    p.base = o.Node(internal::kBaseField).String();
    o.Delete(qarn::Value(internal::kBaseField));
    // The author is the caller's user, never a posted field.
    o.Delete(qarn::Value("u"));
    o.MutableOut().push_back(field("u", user));
    for (const Graph& f : o.Out()) {
      std::string problem = internal::valueProblem(f.ThisString(), f);
      if (problem.empty()) continue;
      why.cause = internal::kCauseValue;
      why.field = p.name + "." + f.ThisString();
      why.problem = problem;
      QLOG(why.field, "not saved:", problem);
      putBack();
      return Error{why.field + " " + problem};
    }
    std::string id = o.Node("id").String();
    std::string holder = id.empty() ? std::string() : IdLocked(id);
    if (!holder.empty() && holder != user) {
      why.cause = internal::kCauseLocked;
      why.holder = holder;
      QLOG(p.name, "not saved:", kLocked);
      putBack();
      return Error{kLocked};
    }
  }
  // One post, one transaction: an object without its link, or a link to nothing, never stays.
  Status result = Together([&]() -> Status {
    for (const Posted& p : objects) {
      // Only a reference to another object's new id is replaced; other "$" texts (formulas)
      // are saved as written.
      for (const Graph& f : p.object.Out()) {
        for (const Graph& v : f.Out()) {
          if (!v.This().isText()) continue;
          std::string_view ref = referencedObject(v.This().textView());
          if (!ref.empty()) v.SetThis(qarn::Value(request.Node(ref).Node("id").String()));
        }
      }
      if (mode == Mode::kUpdate && !p.base.empty()) {
        // Read under the save lock: no save can come between this test and the save.
        Graph current = RecordView(*this).GetId(p.object.Node("id").String());
        if (current && current.Node("uid").String() != p.base) {
          why.cause = internal::kCauseConflict;
          why.current = current;
          return Error{kStale};
        }
      }
      if (qarn::Status e = save(p.object, mode); !e.ok()) return e;
    }
    return std::nullopt;
  });
  if (!result.ok()) {
    QLOG("form post not saved:", result.errorText());
    putBack();
  }
  return result;
}

Status Db::Adds(const Graph& request, std::string_view user) {
  if (user.empty()) return Error{kNoUser};
  internal::Refusal why;
  (void)saveForms(request, user, Mode::kAdd, why);
  return std::nullopt;
}

Status Db::Updates(const Graph& request, std::string_view user) {
  QLOGF("Update:\n%s", request.Text());
  if (user.empty()) return Error{kNoUser};
  internal::Refusal why;
  (void)saveForms(request, user, Mode::kUpdate, why);
  return std::nullopt;
}

Graph Db::FormAdds(const Graph& request, std::string_view user) {
  internal::Refusal why;
  Status result = saveForms(request, user, Mode::kAdd, why);
  return internal::outcome("add", result, why);
}

Graph Db::FormUpdates(const Graph& request, std::string_view user) {
  QLOGF("Update:\n%s", request.Text());
  internal::Refusal why;
  Status result = saveForms(request, user, Mode::kUpdate, why);
  return internal::outcome("upd", result, why);
}

Graph Db::FormDelete(std::string_view id, std::string_view user) {
  internal::Refusal why;
  Status result;
  std::string holder = id.empty() ? std::string() : IdLocked(id);
  if (user.empty()) {
    result = Error{kNoUser};
  } else if (!holder.empty() && holder != user) {
    // The same refusal as an edit of the item.
    why.holder = holder;
    result = Error{kLocked};
  } else {
    result = DeleteId(id);
  }
  return internal::outcome("del", result, why);
}

Graph Db::FormMove(std::string_view id, std::string_view toId, std::string_view rel,
                   std::string_view user) {
  internal::Refusal why;
  std::string holder = id.empty() ? std::string() : IdLocked(id);
  if (holder != user) why.holder = holder;
  return internal::outcome("move", Switch(id, toId, rel, user), why);
}

bool Db::isBelow(std::string_view node, std::string_view top) {
  // Upwards from node: the ends of its parent links and its own in field. Types and
  // precedence do not place a node below another.
  static constexpr std::string_view kParents =
      "select \"in\" from current where out = ?1 and y not in ('⊃', '≺') and \"in\" != ''\n"
      "union select \"in\" from current where id = ?1 and \"in\" != ''";
  std::unordered_set<std::string> seen{std::string(node)};
  std::vector<std::string> todo{std::string(node)};
  while (!todo.empty()) {
    std::string n = std::move(todo.back());
    todo.pop_back();
    if (n == top) return true;
    auto rows = s_->read([&](Connection& c) { return internal::selectTexts(c, kParents, {n}); },
                         [](const std::string& e) -> qarn::Result<internal::Rows> { return Error{e}; });
    // A walk that cannot be read is taken as a cycle: the move is refused.
    if (!rows.ok()) return true;
    for (auto& row : rows.value.rows) {
      if (seen.insert(row[0]).second) todo.push_back(std::move(row[0]));
    }
  }
  return false;
}

Status Db::Switch(std::string_view id, std::string_view toId, std::string_view rel,
                  std::string_view user) {
  Graph rec = RecordView(*this).GetId(id);
  Graph to = RecordView(*this).GetId(toId);
  QLOGF("Switch id %s (y=%s) to %s (y=%s) rel=[%s]\n", id, rec.Node("y").String(), toId,
        to.Node("y").String(), rel);
  if (id.empty()) return Error{"missing parameters"};
  if (user.empty()) return Error{kNoUser};
  if (id == "1") return Error{kRootMove};
  std::string holder = IdLocked(id);
  if (!holder.empty() && holder != user) return Error{kLocked};
  if (toId.empty()) return DeleteId(id);
  // GetId also answers a revision uid: the destination must be a live node.
  if (to.Node("id").String() != toId) return Error{kNoDestination};
  // The old links go only with the new link and the node's new revision.
  return Together([&]() -> Status {
    // Below itself the node and what hangs below it would be cut off from the root.
    if (isBelow(toId, id)) return Error{kBelowItself};
    Graph node = RecordView(*this).GetId(id);
    if (!rel.empty()) {
      if (!node) return Error{kEmptyObject};
      if (qarn::Status e = deleteLinks(id); !e.ok()) return e;
      Graph link = internal::linkRecord(rel, toId, id);
      link.MutableOut().push_back(field("u", user));
      if (qarn::Status e = Add(link); !e.ok()) return e;
      QLOGF("link added:\n%s\n", link.Text());
      node.Delete(qarn::Value("in"));
      node.NodeSet("u", user);
      return Add(node);
    }
    node.NodeSet("in", toId);
    node.NodeSet("u", user);
    return save(node, Mode::kUpdate);
  });
}

// ---- deletion

Status Db::deleteRecord(const Graph& g) {
  std::string id = g.Node("id").String();
  QLOGF("going to delete: %s\n", id);
  if (!g || g.Out().empty()) return Error{"empty object"};
  if (id.empty()) return Error{"missing id field"};
  if (isFixedNode(id)) return Error{kFixedNode};
  // A tombstone has no u, so edit locks never stop a deletion.
  Graph t = Graph::New();
  t.MutableOut() = {field("id", id), Graph::New(qarn::Value("_DELETED"))};
  return save(t, Mode::kDelete);
}

Status Db::Delete(const Graph& record) {
  std::string id = record.Node("id").String();
  if (id.empty()) return std::nullopt;
  if (isFixedNode(id)) return Error{kFixedNode};
  // The node with its parent links, or nothing.
  return Together([&]() -> Status {
    if (qarn::Status e = deleteLinks(id); !e.ok()) return e;
    return deleteRecord(record);
  });
}

Status Db::DeleteId(std::string_view id) {
  Graph rec = RecordView(*this).GetId(id);
  if (!rec) return std::nullopt;
  return Delete(rec);
}

Status Db::DeleteLinks(std::string_view id) {
  return Together([&] { return deleteLinks(id); });
}

Status Db::deleteLinks(std::string_view id) {
  Graph links =
      RecordView(*this).Query("select id from current where out = ?1", {{std::string(id)}});
  for (const Graph& link : links.Out()) {
    if (link.Out().empty()) continue;  // a row without a stored revision
    if (qarn::Status e = deleteRecord(link); !e.ok()) return e;
  }
  return std::nullopt;
}

void Db::DeleteTree(std::string_view id) {
  if (id.empty()) return;
  // Depth first without recursion; a node already visited is not entered again, so
  // cycles of links end the walk.
  struct Frame {
    std::vector<std::vector<std::string>> rows;  // id, out of the rows below the node
    size_t next = 0;
    bool entered = false;  // the subtree of rows[next] is done or running
  };
  std::unordered_set<std::string> visited;
  std::vector<Frame> stack;
  // The walk goes on past a node that cannot be deleted.
  auto deleteLogged = [&](const std::string& node) {
    if (qarn::Status e = DeleteId(node); !e.ok()) QLOG("DeleteTree", node, e.errorText());
  };
  auto enter = [&](const std::string& node) {
    if (!visited.insert(node).second) return;
    int64_t n;
    if (!qarn::ParseInt64(node, &n)) deleteLogged(node);
    Frame f;
    auto rows = s_->read(
        [&](Connection& c) {
          return internal::selectTexts(c, "select id, out from current where \"in\" = ?1",
                                       {node});
        },
        [](const std::string& e) -> qarn::Result<internal::Rows> { return Error{e}; });
    if (rows.ok()) {
      f.rows = std::move(rows.value.rows);
    } else {
      QLOG("DeleteTree", node, rows.errorText());
    }
    stack.push_back(std::move(f));
  };
  enter(std::string(id));
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.rows.size()) {
      stack.pop_back();
      continue;
    }
    if (!f.entered) {
      f.entered = true;
      std::string out = f.rows[f.next][1];
      if (!out.empty()) {
        enter(out);  // may move the stack's frames
        continue;
      }
    }
    std::string rowId = f.rows[f.next][0];
    f.entered = false;
    ++f.next;
    deleteLogged(rowId);
  }
}

}  // namespace divore2
