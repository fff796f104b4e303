/*
 * Pins down which replies the response cache keeps, for how long, and what it evicts to stay
 * within its entry and byte bounds. The header tests call the free parsing and key functions
 * directly; the store, refresh and reply tests build a `ResponseCache` on a `FakeClock`, store
 * what `reply()` makes and judge the result through `lookup` and `stats`. Time moves only when a
 * test adds to the clock, so ages are exact. The last test unwinds an exception under the cache's
 * lock and checks that every later call becomes harmless.
 */
#include "serve/response_cache.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using qn::CacheLookup;
using qn::HttpHeaders;
using qn::ResponseCache;
using qn::SchemeResponse;
using Kind = CacheLookup::Kind;

// A clock the test moves by hand.
struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  // The returned function holds a pointer to this object, so the clock must outlive the cache and
  // must not move. Tests declare the clock before the cache for that reason: locals are destroyed
  // in reverse order.
  ResponseCache::Clock fn() {
    return [this] { return now; };
  }
};

// Headers come out in a fixed order: content-type, then cache-control unless it is empty, then
// `extra`. The marker test compares the whole list, so a change of order here breaks it.
SchemeResponse reply(std::string cache_control, std::string body = "body", int status = 200, HttpHeaders extra = {}) {
  SchemeResponse r;
  r.status = status;
  r.headers = {{"content-type", "application/json"}};
  if (!cache_control.empty()) r.headers.emplace_back("cache-control", cache_control);
  for (auto& h : extra) r.headers.push_back(h);
  r.body = std::move(body);
  return r;
}

TEST(CacheHeaders, DirectiveValuesFollowTheListRules) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> max_age;
  };
  // The first value that parses wins: in "max-age=abc, max-age=30" the bad item is skipped and 30
  // is found. Quotes, a leading plus and spaces around the equals sign are accepted, and the name
  // matches in any case but only as a whole, so s-maxage does not count. The largest 64-bit number
  // still fits; one more gives no value instead of wrapping or clamping.
  const Case cases[] = {
      {"max-age=60", 60},
      {"max-age=\"120\"", 120},
      {"MAX-AGE=30", 30},
      {"max-age=+7", 7},
      {"max-age=abc, max-age=30", 30},
      {"max-age = 15 ", 15},
      {"max-age=-5", std::nullopt},
      {"max-age=abc", std::nullopt},
      {"max-age=", std::nullopt},
      {"max-age=+", std::nullopt},
      {"max-age=18446744073709551615", UINT64_MAX},
      {"max-age=18446744073709551616", std::nullopt},
      {"s-maxage=10", std::nullopt},
      {"private", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string v = c.value;
    EXPECT_EQ(qn::directive_value(&v, "max-age"), c.max_age) << c.value;
  }
  // One byte outside ASCII spoils the whole header value: the valid max-age=60 before it is not
  // used either.
  const std::string not_text = "max-age=60, \x80";
  EXPECT_EQ(qn::directive_value(&not_text, "max-age"), std::nullopt);
  EXPECT_EQ(qn::directive_value(nullptr, "max-age"), std::nullopt);

  // Only the bare directive counts. With an argument, no-cache is not reported, which is why the
  // store test below expects such a reply to be kept.
  const std::string with_arg = "no-cache=\"Set-Cookie\", max-age=60";
  EXPECT_FALSE(qn::has_directive(&with_arg, "no-cache"));
  const std::string bare = "public , No-Cache";
  EXPECT_TRUE(qn::has_directive(&bare, "no-cache"));
}

TEST(CacheHeaders, KeysHashTheFirstCredentialAndKeepTheTargetAsReceived) {
  // The literal pins the hash itself, so a change to how keys are made shows up here. An empty
  // credential gives the same key as none at all.
  EXPECT_EQ(qn::cache_key("/api/x", {}), "bd60acb658c79e45 /api/x");
  EXPECT_EQ(qn::cache_key("/api/x", {{"Authorization", ""}}), qn::cache_key("/api/x", {}));
  EXPECT_NE(qn::cache_key("/api/x", {{"Authorization", "Bearer a"}}), qn::cache_key("/api/x", {{"Authorization", "Bearer b"}}));
  // Header names match in any case, and a second credential does not alter the key.
  EXPECT_EQ(qn::cache_key("/api/x", {{"authorization", "Bearer a"}, {"Authorization", "Bearer b"}}),
            qn::cache_key("/api/x", {{"Authorization", "Bearer a"}}));
  EXPECT_NE(qn::cache_key("/api/x?b=1&a=2", {}), qn::cache_key("/api/x?a=2&b=1", {}));
  const auto key = qn::cache_key("/api/x", {{"Authorization", "Bearer secret-token"}});
  ASSERT_TRUE(key);
  EXPECT_EQ(key->find("secret"), std::string::npos);
  // 16 characters of hash, one space, then the 6 characters of "/api/x".
  EXPECT_EQ(key->size(), 16U + 1U + 6U);

  // No key means the request bypasses the cache. The presence of Range is enough, even with an
  // empty value.
  EXPECT_EQ(qn::cache_key("/api/x", {{"Range", ""}}), std::nullopt);
  EXPECT_EQ(qn::cache_key("/api/x", {{"Cache-Control", "no-store"}}), std::nullopt);
}

TEST(CacheHeaders, RequestsAskingForAFreshReply) {
  struct Case {
    HttpHeaders headers;
    bool fresh;
  };
  const Case cases[] = {
      {{{"Cache-Control", "no-cache"}}, true},
      {{{"Cache-Control", "max-age=0"}}, true},
      {{{"Cache-Control", "max-age=10"}}, false},
      {{{"Pragma", "no-cache"}}, true},
      {{{"Pragma", "x, no-cache"}}, true},
      {{{"Pragma", "No-Cache"}}, false},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(qn::request_wants_fresh(c.headers), c.fresh) << c.headers.front().second;
}

TEST(CacheStore, OnlyRepliesTheServiceLetsBeKeptAreStored) {
  struct Case {
    SchemeResponse reply;
    bool stored;
    const char* why;
  };
  // Vary passes when each name in it is Origin or Accept-Encoding, in any case, with empty items
  // skipped. The body limit is inclusive: exactly `kCacheMaxBodyBytes` is stored, one byte more is
  // not.
  const Case cases[] = {
      {reply("max-age=60"), true, "plain max-age"},
      {reply("private, max-age=60"), true, "private is not looked at"},
      {reply("no-cache=\"Set-Cookie\", max-age=60"), true, "no-cache with an argument"},
      {reply("max-age=0"), false, "max-age 0"},
      {reply(""), false, "no max-age"},
      {reply("max-age=-5"), false, "negative max-age"},
      {reply("max-age=60, no-store"), false, "no-store"},
      {reply("no-cache, max-age=60"), false, "no-cache"},
      {reply("max-age=60", "b", 203), false, "203"},
      {reply("max-age=60", "", 204), false, "204"},
      {reply("max-age=60", "", 304), false, "304"},
      {reply("max-age=60", "b", 200, {{"set-cookie", ""}}), false, "any Set-Cookie"},
      {reply("max-age=60", "b", 200, {{"vary", "Accept-Encoding, Origin"}}), true, "Vary the key allows"},
      {reply("max-age=60", "b", 200, {{"vary", " , ,origin,"}}), true, "Vary of commas and origin"},
      {reply("max-age=60", "b", 200, {{"vary", "*"}}), false, "Vary *"},
      {reply("max-age=60", "b", 200, {{"vary", "Cookie"}}), false, "Vary Cookie"},
      {reply("max-age=60", "b", 200, {{"vary", "Cookie\x80"}}), true, "Vary that is not text counts as absent"},
      {reply("max-age=60", std::string(qn::kCacheMaxBodyBytes, 'a')), true, "body at the limit"},
      {reply("max-age=60", std::string(qn::kCacheMaxBodyBytes + 1, 'a')), false, "body over the limit"},
  };
  for (const auto& c : cases) {
    // Each case needs its own cache: a refused reply leaves an earlier entry under the same key in
    // place, so a shared cache would answer Fresh for replies that were never stored.
    FakeClock clock;
    ResponseCache cache(clock.fn());
    cache.store("k", c.reply);
    EXPECT_EQ(cache.lookup("k").kind == Kind::Fresh, c.stored) << c.why;
  }
}

TEST(CacheStore, FreshThenStaleThenMissByAgeWithCaps) {
  struct Case {
    const char* cache_control;
    std::chrono::seconds age;
    Kind kind;
  };
  // Both limits are exclusive: with 60 and 300, the entry is fresh below 60 s, stale from 60 s and
  // gone at 60 + 300 = 360 s. Large values are capped, max-age at 3600 s and
  // stale-while-revalidate at 86400 s, so the last two cases turn from Stale to Miss at 90000 s.
  const Case cases[] = {
      {"max-age=60, stale-while-revalidate=300", 0s, Kind::Fresh},
      {"max-age=60, stale-while-revalidate=300", 59s, Kind::Fresh},
      {"max-age=60, stale-while-revalidate=300", 60s, Kind::Stale},
      {"max-age=60, stale-while-revalidate=300", 359s, Kind::Stale},
      {"max-age=60, stale-while-revalidate=300", 360s, Kind::Miss},
      {"max-age=60", 60s, Kind::Miss},
      {"max-age=86400", 3599s, Kind::Fresh},
      {"max-age=86400", 3600s, Kind::Miss},
      {"max-age=86400, stale-while-revalidate=604800", 3600s + 86399s, Kind::Stale},
      {"max-age=86400, stale-while-revalidate=604800", 3600s + 86400s, Kind::Miss},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    ResponseCache cache(clock.fn());
    cache.store("k", reply(c.cache_control));
    clock.now += c.age;
    const auto hit = cache.lookup("k");
    EXPECT_EQ(hit.kind, c.kind) << c.cache_control << " at " << c.age.count();
    if (hit.kind != Kind::Miss) {
      EXPECT_EQ(hit.entry->body, "body");
    }
  }
  // An entry found past its staleness leaves the cache, bytes and all; one
  // that is only stale stays.
  FakeClock clock;
  ResponseCache cache(clock.fn());
  cache.store("k", reply("max-age=1"));
  cache.store("s", reply("max-age=1, stale-while-revalidate=60"));
  // At 10 s, "k" is past its 1 s with no stale period, while "s" lasts until 1 + 60 = 61 s. The
  // lookup of "k" must come before the stats are read, since that lookup is what removes it.
  clock.now += 10s;
  EXPECT_EQ(cache.lookup("k").kind, Kind::Miss);
  EXPECT_EQ(cache.lookup("s").kind, Kind::Stale);
  EXPECT_EQ(cache.stats().entries, 1U);
  EXPECT_EQ(cache.stats().bytes, ResponseCache::entry_bytes("s", *cache.lookup("s").entry));
}

TEST(CacheStore, AnUncacheableReplyLeavesTheEarlierEntry) {
  FakeClock clock;
  ResponseCache cache(clock.fn());
  cache.store("k", reply("max-age=60", "first"));
  cache.store("k", reply("max-age=60", "gone", 404));
  cache.store("k", reply("no-store", "secret"));
  EXPECT_EQ(cache.lookup("k").entry->body, "first");
}

// What an entry of `body_bytes` costs under the key "k<two digits>" with
// reply()'s headers.
std::uint64_t entry_cost(std::uint64_t body_bytes) {
  // Builds the entry without storing it, so the cost can be worked out before a cache is filled.
  auto entry = ResponseCache::make_entry(reply("max-age=60", std::string(body_bytes, 'a')), {});
  return ResponseCache::entry_bytes("k00", *entry);
}

TEST(CacheStore, EntriesStayWithinTheBoundOldestStoreFirstOut) {
  FakeClock clock;
  ResponseCache cache(clock.fn());
  // 32 entries whose keys, headers and bodies fill the cache exactly.
  const std::uint64_t overhead = entry_cost(0);
  // An entry costs its overhead plus its body bytes, so a body of this size makes each entry
  // exactly one 32nd of the bound. The next line makes sure that division leaves no remainder.
  const std::uint64_t part = qn::kCacheMaxTotalBytes / 32 - overhead;
  ASSERT_EQ(qn::kCacheMaxTotalBytes % 32, 0U);
  // Padding to two digits keeps each key at three characters, the length `entry_cost` measured; a
  // shorter key would leave the cache below the bound.
  const auto key = [](int i) { return std::string(i < 10 ? "k0" : "k") + std::to_string(i); };
  for (int i = 0; i < 32; ++i) cache.store(key(i), reply("max-age=60", std::string(part, 'a')));
  EXPECT_EQ(cache.stats().bytes, qn::kCacheMaxTotalBytes);
  EXPECT_EQ(cache.stats().entries, 32U);

  // Looking k00 up does not save it; storing k01 again moves it to the back.
  EXPECT_EQ(cache.lookup("k00").kind, Kind::Fresh);
  // Same key and same size, so the total stays exactly at the bound and nothing is evicted. The
  // order is now k00, k02, k03 and so on to k31, then k01.
  cache.store("k01", reply("max-age=60", std::string(part, 'b')));
  // One byte more than a part over the bound: the two oldest stores go.
  cache.store("k99", reply("max-age=60", std::string(part + 1, 'x')));
  // Removing k00 still leaves the total one byte over, so k02, now the oldest, goes too.
  EXPECT_EQ(cache.lookup("k00").kind, Kind::Miss);
  EXPECT_EQ(cache.lookup("k01").kind, Kind::Fresh);
  EXPECT_EQ(cache.lookup("k02").kind, Kind::Miss);
  EXPECT_EQ(cache.lookup("k03").kind, Kind::Fresh);
  EXPECT_LE(cache.stats().bytes, qn::kCacheMaxTotalBytes);

  // Many stores never take it past the bound.
  for (int i = 0; i < 200; ++i) {
    // The 37 keys repeat while the body shrinks by 7 bytes a step, so a store often replaces an
    // entry of another size. The byte total stays right only if the old entry's cost is taken off
    // first.
    cache.store("n" + std::to_string(i % 37), reply("max-age=60", std::string(qn::kCacheMaxBodyBytes - 7 * i, 'c')));
    ASSERT_LE(cache.stats().bytes, qn::kCacheMaxTotalBytes);
  }
}

// Small answers count too: 100,000 cacheable empty ones (long keys and a
// typical set of headers) keep the cache within both bounds, the newest
// stores kept.
TEST(CacheStore, ManyEmptyAnswersStayWithinTheEntryAndByteBounds) {
  FakeClock clock;
  ResponseCache cache(clock.fn());
  const HttpHeaders headers = {{"date", "Thu, 17 Dec 2026 07:00:00 GMT"}, {"etag", "\"abcdef0123456789\""},
                              {"vary", "Origin"}, {"x-request-id", std::string(36, 'r')}};
  const std::string path(8000, 'p');  // keys of about 8 KiB: the bytes bound first
  for (int i = 0; i < 100'000; ++i) {
    cache.store(path + std::to_string(i), reply("max-age=600", "", 200, headers));
    ASSERT_LE(cache.stats().entries, qn::kCacheMaxEntries);
    ASSERT_LE(cache.stats().bytes, qn::kCacheMaxTotalBytes);
  }
  EXPECT_EQ(cache.lookup(path + "99999").kind, Kind::Fresh);
  EXPECT_EQ(cache.lookup(path + "0").kind, Kind::Miss);
  // Short keys: the entry count is what bounds them.
  ResponseCache small(clock.fn());
  for (int i = 0; i < 100'000; ++i) small.store(std::to_string(i), reply("max-age=600", ""));
  EXPECT_EQ(small.stats().entries, qn::kCacheMaxEntries);
  EXPECT_EQ(small.lookup("99999").kind, Kind::Fresh);
  // The newest key that must be gone: the last `kCacheMaxEntries` stores end at 99999, so the one
  // just before them marks the exact edge of eviction.
  EXPECT_EQ(small.lookup(std::to_string(99'999 - qn::kCacheMaxEntries)).kind, Kind::Miss);
}

TEST(CacheRefresh, OneRefreshPerKeyAndClearKeepsTheMarks) {
  FakeClock clock;
  ResponseCache cache(clock.fn());
  // True makes the caller responsible for the refresh; false means one is already running for that
  // key. Other keys are not held up.
  EXPECT_TRUE(cache.begin_refresh("k"));
  EXPECT_FALSE(cache.begin_refresh("k"));
  EXPECT_TRUE(cache.begin_refresh("other"));
  cache.store("k", reply("max-age=60"));
  cache.clear();
  EXPECT_EQ(cache.lookup("k").kind, Kind::Miss);
  EXPECT_EQ(cache.stats().bytes, 0U);
  // Neither the store nor the clear lifted the mark. If clearing did, a second refresh of "k"
  // could start beside the first.
  EXPECT_FALSE(cache.begin_refresh("k"));
  // The refresh that was running still stores its reply, then unmarks.
  cache.store("k", reply("max-age=60", "new"));
  // Only this call frees the key for another refresh, so it is needed after the store as well.
  cache.finish_refresh("k");
  EXPECT_EQ(cache.lookup("k").entry->body, "new");
  EXPECT_TRUE(cache.begin_refresh("k"));
}

// A hit copies no body bytes: the reply that was stored, the entry and every
// reply made from it hold the same bytes, which outlive the entry as long as
// a reply holds them.
TEST(CacheReply, HitsShareTheStoredBytes) {
  FakeClock clock;
  ResponseCache cache(clock.fn());
  const SchemeResponse stored = reply("max-age=60", std::string(1 << 20, 'x'));
  cache.store("k", stored);
  const auto first = qn::response_from_cache(*cache.lookup("k").entry, "hit");
  const auto second = qn::response_from_cache(*cache.lookup("k").entry, "stale");
  // Equal data pointers prove sharing; comparing contents would also pass for a copy.
  EXPECT_EQ(first.body.data(), stored.body.data());
  EXPECT_EQ(second.body.data(), stored.body.data());
  // The cache lets go of its entry here, and the replies must still be able to read the full body.
  cache.clear();
  EXPECT_EQ(first.body.size(), std::size_t{1} << 20);
  EXPECT_EQ(first.body.view().find_first_not_of('x'), std::string_view::npos);
}

TEST(CacheReply, CachedRepliesCarryTheStoredHeadersThenTheMarker) {
  FakeClock clock;
  ResponseCache cache(clock.fn());
  cache.store("k", reply("max-age=60", "body", 200, {{"etag", "\"1\""}}));
  const auto r = qn::response_from_cache(*cache.lookup("k").entry, "hit");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "body");
  const HttpHeaders expected = {
      {"content-type", "application/json"}, {"cache-control", "max-age=60"}, {"etag", "\"1\""}, {"X-QN-Cache", "hit"}};
  EXPECT_EQ(r.headers, expected);
}

}  // namespace

namespace qn {
// Reaches the state a holder leaves behind when it unwinds under the lock.
struct ResponseCacheTestAccess {
  // The guard is destroyed while the exception unwinds, which leaves the cache marked as broken.
  // The exception is caught here so that the test can go on using the cache.
  static void break_lock(ResponseCache& cache) {
    try {
      ResponseCache::Guard guard(cache);
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  }
};
}  // namespace qn

namespace {

TEST(CacheBroken, AHolderThatFailedUnderTheLockSwitchesTheCacheOff) {
  FakeClock clock;
  ResponseCache cache(clock.fn());
  cache.store("k", reply("max-age=60"));
  // Taken before the failure, so that `finish_refresh("r")` below has a real mark to act on.
  EXPECT_TRUE(cache.begin_refresh("r"));
  qn::ResponseCacheTestAccess::break_lock(cache);
  EXPECT_EQ(cache.lookup("k").kind, Kind::Miss);
  cache.store("n", reply("max-age=60"));
  EXPECT_EQ(cache.lookup("n").kind, Kind::Miss);
  // "other" was never marked, so this false comes from the broken state: no caller is told to
  // refresh for a cache that would not keep the reply.
  EXPECT_FALSE(cache.begin_refresh("other"));
  cache.finish_refresh("r");
  cache.clear();
  // The one entry is "k": "n" was not added and `clear` did not remove anything. `stats` still
  // answers in this state.
  EXPECT_EQ(cache.stats().entries, 1U);  // nothing touched the containers
}

}  // namespace
