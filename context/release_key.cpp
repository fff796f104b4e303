/*
 * Returns the build-time signing key, the same macro context/config.cpp reads.
 */
#include "context/release_key.h"

#include "config_values.h"

namespace qn {

const char* release_signing_pubkey() { return QN_CFG_SIGNING_PUBKEY; }

}  // namespace qn
