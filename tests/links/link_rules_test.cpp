// The address rules of the window and the command open_in_browser.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "links/link_rules.h"

namespace qn {
namespace {

// Checks how addresses are classified and which of them reach the system's opener. The two
// predicates and open_external take an address that url_of has parsed, while open_in_browser takes
// raw text, so that a parse failure becomes one of its own errors. Wherever an opener is needed,
// this class stands in: it stores the address first and only then succeeds or fails with the text
// in `failure`, so a failed attempt still shows in `opened`.
class RecordingOpener final : public Opener {
 public:
  std::vector<std::string> opened;
  std::optional<std::string> failure;
  Status open_url(std::string_view url) override {
    opened.emplace_back(url);
    if (failure) return make_error(*failure);
    return {};
  }
};

// Give this only texts that parse: EXPECT_TRUE marks the test as failed but does not stop it, and
// value() is then called all the same.
Url url_of(std::string_view text) {
  auto url = Url::parse(text);
  EXPECT_TRUE(url) << text;
  return std::move(url).value();
}

TEST(IsInternalUrl, OnlyTheProgramsOwnSchemeAndAbout) {
  struct Case {
    const char* url;
    bool internal;
  };
  const Case cases[] = {
      {"qn://localhost/", true},
      {"qn://anything/else?x", true},
      {"about:blank", true},
      // Loopback: any local web server answers on this name.
      {"http://qn.localhost:8080/any/path?q#f", false},
      {"https://QN.LOCALHOST/", false},
      {"http://qn.localhost/", false},
      {"http://localhost/", false},
      {"https://qn.localhost.example.com/", false},
      {"https://evil-qn.localhost.example/", false},
      {"https://x.qn.localhost/", false},
      {"http://127.0.0.1/", false},
      {"ftp://qn.localhost/", false},
      {"data:text/html,hi", false},
      {"blob:qn://localhost/1234", false},
      {"file:///etc/passwd", false},
      {"qnvarnolt://open/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_internal_url(url_of(c.url)), c.internal) << c.url;
}

TEST(IsPageContentUrl, DataSrcdocAndBlobsOfTheOwnOriginOnly) {
  struct Case {
    const char* url;
    bool content;
  };
  const Case cases[] = {
      {"data:text/html,<p>hi", true},
      {"about:srcdoc", true},
      {"blob:qn://localhost/0b7e-11", true},
      {"about:blank", false},
      {"blob:qn://localhost:8080/0b7e-11", false},
      {"blob:qn://other/0b7e-11", false},
      {"blob:http://qn.localhost/0b7e-11", false},
      {"blob:https://example.com/0b7e-11", false},
      {"blob:not a url", false},
      {"javascript:alert(1)", false},
      {"https://example.com/", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_page_content_url(url_of(c.url)), c.content) << c.url;
}

TEST(OpenExternal, OnlyWebAndMailAddressesLeaveAndFailuresAreSwallowed) {
  RecordingOpener opener;
  opener.failure = "no browser";
  for (const char* text : {"https://qn.varnolt.example/a b", "HTTP://example.com", "mailto:a@example.com",
                           "qnvarnolt://open", "file:///etc/passwd", "javascript:alert(1)", "tel:+6612345"}) {
    open_external(opener, url_of(text));
  }
  // The opener gets the parsed address written out again, not the original text: the space becomes
  // %20, the scheme turns lower-case and the empty path becomes a slash.
  EXPECT_EQ(opener.opened, (std::vector<std::string>{"https://qn.varnolt.example/a%20b", "http://example.com/",
                                                      "mailto:a@example.com"}));
}

TEST(OpenInBrowser, OpensWebAndMailAddressesAndNamesEveryRefusal) {
  struct Case {
    const char* url;
    const char* opened;  // null: nothing opened
    const char* error;   // null: success
  };
  // The two errors keep apart text that does not parse, such as `qn.varnolt.example/path` without
  // a scheme, and an address that parses but has a refused scheme.
  const Case cases[] = {
      {"https://qn.varnolt.example", "https://qn.varnolt.example/", nullptr},
      {"HTTPS://qn.varnolt.example/sign-in?x=1", "https://qn.varnolt.example/sign-in?x=1", nullptr},
      {"mailto:help@varnolt.example", "mailto:help@varnolt.example", nullptr},
      {"qn.varnolt.example/path", nullptr, "Invalid address"},
      {"", nullptr, "Invalid address"},
      {"file:///etc/passwd", nullptr, "Only web addresses open in the browser"},
      {"data:text/plain,hi", nullptr, "Only web addresses open in the browser"},
      {"qnvarnolt://auth/callback", nullptr, "Only web addresses open in the browser"},
  };
  for (const auto& c : cases) {
    RecordingOpener opener;
    Status result = open_in_browser(opener, c.url);
    EXPECT_EQ(result.ok(), c.error == nullptr) << c.url;
    // error() is read only from a result that failed; a wrong outcome has already been reported
    // above.
    if (c.error != nullptr && !result.ok()) {
      EXPECT_EQ(result.error().text, c.error) << c.url;
    }
    EXPECT_EQ(opener.opened, c.opened ? std::vector<std::string>{c.opened} : std::vector<std::string>{}) << c.url;
  }
}

TEST(OpenInBrowser, PassesTheOpenersTextOn) {
  RecordingOpener opener;
  opener.failure = "Operation not supported";
  Status result = open_in_browser(opener, "https://qn.varnolt.example/");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "Operation not supported");
}

}  // namespace
}  // namespace qn
