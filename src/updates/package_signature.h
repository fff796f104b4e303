#pragma once
// The signature check of a downloaded program package: the minisign
// signature (legacy or prehashed) with the configured key, then the
// version that the trusted comment binds the package to, if any.

#include <string_view>

#include "common/error.h"

namespace qn {

// `signature_base64`: the manifest's signature text, the base64 of a
// minisign signature file; `pubkey_base64`: the configured key, the base64
// of a minisign public-key file; `release_version`: the version the
// manifest announced, in normal form.
Status verify_package_signature(std::string_view bytes, std::string_view signature_base64,
                                std::string_view pubkey_base64, std::string_view release_version);

// The version binding: the first tab-separated piece of the trusted comment
// that begins "version:" must name the release's version (leading "v"s
// aside, equal as semantic versions, or equal as text when either is no
// version). A comment without such a piece binds nothing.
Status check_version_binding(std::string_view trusted_comment, std::string_view release_version);

}  // namespace qn
