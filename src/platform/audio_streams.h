#pragma once
// The playback streams the audio server shows in the sound settings and
// mixers, as the mixer-names check reads them: which process plays each one
// and the name it is listed under.

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.h"

namespace qn {

struct AudioStream {
  std::uint32_t process_id = 0;  // 0 when the stream does not say
  std::string name;              // the application name the mixers show
  std::uint32_t stream_id = 0;   // the server's id of the stream, for its life
};

class AudioStreams {
 public:
  virtual ~AudioStreams() = default;
  // The current playback streams. An error when there is no audio server,
  // it does not answer in time, or `stop` was requested meanwhile (the wait
  // for the server ends at once then).
  virtual Result<std::vector<AudioStream>> list(std::stop_token stop) = 0;
};

}  // namespace qn
