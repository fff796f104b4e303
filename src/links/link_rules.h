#pragma once
// Which addresses window "main" may show itself and which leave the program
// for the desktop's default handler.

#include <string_view>

#include "common/error.h"
#include "common/url.h"
#include "platform/opener.h"

namespace qn {

inline constexpr std::string_view kLocalHost = "qn.localhost";

// True for the schemes "qn" and "about", and for http and https on exactly
// the host qn.localhost (port, path and the rest are not looked at).
bool is_internal_url(const Url& url);

// Hands http, https and mailto addresses to the desktop's default handler
// and ignores its failure; other schemes go nowhere.
void open_external(Opener& opener, const Url& url);

// Body of the command open_in_browser: fails with "Invalid address",
// "Only web addresses open in the browser" or the opener's own text.
Status open_in_browser(Opener& opener, std::string_view url);

}  // namespace qn
