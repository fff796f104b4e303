#pragma once
// Which addresses window "main" may show itself and which leave the program
// for the desktop's default handler.

#include <string_view>

#include "common/error.h"
#include "common/url.h"
#include "platform/opener.h"

namespace qn {

// The program's own origin, qn://localhost.
inline constexpr std::string_view kOwnScheme = "qn";
inline constexpr std::string_view kOwnHost = "localhost";

// True for the schemes "qn" and "about". An http(s) address is never the
// program's own here, not even on qn.localhost: that name is loopback, where
// any local web server may answer on any port.
bool is_internal_url(const Url& url);

// What a frame inside the page may load besides internal and web pages: the
// page's own content (data: documents, about:srcdoc, and blob: addresses
// made by the program's own origin). Such addresses never leave the program.
bool is_page_content_url(const Url& url);

// Hands http, https and mailto addresses to the desktop's default handler
// and ignores its failure; other schemes go nowhere.
void open_external(Opener& opener, const Url& url);

// Body of the command open_in_browser: fails with "Invalid address",
// "Only web addresses open in the browser" or the opener's own text.
Status open_in_browser(Opener& opener, std::string_view url);

}  // namespace qn
