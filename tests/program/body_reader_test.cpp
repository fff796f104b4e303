// Reading a request body: the main loop keeps running while a slow body
// arrives, the reads themselves happen elsewhere, a body over the cap is
// refused before it is whole (before anything is read when its length says
// so), and bodies in flight stay within their budget.
#include "platform/gtk/body_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>
#include <thread>

namespace {

// A stream with only a blocking read, as WebKit's request body is: each read
// waits a little, then gives one chunk of 'x', until `chunks` are given.
struct SlowStream {
  GInputStream parent;
  int reads;
  int chunks;
  gsize chunk_size;
  std::atomic<bool>* read_on_main;
  GThread* main_thread;
};
struct SlowStreamClass {
  GInputStreamClass parent_class;
};

gssize slow_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError**) {
  auto* self = reinterpret_cast<SlowStream*>(stream);
  if (g_thread_self() == self->main_thread) self->read_on_main->store(true);
  ++self->reads;
  if (self->chunks == 0) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  --self->chunks;
  const gsize n = std::min(count, self->chunk_size);
  std::memset(buffer, 'x', n);
  return static_cast<gssize>(n);
}

GType slow_stream_get_type() {
  static const GType type = g_type_register_static_simple(
      G_TYPE_INPUT_STREAM, "QnTestSlowStream", sizeof(SlowStreamClass),
      [](gpointer klass, gpointer) { static_cast<GInputStreamClass*>(klass)->read_fn = slow_read; }, sizeof(SlowStream),
      nullptr, GTypeFlags{});
  return type;
}

GInputStream* slow_stream(int chunks, gsize chunk_size, std::atomic<bool>* read_on_main) {
  auto* s = static_cast<SlowStream*>(g_object_new(slow_stream_get_type(), nullptr));
  s->reads = 0;
  s->chunks = chunks;
  s->chunk_size = chunk_size;
  s->read_on_main = read_on_main;
  s->main_thread = g_thread_self();
  return G_INPUT_STREAM(s);
}

int reads_of(GInputStream* stream) { return reinterpret_cast<SlowStream*>(stream)->reads; }

qn::BodyLimits limits(std::size_t cap, std::optional<std::size_t> declared = std::nullopt,
                      qn::BodyBudget budget = qn::BodyBudget(std::size_t{1} << 30)) {
  return {cap, declared, std::move(budget)};
}

std::optional<qn::BodyRead> read_with_ticks(GInputStream* stream, const qn::BodyLimits& limits, int& ticks) {
  std::optional<qn::BodyRead> result;
  qn::read_body_async(stream, limits, [&result](qn::BodyRead r) { result = std::move(r); });
  const guint timer = g_timeout_add(5, [](gpointer n) -> gboolean {
    ++*static_cast<int*>(n);
    return G_SOURCE_CONTINUE;
  }, &ticks);
  const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (!result && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(timer);
  return result;
}

TEST(BodyReader, ASlowBodyIsReadWholeWhileTheMainLoopRuns) {
  std::atomic<bool> read_on_main{false};
  GInputStream* stream = slow_stream(10, 1000, &read_on_main);
  int ticks = 0;
  const auto read = read_with_ticks(stream, limits(1 << 20), ticks);
  g_object_unref(stream);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->outcome, qn::BodyRead::Outcome::kComplete);
  EXPECT_EQ(read->body, std::string(10000, 'x'));
  EXPECT_FALSE(read_on_main);
  EXPECT_GT(ticks, 10);  // about 300 ms of reading: the loop went on meanwhile
}

TEST(BodyReader, ABodyOverTheCapIsRefusedBeforeItIsWhole) {
  std::atomic<bool> read_on_main{false};
  GInputStream* stream = slow_stream(1000, 1000, &read_on_main);
  int ticks = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto read = read_with_ticks(stream, limits(2500), ticks);
  g_object_unref(stream);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->outcome, qn::BodyRead::Outcome::kTooLarge);
  EXPECT_TRUE(read->body.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // Exactly the cap is still taken.
  stream = slow_stream(2, 1000, &read_on_main);
  const auto at_cap = read_with_ticks(stream, limits(2000), ticks);
  g_object_unref(stream);
  ASSERT_TRUE(at_cap);
  EXPECT_EQ(at_cap->outcome, qn::BodyRead::Outcome::kComplete);
  EXPECT_EQ(at_cap->body.size(), 2000U);

  // A length over the cap is refused before anything is read, at once.
  stream = slow_stream(1000, 1000, &read_on_main);
  std::optional<qn::BodyRead> declared;
  qn::read_body_async(stream, limits(2000, 2001), [&declared](qn::BodyRead r) { declared = std::move(r); });
  ASSERT_TRUE(declared);
  EXPECT_EQ(declared->outcome, qn::BodyRead::Outcome::kTooLarge);
  EXPECT_EQ(reads_of(stream), 0);
  g_object_unref(stream);
}

TEST(BodyReader, BodiesInFlightStayWithinTheBudgetUntilTheirLastHolderLetsGo) {
  std::atomic<bool> read_on_main{false};
  qn::BodyBudget budget(5000);
  int ticks = 0;
  struct Case {
    const char* name;
    int chunks;                              // of 1000 bytes each
    std::optional<std::size_t> declared;
    qn::BodyRead::Outcome outcome;
    std::size_t in_use_after;                // while the bodies read so far are held
  };
  const Case cases[] = {
      {"declared, fits", 3, 3000, qn::BodyRead::Outcome::kComplete, 3000},
      // Refused from its length alone: nothing is read.
      {"declared, no room", 3, 3000, qn::BodyRead::Outcome::kBusy, 3000},
      // Grows share by share until there is no room left.
      {"undeclared, grows past the room", 3, std::nullopt, qn::BodyRead::Outcome::kBusy, 3000},
      {"undeclared, fits", 2, std::nullopt, qn::BodyRead::Outcome::kComplete, 5000},
  };
  std::vector<qn::HttpBody> held;
  for (const Case& c : cases) {
    GInputStream* stream = slow_stream(c.chunks, 1000, &read_on_main);
    const auto read = read_with_ticks(stream, limits(1 << 20, c.declared, budget), ticks);
    const int reads = reads_of(stream);
    g_object_unref(stream);
    ASSERT_TRUE(read) << c.name;
    EXPECT_EQ(read->outcome, c.outcome) << c.name;
    if (c.outcome == qn::BodyRead::Outcome::kComplete) {
      EXPECT_EQ(read->body, std::string(static_cast<std::size_t>(c.chunks) * 1000, 'x')) << c.name;
      held.push_back(read->body);
    } else {
      EXPECT_TRUE(read->body.empty()) << c.name;
      if (c.declared) {
        EXPECT_EQ(reads, 0) << c.name;
      }
    }
    EXPECT_EQ(budget.in_use(), c.in_use_after) << c.name;
  }
  // A copy keeps the share; the last one gives it back.
  std::optional<qn::HttpBody> copy = held.front();
  held.clear();
  EXPECT_EQ(budget.in_use(), 3000u);
  copy.reset();
  EXPECT_EQ(budget.in_use(), 0u);
}

}  // namespace
