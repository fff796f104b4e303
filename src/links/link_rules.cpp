#include "links/link_rules.h"

namespace qn {
namespace {

// Parsing has already turned the scheme to lower case.
bool leaves_the_program(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

}  // namespace

bool is_internal_url(const Url& url) {
  const std::string_view scheme = url.scheme();
  return scheme == kOwnScheme || scheme == "about";
}

bool is_page_content_url(const Url& url) {
  const std::string_view scheme = url.scheme();
  if (scheme == "data") return true;
  if (scheme == "about") return url.path() == "srcdoc";
  if (scheme != "blob") return false;
  // A blob: address carries the origin that made it.
  auto maker = Url::parse(url.path());
  return maker && maker->scheme() == kOwnScheme && maker->host() == kOwnHost && !maker->port() &&
         maker->username().empty() && maker->password().empty();
}

void open_external(Opener& opener, const Url& url) {
  if (!leaves_the_program(url.scheme())) return;
  // The page gets no answer either way; a missing browser is not its fault.
  [[maybe_unused]] auto opened = opener.open_url(url.href());
}

Status open_in_browser(Opener& opener, std::string_view url) {
  auto parsed = Url::parse(url);
  if (!parsed) return make_error("Invalid address");
  if (!leaves_the_program(parsed->scheme())) return make_error("Only web addresses open in the browser");
  return opener.open_url(parsed->href());
}

}  // namespace qn
