/*
 * Turns the PNG pictures linked into the program into RGBA icons and builds the application
 * context around one of them. A picture goes from the icon table through the decoder and, when its
 * size differs from the one asked for, through the scaler. The context is put together by a plain
 * function, which a second one runs on a thread with a larger stack; both threads share one job
 * record, filled by the builder and read after the join. A missing icon is tolerated, while an
 * unreadable version is fatal.
 */
#include "context/app_context.h"

#include <png.h>
#include <pthread.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/fatal.h"

// The icon group, linked in from icons/*.png (see icon_data.S.in).
extern "C" {
// Each pair marks a picture's first byte and the byte just past its last; their difference is the
// length.
extern const std::uint8_t qn_icon_16[], qn_icon_16_end[];
extern const std::uint8_t qn_icon_24[], qn_icon_24_end[];
extern const std::uint8_t qn_icon_32[], qn_icon_32_end[];
extern const std::uint8_t qn_icon_48[], qn_icon_48_end[];
extern const std::uint8_t qn_icon_64[], qn_icon_64_end[];
extern const std::uint8_t qn_icon_256[], qn_icon_256_end[];
}

namespace qn {
namespace {

struct IconImage {
  std::uint32_t side;
  const std::uint8_t* begin;
  const std::uint8_t* end;
};

// Must stay ascending by side: the window icon search takes the first picture that is large enough
// and falls back on the last.
std::array<IconImage, 6> icon_group() {
  return {{{16, qn_icon_16, qn_icon_16_end},
           {24, qn_icon_24, qn_icon_24_end},
           {32, qn_icon_32, qn_icon_32_end},
           {48, qn_icon_48, qn_icon_48_end},
           {64, qn_icon_64, qn_icon_64_end},
           {256, qn_icon_256, qn_icon_256_end}}};
}

// Averages, for each output pixel, the box of source pixels it covers. Shrinking 48 to 32, output
// row 0 takes source row 0 and output row 1 takes rows 1 and 2.
RgbaImage scale_box(const RgbaImage& in, std::uint32_t side) {
  RgbaImage out;
  out.width = side;
  out.height = side;
  out.rgba.resize(std::size_t{side} * side * 4);
  for (std::uint32_t y = 0; y < side; ++y) {
    const std::uint32_t y0 = y * in.height / side;
    // Enlarging would otherwise give empty boxes: from 256 to 512, row 0 would span 0 to 0. Taking
    // at least one row keeps n above zero for the division below.
    const std::uint32_t y1 = std::max(y0 + 1, (y + 1) * in.height / side);
    for (std::uint32_t x = 0; x < side; ++x) {
      const std::uint32_t x0 = x * in.width / side;
      const std::uint32_t x1 = std::max(x0 + 1, (x + 1) * in.width / side);
      std::array<std::uint64_t, 4> sum{};
      std::uint64_t n = 0;
      for (std::uint32_t sy = y0; sy < y1; ++sy) {
        for (std::uint32_t sx = x0; sx < x1; ++sx) {
          const std::size_t i = (std::size_t{sy} * in.width + sx) * 4;
          for (int c = 0; c < 4; ++c) sum[c] += in.rgba[i + c];
          ++n;
        }
      }
      const std::size_t o = (std::size_t{y} * side + x) * 4;
      for (int c = 0; c < 4; ++c) out.rgba[o + c] = static_cast<std::uint8_t>(sum[c] / n);
    }
  }
  return out;
}

}  // namespace

std::uint32_t icon_side_from_metric(int metric) { return metric <= 0 ? 32u : static_cast<std::uint32_t>(metric); }

std::optional<RgbaImage> decode_png_icon(const std::uint8_t* data, std::size_t size) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, data, size) == 0) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.width = image.width;
  out.height = image.height;
  // Checked before the buffer is sized, so the pixels take at most 4096 * 4096 * 4 bytes, which is
  // 64 MiB.
  if (out.width == 0 || out.height == 0 || out.width > 4096 || out.height > 4096) {
    png_image_free(&image);
    return std::nullopt;
  }
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr) == 0) {
    png_image_free(&image);
    return std::nullopt;
  }
  bool any_alpha = false;
  for (std::size_t i = 3; i < out.rgba.size(); i += 4) any_alpha |= out.rgba[i] != 0;
  if (!any_alpha) {
    for (std::size_t i = 3; i < out.rgba.size(); i += 4) out.rgba[i] = 0xff;
  }
  return out;
}

std::optional<RgbaImage> load_default_window_icon(std::uint32_t side) {
  if (side == 0) return std::nullopt;
  const auto group = icon_group();
  const IconImage* pick = &group.back();
  // Side 40 picks the 48 picture and shrinks it; side 300 finds none large enough and enlarges the
  // 256 one.
  for (const auto& img : group) {
    if (img.side >= side) {
      pick = &img;
      break;
    }
  }
  auto decoded = decode_png_icon(pick->begin, static_cast<std::size_t>(pick->end - pick->begin));
  if (!decoded) return std::nullopt;
  if (decoded->width == side && decoded->height == side) return decoded;
  return scale_box(*decoded, side);
}

// A picture left out shifts the later ones, so go by an image's width, not its position.
std::vector<RgbaImage> load_icon_group() {
  std::vector<RgbaImage> out;
  for (const auto& img : icon_group()) {
    if (auto decoded = decode_png_icon(img.begin, static_cast<std::size_t>(img.end - img.begin))) {
      out.push_back(std::move(*decoded));
    }
  }
  return out;
}

AppContext build_app_context(ContextInputs inputs) {
  AppConfig config = make_app_config();
  std::shared_ptr<const BuiltinAssets> assets = std::move(inputs.assets);
  std::optional<RgbaImage> icon = load_default_window_icon(icon_side_from_metric(0));

  auto version = SemVer::parse(inputs.version_text);
  if (!version) fatal("called `Result::unwrap()` on an `Err` value: " + version.error().text);
  PackageInfo package{std::string(kProductName), std::move(*version), "VARNOLT",
                      "QN VARNOLT web client running in a desktop framework window", kBuildName};

  std::shared_ptr<const CommandAuthority> authority;
  if (inputs.make_authority) authority = inputs.make_authority();

  // Filled by position, so this list must follow the field order of AppContext.
  return AppContext{std::move(config), std::move(package), std::nullopt, std::move(icon), std::nullopt,
                    std::move(authority),  std::move(assets), std::nullopt};
}

namespace {

struct BuilderJob {
  ContextInputs inputs;
  std::optional<AppContext> result;
};

void* builder_main(void* arg) {
  auto* job = static_cast<BuilderJob*>(arg);
  pthread_setname_np(pthread_self(), "qn-context");
  // An exception leaving a thread's start function would end in std::terminate. Caught here, it
  // leaves the result empty, which the waiting thread checks.
  try {
    job->result.emplace(build_app_context(std::move(job->inputs)));
  } catch (...) {
    report_escaped_exception(std::current_exception(), "context builder");
  }
  return nullptr;
}

}  // namespace

AppContext build_context_on_builder_thread(ContextInputs inputs) {
  // Name shown in thread listings: "creates the generated app context".
  BuilderJob job{std::move(inputs), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::size_t{8} * 1024 * 1024);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, builder_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("unable to create thread with 8MiB stack");
  // The job lives on this stack, so the thread must end before this function returns. The join
  // also makes the result readable here without a lock.
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fputs("error: the generated application context failed during its creation\n", stderr);
    // _Exit runs no exit handlers and need not flush streams, so the line is pushed out first.
    std::fflush(stderr);
    std::_Exit(kFatalExitCode);
  }
  return std::move(*job.result);
}

}  // namespace qn
