#include "web_updates/saved_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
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

// The refused versions: every text of the array, once each, in its order.
// Anything else there is dropped alone; losing a text would let a refused
// bundle back in.
std::function<Status(const json::Value&)> read_bad(std::vector<std::string>& bad) {
  return [&bad](const json::Value& value) -> Status {
    if (!value.is_array()) return {};
    for (const json::Value& item : value) {
      if (!item.is_string()) continue;
      const auto& text = item.get_ref<const std::string&>();
      if (std::find(bad.begin(), bad.end(), text) == bad.end()) bad.push_back(text);
    }
    return {};
  };
}

}  // namespace

std::optional<Saved> parse_saved_state(std::string_view text) {
  // Parsed first so that a key repeated at any depth, also inside a member
  // nobody reads, makes the file unreadable.
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  Saved saved;
  const Status read = json::read_parsed_object(*parsed, {
                                                            json::lenient(json::field("active", saved.active)),
                                                            json::lenient(json::field("previous", saved.previous)),
                                                            json::lenient(json::field("started", saved.started)),
                                                            json::lenient(json::field("loads", saved.loads)),
                                                            json::Field{"bad", read_bad(saved.bad)},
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

Status write_saved_state(const std::filesystem::path& root, const Saved& saved) {
  const std::string text = format_saved_state(saved);
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return make_error("could not make the folder " + root.string() + ": " + ec.message());

  const auto tmp = root / "state.json.tmp";
  const auto file = root / "state.json";
  // Whatever holds the name (a leftover, a link, a FIFO) goes first, and the
  // file is then made anew: a link is never followed, and nothing but a new
  // regular file is ever opened, so the write can neither block nor land
  // outside the folder.
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return make_error("could not create " + tmp.string() + ": " + std::strerror(errno));
  Status written = write_all(fd, text);
  int err = 0;
  // Without the flush a power loss after the rename can leave an empty
  // state.json, which would forget the refused bundles.
  if (written && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (!written || err != 0) {
    ::unlink(tmp.c_str());
    if (!written) return written.error().context("could not write " + tmp.string());
    return make_error("could not write " + tmp.string() + ": " + std::strerror(err));
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    const int rename_err = errno;
    ::unlink(tmp.c_str());
    return make_error("could not replace " + file.string() + ": " + std::strerror(rename_err));
  }
  // The rename reaches the disk with the folder's entry: without this a
  // power loss can bring the previous state back.
  flush_folder(root);
  return {};
}

}  // namespace qn
