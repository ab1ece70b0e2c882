// The ordered read-ahead beneath extract and create. Whatever the two threads do, the caller gets
// the items in order, each once with its bytes, nothing past a stop, an exception at its item's
// turn and again after it, and the producing never runs further ahead than its bounds; without
// a second thread nothing is made ahead.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <tarnwick_dat/fe/read_ahead.hpp>
#include <thread>
#include <vector>

namespace tarnwick_dat::fe {
namespace {

// An item as create makes one: its bytes in the batch's room, and a list of its own as extract's
// items hold, so that a slot reused too early or a room overwritten under the caller shows.
struct Made {
  std::size_t index = 0;
  std::size_t offset = 0;
  std::size_t length = 0;
  Bytes own;
};
using ReadAhead = OrderedReadAhead<Made>;

Bytes pattern(std::size_t index, std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>((i * 13 + index * 71 + i / 199) & 0xFF);
  return bytes;
}

constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

struct Case {
  const char* what;
  std::size_t count;
  ReadAhead::Bounds bounds;
  std::size_t (*size)(std::size_t index);    // each item's bytes in the room
  std::optional<std::size_t> stop_at = {};   // produce says stop at this item
  std::optional<std::size_t> throw_at = {};  // produce throws at this item
  std::optional<std::size_t> taken = {};     // the caller takes this many, then drops it
  bool slow_producer = false;
  bool slow_consumer = false;
};

std::size_t small(std::size_t index) { return index % 7 == 3 ? 0 : 20 + index % 50; }
std::size_t up_to_400(std::size_t index) { return index * 37 % 401; }
std::size_t some_large(std::size_t index) { return index % 5 == 2 ? 2500 : 100; }

void pause() { std::this_thread::sleep_for(std::chrono::microseconds(50)); }

TEST(OrderedReadAheadTest, GivesTheItemsInOrderWithinItsBounds) {
  const ReadAhead::Bounds by_twos{.batches = 4, .batch_items = 2};
  const ReadAhead::Bounds by_bytes{.batches = 4, .batch_bytes = 1000};
  const ReadAhead::Bounds by_threes{.batches = 4, .batch_items = 3};
  const std::vector<Case> cases = {
      {.what = "no item", .count = 0, .bounds = by_twos, .size = small},
      {.what = "one item, made at its turn on the caller's thread",
       .count = 1,
       .bounds = by_twos,
       .size = small},
      {.what = "items by twos, four batches out (extract's)",
       .count = 150,
       .bounds = by_twos,
       .size = small},
      {.what = "a slow caller: the producing waits for free batches",
       .count = 150,
       .bounds = by_twos,
       .size = small,
       .slow_consumer = true},
      {.what = "a slow producer: the caller waits for each batch",
       .count = 60,
       .bounds = by_twos,
       .size = small,
       .slow_producer = true},
      {.what = "batches of at most 1000 bytes (create's)",
       .count = 300,
       .bounds = by_bytes,
       .size = up_to_400},
      {.what = "batches by bytes, a slow caller",
       .count = 300,
       .bounds = by_bytes,
       .size = up_to_400,
       .slow_consumer = true},
      {.what = "items larger than a batch between small ones",
       .count = 40,
       .bounds = by_bytes,
       .size = some_large},
      {.what = "batches bounded by both",
       .count = 200,
       .bounds = {.batches = 3, .batch_items = 4, .batch_bytes = 300},
       .size = up_to_400},
      {.what = "a stop: nothing past the item that says so",
       .count = 100,
       .bounds = by_twos,
       .size = small,
       .stop_at = 37},
      {.what = "a stop at the first item",
       .count = 100,
       .bounds = by_twos,
       .size = small,
       .stop_at = 0},
      {.what = "a stop at the last item",
       .count = 10,
       .bounds = by_twos,
       .size = small,
       .stop_at = 9},
      {.what = "a stop in a batch by bytes, a slow caller",
       .count = 300,
       .bounds = by_bytes,
       .size = up_to_400,
       .stop_at = 123,
       .slow_consumer = true},
      {.what = "an exception at its item's turn, after the items before it",
       .count = 100,
       .bounds = by_threes,
       .size = small,
       .throw_at = 41},
      {.what = "an exception at the first item of a batch",
       .count = 100,
       .bounds = by_threes,
       .size = small,
       .throw_at = 6},
      {.what = "an exception in the only item, without a thread",
       .count = 1,
       .bounds = by_twos,
       .size = small,
       .throw_at = 0},
      {.what = "an exception in a batch by bytes",
       .count = 300,
       .bounds = by_bytes,
       .size = up_to_400,
       .throw_at = 77},
      {.what = "the caller stops early: the producing stops",
       .count = 100000,
       .bounds = by_twos,
       .size = small,
       .taken = 5},
      {.what = "the caller stops early beside a slow producer",
       .count = 1000,
       .bounds = by_bytes,
       .size = up_to_400,
       .taken = 3,
       .slow_producer = true},
      {.what = "the caller stops before a stop",
       .count = 100,
       .bounds = by_twos,
       .size = small,
       .stop_at = 50,
       .taken = 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A batch holds at most batch_bytes, or one item larger than that.
    std::size_t largest = 0;
    for (std::size_t i = 0; i < c.count; ++i) largest = std::max(largest, c.size(i));
    const std::size_t batch_most = std::max(c.bounds.batch_bytes, largest);

    std::mutex mutex;
    std::vector<std::size_t> produced;       // in the order made
    std::vector<std::thread::id> producers;  // the threads they were made on
    std::vector<std::string> overreaching;   // made further ahead than the bounds let
    std::atomic<std::size_t> asked{0};       // the item the caller asks for next
    {
      ReadAhead ahead(
          c.count, c.bounds,
          [&](std::size_t index, Made& made, ReadAhead::Room& room) {
            if (c.slow_producer) pause();
            {
              std::lock_guard lock(mutex);
              produced.push_back(index);
              producers.push_back(std::this_thread::get_id());
              const std::size_t first = asked.load();
              if (index >= first && c.bounds.batch_items != kAll &&
                  index - first >= c.bounds.batches * c.bounds.batch_items)
                overreaching.push_back("item " + std::to_string(index) + " with the caller at " +
                                       std::to_string(first));
              if (c.bounds.batch_bytes != kAll) {
                std::size_t bytes = 0;
                for (std::size_t i = first; i <= index; ++i) bytes += c.size(i);
                if (bytes > c.bounds.batches * batch_most)
                  overreaching.push_back(std::to_string(bytes) + " bytes out at item " +
                                         std::to_string(index));
              }
            }
            if (c.throw_at == index) throw std::runtime_error("item " + std::to_string(index));
            made.index = index;
            made.offset = room.used;
            made.length = c.size(index);
            made.own = pattern(index + 1, 3 + index % 5);
            const Bytes bytes = pattern(index, made.length);
            if (room.data.size() < room.used + bytes.size())
              room.data.resize(room.used + bytes.size());
            std::copy(bytes.begin(), bytes.end(),
                      room.data.begin() + static_cast<std::ptrdiff_t>(room.used));
            room.used += bytes.size();
            return c.stop_at != index;
          },
          [&](std::size_t index) { return c.size(index); });
      if (c.count < 2) {
        EXPECT_FALSE(ahead.ahead());
        std::lock_guard lock(mutex);
        EXPECT_TRUE(produced.empty()) << "made before it was asked for";
      } else {
        EXPECT_TRUE(ahead.ahead());
      }

      // The items the caller gets: up to the stop or the end, before an exception.
      std::size_t given = c.count;
      if (c.stop_at) given = std::min(given, *c.stop_at + 1);
      const bool throws = c.throw_at && *c.throw_at < given;
      if (throws) given = *c.throw_at;
      const std::size_t taking = std::min(given, c.taken.value_or(given));
      for (std::size_t i = 0; i < taking; ++i) {
        asked = i;
        const Made* made = ahead.next();
        ASSERT_NE(made, nullptr) << "ended at " << i;
        ASSERT_EQ(made->index, i);
        EXPECT_EQ(made->own, pattern(i + 1, 3 + i % 5)) << "item " << i;
        const ByteView room = ahead.room();
        ASSERT_LE(made->offset + made->length, room.size()) << "item " << i;
        EXPECT_TRUE(
            std::ranges::equal(room.subspan(made->offset, made->length), pattern(i, c.size(i))))
            << "item " << i;
        if (c.slow_consumer) pause();
      }
      if (!c.taken) {
        asked = given;
        for (int again = 0; again < 2; ++again) {
          if (throws)
            EXPECT_THROW((void)ahead.next(), std::runtime_error);
          else
            EXPECT_EQ(ahead.next(), nullptr);
        }
      }
    }  // the destructor stops the producing and waits for it

    std::lock_guard lock(mutex);
    EXPECT_TRUE(overreaching.empty()) << overreaching.front();
    for (std::size_t i = 0; i < produced.size(); ++i) ASSERT_EQ(produced[i], i) << "made";
    if (!c.taken) {
      std::size_t made = c.count;
      if (c.stop_at) made = std::min(made, *c.stop_at + 1);
      if (c.throw_at && *c.throw_at < made) made = *c.throw_at + 1;
      EXPECT_EQ(produced.size(), made) << "made past the stop, or not every item";
    }
    if (c.count < 2) {
      for (const std::thread::id id : producers) EXPECT_EQ(id, std::this_thread::get_id());
    } else {
      for (const std::thread::id id : producers) EXPECT_NE(id, std::this_thread::get_id());
    }
  }
}

}  // namespace
}  // namespace tarnwick_dat::fe
