#include "web_updates/bundle.h"

#include <sys/stat.h>

#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "web_updates/bundle_version.h"
#include "common/file_read.h"

namespace qn {
namespace {

bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not text.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      return false;
    }
    i += len;
  }
  return true;
}

struct Walker {
  PathSet files;
  // Folders already walked, by device and inode: a link that leads back
  // into the tree (or twice to the same folder) is not walked again.
  std::set<std::pair<dev_t, ino_t>> seen;

  // `prefix` is the key prefix of `folder`: "" for the top, else "/a/b".
  Status walk(const std::filesystem::path& folder, const std::string& prefix) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && !seen.emplace(st.st_dev, st.st_ino).second) return {};

    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return make_error("cannot read " + folder.string() + ": " + ec.message());
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) return make_error(ec.message());
      const auto& entry = *it;
      const std::string name = entry.path().filename().string();
      const std::string key = is_utf8(name) ? prefix + "/" + name : prefix;

      std::error_code sec;
      const bool is_folder = entry.is_directory(sec);  // follows links; a dangling link is a file
      if (is_folder) {
        if (auto s = walk(entry.path(), key); !s) return s;
      } else {
        files.insert(key.empty() ? std::string("/") : key);
      }
    }
    if (ec) return make_error(ec.message());
    return {};
  }
};

}  // namespace

Result<Bundle> Bundle::open(const std::filesystem::path& dir, std::string_view version) {
  Walker walker;
  if (auto s = walker.walk(dir, ""); !s) return s.error();

  for (const char* required : {"/index.html", "/200.html", "/_app/version.json"}) {
    if (!walker.files.contains(std::string_view(required))) return make_error(std::string(required) + " is missing");
  }

  // Read under the web state's locks: a FIFO or a device there must not
  // hold them, and the file is a few bytes.
  auto text = read_small_regular_file(dir / "_app" / "version.json");
  if (!text) return text.error();
  const auto named = read_version(*text);
  if (!named || *named != version) return make_error("its _app/version.json names another version");

  return Bundle{std::string(version), dir, std::move(walker.files)};
}

}  // namespace qn
