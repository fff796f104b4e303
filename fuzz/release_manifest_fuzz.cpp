// Update manifests as a release server might send them: read, the package
// chosen, the release order checked on the version read, and the trusted
// comment's version binding over the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json_read.h"
#include "fuzz_check.h"
#include "updates/package_signature.h"
#include "updates/release_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)qn::check_version_binding(input, "0.2.6");
  (void)qn::check_rfc3339(input);
  auto parsed = qn::json::parse(input);
  if (!parsed) return 0;
  auto manifest = qn::read_release_manifest(*parsed);
  if (!manifest) return 0;
  QN_FUZZ_CHECK(qn::compare_releases(manifest->version, manifest->version) == std::strong_ordering::equal);
  auto again = qn::parse_release_version(manifest->version.to_string());
  QN_FUZZ_CHECK(again && *again == manifest->version);
  auto update = qn::choose_package(*manifest, qn::platform_keys("linux", "x86_64", "run"));
  if (update) QN_FUZZ_CHECK(update->version == manifest->version.to_string());
  return 0;
}
