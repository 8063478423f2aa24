// Index: the in-memory look-up tables of the older graph store over its record log. They
// find the live revision of a node by its id (or a revision by its uid) and the records
// that carry a value in a chosen field, as log positions (byte offsets of records).
//
// Index kinds of a field:
//   "i"   the field's text as one value; besides, counter keeps the highest integer seen
//   "t"   each word of the field (its children's texts joined by blanks, split at blanks)
//   "u"   each word in CleanToLower form, when longer than 1 byte
//   "u2"  likewise, when longer than 2 bytes
//   any other kind: the field's text as one value, when not empty; for the field "id"
//   also the record's uid, so that every revision stays reachable by its revision id
//
// Thread safety: none; the store guards its index with its lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qarn/graph.h"

namespace divore::index {

struct IdTime {
  int64_t Pos = 0;
  int64_t tstamp = 0;
};

using Positions = std::vector<int64_t>;

// The values a field gives for an index kind, in order (a value may come twice).
std::vector<std::string> Values(const qarn::Graph& record, std::string_view key,
                                std::string_view typ);

class SingleIndex {
 public:
  SingleIndex(std::string key, std::string typ) : key_(std::move(key)), typ_(std::move(typ)) {}

  const std::string& key() const { return key_; }
  const std::string& typ() const { return typ_; }
  // The positions under a value in the order added; null when none.
  const Positions* find(std::string_view value) const;

  // Each position at most once per value.
  void add(const std::string& value, int64_t pos);
  // Removes the position under the value, when listed.
  void remove(const std::string& value, int64_t pos);
  void reserve(size_t values) { index_.reserve(values); }

 private:
  std::string key_;
  std::string typ_;
  std::unordered_map<std::string, Positions> index_;
};

class Index {
 public:
  // Indexes the field with the kind; a field indexed already keeps its first kind.
  void AddIndex(std::string key, std::string typ);

  // Room for about n records (the id index holds two values each), against rehashing
  // while a log is read.
  void reserve(size_t n);

  // Lists the record at pos under its id (nothing without one) and under the values of
  // its indexed fields; a field of kind "i" raises counter to its integer value.
  void Add(const qarn::Graph& record, int64_t pos);
  // Removes the record at pos from the value tables (not the entry under its uid, not
  // IdIndex); nothing without an id or for a negative position.
  void Delete(const qarn::Graph& record, int64_t pos);

  // The index of a field; null when the field is not indexed.
  const SingleIndex* index(std::string_view key) const;
  // The last position listed under the value of an indexed field, or -1.
  int64_t Last(std::string_view key, std::string_view value) const;
  // Every save of a node id, in order.
  const std::vector<IdTime>* saves(std::string_view id) const;
  int64_t counter() const { return counter_; }

 private:
  std::unordered_map<std::string, std::vector<IdTime>> IdIndex_;
  std::vector<SingleIndex> indexes_;
  int64_t counter_ = 0;
};

}  // namespace divore::index
