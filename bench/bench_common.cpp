// Building blocks on hot paths: SipHash-1-3 (asset lookups hash every path)
// against OpenSSL's SipHash with the same rounds.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>

#include <string>

#include "common/siphash.h"

namespace {

const std::string kPath = "/_app/immutable/chunks/entry.CwV3nK1b.js";

void BM_SipHash13_128_Own(benchmark::State& state) {
  for (auto _ : state) {
    auto h = qn::siphash13_128({0, 0x1234}, kPath);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_SipHash13_128_Own);

void BM_SipHash13_128_OpenSSL(benchmark::State& state) {
  // SipHash reads its 16 key bytes as two little-endian 64-bit halves, so 0x34, 0x12 at bytes 8
  // and 9 make the second half 0x1234, matching the {0, 0x1234} passed to the other benchmark.
  unsigned char key[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0x34, 0x12};
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  unsigned int c = 1, d = 3;
  size_t size = 16;
  // The parameters hold pointers to c, d and size, so these must outlive every init in the loop.
  // One and three rounds replace OpenSSL's default of two and four, and 16 asks for a 128-bit
  // result.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d),
                         OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  for (auto _ : state) {
    // A new context per hash puts its allocation and keying inside the measured time; the
    // algorithm fetch stays outside.
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_init(ctx, key, sizeof key, params);
    EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(kPath.data()), kPath.size());
    unsigned char out[16];
    size_t n = 0;
    EVP_MAC_final(ctx, out, &n, sizeof out);
    benchmark::DoNotOptimize(out);
    EVP_MAC_CTX_free(ctx);
  }
  EVP_MAC_free(mac);
}
BENCHMARK(BM_SipHash13_128_OpenSSL);

}  // namespace

BENCHMARK_MAIN();
