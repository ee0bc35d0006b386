// Freeing what a stopped call built, without making its caller wait.
//
// A read that is stopped (Ctrl-C) ends by unwinding, and every container it
// built is freed on the way out: millions of rows, groups or fetched values
// take tenths of a second, or seconds, to free one by one, and the caller
// waits for all of it before it sees the stop. Instead, a container left
// while a call unwinds is moved into a box and handed to a thread that
// frees boxes in the background and ends when none is left
// (FreeAsideOnStop): the call goes on unwinding at once, and the memory is
// returned a moment later.
//
// A container freed in the middle of a call that runs on (a stage's input,
// once the next stage has its rows; the fields read for a filter, once it
// has decided) is freed in pieces with a poll between them (free_in_pieces,
// cut_in_pieces, free_map_in_pieces): a stop that comes meanwhile is seen
// within a piece, and the pieces not yet freed are handed aside.
//
// What is handed aside must own everything its destructor touches (values,
// strings, maps of them): it is destroyed on another thread while the engine
// goes on. Where the thread cannot be had, boxes are freed where they are.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <new>
#include <type_traits>
#include <utility>

#include "common/interrupt.h"

namespace morvane {

namespace free_aside_detail {

struct Box {
  virtual ~Box() = default;
  Box* next = nullptr;
};

template <typename T>
struct BoxOf final : Box {
  explicit BoxOf(T& from) noexcept : value(std::move(from)) {}
  T value;
};

// Queues `box` for the freeing thread (starting it on first use); frees it
// here when no thread can be had.
void hand_over(Box* box) noexcept;

}  // namespace free_aside_detail

// Moves `value` (left empty) to the freeing thread. When no memory is left
// for the box, `value` stays where it is, to be freed by its owner.
template <typename T>
void free_aside(T& value) noexcept {
  static_assert(std::is_nothrow_move_constructible_v<T>);
  auto* box = new (std::nothrow) free_aside_detail::BoxOf<T>(value);
  if (box) free_aside_detail::hand_over(box);
}

// Merges the small blocks freed so far in the heap this thread allocates
// from. The C library keeps small freed blocks on lists and merges them all
// at the next large allocation or free: after millions of blocks that one
// step takes tenths of a second with no poll in it. A freeing in pieces
// merges after each piece, so that a piece costs what it frees.
void merge_freed_blocks() noexcept;

// Waits until everything handed aside so far has been freed (for tests and
// for measuring memory).
void wait_for_freed_aside();

namespace free_aside_detail {

// Between two pieces of a freeing: merges what the piece freed, then polls;
// a stop hands what is left of `items` aside.
template <typename T>
void end_piece(T& items) {
  merge_freed_blocks();
  try {
    check_interrupt();
  } catch (...) {
    free_aside(items);
    throw;
  }
}

}  // namespace free_aside_detail

// Hands `value` aside when the scope is left by an exception (a stopped call,
// or an error), and leaves it to its owner otherwise. Declare it after the
// container, so that it runs first.
template <typename T>
class FreeAsideOnStop {
 public:
  explicit FreeAsideOnStop(T& value) : value_(value), unwinding_(std::uncaught_exceptions()) {}
  ~FreeAsideOnStop() {
    if (std::uncaught_exceptions() > unwinding_) free_aside(value_);
  }
  FreeAsideOnStop(const FreeAsideOnStop&) = delete;
  FreeAsideOnStop& operator=(const FreeAsideOnStop&) = delete;

 private:
  T& value_;
  int unwinding_;
};

// Cuts `items` (a vector) to its first `keep` elements, freeing the others
// from the end `block` at a time (fewer for elements that each own many
// objects) and polling for a stop between blocks (a cut of one block or less
// polls not at all). A stop hands the elements not yet freed aside before it
// ends the call.
template <typename Vector>
void cut_in_pieces(Vector& items, size_t keep, size_t block = 4096) {
  while (items.size() > keep) {
    const size_t n = std::min(block, items.size() - keep);
    items.erase(items.end() - static_cast<std::ptrdiff_t>(n), items.end());
    if (items.size() == keep) break;
    free_aside_detail::end_piece(items);
  }
}

// Frees every element of `items` and its storage, as cut_in_pieces does.
template <typename Vector>
void free_in_pieces(Vector& items, size_t block = 4096) {
  cut_in_pieces(items, 0, block);
  Vector().swap(items);
}

// Frees every entry of `items` (a hash map or set whose erase leaves the
// other iterators valid) and its storage, a block of entries at a time with
// a poll between blocks, as free_in_pieces does for a vector.
template <typename Map>
void free_map_in_pieces(Map& items) {
  constexpr size_t kBlock = 4096;
  size_t n = 0;
  for (auto it = items.begin(); it != items.end();) {
    items.erase(it++);
    if (++n == kBlock && it != items.end()) {
      n = 0;
      free_aside_detail::end_piece(items);
    }
  }
  Map().swap(items);
}

}  // namespace morvane
