// Nodes made together, such as the nodes of one parsed record, carved from a few blocks of
// memory instead of one heap allocation each. A node knows its block by its distance back
// to it; a block returns to the heap once the arena has moved past it and the last node
// carved from it is freed.
//
// Thread safety: an arena is used by one thread; the nodes it made may be shared and freed
// on any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>
#include <utility>

#include "qarn/graph.h"

namespace qarn::internal {

class NodeArena {
 public:
  NodeArena() = default;
  // An arena for about `nodes` nodes (more may come): its last block is sized to what is
  // left of them.
  explicit NodeArena(size_t nodes) : expected_(nodes) {}
  ~NodeArena();
  NodeArena(const NodeArena&) = delete;
  NodeArena& operator=(const NodeArena&) = delete;

  // A new node without children, as Graph::New gives it.
  Graph New(Value&& v) { return carved(new (carving()) NodeData(std::move(v))); }
  // A new node holding a text value, made in place.
  Graph NewText(std::string_view text) { return carved(new (carving()) NodeData(std::in_place, text)); }
  // Room for n children in the list (as its reserve), carved beside the nodes when small:
  // no allocation of its own, and freed with its block.
  void Reserve(ChildList& list, size_t n);
  // Moves the n graphs from `first` on into the empty list, in room as Reserve gives it;
  // they are null after.
  void Fill(ChildList& list, Graph* first, size_t n) {
    if (n > 1 || !list.empty()) {
      fill(list, first, n);
    } else if (n == 1) {
      list.push_back(std::move(*first));  // in the list's own place
    }
  }

  // Three words, so that a small block's room is a whole number of nodes.
  struct Block {
    // The count a block starts with (node_arena.cpp).
    static constexpr int32_t kUnretired = int32_t{1} << 30;
    std::atomic<int32_t> refs{kUnretired};
    int32_t carved = 0;  // the arena's thread only
    char* next = nullptr;
    uint32_t bytes = 0;  // of the block, header included
    int32_t ordinal = 0;  // blocks of the arena before this one

    char* begin() { return reinterpret_cast<char*>(this) + sizeof(Block); }
    char* end() { return reinterpret_cast<char*>(this) + bytes; }
  };

 private:
  void fill(ChildList& list, Graph* first, size_t n);
  void nextBlock();
  // Room for one more node; in line, as every node made takes this step.
  void* carving() {
    if (!block_ || static_cast<size_t>(block_->end() - block_->next) < sizeof(NodeData)) nextBlock();
    if (expected_ > 0) --expected_;
    void* room = block_->next;
    block_->next += sizeof(NodeData);
    ++block_->carved;
    return room;
  }
  // The node knows its block by the distance back to it.
  Graph carved(NodeData* n) {
    n->blockOffset = static_cast<uint16_t>(reinterpret_cast<char*>(n) - reinterpret_cast<char*>(block_));
    return Graph(NodePtr::adopt(n));
  }

  Block* block_ = nullptr;
  size_t expected_ = 0;  // nodes still to come as told, 0 when not told or past them
};

}  // namespace qarn::internal
