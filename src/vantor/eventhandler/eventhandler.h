// EventHandler: the sink of levelled text items that the byte parser and the document
// reader report to, and the tree built from them; the items and their levels are kept in
// qarn::SimpleEventHandler, the one collector of levelled items.
//
// Item i was reported at level levels[i]; Graph() appends each item to the latest item one
// level up (the latest one of that level, whatever branch it was in). Items with no such
// item, at a negative level or deeper than qarn::kMaxDepth, are left out of the tree.
//
// Not thread-safe: one reader fills a handler.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qarn/graph.h"
#include "qarn/lexer.h"

namespace vantor::eventhandler {

// What a reader reports to: items at a current level that it raises and lowers.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Add(std::string_view text) = 0;
  virtual void Inc() = 0;
  virtual void Dec() = 0;
  virtual void Delete() = 0;
  virtual int Level() const = 0;
  virtual void SetLevel(int level) = 0;
};

class EventHandler final : public Sink {
 public:
  void Add(std::string_view text) override { items_.Add(std::string(text)); }
  void AddAt(std::string_view text, int level) { items_.AddAt(std::string(text), level); }
  void Inc() override { items_.Inc(); }
  void Dec() override { items_.Dec(); }
  int Level() const override { return items_.Level(); }
  void SetLevel(int level) override { items_.SetLevel(level); }
  // Removes the last item; nothing on an empty handler.
  void Delete() override { items_.Delete(); }

  size_t Len() const { return items_.size(); }
  // The text and level of item i, or ("", -1) out of range.
  std::pair<std::string_view, int> Item(int64_t i) const {
    if (i < 0 || static_cast<uint64_t>(i) >= items_.size()) return {{}, -1};
    auto k = static_cast<size_t>(i);
    return {items_.item(k).textView(), items_.level(k)};
  }
  // The tree of the items under a root without value.
  qarn::Graph Graph() const;

  int max() const { return items_.max(); }
  void reserve(size_t n) { items_.reserve(n); }

 private:
  qarn::SimpleEventHandler items_;
};

}  // namespace vantor::eventhandler
