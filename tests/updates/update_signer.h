#pragma once
// Signing at test time with the minisign program: a key pair made for the
// test (never stored anywhere else), signatures in the base64 form that
// update manifests carry.

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "common/base64.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace qn::test {

class UpdateSigner {
 public:
  UpdateSigner() {
    run("minisign -G -W -p '" + pub_path() + "' -s '" + key_path() + "'");
  }
  // The configured form: base64 of the public-key file.
  [[nodiscard]] std::string pubkey() const { return b64(read_text(pub_path())); }
  // Base64 of the signature file of `data`.
  [[nodiscard]] std::string sign(const std::string& data, const std::string& trusted_comment = "timestamp:1\tfile:installer.run",
                                 bool legacy = false) const {
    const auto file = dir_.path() / "data";
    write_file(file, data);
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + key_path() + "' -m '" + file.string() +
        "' -x '" + file.string() + ".minisig' -t '" + trusted_comment + "'");
    return b64(read_text(file.string() + ".minisig"));
  }

 private:
  [[nodiscard]] std::string pub_path() const { return (dir_.path() / "test.pub").string(); }
  [[nodiscard]] std::string key_path() const { return (dir_.path() / "test.key").string(); }
  static std::string b64(const std::string& s) { return base64_encode(s.data(), s.size()); }
  static void run(const std::string& cmd) {
    if (std::system((cmd + " >/dev/null 2>&1 </dev/null").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
  }
  TempDir dir_;
};

}  // namespace qn::test
