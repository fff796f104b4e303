#pragma once
// The check behind the mixer names. The streams are named at birth by the
// audio server's client properties (media/mixer_names.h); this thread,
// "audio-session-names", looks at the playback streams of the program and
// of its web engine's processes now and then and writes to the media log,
// once per new text, a stream that the audio server shows under another
// name, or why the streams could not be read. It checks every 3 s while
// something played in the last minute, else every 30 s.
//
// Whose a stream is costs a walk over every process in /proc (milliseconds
// on a desktop), so it is found once per stream: a stream keeps its process
// for its whole life, and another program's stream playing beside ours is
// otherwise looked at again every 3 s.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/audio_streams.h"

namespace qn {

// One process as /proc/<id>/stat shows it.
struct ProcessEntry {
  std::uint32_t id = 0;
  std::uint32_t parent = 0;
  std::string name;  // the kernel's short name (at most 15 bytes)
  // Its id inside its innermost PID namespace, when that differs (the web
  // engine's sandbox gives its processes one of their own, and the audio
  // server is told that id).
  std::uint32_t inner_id = 0;
};

// Reads the text of a /proc/<id>/stat file; none when it does not parse.
std::optional<ProcessEntry> parse_proc_stat(std::string_view stat);

// Every process under `proc_root` whose stat file reads; entries that
// vanish or cannot be read while the folder is walked are left out. Inner
// ids are read for the web engine's processes only.
std::vector<ProcessEntry> list_processes(const std::filesystem::path& proc_root);

// The web engine's child processes (WebKitWebProcess, WebKitNetworkProcess,
// WebKitGPUProcess, ... whose short names all begin "WebKit") and the
// sandbox launcher between them and the program ("bwrap").
bool is_web_engine_process(std::string_view name);

// The innermost id of a /proc/<id>/status text's "NSpid:" line; none when
// the line is missing or names one id only.
std::optional<std::uint32_t> parse_inner_id(std::string_view status);

// The program's own process and every web engine process that descends
// from it through web engine processes, with their inner ids. Loops and
// reused ids in the table end the walk like any other entry.
std::unordered_set<std::uint32_t> program_process_set(std::uint32_t self, const std::vector<ProcessEntry>& processes);

// The time to the next check: 3 s while the last report that something
// plays is less than 60,000 ms old (or in the future), else 30 s.
std::chrono::seconds mixer_check_period(std::int64_t now_ms, std::int64_t last_playing_ms);

class MixerCheck {
 public:
  using ProcessSet = std::function<std::unordered_set<std::uint32_t>()>;
  using Log = std::function<void(std::string_view message)>;

  MixerCheck(AudioStreams& streams, ProcessSet processes, Log log, std::string product_name);

  // One check. A finding whose text equals the last one logged is not
  // logged again; a check that finds nothing changes nothing, and neither
  // does one cut short by `stop`. The program's processes are asked for
  // only when a stream listed under another name was not seen before.
  void pass(std::stop_token stop = {});

 private:
  // A stream as long as it lives: the server's id and the process it names.
  struct StreamKey {
    std::uint32_t stream_id = 0;
    std::uint32_t process_id = 0;
    friend bool operator==(const StreamKey&, const StreamKey&) = default;
  };
  struct StreamKeyHash {
    std::size_t operator()(const StreamKey& k) const noexcept {
      return std::hash<std::uint64_t>()((std::uint64_t{k.stream_id} << 32) | k.process_id);
    }
  };

  AudioStreams& streams_;
  ProcessSet processes_;
  Log log_;
  std::string product_name_;
  std::string last_logged_;
  // Whether each stream under another name in the last list is the
  // program's; streams no longer listed leave at the next pass.
  std::unordered_map<StreamKey, bool, StreamKeyHash> ours_;
};

// The thread "audio-session-names": a check at once, then one after each
// period, until it is destroyed. Destroying it stops a check that waits for
// the audio server too, so the end of the program never waits for one.
class MixerCheckThread {
 public:
  using NowMs = std::function<std::int64_t()>;
  MixerCheckThread(std::unique_ptr<AudioStreams> streams, std::shared_ptr<const std::atomic<std::int64_t>> last_playing_ms,
                   MixerCheck::Log log, std::string product_name, NowMs now_ms);
  ~MixerCheckThread();
  MixerCheckThread(const MixerCheckThread&) = delete;
  MixerCheckThread& operator=(const MixerCheckThread&) = delete;

 private:
  std::unique_ptr<AudioStreams> streams_;
  std::jthread thread_;
};

}  // namespace qn
