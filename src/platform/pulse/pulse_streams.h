#pragma once
// The playback streams of a PulseAudio server (PipeWire's pulse service
// answers the same way), read over the server's native protocol. Each call
// connects, lists and disconnects; it never starts a server of its own.

#include <chrono>

#include "platform/audio_streams.h"

namespace qn {

class PulseStreams final : public AudioStreams {
 public:
  // `deadline`: the longest one list() may take, connection included.
  explicit PulseStreams(std::chrono::milliseconds deadline = std::chrono::seconds(5)) : deadline_(deadline) {}
  Result<std::vector<AudioStream>> list() override;

 private:
  std::chrono::milliseconds deadline_;
};

}  // namespace qn
