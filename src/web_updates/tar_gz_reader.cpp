#include "web_updates/tar_gz_reader.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <vector>

namespace qn {

namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kBuffer = 256 * 1024;
constexpr std::size_t kMaxChunk = 1024 * 1024;
// GNU long names and pax headers are read whole; real ones are a few
// hundred bytes.
constexpr std::uint64_t kMaxHeaderData = 1024 * 1024;
// Read after the end marker at most: GNU tar pads an archive to its record
// size, 10 KiB by default and rarely more than a few hundred.
constexpr std::uint64_t kMaxTail = 1024 * 1024;

bool is_zero_block(const std::uint8_t* b) {
  return std::all_of(b, b + kBlock, [](std::uint8_t c) { return c == 0; });
}

// A numeric header field: octal digits (leading blanks, ended by a blank or
// NUL), or base-256 when the first byte has its top bit set.
std::optional<std::uint64_t> parse_number(const std::uint8_t* field, std::size_t len) {
  if ((field[0] & 0x80) != 0) {
    if (field[0] == 0xFF) return std::nullopt;  // negative
    std::uint64_t v = field[0] & 0x7F;
    for (std::size_t i = 1; i < len; ++i) {
      if (v > (UINT64_MAX >> 8)) return std::nullopt;
      v = (v << 8) | field[i];
    }
    return v;
  }
  std::size_t i = 0;
  while (i < len && field[i] == ' ') ++i;
  std::uint64_t v = 0;
  bool any = false;
  for (; i < len && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (v > (UINT64_MAX >> 3)) return std::nullopt;
    v = (v << 3) | static_cast<std::uint64_t>(field[i] - '0');
    any = true;
  }
  for (; i < len; ++i) {
    if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
  }
  if (!any) return 0;
  return v;
}

std::string field_text(const std::uint8_t* field, std::size_t len) {
  const auto* end = std::find(field, field + len, std::uint8_t{0});
  return {reinterpret_cast<const char*>(field), static_cast<std::size_t>(end - field)};
}

bool checksum_matches(const std::uint8_t* b) {
  const auto stored = parse_number(b + 148, 8);
  if (!stored) return false;
  std::uint64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const std::uint8_t c = (i >= 148 && i < 156) ? ' ' : b[i];
    unsigned_sum += c;
    signed_sum += static_cast<signed char>(c);
  }
  return *stored == unsigned_sum || static_cast<std::int64_t>(*stored) == signed_sum;
}

std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

// The decompressed stream, read through a buffer. Concatenated gzip members
// read as one stream; bytes after the last member that do not begin another
// are ignored, as gzip does.
class TarGzReader::Gzip {
 public:
  explicit Gzip(std::span<const std::uint8_t> input) : buffer_(kBuffer) {
    z_.next_in = const_cast<Bytef*>(input.data());
    input_left_ = input.size();
    ok_ = inflateInit2(&z_, 15 + 16) == Z_OK;
  }
  ~Gzip() {
    if (ok_) inflateEnd(&z_);
  }
  Gzip(const Gzip&) = delete;
  Gzip& operator=(const Gzip&) = delete;

  // Decompressed bytes at hand (at least one), or empty at the end of the
  // stream.
  Result<std::span<const std::uint8_t>> available() {
    if (pos_ == len_) {
      if (auto filled = fill(); !filled) return filled.error();
    }
    return std::span<const std::uint8_t>(buffer_.data() + pos_, len_ - pos_);
  }
  void consume(std::size_t n) { pos_ += n; }

 private:
  Status fill() {
    if (!ok_) return make_error("zlib cannot start");
    pos_ = len_ = 0;
    while (len_ == 0 && !ended_) {
      if (member_done_) {
        if (input_left_ < 2 || z_.next_in[0] != 0x1F || z_.next_in[1] != 0x8B) {
          ended_ = true;
          break;
        }
        inflateReset(&z_);
        member_done_ = false;
      }
      // zlib counts in 32 bits; the input is handed over in slices.
      const uInt in_now = static_cast<uInt>(std::min<std::size_t>(input_left_, 1u << 30));
      z_.avail_in = in_now;
      z_.next_out = buffer_.data();
      z_.avail_out = static_cast<uInt>(buffer_.size());
      const int rc = inflate(&z_, Z_NO_FLUSH);
      input_left_ -= in_now - z_.avail_in;
      len_ = buffer_.size() - z_.avail_out;
      if (rc == Z_STREAM_END) {
        member_done_ = true;
      } else if (rc == Z_BUF_ERROR && input_left_ == 0) {
        return make_error("the gzip stream ends early");
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return make_error(std::string("the gzip stream is damaged (") +
                          (z_.msg != nullptr ? z_.msg : "zlib error " + std::to_string(rc)) + ")");
      }
    }
    return {};
  }

  z_stream z_{};
  bool ok_ = false;
  std::size_t input_left_ = 0;
  bool member_done_ = false;
  bool ended_ = false;
  std::vector<std::uint8_t> buffer_;
  std::size_t pos_ = 0, len_ = 0;
};

TarGzReader::TarGzReader(std::span<const std::uint8_t> gzip_bytes) : gz_(std::make_unique<Gzip>(gzip_bytes)) {}
TarGzReader::~TarGzReader() = default;

Status TarGzReader::read_exact(std::uint8_t* out, std::size_t n, const char* what) {
  while (n > 0) {
    auto got = gz_->available();
    if (!got) return got.error();
    if (got->empty()) return make_error(std::string("the archive ends inside ") + what);
    const std::size_t take = std::min(n, got->size());
    std::memcpy(out, got->data(), take);
    gz_->consume(take);
    out += take;
    n -= take;
  }
  return {};
}

Status TarGzReader::skip_rest() {
  std::uint64_t left = remaining_ + padding_;
  while (left > 0) {
    auto got = gz_->available();
    if (!got) return got.error();
    if (got->empty()) return make_error("the archive ends inside the data of " + current_path_);
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left, got->size()));
    gz_->consume(take);
    left -= take;
  }
  remaining_ = padding_ = 0;
  return {};
}

Result<std::span<const std::uint8_t>> TarGzReader::read_data() {
  if (failed_) return make_error("the archive cannot be read after an error");
  if (remaining_ == 0) return std::span<const std::uint8_t>();
  auto got = gz_->available();
  if (!got) {
    failed_ = true;
    return got.error();
  }
  if (got->empty()) {
    failed_ = true;
    return make_error("the archive ends inside the data of " + current_path_);
  }
  const auto take = static_cast<std::size_t>(std::min<std::uint64_t>({remaining_, got->size(), kMaxChunk}));
  gz_->consume(take);
  remaining_ -= take;
  return got->first(take);
}

Result<std::string> TarGzReader::read_all_data(std::uint64_t limit) {
  if (remaining_ > limit) {
    return make_error("the data of " + current_path_ + " is larger than " + std::to_string(limit) + " bytes");
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(remaining_));
  while (true) {
    auto chunk = read_data();
    if (!chunk) return chunk.error();
    if (chunk->empty()) return out;
    out.append(reinterpret_cast<const char*>(chunk->data()), chunk->size());
  }
}

Result<std::optional<TarEntry>> TarGzReader::next() {
  if (failed_) return make_error("the archive cannot be read after an error");
  if (ended_) return std::optional<TarEntry>();
  auto fail = [this](Error e) -> Result<std::optional<TarEntry>> {
    failed_ = true;
    return e;
  };
  if (Status s = skip_rest(); !s) return fail(s.error());

  // The end of the stream where a header would begin ends the archive too.
  auto at = gz_->available();
  if (!at) return fail(at.error());
  if (at->empty()) {
    if (long_name_ || pax_path_ || pax_size_) return fail(make_error("the archive ends after an extended header"));
    ended_ = true;
    return std::optional<TarEntry>();
  }
  ++index_;
  const std::string where = "entry " + std::to_string(index_);
  std::array<std::uint8_t, kBlock> h{};
  if (Status s = read_exact(h.data(), kBlock, ("the header of " + where).c_str()); !s) return fail(s.error());
  if (is_zero_block(h.data())) {
    // The end marker. A short tail is still read (the second zero block, a
    // record's padding, the gzip trailer), so that a stream cut or damaged
    // there is not taken for a whole one; whatever lies beyond it is never
    // inflated, or a small archive could go on expanding for ever.
    ended_ = true;
    std::uint64_t tail = 0;
    while (tail < kMaxTail) {
      auto more = gz_->available();
      if (!more) return fail(more.error());
      if (more->empty()) break;
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(more->size(), kMaxTail - tail));
      gz_->consume(take);
      tail += take;
    }
    return std::optional<TarEntry>();
  }
  if (!checksum_matches(h.data())) return fail(make_error("the header checksum of " + where + " does not match"));

  TarEntry entry;
  entry.type = static_cast<char>(h[156]);
  entry.path = field_text(h.data(), 100);
  if (std::memcmp(h.data() + 257, "ustar\0", 6) == 0) {
    const std::string prefix = field_text(h.data() + 345, 155);
    if (!prefix.empty()) entry.path = prefix + "/" + entry.path;
  }
  const auto size = parse_number(h.data() + 124, 12);
  if (!size) return fail(make_error("the size of " + where + " is not a number"));
  entry.size = *size;

  const bool extended = entry.type == 'L' || entry.type == 'K' || entry.type == 'x' || entry.type == 'g';
  if (!extended) {
    if (pax_path_) {
      entry.path = *pax_path_;
    } else if (long_name_) {
      entry.path = *long_name_;
    }
    if (pax_size_) entry.size = *pax_size_;
    long_name_.reset();
    pax_path_.reset();
    pax_size_.reset();
  }
  // No archive can hold that much, and the data plus its padding must not
  // wrap around when it is skipped.
  if (entry.size > std::numeric_limits<std::uint64_t>::max() - kBlock) {
    return fail(make_error("the size of " + where + " is out of range"));
  }
  current_path_ = entry.path;
  remaining_ = entry.size;
  padding_ = (kBlock - entry.size % kBlock) % kBlock;

  if (entry.type == 'L' || entry.type == 'x') {
    current_path_ = where + "'s extended header";
    auto data = read_all_data(kMaxHeaderData);
    if (!data) return fail(data.error());
    if (entry.type == 'L') {
      long_name_ = data->substr(0, data->find('\0'));
    } else {
      // Records "<length> <key>=<value>\n", the length counting the whole record.
      std::string_view rest = *data;
      while (!rest.empty()) {
        const auto space = rest.find(' ');
        const auto len = space == std::string_view::npos ? std::nullopt : parse_decimal(rest.substr(0, space));
        if (!len || *len <= space + 1 || *len > rest.size() || rest[*len - 1] != '\n') {
          return fail(make_error("the pax header of " + where + " is malformed"));
        }
        const std::string_view record = rest.substr(space + 1, *len - space - 2);
        rest.remove_prefix(*len);
        const auto eq = record.find('=');
        if (eq == std::string_view::npos) return fail(make_error("the pax header of " + where + " is malformed"));
        const std::string_view key = record.substr(0, eq), value = record.substr(eq + 1);
        if (key == "path") {
          pax_path_ = std::string(value);
        } else if (key == "size") {
          auto v = parse_decimal(value);
          if (!v) return fail(make_error("the pax size of " + where + " is not a number"));
          pax_size_ = *v;
        }
      }
    }
  }
  return std::optional<TarEntry>(std::move(entry));
}

}  // namespace qn
