#include <system_error>
#include <tarnwick_dat/fe/read_ahead.hpp>

namespace tarnwick_dat::fe::detail {

BatchQueue::BatchQueue(std::size_t slots, bool thread, Fill fill)
    : slots_(slots), fill_(std::move(fill)) {
  if (!thread || slots_ < 2) return;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No second thread to be had: each batch is made when its turn comes.
  }
}

BatchQueue::~BatchQueue() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  producer_wake_.notify_one();
  thread_.join();
}

std::optional<std::size_t> BatchQueue::take() {
  if (!thread_.joinable()) {
    if (ended_) {
      if (failure_) std::rethrow_exception(failure_);
      return std::nullopt;
    }
    const std::size_t slot = filled_ % slots_;
    bool more = false;
    try {
      more = fill_(slot, false);
    } catch (...) {
      failure_ = std::current_exception();
    }
    ++filled_;
    ended_ = !more;
    return slot;
  }
  std::unique_lock lock(mutex_);
  released_ = taken_;
  // The producing thread sleeps only with every slot full; it is woken once half are free, so
  // that it makes a few batches in a row rather than one per wake-up.
  if (producer_waiting_ && slots_ - (filled_ - released_) >= (slots_ + 1) / 2)
    producer_wake_.notify_one();
  while (filled_ == taken_ && !ended_) {
    consumer_waiting_ = true;
    consumer_wake_.wait(lock);
  }
  consumer_waiting_ = false;
  if (filled_ == taken_) {
    if (failure_) std::rethrow_exception(failure_);
    return std::nullopt;
  }
  return taken_++ % slots_;
}

void BatchQueue::run() {
  // filled_ is written by this thread only (under the lock, which the caller reads it under).
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      while (filled_ - released_ >= slots_ && !stop_) {
        producer_waiting_ = true;
        producer_wake_.wait(lock);
      }
      producer_waiting_ = false;
      if (stop_) return;
    }
    bool more = false;
    std::exception_ptr failure;
    try {
      more = fill_(filled_ % slots_, true);
    } catch (...) {
      // An exception (no memory) ends the run on the caller's side, as if thrown there.
      failure = std::current_exception();
    }
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      ++filled_;
      if (!more) {
        ended_ = true;
        failure_ = failure;
      }
      wake = consumer_waiting_;
    }
    if (wake) consumer_wake_.notify_one();
    if (!more) return;
  }
}

}  // namespace tarnwick_dat::fe::detail
