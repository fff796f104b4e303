#pragma once
// The persisted bundle state (`state.json` in the folder `web`): which
// downloaded bundle is active, the one before it, the boot watchdog's
// fields and the versions refused for good.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace qn {

struct Saved {
  std::optional<std::string> active;    // none: serve the built-in copy
  std::optional<std::string> previous;  // what was active before `active` last changed
  bool started = false;                 // the active bundle's page reported its start
  std::uint32_t loads = 0;              // page loads counted while `started` is false
  std::vector<std::string> bad;         // refused versions, in refusal order, each once

  friend bool operator==(const Saved&, const Saved&) = default;
};

// Reads the text of a state file. None when the file is unreadable: not one
// JSON object, or a key repeated at any depth. A member of the wrong type or
// range takes its default and the others stand; in `bad` only an entry that
// is not a text is dropped, so no refused version comes back. An `active` or
// `previous` text that is not a valid bundle version reads as none (those
// texts become folder names, so nothing else may pass).
std::optional<Saved> parse_saved_state(std::string_view text);

// The file's exact text: the five members in a fixed order, two-space
// indentation, no line break at the end.
std::string format_saved_state(const Saved& saved);

// Writes `state.json` in `root` through `state.json.tmp`, flushed to disk
// before the rename so that a power loss leaves either the old or the new
// file, never an empty one, and the folder flushed after it so that the new
// one stays. A failure says what could not be done; the previous file then
// stays.
Status write_saved_state(const std::filesystem::path& root, const Saved& saved);

}  // namespace qn
