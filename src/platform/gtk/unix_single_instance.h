#pragma once
// Single instance over a Unix socket that only the user can reach.
//
// Chosen over GApplication's D-Bus uniqueness because it needs no session bus
// (a start without one would silently run a second program), it does not tie
// the window code to GtkApplication's start-up, and both checks the hand-over
// needs are explicit here: the peer must be the same user (SO_PEERCRED) and a
// message is at most kMaxHandoverBytes.
//
// The running program holds an exclusive lock on "<app id>.lock" for its life
// and listens on "<app id>.instance" next to it. A start that cannot take the
// lock connects, sends its command line, working directory and activation
// token, waits for the receipt and ends. The receipt goes only once the
// running program's main thread has taken the start; a program that is
// ending lets the start go without one, and the start then takes the lock in
// its place (or, when that does not come, says that it was not taken).

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/single_instance.h"

namespace qn {

inline constexpr std::size_t kMaxHandoverBytes = 64 * 1024;

struct InstancePaths {
  std::filesystem::path socket;
  std::filesystem::path lock;
};

// The paths for `app_id` in $XDG_RUNTIME_DIR when that folder is the user's
// own and closed to others, else in a private folder "/tmp/<app id>-<uid>"
// (made when missing, refused when someone else owns it or may enter it).
Result<InstancePaths> instance_paths(std::string_view app_id);

// What this process was started with, as a second start would hand it over.
SecondStart this_start(int argc, char** argv);

// The message format, kept apart so that it can be checked on its own.
// Encoding drops the arguments when the message would be too long, so that
// an oversized start still brings the window back.
std::string encode_second_start(const SecondStart& start);
std::optional<SecondStart> decode_second_start(std::string_view message);

struct InstanceClaim {
  // Set when this process is the running program.
  std::unique_ptr<SingleInstance> primary;
  // This start went to the running program: end with exit code 0.
  bool handed_over = false;
  // Neither of the above: why this process runs without the single-instance
  // guard (its folder, lock or socket could not be used).
  std::string alone_because;
};

// Becomes the running program, or hands `start` to the one that runs. Meant
// to run before the display is opened: a second start needs none. The error
// cases, in which the start must not run: another program holds the lock
// but did not take the start (within a few seconds, or at all), or the lock
// is not a regular file of this user's (a folder, a link).
Result<InstanceClaim> claim_single_instance(const InstancePaths& paths, const SecondStart& start);

}  // namespace qn
