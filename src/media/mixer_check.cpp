#include "media/mixer_check.h"

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <unistd.h>

#include "common/file_read.h"
#include "common/thread.h"

namespace qn {
namespace {

std::optional<std::uint32_t> parse_id(std::string_view text) {
  std::uint32_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return id;
}

// A stat file is a few hundred bytes, a status file under two kilobytes;
// anything much larger is not one.
constexpr std::size_t kMaxStatBytes = 4096;
constexpr std::size_t kMaxStatusBytes = 16384;

}  // namespace

std::optional<ProcessEntry> parse_proc_stat(std::string_view stat) {
  // "<id> (<name>) <state> <parent> ...": the name may hold spaces and
  // parentheses itself, so it ends at the last ')'.
  const std::size_t open = stat.find(" (");
  const std::size_t close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2) return std::nullopt;
  ProcessEntry entry;
  auto id = parse_id(stat.substr(0, open));
  if (!id) return std::nullopt;
  entry.id = *id;
  entry.name = std::string(stat.substr(open + 2, close - open - 2));
  std::string_view rest = stat.substr(close + 1);
  // " <state> <parent> "
  if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') return std::nullopt;
  rest.remove_prefix(3);
  const std::size_t space = rest.find(' ');
  auto parent = parse_id(rest.substr(0, space));
  if (!parent) return std::nullopt;
  entry.parent = *parent;
  return entry;
}

std::vector<ProcessEntry> list_processes(const std::filesystem::path& proc_root) {
  std::vector<ProcessEntry> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(proc_root, ec);
  if (ec) return out;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!parse_id(name)) continue;
    // A process may end between the listing and the read: it is left out.
    Result<std::string> stat = read_small_regular_file(it->path() / "stat", kMaxStatBytes);
    if (!stat) continue;
    std::optional<ProcessEntry> entry = parse_proc_stat(*stat);
    if (!entry) continue;
    if (is_web_engine_process(entry->name)) {
      if (Result<std::string> status = read_small_regular_file(it->path() / "status", kMaxStatusBytes)) {
        entry->inner_id = parse_inner_id(*status).value_or(0);
      }
    }
    out.push_back(std::move(*entry));
  }
  return out;
}

bool is_web_engine_process(std::string_view name) { return name.starts_with("WebKit") || name == "bwrap"; }

std::optional<std::uint32_t> parse_inner_id(std::string_view status) {
  constexpr std::string_view kKey = "\nNSpid:";
  const std::size_t at = status.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view line = status.substr(at + kKey.size());
  line = line.substr(0, line.find('\n'));
  std::vector<std::string_view> ids;
  while (!line.empty()) {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const std::size_t end = line.find_first_of(" \t");
    ids.push_back(line.substr(0, end));
    line = end == std::string_view::npos ? std::string_view() : line.substr(end);
  }
  if (ids.size() < 2) return std::nullopt;
  return parse_id(ids.back());
}

std::unordered_set<std::uint32_t> program_process_set(std::uint32_t self, const std::vector<ProcessEntry>& processes) {
  std::unordered_set<std::uint32_t> set{self};
  // The web engine's processes by id; a later entry for the same id wins.
  std::unordered_map<std::uint32_t, const ProcessEntry*> engine;
  for (const ProcessEntry& p : processes) {
    if (is_web_engine_process(p.name)) engine[p.id] = &p;
  }
  // Sweeps until one adds nothing: each adds at least one id, so there are
  // at most as many sweeps as engine processes, loops or not.
  std::vector<std::uint32_t> inner;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [id, p] : engine) {
      if (id != 0 && set.contains(p->parent) && set.insert(id).second) {
        grew = true;
        if (p->inner_id != 0) inner.push_back(p->inner_id);
      }
    }
  }
  // Added last, so that an inner id never links a process of the outer
  // namespace into the walk.
  set.insert(inner.begin(), inner.end());
  return set;
}

std::chrono::seconds mixer_check_period(std::int64_t now_ms, std::int64_t last_playing_ms) {
  // A signed difference: a report from the future (clock set back) counts
  // as recent.
  const bool recent = static_cast<std::int64_t>(static_cast<std::uint64_t>(now_ms) - static_cast<std::uint64_t>(last_playing_ms)) < 60'000;
  return recent ? std::chrono::seconds(3) : std::chrono::seconds(30);
}

MixerCheck::MixerCheck(AudioStreams& streams, ProcessSet processes, Log log, std::string product_name)
    : streams_(streams), processes_(std::move(processes)), log_(std::move(log)), product_name_(std::move(product_name)) {}

void MixerCheck::pass(std::stop_token stop) {
  std::optional<std::string> finding;
  Result<std::vector<AudioStream>> streams = streams_.list(stop);
  if (stop.stop_requested()) return;
  if (!streams) {
    // The server may be gone: a new one numbers its streams anew.
    ours_.clear();
    finding = "volume mixer: " + streams.error().text;
  } else {
    // The walk over /proc only for a stream under another name that was not
    // in the last list; every such stream gets its answer in this pass, so
    // the next passes walk nothing while the same streams play.
    std::optional<std::unordered_set<std::uint32_t>> processes;
    std::unordered_map<StreamKey, bool, StreamKeyHash> seen;
    for (const AudioStream& stream : *streams) {
      if (stream.process_id == 0 || stream.name == product_name_) continue;
      const StreamKey key{stream.stream_id, stream.process_id};
      bool ours = false;
      if (auto known = ours_.find(key); known != ours_.end()) {
        ours = known->second;
      } else {
        if (!processes) processes = processes_();
        ours = processes->contains(stream.process_id);
      }
      seen.emplace(key, ours);
      if (ours && !finding) {
        finding = "volume mixer: the sound of process " + std::to_string(stream.process_id) + " is listed as \"" +
                  stream.name + "\", not \"" + product_name_ + "\"";
      }
    }
    ours_ = std::move(seen);
  }
  if (!finding || *finding == last_logged_) return;
  last_logged_ = *finding;
  log_(*finding);
}

MixerCheckThread::MixerCheckThread(std::unique_ptr<AudioStreams> streams,
                                   std::shared_ptr<const std::atomic<std::int64_t>> last_playing_ms,
                                   MixerCheck::Log log, std::string product_name, NowMs now_ms)
    : streams_(std::move(streams)) {
  auto processes = [] {
    return program_process_set(static_cast<std::uint32_t>(::getpid()), list_processes("/proc"));
  };
  auto check = std::make_shared<MixerCheck>(*streams_, processes, std::move(log), std::move(product_name));
  try {
    thread_ = spawn_thread("audio-session-names", [check, last_playing_ms, now_ms](std::stop_token stop) {
      std::mutex mutex;
      std::condition_variable_any wake;
      for (;;) {
        check->pass(stop);
        const auto period = mixer_check_period(now_ms(), last_playing_ms->load());
        std::unique_lock lock(mutex);
        wake.wait_for(lock, stop, period, [] { return false; });
        if (stop.stop_requested()) return;
      }
    });
  } catch (const std::system_error&) {
    // Without the thread nothing is checked; the names are set all the same.
  }
}

MixerCheckThread::~MixerCheckThread() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

}  // namespace qn
