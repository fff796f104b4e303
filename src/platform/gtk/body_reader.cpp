#include "platform/gtk/body_reader.h"

#include <limits>
#include <memory>
#include <utility>

#include "platform/gtk/gobject_ref.h"

namespace qn {
namespace {

constexpr gsize kChunk = 256 * 1024;
// A body of unknown length grows in this buffer first; past it the buffer
// is made as large as the cap at once. That costs address space only: the
// pages are resident once written, and the bytes are never moved again.
constexpr std::size_t kUndeclaredStart = std::size_t{1} << 20;

// The bytes of a body and its share of the budget, freed together with the
// last copy of the body.
struct HeldBody {
  std::string bytes;
  BodyBudget::Share share;
};

struct Reading {
  GObjectRef<GInputStream> stream;
  std::size_t max_bytes = 0;
  std::function<void(BodyRead)> done;
  HeldBody held;
};

void finish(Reading* reading, BodyRead::Outcome outcome, std::string error = {}) {
  BodyRead result;
  result.outcome = outcome;
  result.error = std::move(error);
  if (outcome == BodyRead::Outcome::kComplete && !reading->held.bytes.empty()) {
    auto held = std::make_shared<HeldBody>(std::move(reading->held));
    result.body = HttpBody::shared(std::shared_ptr<const std::string>(held, &held->bytes));
  }
  auto done = std::move(reading->done);
  delete reading;
  done(std::move(result));
}

void next_chunk(Reading* reading);

void on_chunk(GObject* source, GAsyncResult* result, gpointer data) {
  auto* reading = static_cast<Reading*>(data);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GBytes) bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
  if (bytes == nullptr) {
    return finish(reading, BodyRead::Outcome::kFailed,
                  error != nullptr ? error->message : "the body could not be read");
  }
  gsize size = 0;
  const auto* chunk = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  if (size == 0) return finish(reading, BodyRead::Outcome::kComplete);
  std::string& body = reading->held.bytes;
  const std::size_t grown = body.size() + size;
  if (grown > reading->max_bytes) return finish(reading, BodyRead::Outcome::kTooLarge);
  // A body longer than declared, or of unknown length, asks for more as it
  // grows (a chunk ahead, so that it does not ask for every read).
  if (!reading->held.share.grow_to(std::min(reading->max_bytes, grown + kChunk)) &&
      !reading->held.share.grow_to(grown)) {
    return finish(reading, BodyRead::Outcome::kBusy);
  }
  if (grown > body.capacity()) body.reserve(grown <= kUndeclaredStart ? kUndeclaredStart : reading->max_bytes);
  body.append(chunk, size);
  next_chunk(reading);
}

void next_chunk(Reading* reading) {
  g_input_stream_read_bytes_async(reading->stream.get(), kChunk, G_PRIORITY_DEFAULT, nullptr, &on_chunk, reading);
}

}  // namespace

std::optional<std::size_t> parse_content_length(std::string_view value) {
  if (value.empty() || value.size() > 19) return std::nullopt;
  std::size_t n = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

void read_body_async(GInputStream* stream, const BodyLimits& limits, std::function<void(BodyRead)> done) {
  BodyRead refused;
  if (limits.declared && *limits.declared > limits.max_bytes) {
    refused.outcome = BodyRead::Outcome::kTooLarge;
    return done(std::move(refused));
  }
  auto share = limits.budget.take(limits.declared.value_or(0));
  if (!share) {
    refused.outcome = BodyRead::Outcome::kBusy;
    return done(std::move(refused));
  }
  auto* reading = new Reading{new_ref(stream), limits.max_bytes, std::move(done), {}};
  reading->held.share = std::move(*share);
  if (limits.declared) reading->held.bytes.reserve(*limits.declared);
  next_chunk(reading);
}

}  // namespace qn
