/*
 * Keeps loaded results by key up to a byte limit, dropping the least recently used, and lets
 * callers of one key share a single load. A slot's mutex covers its load, while mutex_ covers the
 * map, the order and the counts.
 */
#include <tarnwick_dat/mount/content_cache.hpp>

namespace tarnwick_dat::mount {

ContentCache::ContentCache(std::uint64_t limit_bytes) : limit_(limit_bytes) {}

ContentCache::Result ContentCache::get(std::uint64_t key, const Loader& load) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(key);
    if (it != slots_.end()) {
      slot = it->second;
      lru_.splice(lru_.begin(), lru_, slot->position);
    } else {
      slot = std::make_shared<Slot>();
      lru_.push_front(key);
      slot->position = lru_.begin();
      slots_.emplace(key, slot);
    }
  }

  // mutex_ is free by now, so a slow load holds up only callers of the same key.
  std::lock_guard slot_lock(slot->mutex);
  if (!slot->ready) {
    slot->result = load();
    slot->ready = true;
    // Failures are cached too, at the length of their message.
    const std::uint64_t cost = slot->result ? (*slot->result)->size() : slot->result.error().size();
    std::lock_guard lock(mutex_);
    ++stats_.loads;
    // The slot may have been dropped while its loader ran; then it is only the callers'.
    auto it = slots_.find(key);
    if (it != slots_.end() && it->second == slot) {
      slot->cost = cost;
      stats_.bytes += cost;
      evict_locked();
    }
  }
  return slot->result;
}

void ContentCache::evict_locked() {
  // A content larger than the limit drops even itself; callers keep theirs through the shared
  // pointer.
  while (stats_.bytes > limit_ && !lru_.empty()) {
    const std::uint64_t key = lru_.back();
    lru_.pop_back();
    auto it = slots_.find(key);
    stats_.bytes -= it->second->cost;
    slots_.erase(it);
    ++stats_.evictions;
  }
}

ContentCache::Stats ContentCache::stats() const {
  std::lock_guard lock(mutex_);
  Stats stats = stats_;
  stats.entries = slots_.size();
  return stats;
}

}  // namespace tarnwick_dat::mount
