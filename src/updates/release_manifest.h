#pragma once
// The update manifest that the release server publishes at the update
// endpoint, and the rules that pick this build's package from it.
//
// Two shapes are read, told apart by "platforms":
//
//   {"version": "v0.2.6", "notes": "...", "pub_date": "2026-11-02T10:00:00Z",
//    "platforms": {"linux-x86_64-run": {"url": "https://...", "signature": "..."}}}
//
//   {"version": "0.2.6", "url": "https://...", "signature": "..."}
//
// With "platforms" the package is chosen per platform key and a top-level
// "url" and "signature" are ignored.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/semver.h"

namespace qn {

struct PackageEntry {
  std::string url;        // as written in the manifest, checked to parse as a URL
  std::string signature;  // base64 of a minisign signature file
};

struct ReleaseManifest {
  SemVer version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339, as written
  // In the manifest's order; empty without "platforms".
  std::vector<std::pair<std::string, PackageEntry>> platforms;
  bool has_platforms = false;
  // The top-level members, read only without "platforms".
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

// The package of a release chosen for this build, with what the install
// step needs: the updater's update object.
struct ReleaseUpdate {
  std::string version;  // normal semantic-version form, no leading "v"
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
};

// Reads a manifest from parsed JSON. Errors name the member: "missing field
// `version`", "invalid value for `pub_date`: ...", or the version parser's
// text for a version that is not a semantic version.
Result<ReleaseManifest> read_release_manifest(const nlohmann::json& manifest);

// A release version as manifests and signatures write it: every leading
// "v" removed, the rest a semantic version.
Result<SemVer> parse_release_version(std::string_view text);

// Release order: semantic-version precedence, and between versions equal in
// it, the build metadata: a version with build metadata comes after one
// without; identifiers compare like pre-release ones, and of two numeric
// identifiers that differ only in leading zeros the one with more is later.
std::strong_ordering compare_releases(const SemVer& a, const SemVer& b);

// Checks an RFC 3339 date-time ("2026-11-02T10:00:00.5+07:00").
Status check_rfc3339(std::string_view text);

// The platform keys tried, in order: "<target>-<arch>-<kind>" (only when the
// build records an installer kind), then "<target>-<arch>".
std::vector<std::string> platform_keys(std::string_view target, std::string_view arch,
                                       std::string_view installer_kind);

// The package for the first key that the manifest has, or the top-level
// one without "platforms". Errors are the updater's fixed texts.
Result<ReleaseUpdate> choose_package(const ReleaseManifest& manifest, const std::vector<std::string>& keys);

// The endpoint with its variables filled in: "{{current_version}}",
// "{{target}}", "{{arch}}" and "{{bundle_type}}", their percent-encoded forms
// first. The version is written with control characters, "+" and non-ASCII
// bytes percent-encoded.
struct EndpointValues {
  std::string current_version;
  std::string target;
  std::string arch;
  std::string bundle_type;
};
std::string expand_endpoint(std::string_view endpoint, const EndpointValues& values);

}  // namespace qn
