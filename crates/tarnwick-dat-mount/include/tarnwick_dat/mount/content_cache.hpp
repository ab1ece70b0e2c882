// A bounded cache of file contents with least-recently-used eviction.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <tarnwick_dat/bytes.hpp>
#include <unordered_map>

namespace tarnwick_dat::mount {

// Contents keyed by inode number, each made once by a loader and shared by every reader. A
// content is charged its size against the limit; when the total passes the limit the least
// recently used entries are dropped (an entry larger than the whole limit is handed out but not
// kept). Readers hold their content through a shared pointer, so dropping an entry never pulls
// bytes away from a reader that still uses them.
//
// Failures are kept like contents: a damaged file is read, and reported, once.
//
// Thread-safe. Concurrent requests for the same key wait for one loader rather than each running
// their own.
class ContentCache {
 public:
  using Content = std::shared_ptr<const Bytes>;
  // A content, or a one-line reason why it cannot be had.
  using Result = std::expected<Content, std::string>;
  using Loader = std::function<Result()>;

  struct Stats {
    std::uint64_t bytes = 0;      // charged to the limit now
    std::uint64_t entries = 0;    // kept now
    std::uint64_t loads = 0;      // loader runs so far
    std::uint64_t evictions = 0;  // entries dropped so far
  };

  explicit ContentCache(std::uint64_t limit_bytes);
  ContentCache(const ContentCache&) = delete;
  ContentCache& operator=(const ContentCache&) = delete;

  // The entry under `key`, running `load` when there is none.
  Result get(std::uint64_t key, const Loader& load);

  Stats stats() const;

 private:
  struct Slot {
    std::mutex mutex;  // held while the loader runs
    bool ready = false;
    Result result;
    std::uint64_t cost = 0;
    std::list<std::uint64_t>::iterator position;  // in lru_
  };

  void evict_locked();

  const std::uint64_t limit_;
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Slot>> slots_;
  std::list<std::uint64_t> lru_;  // most recently used first
  Stats stats_;
};

}  // namespace tarnwick_dat::mount
