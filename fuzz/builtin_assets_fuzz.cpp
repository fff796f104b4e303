// The asset store's decoding of a stored stream, on corrupt and cut streams.
// The input is the stream of the store's only entry. `get` must give exactly
// what brotli's own decoder gives when fed the stream in one-byte steps, and
// nothing when that decoder does not end cleanly at the last byte.
#include <brotli/decode.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "context/builtin_assets.h"
#include "fuzz_check.h"

namespace {

// Streams that grow beyond this are left alone: the store's own streams are
// built from the program's files, and the check is about decoding, not size.
constexpr std::size_t kMaxOutput = std::size_t{16} << 20;

struct Reference {
  std::optional<std::string> bytes;
  bool too_big = false;
};

Reference decode_bytewise(qn::ByteView stream) {
  Reference ref;
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  std::string out;
  std::size_t fed = 0;
  std::array<std::uint8_t, 97> chunk{};
  for (;;) {
    std::size_t avail_in = fed < stream.size() ? 1 : 0;
    const std::uint8_t* next_in = stream.data() + fed;
    std::size_t avail_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    const BrotliDecoderResult r = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    fed = static_cast<std::size_t>(next_in - stream.data());
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - avail_out);
    if (out.size() > kMaxOutput) {
      ref.too_big = true;
      break;
    }
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      if (fed == stream.size()) ref.bytes = std::move(out);
      break;
    }
    if (r == BROTLI_DECODER_RESULT_ERROR) break;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && fed == stream.size()) break;
  }
  BrotliDecoderDestroyInstance(s);
  return ref;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qn::ByteView stream(data, size);
  const Reference ref = decode_bytewise(stream);
  if (ref.too_big) return 0;

  static constexpr std::array<qn::Displacement, 1> kDisplacements{};
  const std::array<qn::AssetEntry, 1> entries{qn::AssetEntry{"/index.html", stream}};
  const qn::BuiltinAssets store(qn::AssetTables{
      .files = {.displacements = kDisplacements, .entries = entries, .key = 7},
      .script_hashes = {},
      .page_hashes = {},
  });

  const auto got = store.get("/index.html");
  QN_FUZZ_CHECK(got == ref.bytes);
  QN_FUZZ_CHECK(!store.get("/index.htm"));

  const auto resolved = store.resolve("/index.html");
  QN_FUZZ_CHECK(resolved.has_value() == got.has_value());
  if (resolved) QN_FUZZ_CHECK(resolved->bytes == *got && !resolved->mime_type.empty());
  return 0;
}
