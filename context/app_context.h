#pragma once
// The application context: everything the program carries compiled in,
// built once at start-up on a thread of its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/rgba_image.h"
#include "context/config.h"

namespace qn {

class BuiltinAssets;     // the built-in web client (asset store)
class CommandAuthority;  // which framework commands the page may call

struct AppContext {
  AppConfig config;
  PackageInfo package;
  std::optional<std::vector<std::uint8_t>> app_icon;  // always absent
  std::optional<RgbaImage> default_window_icon;
  std::optional<RgbaImage> tray_icon;                 // always absent
  std::shared_ptr<const CommandAuthority> authority;
  std::shared_ptr<const BuiltinAssets> assets;
  std::optional<std::vector<std::string>> global_api_scripts;  // always absent
};

// What the builder is given by main.
struct ContextInputs {
  std::shared_ptr<const BuiltinAssets> assets;
  // Makes the access table; supplied by the command-access module.
  std::function<std::shared_ptr<const CommandAuthority>()> make_authority;
  std::string_view version_text = kAppVersion;
};

// Builds the context. Every failure inside is fatal (see fatal.h).
AppContext build_app_context(ContextInputs inputs);

// Side of the program icon for this desktop: the X11 desktop has no system
// icon metric, so the metric reads as 0, which counts as 32.
std::uint32_t icon_side_from_metric(int metric);

// Decodes a PNG into RGBA pixels. A picture without any non-zero alpha is
// taken as opaque (it has no transparency of its own). None on failure.
std::optional<RgbaImage> decode_png_icon(const std::uint8_t* data, std::size_t size);

// The program's icon at the given side, from the icons built into the
// program (the nearest of the group, scaled); none when it can't be made.
std::optional<RgbaImage> load_default_window_icon(std::uint32_t side);

// Every image of the program's icon group, smallest first, decoded; those
// that can't be decoded are left out.
std::vector<RgbaImage> load_icon_group();

// Runs the builder on its own thread with an 8 MiB stack and waits for it.
// When it fails, writes one line to standard error and ends the program
// with exit code 101.
AppContext build_context_on_builder_thread(ContextInputs inputs);

}  // namespace qn
