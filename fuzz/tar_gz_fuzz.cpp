// Bundle archives: the input is read as a gzip stream and, compressed here,
// as a tar stream. Every entry's data adds up to its stated size, and the
// name rule never lets a name out of the unpack folder.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "web_updates/bundle_unpack.h"
#include "web_updates/tar_gz_reader.h"

namespace {

std::string gzip(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void read_archive(std::span<const std::uint8_t> gz) {
  qn::TarGzReader tar(gz);
  for (int n = 0; n < 10000; ++n) {
    auto entry = tar.next();
    if (!entry || !*entry) return;
    const auto rel = qn::safe_relative_path((*entry)->path);
    if (rel) {
      QN_FUZZ_CHECK(!rel->is_absolute());
      for (const auto& part : *rel) QN_FUZZ_CHECK(part != ".." && part != "." && !part.empty());
    }
    // Long names and pax records are read by next() itself; other sizes are
    // only followed up to 1 MiB here.
    const char t = (*entry)->type;
    if (t == 'L' || t == 'x' || (*entry)->size > (1u << 20)) continue;
    std::uint64_t got = 0;
    while (true) {
      auto chunk = tar.read_data();
      if (!chunk) return;
      if (chunk->empty()) break;
      got += chunk->size();
    }
    QN_FUZZ_CHECK(got == (*entry)->size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  read_archive({data, size});
  const std::string gz = gzip({reinterpret_cast<const char*>(data), size});
  read_archive({reinterpret_cast<const std::uint8_t*>(gz.data()), gz.size()});
  return 0;
}
