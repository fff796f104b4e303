#include "platform/gtk/body_reader.h"

#include <utility>

namespace qn {
namespace {

constexpr gsize kChunk = 256 * 1024;

struct Reading {
  GInputStream* stream = nullptr;
  std::size_t max_bytes = 0;
  std::function<void(BodyRead)> done;
  std::string body;

  ~Reading() { g_object_unref(stream); }
};

void finish(Reading* reading, BodyRead::Outcome outcome, std::string error = {}) {
  BodyRead result;
  result.outcome = outcome;
  result.error = std::move(error);
  if (outcome == BodyRead::Outcome::kComplete) result.body = std::move(reading->body);
  auto done = std::move(reading->done);
  delete reading;
  done(std::move(result));
}

void next_chunk(Reading* reading);

void on_chunk(GObject* source, GAsyncResult* result, gpointer data) {
  auto* reading = static_cast<Reading*>(data);
  GError* error = nullptr;
  GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
  if (bytes == nullptr) {
    std::string text = error != nullptr ? error->message : "the body could not be read";
    if (error != nullptr) g_error_free(error);
    return finish(reading, BodyRead::Outcome::kFailed, std::move(text));
  }
  gsize size = 0;
  const auto* chunk = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  if (size == 0) {
    g_bytes_unref(bytes);
    return finish(reading, BodyRead::Outcome::kComplete);
  }
  if (reading->body.size() + size > reading->max_bytes) {
    g_bytes_unref(bytes);
    return finish(reading, BodyRead::Outcome::kTooLarge);
  }
  reading->body.append(chunk, size);
  g_bytes_unref(bytes);
  next_chunk(reading);
}

void next_chunk(Reading* reading) {
  g_input_stream_read_bytes_async(reading->stream, kChunk, G_PRIORITY_DEFAULT, nullptr, &on_chunk, reading);
}

}  // namespace

void read_body_async(GInputStream* stream, std::size_t max_bytes, std::function<void(BodyRead)> done) {
  auto* reading = new Reading{G_INPUT_STREAM(g_object_ref(stream)), max_bytes, std::move(done), {}};
  next_chunk(reading);
}

}  // namespace qn
