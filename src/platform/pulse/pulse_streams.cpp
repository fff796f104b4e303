/*
 * Lists the server's sink inputs by driving a PulseAudio main loop by hand on the calling thread,
 * so callbacks run only while run_until() dispatches. PulseStreams::list() sets one deadline,
 * connects if no context is kept, and asks for the list; on_sink_input() fills a Listing until the
 * end marker arrives. Every failure in connect() or Client::list() drops the context, so a context
 * that is still there means the last attempt on it succeeded.
 */
#include "platform/pulse/pulse_streams.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/proplist.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

namespace qn {
namespace {

struct MainloopFree {
  void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
struct ContextFree {
  void operator()(pa_context* c) const {
    pa_context_disconnect(c);
    pa_context_unref(c);
  }
};
// Cancelling comes first, so that no later dispatch calls back with a pointer to a Listing that is
// gone.
struct OperationFree {
  void operator()(pa_operation* o) const {
    pa_operation_cancel(o);
    pa_operation_unref(o);
  }
};

struct Listing {
  std::vector<AudioStream> streams;
  bool done = false;
  bool failed = false;
};

// Gives 0 when the property is missing or is not wholly a decimal number that fits 32 bits: "1234"
// gives 1234, while "12a", "" and "4294967296" give 0.
std::uint32_t process_id_of(const pa_proplist* props) {
  const char* text = pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID);
  if (text == nullptr) return 0;
  const std::string_view view(text);
  std::uint32_t id = 0;
  auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), id);
  if (ec != std::errc() || end != view.data() + view.size()) return 0;
  return id;
}

// Runs once per stream with `eol` 0, then a last time with a positive `eol` at the end of the list
// or a negative one on an error. Only that last call sets `done`, which ends the wait in
// Client::list().
void on_sink_input(pa_context*, const pa_sink_input_info* info, int eol, void* data) {
  auto* listing = static_cast<Listing*>(data);
  if (eol < 0) {
    listing->failed = true;
    listing->done = true;
    return;
  }
  if (eol > 0 || info == nullptr) {
    listing->done = true;
    return;
  }
  AudioStream stream;
  stream.process_id = process_id_of(info->proplist);
  stream.stream_id = info->index;
  const char* name = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_NAME);
  stream.name = name != nullptr ? name : "";
  listing->streams.push_back(std::move(stream));
}

}  // namespace

struct PulseStreams::Client {
  // Declared before the context, so it is destroyed after it: the context works through this
  // loop's API.
  std::unique_ptr<pa_mainloop, MainloopFree> loop{pa_mainloop_new()};
  std::unique_ptr<pa_context, ContextFree> context;  // none until connected

  using Clock = std::chrono::steady_clock;

  // Runs the loop until `finished` says so, for at most the time left or
  // until `stop` is requested.
  template <typename Finished>
  Status run_until(Finished finished, Clock::time_point deadline, const std::stop_token& stop) {
    // The condition is tested before the stop and the deadline, so a result that came with the
    // last dispatch still counts.
    while (!finished()) {
      if (stop.stop_requested()) return make_error("stopped");
      // The poll's time-out is in microseconds.
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
      if (left.count() <= 0) return make_error("the audio server did not answer in time");
      // The poll takes an int, which holds about 35 minutes of microseconds; a longer wait is cut
      // to that and the loop simply goes round again.
      const int timeout_us = static_cast<int>(std::min<std::int64_t>(left.count(), std::numeric_limits<int>::max()));
      if (pa_mainloop_prepare(loop.get(), timeout_us) < 0 || pa_mainloop_poll(loop.get()) < 0 ||
          pa_mainloop_dispatch(loop.get()) < 0) {
        return make_error("the audio client's main loop failed");
      }
    }
    return {};
  }

  Status connect(Clock::time_point deadline, const std::stop_token& stop) {
    context.reset(pa_context_new(pa_mainloop_get_api(loop.get()), "QN VARNOLT mixer check"));
    if (!context) return make_error("could not make the audio client");
    // Never starts a server: no server means nothing to check.
    if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return failed("no audio server");
    }
    pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
    // A failed or terminated context ends the wait as well as a ready one. The lambda leaves the
    // state it saw last in `state`, which tells the two apart below.
    Status connected = run_until(
        [&] {
          state = pa_context_get_state(context.get());
          return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        },
        deadline, stop);
    if (!connected) {
      // A half-made connection must not stay, or the next list would take it for a kept one.
      context.reset();
      return connected.error().context("no audio server");
    }
    if (state != PA_CONTEXT_READY) return failed("no audio server");
    return {};
  }

  Result<std::vector<AudioStream>> list(Clock::time_point deadline, const std::stop_token& stop) {
    Listing listing;
    std::unique_ptr<pa_operation, OperationFree> op(
        pa_context_get_sink_input_info_list(context.get(), on_sink_input, &listing));
    if (!op) return failed("could not list the playback streams");
    Status listed = run_until(
        [&] { return listing.done || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context.get())); }, deadline, stop);
    // The operation goes before the context it belongs to, which the failure paths below drop.
    op.reset();
    if (!listed) {
      context.reset();
      return listed.error().context("could not list the playback streams");
    }
    // The wait also ends when the connection breaks, and then `done` is still false; streams
    // gathered up to that point are not returned as if they were the whole list.
    if (!listing.done || listing.failed) return failed("could not list the playback streams");
    return std::move(listing.streams);
  }

  // The context's own error under `what`; the connection is dropped, so the
  // next list connects anew.
  Error failed(std::string_view what) {
    // The error number is read from the context, so the text has to be built before the reset.
    Error error = make_error(std::string(what) + ": " + pa_strerror(pa_context_errno(context.get())));
    context.reset();
    return error;
  }
};

PulseStreams::PulseStreams(std::chrono::milliseconds deadline) : deadline_(deadline), client_(std::make_unique<Client>()) {}

// Defaulted here because destroying the unique_ptr needs the complete Client.
PulseStreams::~PulseStreams() = default;

Result<std::vector<AudioStream>> PulseStreams::list(std::stop_token stop) {
  Client& client = *client_;
  if (!client.loop) return make_error("could not make the audio client's main loop");
  const Client::Clock::time_point deadline = Client::Clock::now() + deadline_;
  // A stop from another thread interrupts the poll the loop sleeps in.
  std::stop_callback wake(stop, [loop = client.loop.get()] { pa_mainloop_wakeup(loop); });

  // The kept connection may have ended since the last list without the
  // loop noticing (nothing ran it): a failure on it is tried once more on a
  // new one.
  const bool kept = client.context != nullptr;
  if (!kept) {
    if (Status connected = client.connect(deadline, stop); !connected) return connected.error();
  }
  Result<std::vector<AudioStream>> listed = client.list(deadline, stop);
  // A failure on a connection made in this very call is final, and so is one after a stop. The
  // second try shares the first one's deadline: if the first used it up, the second ends in an
  // error too instead of doubling the wait.
  if (listed || !kept || stop.stop_requested()) return listed;
  if (Status connected = client.connect(deadline, stop); !connected) return connected.error();
  return client.list(deadline, stop);
}

}  // namespace qn
