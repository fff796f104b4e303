#pragma once
// A reader of gzip-compressed tar archives held in memory, entry by entry:
// the data is decompressed as it is read, so neither the tar stream nor an
// entry's contents ever sit whole in memory.
//
// It reports every entry with its raw type flag, the header entries (GNU
// long names, pax headers) included, so the caller decides what each kind
// means. Long names from a GNU "L" entry or a pax "path" record, and a pax
// "size" record, apply to the entry that follows; sizes in base-256 form
// are read too.
//
// Usage:
//   qn::TarGzReader tar(archive_bytes);
//   while (true) {
//     auto entry = tar.next();
//     if (!entry) ...                     // entry.error().text: what is wrong, and where
//     if (!*entry) break;                 // the end of the archive
//     if ((*entry)->type == '0') {
//       while (true) {
//         auto chunk = tar.read_data();   // the current entry's next piece
//         if (!chunk) ...; if (chunk->empty()) break;
//       }
//     }
//   }
// An entry's data not read by the caller is skipped by next().

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/error.h"

namespace qn {

struct TarEntry {
  char type = '0';          // the header's type flag as written ('\0' included)
  std::string path;         // raw bytes; the long name when one applies
  std::uint64_t size = 0;   // bytes of data that follow the header
};

class TarGzReader {
 public:
  explicit TarGzReader(std::span<const std::uint8_t> gzip_bytes);
  ~TarGzReader();
  TarGzReader(const TarGzReader&) = delete;
  TarGzReader& operator=(const TarGzReader&) = delete;

  // The next entry; none at the end of the archive (a zero block, or the
  // end of the stream where a header would begin). After a zero block up to
  // 1 MiB more of the stream is read, so a damaged or cut tail is reported;
  // the stream beyond that is not decompressed at all.
  Result<std::optional<TarEntry>> next();

  // The next piece of the current entry's data (at most 1 MiB, in a
  // buffer valid until the next call); empty when the entry's data is all
  // read.
  Result<std::span<const std::uint8_t>> read_data();

  // The whole data of the current entry, when it is at most `limit` bytes.
  Result<std::string> read_all_data(std::uint64_t limit);

 private:
  class Gzip;
  Status skip_rest();
  Status read_exact(std::uint8_t* out, std::size_t n, const char* what);

  std::unique_ptr<Gzip> gz_;
  std::uint64_t index_ = 0;       // entries read so far
  std::string current_path_;      // for the error texts
  std::uint64_t remaining_ = 0;   // data bytes of the current entry not yet read
  std::uint64_t padding_ = 0;     // bytes after the data up to the next block
  bool ended_ = false;
  bool failed_ = false;
  std::optional<std::string> long_name_;   // for the next entry
  std::optional<std::string> pax_path_;
  std::optional<std::uint64_t> pax_size_;
  std::string chunk_;
};

}  // namespace qn
