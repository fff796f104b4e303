// Deep links and addresses from other programs: the command line of this or
// a later start (the input split at NUL bytes, program path first), the
// deep-link event's payload (the whole input), and page addresses checked by
// the link rules. Only links of the program's scheme reach the queue, never
// more than it holds; only web and mail addresses reach the desktop's
// opener, as serialised URLs without control characters that read back
// unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/url.h"
#include "fuzz_check.h"
#include "links/deep_links.h"
#include "links/link_rules.h"
#include "links/links.h"
#include "links/start_links.h"

namespace {

class Host final : public qn::LinkHost {
 public:
  bool evaluate_in_main_window(std::string_view) override { return true; }
  void show_main_window() override {}
};

class Opener final : public qn::Opener {
 public:
  std::vector<std::string> opened;
  qn::Status open_url(std::string_view url) override {
    opened.emplace_back(url);
    return {};
  }
};

bool leaves_the_program(std::string_view scheme) { return scheme == "http" || scheme == "https" || scheme == "mailto"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (std::size_t start = 0;;) {
    const auto nul = input.find('\0', start);
    args.emplace_back(input.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }

  Host host;
  qn::Links links;
  qn::DeepLinks deep_links({std::string(qn::kDeepLinkScheme)}, args);
  if (const auto& current = deep_links.current()) {
    QN_FUZZ_CHECK(args.size() == 2 && current->size() == 1);
    QN_FUZZ_CHECK(current->front().scheme() == qn::kDeepLinkScheme);
  }
  (void)qn::start_links(host, links, deep_links);
  qn::single_instance_callback(host, deep_links, args, "/");
  qn::deep_link_listener(host, links, input);
  const auto queued = qn::take_links(links);
  QN_FUZZ_CHECK(queued.size() <= qn::kMaxPendingLinks);
  for (const auto& link : queued) QN_FUZZ_CHECK(link.starts_with(qn::kLinkPrefix));

  for (const auto& arg : args) {
    Opener opener;
    const qn::Status opened = qn::open_in_browser(opener, arg);
    QN_FUZZ_CHECK(opener.opened.size() == (opened ? 1U : 0U));
    const auto url = qn::Url::parse(arg);
    if (url) {
      (void)qn::is_internal_url(*url);
      qn::open_external(opener, *url);
    }
    for (const auto& text : opener.opened) {
      const auto again = qn::Url::parse(text);
      QN_FUZZ_CHECK(again && again->href() == text && leaves_the_program(again->scheme()));
      for (const char c : text) QN_FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
    }
  }
  return 0;
}
