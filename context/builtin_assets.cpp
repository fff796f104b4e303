/*
 * Finds a built-in file by its path and decompresses it for the caller. A lookup hashes the path
 * to one table position, compares the path stored there, and feeds that entry's brotli stream to a
 * fresh decoder. Nothing decoded is kept, so each request for a file pays for its decompression
 * again.
 */
#include "context/builtin_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "common/mime.h"
#include "common/siphash.h"

namespace qn {

// The sums wrap at 32 bits, and the table's layout depends on that. With d1 = 2, d2 = 1, f1 = 5,
// f2 = 4 and 10 entries, 1 + 10 + 4 = 15 gives position 5. An unknown path also gets a position,
// so the caller must compare the stored path.
std::uint32_t perfect_hash_index(std::uint64_t key, std::span<const Displacement> displacements,
                                 std::size_t entry_count, std::string_view path) noexcept {
  const auto h = siphash13_128(SipKey{0, key}, path);
  const auto g = static_cast<std::uint32_t>(h[0] >> 32);
  const auto f1 = static_cast<std::uint32_t>(h[0]);
  const auto f2 = static_cast<std::uint32_t>(h[1]);
  const Displacement& d = displacements[g % displacements.size()];
  return (d.d2 + f1 * d.d1 + f2) % static_cast<std::uint32_t>(entry_count);
}

std::optional<std::string> brotli_decode_stream(ByteView stream) {
  struct Free {
    void operator()(BrotliDecoderState* s) const noexcept { BrotliDecoderDestroyInstance(s); }
  };
  std::unique_ptr<BrotliDecoderState, Free> decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;

  std::string out(stream.size(), '\0');
  std::size_t produced = 0;
  std::size_t avail_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  for (;;) {
    // Worked out anew on each pass, since the resize below may move the buffer.
    std::size_t avail_out = out.size() - produced;
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data()) + produced;
    const BrotliDecoderResult r =
        BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    produced = out.size() - avail_out;
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end mean the entry is not the one stream it should be.
        if (avail_in != 0) return std::nullopt;
        out.resize(produced);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // Doubling keeps the number of passes low: 100 bytes grow to 200, then 400. The floor of
        // 64 helps tiny streams: 10 bytes go straight to 64.
        out.resize(std::max<std::size_t>(out.size() * 2, 64));
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // the whole stream was fed: cut short
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

std::optional<std::string> BuiltinAssets::get(std::string_view path) const {
  const AssetEntry* e = tables_.files.find(path);
  if (e == nullptr) return std::nullopt;
  return brotli_decode_stream(e->data);
}

std::vector<ScriptHash> BuiltinAssets::hashes_for_page(std::string_view page) const {
  std::vector<ScriptHash> out(tables_.script_hashes.begin(), tables_.script_hashes.end());
  if (const PageHashes* own = tables_.page_hashes.find(page)) {
    out.insert(out.end(), own->hashes.begin(), own->hashes.end());
  }
  return out;
}

std::optional<ResolvedAsset> BuiltinAssets::resolve(std::string_view key) const {
  std::optional<std::string> bytes = get(key);
  if (!bytes) return std::nullopt;
  ResolvedAsset out;
  // The type is worked out from the bytes, so this must come before they are moved away.
  out.mime_type = mime_type_of(*bytes, key);
  out.bytes = std::move(*bytes);
  return out;
}

}  // namespace qn
