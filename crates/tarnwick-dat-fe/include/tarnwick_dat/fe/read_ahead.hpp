// Work done in order on a second thread ahead of the caller that uses it: items 0, 1, 2, ... of
// a count, each made by the user's `produce`, handed over a batch at a time, at most a bounded
// number of batches ahead. `extract` reads, decompresses and prepares its files through it
// while it names them; `create` reads (and packs) its inputs through it while it writes them
// (fe::InputReadAhead).
//
// What the caller sees is what producing each item at its turn would give, so that no message,
// count or stop depends on the thread:
// - the items in order, each once, then the end (nullptr, again on every further call);
// - nothing past an item whose `produce` says stop: it is the last item given, and no later
//   item is produced;
// - an exception thrown by `produce` is thrown again from next() at that item's turn, after the
//   items before it, and again on every further call;
// - without a second thread (fewer than two items, or no thread to be had) each item is
//   produced on the caller's thread when next() asks for it, and nothing is produced ahead.
// The destructor stops the producing between two items and waits for it; items produced and
// never taken are dropped with the read-ahead.
//
// The memory is bounded by the batches: at most `batches` of them are out at once (the one the
// caller is taking items from included), each of at most `batch_items` items and, where the
// user gives each item's size before it is produced, of at most `batch_bytes` bytes (an item
// larger than that is a batch of its own). Items and a batch's bytes are kept from round to
// round, so that a long run allocates only for an item larger than any before it in its place.
// A hand-over costs a wake-up per batch, not per item: the caller is woken when a batch is ready,
// the producing thread when half the batches are free.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <tarnwick_dat/bytes.hpp>
#include <thread>
#include <utility>
#include <vector>

namespace tarnwick_dat::fe {

namespace detail {

// The hand-over beneath OrderedReadAhead, apart from what a batch holds: `slots` batches go
// round, used in turn; `fill` makes the next batch in the slot given. The locking lives here
// once.
class BatchQueue {
 public:
  // Makes the next batch in slot `slot` and says whether another batch follows. `ahead` is
  // false when it runs on the caller's thread, at the batch's turn. An exception it throws ends
  // the batches: the batch it was making is handed over as it is, then take() throws it.
  using Fill = std::function<bool(std::size_t slot, bool ahead)>;

  // With `thread` false, or no thread to be had, every batch is made in take().
  BatchQueue(std::size_t slots, bool thread, Fill fill);
  BatchQueue(const BatchQueue&) = delete;
  BatchQueue& operator=(const BatchQueue&) = delete;
  ~BatchQueue();

  // The slot of the next batch (the batch given before is free again), or nullopt after the
  // last, again on every further call; the exception that ended the batches, if one did.
  std::optional<std::size_t> take();
  // Whether the producing is to stop: the destructor has begun. Read between two items.
  bool stopping() const { return stop_.load(std::memory_order_relaxed); }
  bool threaded() const { return thread_.joinable(); }

 private:
  void run();

  const std::size_t slots_;
  const Fill fill_;
  std::mutex mutex_;
  std::condition_variable producer_wake_;
  std::condition_variable consumer_wake_;
  std::size_t filled_ = 0;    // batches made
  std::size_t taken_ = 0;     // batches given to the caller; all but the last given are free
  std::size_t released_ = 0;  // batches the caller is done with
  bool ended_ = false;        // the last batch is made
  bool producer_waiting_ = false;
  bool consumer_waiting_ = false;
  std::exception_ptr failure_;  // what ended the batches, if anything threw
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: it runs on everything above
};

}  // namespace detail

template <class Item>
class OrderedReadAhead {
 public:
  struct Bounds {
    std::size_t batches = 4;  // batches out at once, at most
    std::size_t batch_items = std::numeric_limits<std::size_t>::max();
    std::size_t batch_bytes = std::numeric_limits<std::size_t>::max();
  };
  // A batch's bytes, which its items may share: an item appends its bytes at `used` and moves
  // `used` past them. `data` keeps its length from round to round (it only grows), so memory
  // refilled is neither allocated nor cleared again; it is at least `used` long.
  struct Room {
    Bytes data;
    std::size_t used = 0;
  };
  // Makes item `index` in `item` (what an earlier round left there, with its memory), on the
  // producing thread; returns false to stop after it.
  using Produce = std::function<bool(std::size_t index, Item& item, Room& room)>;
  // The bytes item `index` will put in its batch's room, as known before it is made (for
  // `batch_bytes`).
  using SizeAhead = std::function<std::size_t(std::size_t index)>;

  OrderedReadAhead(std::size_t count, Bounds bounds, Produce produce, SizeAhead size_ahead = {})
      : count_(count),
        bounds_(bounds),
        produce_(std::move(produce)),
        size_ahead_(std::move(size_ahead)),
        batches_(bounds.batches),
        queue_(bounds.batches, count >= 2,
               [this](std::size_t slot, bool ahead) { return fill(batches_[slot], ahead); }) {}
  OrderedReadAhead(const OrderedReadAhead&) = delete;
  OrderedReadAhead& operator=(const OrderedReadAhead&) = delete;

  // The next item, valid until the next call; nullptr after the last (see above).
  Item* next() {
    while (current_ == nullptr || position_ == current_->count) {
      current_ = nullptr;
      const std::optional<std::size_t> slot = queue_.take();
      if (!slot) return nullptr;
      current_ = &batches_[*slot];
      position_ = 0;
    }
    return &current_->items[position_++];
  }
  // The room of the batch of the item next() gave last.
  ByteView room() const { return ByteView(current_->room.data).first(current_->room.used); }
  // Whether items are made on a second thread, ahead of their turn.
  bool ahead() const { return queue_.threaded(); }

 private:
  struct Batch {
    std::vector<Item> items;  // the first `count` hold this round's items
    std::size_t count = 0;
    Room room;
  };

  // The next items into `batch`, as many as its bounds let in (one at a time on the caller's
  // thread); whether any item is left to make.
  bool fill(Batch& batch, bool ahead) {
    batch.count = 0;
    batch.room.used = 0;
    const std::size_t most = ahead ? bounds_.batch_items : 1;
    while (next_index_ < count_ && batch.count < most && !queue_.stopping()) {
      if (batch.count > 0 && size_ahead_ &&
          batch.room.used + size_ahead_(next_index_) > bounds_.batch_bytes)
        break;
      if (batch.items.size() == batch.count) batch.items.emplace_back();
      // An exception leaves the batch with the items before this one.
      const bool go_on = produce_(next_index_, batch.items[batch.count], batch.room);
      ++batch.count;
      ++next_index_;
      if (!go_on) return false;
    }
    return next_index_ < count_;
  }

  const std::size_t count_;
  const Bounds bounds_;
  const Produce produce_;
  const SizeAhead size_ahead_;
  std::vector<Batch> batches_;
  std::size_t next_index_ = 0;  // the producing side's: the next item to make
  Batch* current_ = nullptr;    // the caller's: the batch it takes items from
  std::size_t position_ = 0;
  detail::BatchQueue queue_;  // last: its thread runs on everything above
};

}  // namespace tarnwick_dat::fe
