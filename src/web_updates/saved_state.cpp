#include "web_updates/saved_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "web_updates/bundle_version.h"

namespace qn {
namespace {

using nlohmann::json;

// Parses one JSON value, refusing a key that occurs twice in one object.
std::optional<json> parse_without_duplicate_keys(std::string_view text) {
  std::vector<std::set<std::string>> open_objects;
  bool duplicate = false;
  json::parser_callback_t check = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second) duplicate = true;
        break;
      default:
        break;
    }
    return true;
  };
  auto value = json::parse(text, check, /*allow_exceptions=*/false);
  if (value.is_discarded() || duplicate) return std::nullopt;
  return value;
}

// A version member: null reads as none; a string must be a valid version.
bool read_version_member(const json& object, const char* key, std::optional<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  auto text = it->get<std::string>();
  if (!is_valid_bundle_version(text)) return false;
  out = std::move(text);
  return true;
}

}  // namespace

std::optional<Saved> parse_saved_state(std::string_view text) {
  auto parsed = parse_without_duplicate_keys(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& object = *parsed;
  Saved saved;

  if (!read_version_member(object, "active", saved.active)) return std::nullopt;
  if (!read_version_member(object, "previous", saved.previous)) return std::nullopt;

  if (auto it = object.find("started"); it != object.end()) {
    if (!it->is_boolean()) return std::nullopt;
    saved.started = it->get<bool>();
  }
  if (auto it = object.find("loads"); it != object.end()) {
    // Plain digits only: nlohmann reads "-1" as a signed and "1.0" or
    // "1e3" as a float, so only an unsigned integer passes.
    if (!it->is_number_unsigned()) return std::nullopt;
    const auto n = it->get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    saved.loads = static_cast<std::uint32_t>(n);
  }
  if (auto it = object.find("bad"); it != object.end()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& item : *it) {
      if (!item.is_string()) return std::nullopt;
      saved.bad.push_back(item.get<std::string>());
    }
  }
  return saved;
}

std::string format_saved_state(const Saved& saved) {
  nlohmann::ordered_json out;
  auto optional_text = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
  out["active"] = optional_text(saved.active);
  out["previous"] = optional_text(saved.previous);
  out["started"] = saved.started;
  out["loads"] = saved.loads;
  out["bad"] = nlohmann::ordered_json::array();
  for (const auto& v : saved.bad) out["bad"].push_back(v);
  // Two-space indentation; an empty array stays "[]"; no final line break.
  return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void write_saved_state(const std::filesystem::path& root, const Saved& saved) {
  const std::string text = format_saved_state(saved);
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return;

  const auto tmp = root / "state.json.tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::size_t done = 0;
  bool ok = true;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Without the flush a power loss after the rename can leave an empty
  // state.json, which would forget the refused bundles.
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (!ok) return;
  std::filesystem::rename(tmp, root / "state.json", ec);
}

}  // namespace qn
