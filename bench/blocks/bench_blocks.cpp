// The strict JSON record reader against a plain nlohmann parse that reads
// the same fields, and the URL parser against libcurl's URL API on the same
// addresses: what the strictness and the own parser cost.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json_read.h"
#include "common/url.h"

namespace {

// "extra" is not among the four fields the benchmarks ask for, so both readers also have to get
// past a nested value they don't use.
const std::string kRecord = R"({
  "installId": "pc-0123456789abcdef0123456789abcdef",
  "firstSeen": 1765900000000,
  "version": "0.2.5",
  "activeDay": "2026-12-17",
  "extra": {"nested": [1, 2, 3], "more": "text"}
})";

void BM_Record_StrictReader(benchmark::State& state) {
  for (auto _ : state) {
    // Declared inside the loop so that each iteration fills empty strings and pays for their
    // storage, as the plain parse below does.
    std::string id, version, day;
    std::int64_t first = 0;
    auto s = qn::json::read_object(kRecord, {qn::json::field("installId", id), qn::json::field("firstSeen", first),
                                             qn::json::field("version", version), qn::json::field("activeDay", day)});
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(first);
  }
}
BENCHMARK(BM_Record_StrictReader);

void BM_Record_PlainNlohmann(benchmark::State& state) {
  for (auto _ : state) {
    // This builds the whole tree, "extra" included, before the four values are copied out. A
    // missing key would become null here and make the conversion to a string or number throw.
    auto j = nlohmann::json::parse(kRecord);
    std::string id = j["installId"], version = j["version"], day = j["activeDay"];
    std::int64_t first = j["firstSeen"];
    benchmark::DoNotOptimize(id);
    benchmark::DoNotOptimize(first);
  }
}
BENCHMARK(BM_Record_PlainNlohmann);

// One iteration parses all four, so a reported time is per set, not per address. The last one
// combines user info, a mixed-case host, an explicit default port, dot segments and a percent
// escape.
const char* const kUrls[] = {"https://media.example/desktop/web/channel-v1.json",
                             "http://127.0.0.1:8080/c.json?x=1#f", "qn://localhost/_app/immutable/entry.js",
                             "https://user:pw@Example.COM:443/a/./b/../c?q=%20x"};

void BM_Url_Own(benchmark::State& state) {
  for (auto _ : state) {
    for (const char* u : kUrls) {
      auto r = qn::Url::parse(u);
      benchmark::DoNotOptimize(r);
    }
  }
}
BENCHMARK(BM_Url_Own);

void BM_Url_Curl(benchmark::State& state) {
  CURLU* h = curl_url();
  for (auto _ : state) {
    for (const char* u : kUrls) {
      // Without this flag libcurl refuses schemes it has no support for, such as qn. Setting a
      // full URL replaces the parts left by the previous one, so one handle serves the whole run.
      benchmark::DoNotOptimize(curl_url_set(h, CURLUPART_URL, u, CURLU_NON_SUPPORT_SCHEME));
      char* out = nullptr;
      // Reading the URL back makes libcurl assemble a new string, which counts towards the time
      // and must be released with curl_free.
      curl_url_get(h, CURLUPART_URL, &out, 0);
      curl_free(out);
    }
  }
  curl_url_cleanup(h);
}
BENCHMARK(BM_Url_Curl);

}  // namespace

BENCHMARK_MAIN();
