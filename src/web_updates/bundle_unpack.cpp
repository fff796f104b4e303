#include "web_updates/bundle_unpack.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <unordered_set>

#include "common/ascii.h"
#include "common/atomic_file.h"
#include "common/base64.h"
#include "common/fd_write.h"
#include "common/minisign_key.h"
#include "common/minisign_verify.h"
#include "common/text.h"
#include "web_updates/bundle.h"
#include "web_updates/tar_gz_reader.h"

namespace qn {

namespace fs = std::filesystem;

namespace {

void append_escaped_char(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789abcdef";
  switch (c) {
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case '\0': out += "\\0"; return;
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  if (c < 0x20 || c == 0x7F) {
    out += "\\u{";
    if (c >= 0x10) out += hex[c >> 4];
    out += hex[c & 0xF];
    out += '}';
    return;
  }
  out += static_cast<char>(c);
}

// `Some("text")` with the text escaped as a quoted literal, or `None`.
std::string debug_form(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(\"";
  for (unsigned char c : *text) append_escaped_char(out, c);
  return out + "\")";
}

// An entry name for a message: invalid UTF-8 replaced, control characters
// escaped so that a name cannot forge lines in the log.
std::string printable_name(std::string_view name) {
  std::string out;
  for (unsigned char c : to_valid_utf8(name)) {
    if (c < 0x20 || c == 0x7F) {
      append_escaped_char(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Failures of the unpack that the same archive would meet again on every
// try (a name that collides with another entry's file or folder, a name too
// long for the file system) refuse the bundle; others are local and passing.
BundleOutcome write_failure(const std::string& what, int err) {
  std::string text = what + ": " + std::generic_category().message(err);
  if (err == EISDIR || err == ENOTDIR || err == EEXIST || err == ENAMETOOLONG) {
    return BundleOutcome::refused(std::move(text));
  }
  return BundleOutcome::retry(std::move(text));
}

BundleOutcome archive_error(const Error& e) { return BundleOutcome::refused("archive: " + e.text); }

bool is_forbidden_char(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '"' || c == '*' || c == ':' || c == '<' || c == '>' ||
         c == '?' || c == '\\' || c == '|';
}

// Code points of a valid UTF-8 text.
bool component_is_safe(std::string_view s) {
  if (!is_valid_utf8(s)) return false;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t len = utf8_sequence_length(s.substr(i));
    const auto b0 = static_cast<unsigned char>(s[i]);
    char32_t cp = 0;
    if (len == 1) {
      cp = b0;
    } else {
      cp = b0 & (0xFF >> (len + 1));
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    if (is_forbidden_char(cp)) return false;
    i += len;
  }
  return true;
}

class Unpacker {
 public:
  Unpacker(fs::path dir) : dir_(std::move(dir)) {}

  BundleOutcome run(std::span<const std::uint8_t> archive) {
    TarGzReader tar(archive);
    while (true) {
      auto next = tar.next();
      if (!next) return archive_error(next.error());
      if (!*next) return BundleOutcome::ok();
      const TarEntry& entry = **next;
      const char t = entry.type;
      // The data of header entries and folders is skipped, not written, but
      // it is inflated all the same: it counts against the limit too.
      if (t == 'L' || t == 'K' || t == 'x' || t == 'g') {
        if (!count_data(entry.size)) return BundleOutcome::refused("the archive is too large");
        continue;
      }
      const auto rel = safe_relative_path(entry.path);
      if (!rel) return BundleOutcome::refused("unsafe name " + printable_name(entry.path));
      if (t == '5') {
        if (!count_data(entry.size)) return BundleOutcome::refused("the archive is too large");
        if (auto made = make_dirs(dir_ / *rel, rel->string()); made.kind != BundleOutcome::Kind::ok) return made;
        continue;
      }
      if ((t != '0' && t != '\0') || rel->empty()) {
        return BundleOutcome::refused(printable_name(entry.path) + " is not a plain file");
      }
      if (++files_ > kMaxBundleFiles) return BundleOutcome::refused("the archive is too large");
      if (!count_data(entry.size)) return BundleOutcome::refused("the archive is too large");
      if (auto written = write_file(tar, *rel); written.kind != BundleOutcome::Kind::ok) return written;
    }
  }

 private:
  // Adds an entry's data to the running total; false once it passes the limit.
  bool count_data(std::uint64_t size) {
    if (size > kMaxBundleBytes) return false;
    total_ += size;
    return total_ <= kMaxBundleBytes;
  }

  BundleOutcome make_dirs(const fs::path& path, const std::string& name) {
    if (made_.contains(path.native())) return BundleOutcome::ok();
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return write_failure("cannot create the folder " + printable_name(name), ec.value());
    made_.insert(path.native());
    return BundleOutcome::ok();
  }

  BundleOutcome write_file(TarGzReader& tar, const fs::path& rel) {
    const fs::path target = dir_ / rel;
    const std::string name = printable_name(rel.string());
    if (rel.has_parent_path()) {
      if (auto made = make_dirs(target.parent_path(), rel.parent_path().string()); made.kind != BundleOutcome::Kind::ok) {
        return made;
      }
    }
    // Only this unpack writes below the folder and it makes no links, so
    // O_NOFOLLOW is a second guard, not the first.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return write_failure("cannot create " + name, errno);
    while (true) {
      auto chunk = tar.read_data();
      if (!chunk) {
        ::close(fd);
        return archive_error(chunk.error());
      }
      if (chunk->empty()) break;
      Status wrote = write_all(fd, {reinterpret_cast<const char*>(chunk->data()), chunk->size()});
      if (!wrote) {
        const int err = errno;
        ::close(fd);
        return write_failure("cannot write " + name, err != 0 ? err : EIO);
      }
    }
    if (::close(fd) != 0) return write_failure("cannot write " + name, errno);
    return BundleOutcome::ok();
  }

  fs::path dir_;
  std::uint64_t files_ = 0;
  std::uint64_t total_ = 0;
  std::unordered_set<std::string> made_;
};

BundleOutcome check_unpacked(const fs::path& dir, std::string_view version) {
  auto bundle = Bundle::open(dir, version);
  if (!bundle) return BundleOutcome::refused(bundle.error().text);
  return BundleOutcome::ok();
}

// Flushes every file and folder below `dir`, then `dir` itself: the rename
// that gives the folder a version's name must not reach the disk before
// what it names, or a power loss leaves that name on empty files.
Status flush_tree(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(st)) {
      if (Status s = flush_tree(it->path()); !s) return s;
    } else if (fs::is_regular_file(st)) {
      const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0 || ::fsync(fd) != 0) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        return make_error(it->path().string() + ": " + std::generic_category().message(err));
      }
      ::close(fd);
    }
  }
  if (ec) return make_error(dir.string() + ": " + ec.message());
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    return make_error(dir.string() + ": " + std::generic_category().message(err));
  }
  ::close(fd);
  return {};
}

BundleOutcome move_into_place(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // The folder `web` is the program's: a file or a link in the version's
  // place (a folder there was opened, and taken or refused, before any
  // download) would fail every rename, and so every check, for good.
  const fs::file_status there = fs::symlink_status(to, ec);
  if (!ec && fs::exists(there) && !fs::is_directory(there)) fs::remove(to, ec);
  fs::rename(from, to, ec);
  if (ec) return BundleOutcome::retry("cannot move the bundle into place: " + ec.message());
  return BundleOutcome::ok();
}

// Steps up to the unpack: nothing is written.
BundleOutcome check_archive(const Channel& channel, std::span<const std::uint8_t> archive, std::string_view key) {
  const std::string digest = sha256_hex(archive);
  if (!equals_ignore_ascii_case(digest, trim_white_space(channel.sha256))) {
    return BundleOutcome::refused("sha256 " + digest + " is not the channel's");
  }
  const auto key_text = base64_decode_text(key);
  if (!key_text) return BundleOutcome::refused("the updater key is not base64");
  MinisignKeyFault key_fault{};
  const auto public_key = parse_minisign_public_key_file(*key_text, &key_fault);
  if (!public_key) return BundleOutcome::refused("updater key: " + std::string(minisign_fault_text(key_fault)));

  const auto sig_text = base64_decode_text(channel.signature);
  if (!sig_text) return BundleOutcome::refused("the signature is not base64");
  auto sig = parse_minisign_signature_file(*sig_text);
  if (!sig) return BundleOutcome::refused("signature: " + sig.error().text);
  if (Status ok = verify_minisign(*public_key, *sig, archive, MinisignLegacy::refuse); !ok) {
    return BundleOutcome::refused("signature: " + ok.error().text);
  }
  const auto signed_version = minisign_signed_version(sig->trusted_comment);
  if (!signed_version || *signed_version != channel.version) {
    return BundleOutcome::refused("signed for version " + debug_form(signed_version) + ", not " + channel.version);
  }
  return BundleOutcome::ok();
}

}  // namespace

fs::path incoming_dir(const fs::path& root, std::string_view version) {
  return root / (".incoming-" + std::string(version));
}

std::string sha256_hex(std::span<const std::uint8_t> data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += digits[md[i] >> 4];
    out += digits[md[i] & 0xF];
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::optional<fs::path> safe_relative_path(std::string_view name) {
  if (name.empty()) return fs::path();
  if (name.front() == '/' || name.front() == '\\') return std::nullopt;
  // A drive or device prefix ("C:", "\\?\...") holds ":" or begins with a
  // separator, and so fails the rules below as well.
  fs::path out;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == ".." || !component_is_safe(part)) return std::nullopt;
    out /= std::string(part);
  }
  return out;
}

BundleOutcome verify_and_unpack(const fs::path& root, const Channel& channel, std::span<const std::uint8_t> archive,
                                std::string_view key) {
  if (auto checked = check_archive(channel, archive, key); checked.kind != BundleOutcome::Kind::ok) return checked;

  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return BundleOutcome::retry("cannot create " + root.string() + ": " + ec.message());
  const fs::path incoming = incoming_dir(root, channel.version);
  fs::remove_all(incoming, ec);
  if (!fs::create_directory(incoming, ec) || ec) {
    return BundleOutcome::retry("cannot create " + incoming.string() + ": " +
                                (ec ? ec.message() : std::string("it exists")));
  }

  BundleOutcome outcome = Unpacker(incoming).run(archive);
  if (outcome.kind == BundleOutcome::Kind::ok) outcome = check_unpacked(incoming, channel.version);
  if (outcome.kind == BundleOutcome::Kind::ok) {
    if (Status flushed = flush_tree(incoming); !flushed) {
      outcome = BundleOutcome::retry("cannot flush the bundle to disk: " + flushed.error().text);
    }
  }
  if (outcome.kind == BundleOutcome::Kind::ok) outcome = move_into_place(incoming, root / channel.version);
  if (outcome.kind != BundleOutcome::Kind::ok) {
    fs::remove_all(incoming, ec);
    return outcome;
  }
  // The new name reaches the disk before the state file can name it.
  flush_folder(root);
  return outcome;
}

BundleOutcome verify_bundle_task(fs::path root, Channel channel, std::string archive, std::string key) {
  BundleOutcome outcome = verify_and_unpack(
      root, channel, {reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size()}, key);
  std::string().swap(archive);
  return outcome;
}

}  // namespace qn
