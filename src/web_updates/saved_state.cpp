#include "web_updates/saved_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/atomic_file.h"
#include "common/fd_write.h"
#include "common/json_read.h"
#include "common/json_write.h"
#include "web_updates/bundle_version.h"

namespace qn {
namespace {

// A version member must name a version: these texts become folder names.
// Anything else reads as none, and the file's other members still count
// (above all `bad`, whose loss would let a refused bundle back in).
void drop_if_not_a_version(std::optional<std::string>& version) {
  if (version && !is_valid_bundle_version(*version)) version.reset();
}

}  // namespace

std::optional<Saved> parse_saved_state(std::string_view text) {
  // Parsed first so that a key repeated at any depth, also inside a member
  // nobody reads, makes the file unreadable.
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  Saved saved;
  const Status read = json::read_parsed_object(*parsed, {
                                                            json::field("active", saved.active),
                                                            json::field("previous", saved.previous),
                                                            json::field("started", saved.started),
                                                            json::field("loads", saved.loads),
                                                            json::field("bad", saved.bad),
                                                        });
  if (!read) return std::nullopt;
  drop_if_not_a_version(saved.active);
  drop_if_not_a_version(saved.previous);
  return saved;
}

std::string format_saved_state(const Saved& saved) {
  nlohmann::ordered_json out;
  out["active"] = json::or_null(saved.active);
  out["previous"] = json::or_null(saved.previous);
  out["started"] = saved.started;
  out["loads"] = saved.loads;
  out["bad"] = nlohmann::ordered_json::array();
  for (const auto& v : saved.bad) out["bad"].push_back(v);
  // Two-space indentation; an empty array stays "[]"; no final line break.
  return json::write_pretty(out);
}

void write_saved_state(const std::filesystem::path& root, const Saved& saved) {
  const std::string text = format_saved_state(saved);
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return;

  const auto tmp = root / "state.json.tmp";
  // Whatever holds the name (a leftover, a link, a FIFO) goes first, and the
  // file is then made anew: a link is never followed, and nothing but a new
  // regular file is ever opened, so the write can neither block nor land
  // outside the folder.
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return;
  bool ok = write_all(fd, text).ok();
  // Without the flush a power loss after the rename can leave an empty
  // state.json, which would forget the refused bundles.
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (!ok) return;
  std::filesystem::rename(tmp, root / "state.json", ec);
  // The rename reaches the disk with the folder's entry: without this a
  // power loss can bring the previous state back.
  if (!ec) flush_folder(root);
}

}  // namespace qn
