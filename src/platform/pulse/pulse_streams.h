#pragma once
// The playback streams of a PulseAudio server (PipeWire's pulse service
// answers the same way), read over the server's native protocol. One
// connection is kept from one list to the next and made again when the
// server went away; a server is never started.

#include <chrono>
#include <memory>
#include <stop_token>

#include "platform/audio_streams.h"

namespace qn {

class PulseStreams final : public AudioStreams {
 public:
  // `deadline`: the longest one list() may take, connection included.
  explicit PulseStreams(std::chrono::milliseconds deadline = std::chrono::seconds(5));
  ~PulseStreams() override;
  PulseStreams(const PulseStreams&) = delete;
  PulseStreams& operator=(const PulseStreams&) = delete;

  // One caller at a time; `stop` ends a wait for the server at once.
  Result<std::vector<AudioStream>> list(std::stop_token stop) override;

 private:
  struct Client;
  std::chrono::milliseconds deadline_;
  std::unique_ptr<Client> client_;
};

}  // namespace qn
