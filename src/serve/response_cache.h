#pragma once
// In-memory cache of the service's successful replies to the page's GET
// requests under /api. Entries are kept apart by the credential the request
// carries (hashed into the key), live as long as the service's max-age says
// (at most an hour), may be served stale while one refresh runs, and are
// bounded in number and in size (key, headers and body of each counted).
// Nothing is written to disk.

#include <chrono>
#include <cstdint>
#include <list>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/http_client.h"
#include "platform/scheme_exchange.h"

namespace qn {

inline constexpr std::uint64_t kCacheMaxBodyBytes = 1'572'864;   // one reply
// All entries together, each counted by its key, its headers' names and
// values, and its body: an empty reply costs what its key and headers hold.
inline constexpr std::uint64_t kCacheMaxTotalBytes = 25'165'824;
// Entries at most, whatever their size: each costs bookkeeping besides its
// bytes (about 1 KiB with the allocator's share).
inline constexpr std::size_t kCacheMaxEntries = 4'096;
inline constexpr std::uint64_t kCacheMaxFreshSeconds = 3'600;
inline constexpr std::uint64_t kCacheMaxStaleSeconds = 86'400;

// A stored reply. Never changed once stored: lookups hand out the entry
// itself, and the replies made from it share its body, so a hit copies no
// body bytes however large.
struct CacheEntry {
  int status = 200;
  HttpHeaders headers;  // lower-case names, in the reply's order
  HttpBody body;       // shared with the reply it was stored from
  std::chrono::steady_clock::time_point stored_at;
  std::chrono::seconds fresh_for{0};
  std::chrono::seconds stale_for{0};
};

struct CacheLookup {
  enum class Kind { Fresh, Stale, Miss };
  Kind kind = Kind::Miss;
  std::shared_ptr<const CacheEntry> entry;  // set for Fresh and Stale
};


// The key of a GET request: a hash of its Authorization value and its path
// and query; none when the request must bypass the cache.
std::optional<std::string> cache_key(std::string_view path_and_query, const HttpHeaders& headers);
// Whether the page asked for a reply from the service rather than the cache.
bool request_wants_fresh(const HttpHeaders& headers);

// The reply the page gets for a cached entry, marked "hit" or "stale".
SchemeResponse response_from_cache(const CacheEntry& entry, std::string_view marker);

class ResponseCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `clock` defaults to the monotonic clock; tests pass their own.
  static std::shared_ptr<ResponseCache> create(Clock clock = {});

  explicit ResponseCache(Clock clock);

  CacheLookup lookup(const std::string& key);
  // Keeps the reply only when it is cacheable; otherwise changes nothing.
  void store(const std::string& key, const SchemeResponse& reply);
  // True only when no refresh of the key was running; marks it as running.
  bool begin_refresh(const std::string& key);
  void finish_refresh(const std::string& key);
  // Drops every entry; running refreshes keep their marks.
  void clear();

  struct Stats {
    std::size_t entries = 0;
    std::uint64_t bytes = 0;
  };
  Stats stats();

  // The entry that `reply` would become, or none when it is not cacheable.
  static std::optional<CacheEntry> make_entry(const SchemeResponse& reply,
                                              std::chrono::steady_clock::time_point now);
  // What an entry counts against kCacheMaxTotalBytes: its key, its headers'
  // names and values, and its body.
  static std::uint64_t entry_bytes(const std::string& key, const CacheEntry& entry);

 private:
  friend struct ResponseCacheTestAccess;

  // Holds the lock. An exception while it is held may leave the containers
  // half updated, so the cache then marks itself broken and from then on
  // acts as if switched off.
  class Guard {
   public:
    explicit Guard(ResponseCache& cache)
        : cache_(cache), lock_(cache.mutex_), exceptions_(std::uncaught_exceptions()) {}
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) cache_.broken_ = true;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    [[nodiscard]] bool broken() const { return cache_.broken_; }

   private:
    ResponseCache& cache_;
    std::lock_guard<std::mutex> lock_;
    int exceptions_;
  };

  struct Slot {
    std::shared_ptr<const CacheEntry> entry;
    std::list<std::string>::iterator at;  // its key's place in `order_`
    std::uint64_t bytes = 0;              // entry_bytes() of it
  };
  using Dropped = std::vector<std::shared_ptr<const CacheEntry>>;

  // Under the lock: takes the entry out, keeping its bytes in `dropped` to
  // be freed after the lock is let go.
  void remove(std::unordered_map<std::string, Slot>::iterator it, Dropped& dropped);

  Clock clock_;
  std::mutex mutex_;
  bool broken_ = false;
  std::list<std::string> order_;  // oldest store first
  std::unordered_map<std::string, Slot> entries_;
  std::unordered_set<std::string> refreshing_;
  std::uint64_t bytes_ = 0;
};

}  // namespace qn
