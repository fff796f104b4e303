// Reading a request body: the main loop keeps running while a slow body
// arrives, the reads themselves happen elsewhere, and a body over the cap is
// refused before it is whole.
#include "platform/gtk/body_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

namespace {

// A stream with only a blocking read, as WebKit's request body is: each read
// waits a little, then gives one chunk of 'x', until `chunks` are given.
struct SlowStream {
  GInputStream parent;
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
  s->chunks = chunks;
  s->chunk_size = chunk_size;
  s->read_on_main = read_on_main;
  s->main_thread = g_thread_self();
  return G_INPUT_STREAM(s);
}

std::optional<qn::BodyRead> read_with_ticks(GInputStream* stream, std::size_t cap, int& ticks) {
  std::optional<qn::BodyRead> result;
  qn::read_body_async(stream, cap, [&result](qn::BodyRead r) { result = std::move(r); });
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
  const auto read = read_with_ticks(stream, 1 << 20, ticks);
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
  const auto read = read_with_ticks(stream, 2500, ticks);
  g_object_unref(stream);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->outcome, qn::BodyRead::Outcome::kTooLarge);
  EXPECT_TRUE(read->body.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // Exactly the cap is still taken.
  stream = slow_stream(2, 1000, &read_on_main);
  const auto at_cap = read_with_ticks(stream, 2000, ticks);
  g_object_unref(stream);
  ASSERT_TRUE(at_cap);
  EXPECT_EQ(at_cap->outcome, qn::BodyRead::Outcome::kComplete);
  EXPECT_EQ(at_cap->body.size(), 2000U);
}

}  // namespace
