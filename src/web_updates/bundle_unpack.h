#pragma once
// Turns a downloaded web-bundle archive (gzip-compressed tar, held in
// memory) into the bundle folder of its version, or says why it cannot:
// the digest the channel names, the minisign signature with the program's
// key, the version the signature names, then a strict unpack into
// ".incoming-<version>", which becomes the version's folder in one rename
// only once it opens as that bundle. Blocks; runs on the blocking pool.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "web_updates/channel.h"

namespace qn {

struct BundleOutcome {
  enum class Kind { ok, refused, retry };
  Kind kind = Kind::ok;
  // refused: why the bundle is unusable (the version is refused for good);
  // retry: the local failure (tried again at the next check).
  std::string text;

  static BundleOutcome ok() { return {}; }
  static BundleOutcome refused(std::string why) { return {Kind::refused, std::move(why)}; }
  static BundleOutcome retry(std::string why) { return {Kind::retry, std::move(why)}; }
  friend bool operator==(const BundleOutcome&, const BundleOutcome&) = default;
};

inline constexpr std::uint64_t kMaxBundleFiles = 20'000;
inline constexpr std::uint64_t kMaxBundleBytes = 419'430'400;

// `root` is the folder "web"; `key` the configured signing key (base64 of a
// minisign public-key file). Nothing outside ".incoming-<version>" is
// written but the final rename (which first removes a file or link in the
// version's place); that folder is gone on every outcome but ok. Everything
// unpacked is flushed to disk before the rename, and `root` after it.
BundleOutcome verify_and_unpack(const std::filesystem::path& root, const Channel& channel,
                                std::span<const std::uint8_t> archive, std::string_view key);

// The body of the blocking job: owns its inputs and frees them before it
// hands back the outcome.
BundleOutcome verify_bundle_task(std::filesystem::path root, Channel channel, std::string archive,
                                 std::string key);

// The SHA-256 digest in lower-case hexadecimal, as the channel names it.
std::string sha256_hex(std::span<const std::uint8_t> data);
std::string sha256_hex(std::string_view data);

// The name rule for archive entries: the relative path to write (possibly
// empty), or none when the name is unsafe.
std::optional<std::filesystem::path> safe_relative_path(std::string_view name);

// The unpack folder of a version in `root`.
std::filesystem::path incoming_dir(const std::filesystem::path& root, std::string_view version);

}  // namespace qn
