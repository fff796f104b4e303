// asset_pack: builds the source files of a built-in asset store from a folder.
//   asset_pack --folder DIR --name NAME --out DIR [--jobs N] [--quality Q] [--exclude REL]...
// On failure it prints the reason, removes what it wrote and exits with 1,
// which fails the build.

#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "asset_pack.h"

namespace {

// Returns the status instead of exiting, so main can write `return usage(...)`. 2 means a bad
// command line, 1 a failed pack or write.
int usage(const char* why) {
  std::fprintf(stderr,
               "asset_pack: %s\nusage: asset_pack --folder DIR --name NAME --out DIR [--jobs N] [--quality Q] "
               "[--exclude RELATIVE_PATH]...\n",
               why);
  return 2;
}

// The whole text must be one decimal number within [lo, hi]: for "8x" strtol stops at the x, and
// for "" end stays at text, so both fail. `out` is overwritten even on failure; use it only after
// true.
bool parse_number(const char* text, long lo, long hi, long& out) {
  char* end = nullptr;
  // strtol sets errno on overflow but never clears it, so a stale value would reject a good
  // number.
  errno = 0;
  out = std::strtol(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && out >= lo && out <= hi;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path folder, out;
  std::string name;
  qn::asset_pack::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage("missing value after an option");
    // Takes the next word whatever it looks like: "--name --out" makes the name "--out".
    const char* value = argv[++i];
    long number = 0;
    if (arg == "--folder") {
      folder = value;
    } else if (arg == "--name") {
      name = value;
    } else if (arg == "--out") {
      out = value;
    } else if (arg == "--exclude") {
      // Adds up over repeats, while for the other options the last one wins. Matching is on the
      // exact relative path, so "/a/b" or "a/b/" excludes nothing.
      options.excluded.emplace_back(value);
    } else if (arg == "--jobs") {
      if (!parse_number(value, 0, 1024, number)) return usage("--jobs takes a number from 0 to 1024");
      options.jobs = static_cast<unsigned>(number);
    } else if (arg == "--quality") {
      if (!parse_number(value, 0, 11, number)) return usage("--quality takes a number from 0 to 11");
      options.quality = static_cast<int>(number);
    } else {
      return usage("unknown option");
    }
  }
  if (folder.empty() || name.empty() || out.empty()) return usage("--folder, --name and --out are needed");

  auto store = qn::asset_pack::pack_folder(folder, options);
  // Carries the error of either step, so one branch below handles both.
  qn::Status written = store ? qn::asset_pack::write_store_sources(*store, name, out) : qn::Status(store.error());
  if (!written) {
    std::fprintf(stderr, "asset_pack: %s\n", written.error().text.c_str());
    std::error_code ec;
    // Also runs when packing failed before any write, so outputs of an earlier run under this name
    // go too. `ec` is ignored because a file may not exist.
    for (const char* suffix : {".cpp", ".S", "_streams.bin", "_text.bin"}) {
      std::filesystem::remove(out / (name + suffix), ec);
    }
    return 1;
  }
  std::uint64_t stored = 0, original = 0;
  for (const auto& e : store->entries) {
    stored += e.stream.size();
    original += e.original_size;
  }
  std::printf("asset_pack: %s: %zu files, %llu bytes stored, %llu bytes decompressed, %zu script hashes\n",
              name.c_str(), store->entries.size(), static_cast<unsigned long long>(stored),
              static_cast<unsigned long long>(original), store->script_hashes.size());
  return 0;
}
