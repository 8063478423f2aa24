#include "qarn/internal/node_arena.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

namespace qarn::internal {

namespace {

// The count a block starts with. Each freed node takes one off, and the arena takes off the
// rest less the nodes it carved when it leaves the block: whoever brings it to zero frees
// the block, so a carved node costs one atomic step, at its freeing.
constexpr int32_t kUnretired = NodeArena::Block::kUnretired;
// Blocks stay below the size from which the allocator sorts freed memory in bulk (1,024
// bytes with glibc): larger ones made every block cost a sweep over all small chunks freed
// since the last one.
constexpr size_t kBlockBytes = 984;
// An arena that has carved this many blocks (a compiled page, a large record; a store
// record takes fewer) goes on in blocks of kLargeBlockBytes: one allocation, and one
// sweep, for eight times the nodes. Small graphs keep small blocks, so a node kept from
// one holds little memory with it.
constexpr int kSmallBlocks = 8;
constexpr size_t kLargeBlockBytes = 8 * 1024 - 32;
// Room a node takes, its count included, so that a small block holds fifteen.
constexpr size_t kNodeRoom = sizeof(NodeData);
// Longer child lists come from the heap: few, and a carved one would leave much of a
// block unused.
constexpr size_t kMaxCarvedList = 32;

}  // namespace

static_assert((kBlockBytes - sizeof(NodeArena::Block)) % kNodeRoom == 0,
              "a small block holds whole nodes");

namespace {

using Block = NodeArena::Block;

// Blocks freed on a thread, kept for its next arenas: the blocks of a parsed record come
// back when it is freed, and the next record takes them without the heap.
constexpr int kSpareBlocks = 8;
struct SpareBlocks {
  void* blocks[kSpareBlocks];
  int n = 0;
  ~SpareBlocks();
};
// Set once the thread's spares are gone (at thread exit): from then on blocks go to the heap.
thread_local bool sparesGone = false;
thread_local SpareBlocks spares;

SpareBlocks::~SpareBlocks() {
  sparesGone = true;
  while (n > 0) ::operator delete(blocks[--n]);
}

// Spares are small blocks; large ones come from the heap and go back to it.
void* takeBlock(size_t bytes) {
  if (bytes == kBlockBytes && !sparesGone && spares.n > 0) return spares.blocks[--spares.n];
  return ::operator new(bytes);
}

void release(Block* b, int32_t n) {
  if (b->refs.fetch_sub(n, std::memory_order_acq_rel) == n) {
    const bool small = b->bytes == kBlockBytes;
    b->~Block();
    if (small && !sparesGone && spares.n < kSpareBlocks) {
      spares.blocks[spares.n++] = b;
    } else {
      ::operator delete(b);
    }
  }
}

// A freed node's step off its block's count waits on its thread while the next nodes freed
// are of the same block (those of one record are freed together): freeing a record costs
// one atomic step a block rather than one a node. A thread holds back at most one block
// this way, until it frees a node of another block or ends.
struct HeldSteps {
  Block* block = nullptr;
  int32_t n = 0;
};
thread_local HeldSteps held;
thread_local bool heldGone = false;
struct HeldAtExit {
  bool armed = false;
  ~HeldAtExit();
};
thread_local HeldAtExit heldAtExit;

HeldAtExit::~HeldAtExit() {
  heldGone = true;
  HeldSteps h = held;
  held = {};
  if (h.block) release(h.block, h.n);
}

[[gnu::noinline]] void releaseNodeOfAnotherBlock(Block* b) {
  if (heldGone) {
    release(b, 1);
    return;
  }
  heldAtExit.armed = true;  // the thread's end gives the held steps back
  HeldSteps h = held;
  held = {b, 1};
  if (h.block) release(h.block, h.n);
}

// In line: nearly every node freed is of the block held.
inline void releaseNode(Block* b) {
  if (held.block == b) {
    ++held.n;
    return;
  }
  releaseNodeOfAnotherBlock(b);
}

}  // namespace

void releaseCarved(void* block) noexcept { releaseNode(static_cast<Block*>(block)); }

void destroyNode(NodeHead* head) noexcept {
  auto* n = static_cast<NodeData*>(head);
  const uint16_t offset = n->blockOffset;
  n->~NodeData();
  if (offset) {
    releaseNode(reinterpret_cast<Block*>(reinterpret_cast<char*>(n) - offset));
  } else {
    ::operator delete(n, sizeof(NodeData));
  }
}

NodeArena::~NodeArena() {
  if (block_) release(block_, kUnretired - block_->carved);
}

void NodeArena::nextBlock() {
  const int32_t ordinal = block_ ? block_->ordinal + 1 : 0;
  if (block_) release(block_, kUnretired - block_->carved);
  size_t bytes = ordinal < kSmallBlocks ? kBlockBytes : kLargeBlockBytes;
  // The last block of a graph whose size was told holds what is left of it, not a block's
  // worth of unused room.
  if (expected_ > 0) bytes = std::min(bytes, sizeof(Block) + expected_ * kNodeRoom);
  void* memory = takeBlock(bytes);
  block_ = new (memory) Block;
  block_->next = block_->begin();
  block_->bytes = static_cast<uint32_t>(bytes);
  block_->ordinal = ordinal;
}

void NodeArena::Reserve(ChildList& list, size_t n) {
  if (n <= list.capacity()) return;
  if (n > kMaxCarvedList) {
    list.reserve(n);
    return;
  }
  const size_t bytes = ChildList::kRoomHead + n * sizeof(Graph);
  auto fits = [&] { return block_ && static_cast<size_t>(block_->end() - block_->next) >= bytes; };
  if (!fits()) nextBlock();
  if (!fits()) {  // a last block sized to the nodes told
    list.reserve(n);
    return;
  }
  char* room = block_->next;
  block_->next += bytes;
  ++block_->carved;
  *reinterpret_cast<void**>(room) = block_;
  list.moveTo(reinterpret_cast<Graph*>(room + ChildList::kRoomHead), n);
}

void NodeArena::fill(ChildList& list, Graph* first, size_t n) {
  if (!list.empty()) {
    list.reserve(list.size() + n);
    for (size_t i = 0; i < n; ++i) list.push_back(std::move(first[i]));
    return;
  }
  Reserve(list, n);
  // Moved by their bytes, as ChildList::take moves a list.
  Graph* to = list.data();
  for (size_t i = 0; i < n; ++i) {
    std::memcpy(static_cast<void*>(to + i), static_cast<const void*>(first + i), sizeof(Graph));
    new (first + i) Graph();
  }
  list.size_ = static_cast<uint32_t>(n);
}

}  // namespace qarn::internal
