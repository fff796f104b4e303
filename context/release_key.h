#pragma once
// The compiled-in signing key (QN_SIGNING_PUBKEY), in a library of its own:
// the end-to-end tests link a copy of the program whose object file defines
// it with a key made at test time, which the linker then takes in place of
// this one. Nothing can change it at run time.

namespace qn {

const char* release_signing_pubkey();

}  // namespace qn
