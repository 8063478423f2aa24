/*
 * Turns records into look-up tables. Values splits a record's field into index values by kind.
 * Each SingleIndex maps a value to the log positions of the records that carry it. Index keeps one
 * SingleIndex per indexed field, plus every save's position and time per id. Add lists a record
 * under all of these, while Delete takes it out of the value tables only, so the id's save list
 * and the entry under its uid stay.
 */
#include "vantor/divore/index/index.h"

#include <algorithm>

#include "vantor/document/document.h"
#include "vantor/strings/text.h"

namespace divore::index {

namespace {

// Splits the field's text at blanks. Without lower, every word is kept, even a one-byte one. With
// lower, each word goes through CleanToLower and is kept only when longer than `longer` bytes. For
// example, "ab Xy" with longer 1 gives "ab" and "xy", while "A" is dropped.
void words(const qarn::Graph& field, size_t longer, bool lower, std::vector<std::string>& out) {
  std::string text = field.StringTxt();
  for (std::string_view w : vantor::strings::Fields(text)) {
    if (!lower) {
      out.emplace_back(w);
      continue;
    }
    std::string c = vantor::document::CleanToLower(w);
    if (c.size() > longer) out.push_back(std::move(c));
  }
}

}  // namespace

std::vector<std::string> Values(const qarn::Graph& record, std::string_view key,
                                std::string_view typ) {
  std::vector<std::string> out;
  qarn::Graph field = record.Node(key);
  // A missing field gives no values, whatever the kind.
  if (!field) return out;
  if (typ == "t") {
    words(field, 0, false, out);
  } else if (typ == "u") {
    words(field, 1, true, out);
  } else if (typ == "u2") {
    words(field, 2, true, out);
  } else if (std::string v = field.String(); !v.empty()) {
    out.push_back(std::move(v));
  }
  return out;
}

const Positions* SingleIndex::find(std::string_view value) const {
  auto it = index_.find(std::string(value));
  return it == index_.end() ? nullptr : &it->second;
}

void SingleIndex::add(const std::string& value, int64_t pos) {
  // The first sight of a value creates its empty list here.
  Positions& list = index_[value];
  // Saves append at the end of the log, so positions come in rising order and a repeat
  // can only be the last one; the scan is for positions added out of order.
  if (list.empty() || list.back() < pos) {
    list.push_back(pos);
  } else if (std::find(list.begin(), list.end(), pos) == list.end()) {
    list.push_back(pos);
  }
}

void SingleIndex::remove(const std::string& value, int64_t pos) {
  auto it = index_.find(value);
  if (it == index_.end()) return;
  Positions& list = it->second;
  // Positions are unique under a value and mostly in rising order: try the binary search
  // first.
  auto at = std::lower_bound(list.begin(), list.end(), pos);
  // On an unsorted list the binary search can miss a listed position, so the linear scan decides.
  if (at == list.end() || *at != pos) at = std::find(list.begin(), list.end(), pos);
  if (at == list.end()) return;
  list.erase(at);
  // A value left with no positions is dropped, so find returns null for it.
  if (list.empty()) index_.erase(it);
}

void Index::AddIndex(std::string key, std::string typ) {
  if (index(key)) return;
  indexes_.emplace_back(std::move(key), std::move(typ));
}

void Index::reserve(size_t n) {
  IdIndex_.reserve(n);
  // The "id" table lists each record twice, under its id and under its uid.
  for (SingleIndex& si : indexes_)
    if (si.key() == "id") si.reserve(2 * n);
}

void Index::Add(const qarn::Graph& record, int64_t pos) {
  std::string id = record.Node("id").String();
  // A record without an id goes into no table at all.
  if (id.empty()) return;
  // The save's time is the record's "time" as an integer, or 0. Delete never removes these
  // entries.
  IdIndex_[id].push_back({pos, record.Node("time").Int64(0)});
  for (SingleIndex& si : indexes_) {
    qarn::Graph field = record.Node(si.key());
    if (!field) continue;
    for (const std::string& v : Values(record, si.key(), si.typ())) si.add(v, pos);
    if (si.key() == "id") {
      // The uid is listed at the same position. Values in Delete never yields the uid, so this
      // entry outlives the record's removal.
      if (std::string uid = record.Node("uid").String(); !uid.empty()) si.add(uid, pos);
    }
    // std::max only ever raises the counter.
    if (si.typ() == "i") counter_ = std::max(counter_, field.Int64(0));
  }
}

void Index::Delete(const qarn::Graph& record, int64_t pos) {
  if (pos < 0 || record.Node("id").String().empty()) return;
  for (SingleIndex& si : indexes_) {
    if (!record.Node(si.key())) continue;
    for (const std::string& v : Values(record, si.key(), si.typ())) si.remove(v, pos);
  }
}

const SingleIndex* Index::index(std::string_view key) const {
  for (const SingleIndex& si : indexes_)
    if (si.key() == key) return &si;
  return nullptr;
}

int64_t Index::Last(std::string_view key, std::string_view value) const {
  const SingleIndex* si = index(key);
  const Positions* list = si ? si->find(value) : nullptr;
  // This is the last position added, which is not always the highest.
  return list && !list->empty() ? list->back() : -1;
}

const std::vector<IdTime>* Index::saves(std::string_view id) const {
  auto it = IdIndex_.find(std::string(id));
  return it == IdIndex_.end() ? nullptr : &it->second;
}

}  // namespace divore::index
