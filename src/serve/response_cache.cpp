/*
 * Decides which replies may be kept and under which key, and holds them in memory. store() has
 * make_entry() judge a reply, then files it at the back of `order_` and evicts from the front
 * until both limits hold; lookup() sorts a hit into fresh, stale or expired by its age. The map,
 * the list and `bytes_` describe the same entries, so they change together under the one mutex.
 * begin_refresh() and finish_refresh() work on a separate set of keys: a caller that got true from
 * the first must call the second, or that key cannot be refreshed again.
 */
#include "serve/response_cache.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <iterator>
#include <memory>
#include <unordered_map>
#include <vector>

#include "common/siphash.h"

namespace qn {
namespace {

bool has_header(const HttpHeaders& headers, std::string_view name) { return find_header(headers, name) != nullptr; }

// Vary may name only what the key or the proxy already accounts for.
bool vary_allows_caching(const std::string* vary) {
  if (vary == nullptr || !is_visible_ascii(*vary)) return true;
  // An empty piece names nothing and is let through; any other name, "*" included, rules caching
  // out.
  return !any_list_piece(*vary, [](std::string_view piece) {
    if (piece.empty()) return false;
    return !(equals_ignore_ascii_case(piece, "origin") || equals_ignore_ascii_case(piece, "authorization") ||
             equals_ignore_ascii_case(piece, "accept-encoding"));
  });
}

}  // namespace

std::optional<std::string> cache_key(std::string_view path_and_query, const HttpHeaders& headers) {
  // The key has no place for the range, so a partial reply could not be told from a whole one.
  if (has_header(headers, "range")) return std::nullopt;
  if (has_directive(find_header(headers, "cache-control"), "no-store")) return std::nullopt;
  const std::string* auth = find_header(headers, "authorization");
  const std::string_view credential = auth != nullptr ? std::string_view(*auth) : std::string_view();
  // Length-prefixed, so that the hash input of every value is unambiguous.
  SipHasher13 hasher(SipKey{});
  std::array<std::byte, 8> length{};
  std::uint64_t n = credential.size();
  // Lowest byte first, the same on every machine: a length of 300 gives 0x2C, 0x01 and six zero
  // bytes.
  for (auto& b : length) {
    b = static_cast<std::byte>(n & 0xFF);
    n >>= 8;
  }
  hasher.write(length);
  hasher.write(credential);
  // Sixteen digits and the terminating zero. The fixed width puts the path at index 17 of every
  // key.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hasher.finish64()));
  std::string key(hex, 16);
  key += ' ';
  key += path_and_query.empty() ? std::string_view("/") : path_and_query;
  return key;
}

bool request_wants_fresh(const HttpHeaders& headers) {
  const std::string* cc = find_header(headers, "cache-control");
  if (has_directive(cc, "no-cache")) return true;
  // Only a max-age that is present and zero counts; a missing one compares unequal to 0.
  if (directive_value(cc, "max-age") == 0U) return true;
  const std::string* pragma = find_header(headers, "pragma");
  return pragma != nullptr && is_visible_ascii(*pragma) && pragma->find("no-cache") != std::string::npos;
}

SchemeResponse response_from_cache(const CacheEntry& entry, std::string_view marker) {
  SchemeResponse r;
  r.status = entry.status;
  // Room for the marker too, which goes into the reply's own copy of the headers and leaves the
  // shared entry untouched.
  r.headers.reserve(entry.headers.size() + 1);
  r.headers = entry.headers;
  r.headers.emplace_back("X-QN-Cache", std::string(marker));
  r.body = entry.body;  // shared, not copied
  return r;
}

std::optional<CacheEntry> ResponseCache::make_entry(const SchemeResponse& reply,
                                                    std::chrono::steady_clock::time_point now) {
  if (reply.status != 200) return std::nullopt;
  if (reply.body.size() > kCacheMaxBodyBytes) return std::nullopt;
  if (has_header(reply.headers, "set-cookie")) return std::nullopt;
  if (!vary_allows_caching(find_header(reply.headers, "vary"))) return std::nullopt;
  const std::string* cc = find_header(reply.headers, "cache-control");
  if (has_directive(cc, "no-store") || has_directive(cc, "no-cache")) return std::nullopt;
  const auto max_age = directive_value(cc, "max-age");
  // Without a positive max-age the reply has no fresh time, so it is not stored even if it allows
  // stale use.
  if (!max_age || *max_age == 0) return std::nullopt;
  const auto swr = directive_value(cc, "stale-while-revalidate").value_or(0);

  CacheEntry e;
  e.status = 200;
  e.headers = reply.headers;
  e.body = reply.body;
  e.stored_at = now;
  // Capped before the conversion, so a huge header value cannot overflow the signed seconds: a
  // max-age of 7200 becomes 3600.
  e.fresh_for = std::chrono::seconds(std::min(*max_age, kCacheMaxFreshSeconds));
  e.stale_for = std::chrono::seconds(std::min(swr, kCacheMaxStaleSeconds));
  return e;
}

std::shared_ptr<ResponseCache> ResponseCache::create(Clock clock) {
  return std::make_shared<ResponseCache>(std::move(clock));
}

ResponseCache::ResponseCache(Clock clock) : clock_(std::move(clock)) {
  // An empty function would throw when lookup() or store() calls it.
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

std::uint64_t ResponseCache::entry_bytes(const std::string& key, const CacheEntry& entry) {
  std::uint64_t n = key.size() + entry.body.size();
  for (const auto& [name, value] : entry.headers) n += name.size() + value.size();
  return n;
}

void ResponseCache::remove(std::unordered_map<std::string, Slot>::iterator it, Dropped& dropped) {
  bytes_ -= it->second.bytes;
  // The list node goes first, because its iterator lives in the slot that the last line destroys.
  order_.erase(it->second.at);
  dropped.push_back(std::move(it->second.entry));
  entries_.erase(it);
}

CacheLookup ResponseCache::lookup(const std::string& key) {
  const auto now = clock_();
  // An expired entry is freed after the lock is let go (declared before it).
  Dropped dropped;
  Guard guard(*this);
  if (guard.broken()) return {};
  const auto it = entries_.find(key);
  if (it == entries_.end()) return {};
  const CacheEntry& e = *it->second.entry;
  const auto age = now - e.stored_at;
  // With 60 s fresh and 30 s stale, an age of 59 s is fresh, 60 s up to just under 90 s is stale,
  // and 90 s is expired. A hit does not move the key in `order_`, so eviction goes by time of
  // storing, not of use.
  if (age < e.fresh_for) return {CacheLookup::Kind::Fresh, it->second.entry};
  if (age < e.fresh_for + e.stale_for) return {CacheLookup::Kind::Stale, it->second.entry};
  // Past its staleness it can never be served again: it leaves now, not
  // when the budget or a write would push it out.
  remove(it, dropped);
  return {};
}

void ResponseCache::store(const std::string& key, const SchemeResponse& reply) {
  // The entry is made before the lock is taken.
  auto made = make_entry(reply, clock_());
  if (!made) return;
  const std::uint64_t cost = entry_bytes(key, *made);
  auto entry = std::make_shared<const CacheEntry>(std::move(*made));
  // An entry that leaves the cache may be freed here, outside the lock,
  // unless a reply still holds it.
  Dropped dropped;
  Guard guard(*this);
  if (guard.broken()) return;
  // The old entry must go first: emplace() does not replace an existing key, and the list would
  // name the key twice while `bytes_` counted both.
  if (const auto it = entries_.find(key); it != entries_.end()) remove(it, dropped);
  bytes_ += cost;
  order_.push_back(key);
  entries_.emplace(key, Slot{std::move(entry), std::prev(order_.end()), cost});
  // The new key is at the back, so it is the last to be evicted. Each key in `order_` has its slot
  // in `entries_`, which is why the result of find() is used unchecked.
  while ((bytes_ > kCacheMaxTotalBytes || entries_.size() > kCacheMaxEntries) && !order_.empty()) {
    remove(entries_.find(order_.front()), dropped);
  }
}

bool ResponseCache::begin_refresh(const std::string& key) {
  Guard guard(*this);
  if (guard.broken()) return false;
  // insert() reports whether the key was new, so of several callers that find the same stale entry
  // just one gets true.
  return refreshing_.insert(key).second;
}

void ResponseCache::finish_refresh(const std::string& key) {
  Guard guard(*this);
  if (guard.broken()) return;
  refreshing_.erase(key);
}

void ResponseCache::clear() {
  // Freed outside the lock (declared before the guard).
  std::unordered_map<std::string, Slot> dropped;
  std::list<std::string> dropped_order;
  Guard guard(*this);
  if (guard.broken()) return;
  // Swapping takes the same short time however many entries there are, so other callers hardly
  // wait for the lock.
  dropped.swap(entries_);
  dropped_order.swap(order_);
  bytes_ = 0;
}

ResponseCache::Stats ResponseCache::stats() {
  Guard guard(*this);
  return {entries_.size(), bytes_};
}

}  // namespace qn
