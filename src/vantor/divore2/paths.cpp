// Code paths, tags, the breadcrumb, subtree copies and the document comparison.
#include <sqlite3.h>

#include <algorithm>

#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "qarn/format.h"
#include "qarn/logging.h"
#include "vantor/divore2/db.h"
#include "vantor/divore2/internal/navigator.h"
#include "vantor/divore2/internal/store.h"
#include "vantor/divore2/views.h"
#include "vantor/document/document.h"

namespace divore2 {

using internal::Connection;
using qarn::Graph;

namespace {

// Relations that lead from a node to the parents its breadcrumb shows, by preference.
constexpr std::string_view kParentRelations[] = {"-", "∋", "*", "[", "→", "⇒"};

}  // namespace

std::string RecordView::Path(std::string_view id) {
  return s_->read(
      [&](Connection& c) {
        std::vector<std::string> codes;
        std::unordered_set<std::string> seen;
        std::string node(id);
        // A chain of in fields that returns to a node ends there.
        while (codes.size() < static_cast<size_t>(qarn::kMaxDepth) && seen.insert(node).second) {
          Graph rec = internal::getId(c, node);
          std::string kind = rec.Node("y").String();
          if (std::string_view("amei").find(kind) == std::string_view::npos) break;
          codes.push_back(rec.Node("x0").String());
          if (node == "1") break;
          node = rec.Node("in").String();
          if (node.empty()) break;
        }
        std::string path;
        for (auto it = codes.rbegin(); it != codes.rend(); ++it) path += "/" + *it;
        return path;
      },
      [](const std::string& e) {
        QLOG(e);
        return std::string();
      });
}

std::string RecordView::GetFirstByPath(std::string_view path) {
  std::string_view p = path;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string node = "1";
  // "" and "/" have no segment: the root.
  if (!p.empty()) {
    for (size_t start = 0;;) {
      size_t end = p.find('/', start);
      std::string segment(p.substr(start, end == std::string_view::npos ? p.npos : end - start));
      QLOG(segment);
      Graph rows = Query("select id from current where \"in\" = ?1 and x0 = ?2", {{node, segment}});
      QLOG(rows.Len());
      QLOG(rows.Text());
      if (rows.Out().empty()) return "?";
      node = rows.GetAt(0).ThisString();
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  QLOG("item", node);
  return node;
}

namespace {

// A piece of a tag without blanks and pattern characters lies inside one word of the tags
// column, so the words that hold it find the same rows as the pattern on the whole column.
bool wordPattern(std::string_view tag) {
  return !tag.empty() && tag.find_first_of(" %_") == std::string_view::npos;
}

}  // namespace

Graph RecordView::GetByTag(std::string_view tag) {
  using Rows = internal::Store::KeptRows;
  std::optional<Rows> rows = s_->readKept(
      "tag " + std::string(tag),
      [&](Connection& c) -> std::optional<Rows> {
        // One statement for the records too. The words are visited one index step each
        // (few, however many nodes carry them), and ties of x1 keep the order of current's
        // rows.
        auto st = c.prepare(
            wordPattern(tag)
                ? "with recursive w(word) as (select min(word) from tag_words union all "
                  "select (select min(word) from tag_words where word > w.word) from w "
                  "where w.word is not null) "
                  "select c1.id, log.data from current c1 left join log on log.uid = c1.uid "
                  "where c1.id in (select t.id from w join tag_words t on t.word = w.word "
                  "where w.word like '%' || ?1 || '%') order by c1.x1, c1.rowid"
                : "select c1.id, log.data from current c1 left join log on log.uid = c1.uid "
                  "where c1.tags like '%' || ?1 || '%' order by c1.x1, c1.rowid");
        if (!st.ok()) {
          QLOG(st.errorText());
          return std::nullopt;
        }
        st.value.bind(1, tag);
        Rows out;
        int rc;
        while ((rc = st.value.step()) == SQLITE_ROW) {
          auto& row = out.emplace_back();
          row.id = st.value.columnText(0);
          if (!st.value.columnIsNull(1)) row.data = std::string(st.value.columnText(1));
        }
        if (rc != SQLITE_DONE) {
          QLOG(st.value.errorText());
          return std::nullopt;
        }
        return out;
      },
      [](const std::string& e) -> std::optional<Rows> {
        QLOG(e);
        return std::nullopt;
      });
  Graph list = internal::emptyList();
  if (!rows) return list;
  for (const auto& row : *rows) {
    if (row.id.empty() || !row.data)
      internal::addEmptyEntry(list);
    else
      list.MutableOut().push_back(internal::parseRecord(*row.data, row.id));
  }
  return list;
}

std::string RecordView::Breadcrumb(std::string_view id, std::string_view x1) {
  if (id.empty()) return "";
  struct Parent {
    std::string rel, id, x1;
  };
  // The parents by every relation in one statement; the first relation that has any wins.
  // The relations are picked here: a list of them in the statement costs a temporary
  // table on every page.
  std::vector<Parent> parents = s_->readOne(
      [&](Connection& c) {
        std::vector<Parent> out;
        auto st = c.prepare(
            "select l.y, c1.id, c1.x1 from current l join current c1 on c1.id = l.\"in\" "
            "where l.out = ?1 order by c1.x1");
        if (!st.ok()) {
          QLOG(st.errorText());
          return out;
        }
        st.value.bind(1, id);
        int rc;
        while ((rc = st.value.step()) == SQLITE_ROW) {
          std::string_view y = st.value.columnText(0);
          if (std::find(std::begin(kParentRelations), std::end(kParentRelations), y) ==
              std::end(kParentRelations))
            continue;
          out.push_back({std::string(y), std::string(st.value.columnText(1)),
                         std::string(st.value.columnText(2))});
        }
        if (rc != SQLITE_DONE) {
          QLOG(st.value.errorText());
          out.clear();
        }
        return out;
      },
      [](const std::string& e) {
        QLOG(e);
        return std::vector<Parent>{};
      });
  std::string_view rel;
  for (std::string_view r : kParentRelations) {
    for (const Parent& p : parents)
      if (p.rel == r) rel = r;
    if (!rel.empty()) break;
  }
  if (rel.empty()) return qarn::EscapeXML(x1);
  std::string out;
  bool first = true;
  for (const Parent& p : parents) {
    if (p.rel != rel) continue;
    if (!first) out += ", &nbsp;";
    first = false;
    if (p.id == "1") {
      out += "<a href='/'>";
    } else {
      out += "<a href='/item/";
      qarn::AppendEscapedXML(out, p.id);
      out += "'>";
    }
    qarn::AppendEscapedXML(out, p.x1);
    out += "</a>";
  }
  std::string eid = qarn::EscapeXML(id);
  out += "<span style='color:#999;'>&nbsp; / &nbsp;</span>  <a href='/item/" + eid + "'>";
  qarn::AppendEscapedXML(out, x1);
  out += "</a>  &nbsp;&nbsp; <a href='/item/" + eid + "'></a>\n";
  return out;
}

void Db::CopyTree(std::string_view dest, std::string_view src, std::string_view link,
                  std::string_view user, std::string_view prefix) {
  QLOGF("divore.CopyTree %s from %s, link %s\n", dest, src, link);
  // The whole source tree is read first: saving as we go would meet the new copies when
  // the destination lies inside the source's own tree.
  struct Source {
    std::string id;
    Graph rec;
    std::vector<size_t> components;
  };
  std::vector<Source> tree;
  bool failed = false;
  s_->read(
      [&](Connection& c) {
        Graph rec = internal::getId(c, src);
        if (!rec) return;
        tree.push_back({std::string(src), rec, {}});
        struct Frame {
          size_t node;
          std::vector<std::string> components;
          size_t i = 0;
        };
        auto componentsOf = [&](const std::string& id) {
          std::vector<std::string> out;
          auto rows =
              internal::selectTexts(c, "select out, y from current where \"in\" = ?1", {id});
          if (!rows.ok()) {
            QLOG("CopyTree", src, "not copied:", rows.errorText());
            failed = true;
            return out;
          }
          for (const auto& r : rows.value.rows)
            if (r[1] == internal::kComponent) out.push_back(r[0]);
          return out;
        };
        // A component that contains its own ancestor ends the copy there; one shared by
        // several parents is read (and copied) once and linked below each copy.
        std::unordered_set<std::string> onPath{std::string(src)};
        std::unordered_map<std::string, size_t> index{{std::string(src), 0}};
        std::vector<Frame> stack;
        stack.push_back({0, componentsOf(tree[0].id)});
        while (!stack.empty() && !failed) {
          Frame& f = stack.back();
          if (f.i == f.components.size()) {
            onPath.erase(tree[f.node].id);
            stack.pop_back();
            continue;
          }
          std::string id = f.components[f.i++];
          if (onPath.count(id) || stack.size() >= static_cast<size_t>(qarn::kMaxDepth)) continue;
          if (auto known = index.find(id); known != index.end()) {
            tree[f.node].components.push_back(known->second);
            continue;
          }
          auto data = internal::getIdData(c, id);
          if (!data.ok()) {
            failed = data.errorText() != internal::kNoRows;
            continue;
          }
          size_t node = tree.size();
          tree[f.node].components.push_back(node);
          tree.push_back({id, internal::parseRecord(data.value, id), {}});
          index.emplace(id, node);
          onPath.insert(id);
          stack.push_back({node, componentsOf(id)});
        }
      },
      [&](const std::string& e) {
        QLOG(e);
        failed = true;
      });
  // Half a tree is no copy.
  if (tree.empty() || failed) return;

  // Depth first, as the source tree reads: each node, then its components.
  struct Step {
    size_t node;
    std::string dest, link;
  };
  std::vector<Step> steps{{0, std::string(dest), std::string(link)}};
  std::unordered_map<size_t, std::string> copies;  // node, id of its copy
  while (!steps.empty()) {
    Step s = std::move(steps.back());
    steps.pop_back();
    Source& source = tree[s.node];
    if (auto done = copies.find(s.node); done != copies.end()) {
      // A shared component: its one copy is linked below this copy too.
      if (qarn::Status e = Add(internal::linkRecord(s.link, s.dest, done->second)); !e.ok())
        QLOG("CopyTree", done->second, e.errorText());
      continue;
    }
    Graph g = source.rec;
    g.Delete(qarn::Value("id"));
    g.NodeSet("user", std::string(user));
    if (!s.dest.empty() && s.link.empty()) {
      g.NodeSet("in", s.dest);
    } else {
      g.Delete(qarn::Value("in"));
    }
    if (!prefix.empty()) g.NodeSet("x1", std::string(prefix) + " " + g.Node("x1").String());
    // Links to a copy that was not saved would point at nothing, and its components
    // would have no place.
    if (qarn::Status e = Add(g); !e.ok()) {
      QLOG("CopyTree", source.id, "not copied:", e.errorText());
      continue;
    }
    std::string copy = g.Node("id").String();
    copies.emplace(s.node, copy);
    if (qarn::Status e = Add(internal::linkRecord(internal::kTypeOf, source.id, copy)); !e.ok())
      QLOG("CopyTree", copy, e.errorText());
    if (!s.link.empty())
      if (qarn::Status e = Add(internal::linkRecord(s.link, s.dest, copy)); !e.ok()) QLOG("CopyTree", copy, e.errorText());
    for (auto it = source.components.rbegin(); it != source.components.rend(); ++it)
      steps.push_back({*it, copy, std::string(internal::kComponent)});
  }
}

std::string RecordView::DocCompare(std::string_view refId, std::string_view id) {
  Graph rec = GetId(id);
  if (!rec) return "[error] id not found " + qarn::EscapeXML(id);
  Graph ref = GetId(refId);
  if (!ref) return "[error] id not found " + qarn::EscapeXML(refId);
  vantor::document::Document d = vantor::document::New(rec.Node("doc").String());
  vantor::document::Document r = vantor::document::New(ref.Node("doc").String());
  auto [ok, message] = vantor::document::CompareStructure(d, r);
  return ok ? "ok" : message;
}

}  // namespace divore2
