#pragma once
// The MIME type a file is served with, from its content and its key (its
// URL path). One rule for every file the page gets, wherever it comes from:
// a recognised content signature wins (except for ".svg" keys, which that
// would type as XML), then the extension decides, and "text/html" is the
// default, which also covers extensionless routes.

#include <string_view>

namespace qn {

// The type for `bytes` served under `key`. Always a static text.
std::string_view mime_type_of(std::string_view bytes, std::string_view key) noexcept;

// The type recognised from the content alone, or empty. Binary formats by
// their magic numbers; HTML, XML and shell scripts by their openings.
std::string_view mime_type_from_signature(std::string_view bytes) noexcept;

// The type for the text after the last "." of `key` (the whole key when it
// has none), compared exactly; "text/html" for anything not in the table.
std::string_view mime_type_from_extension(std::string_view key) noexcept;

}  // namespace qn
