/*
 * Checks the reading of a minisign public key against keys the installed minisign program makes
 * afresh for each test. The configured form has two layers: the key bytes are base64 on the second
 * line of a small text file, and that whole file is base64 again. One test takes a real key apart
 * and uses it on a real signature through libsodium, independently of the project's own verifier.
 * The other damages one layer at a time and expects the matching fault and text. Without the
 * program the tests are skipped.
 */
#include "common/minisign_key.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/temp_dir.h"
#include "test_support/files.h"

namespace {

// The encoded length libsodium reports includes the terminating NUL: 3 bytes give 5, of which 4
// are text.
std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

// Decoded bytes are never more than the characters they came from, so the text's size is room
// enough until the real length is known. With a null end pointer, libsodium fails on any text it
// cannot consume whole.
std::vector<unsigned char> unb64(std::string_view text) {
  std::vector<unsigned char> out(text.size());
  std::size_t len = 0;
  EXPECT_EQ(sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  out.resize(len);
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// A key pair, a file and its signature, all made by the minisign program.
class MinisignKey : public ::testing::Test {
 protected:
  // sodium_init gives 0 the first time and 1 when already initialised, as for the second test in
  // one process; only a negative value is a failure.
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    const auto d = dir_.path();
    // The -W option makes a key without a password, so nothing waits for input. The steps are
    // chained with &&, so a failure in any of them ends in the skip below.
    const std::string cmd = "cd '" + d.string() + "' && minisign -G -W -p pub -s sec > /dev/null 2>&1 && " +
                            "printf 'bundle bytes' > data && minisign -S -s sec -m data -x data.sig > /dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "the minisign program is not installed";
    pub_file_ = qn::test::read_text(d / "pub");
    sig_file_ = qn::test::read_text(d / "data.sig");
    data_ = qn::test::read_text(d / "data");
  }

  qn::test::TempDir dir_;
  std::string pub_file_, sig_file_, data_;
};

TEST_F(MinisignKey, ReadsTheKeyMinisignMade) {
  // Usually 152 characters; 148 when the key id starts with a zero digit,
  // which minisign does not print.
  const std::string config = b64(pub_file_);
  auto key = qn::read_minisign_public_key(config);
  ASSERT_TRUE(key.ok()) << key.error().text;

  // The key id is the one minisign names in the comment line...
  std::uint64_t id = 0;
  // The id is stored with its lowest byte first, so the loop starts at byte 7 to make that the top
  // of the number.
  for (int i = 7; i >= 0; --i) id = (id << 8) | key->key_id[static_cast<std::size_t>(i)];
  // (minisign prints the id without leading zeros, so compare numbers).
  const std::string prefix = "untrusted comment: minisign public key ";
  const std::string comment_line = lines(pub_file_)[0];
  ASSERT_EQ(comment_line.rfind(prefix, 0), 0u) << comment_line;
  EXPECT_EQ(std::stoull(comment_line.substr(prefix.size()), nullptr, 16), id) << comment_line;

  // ...and the public key checks minisign's own signature of the data
  // (Ed25519 over the BLAKE2b-512 digest, algorithm "ED").
  const auto sig = unb64(lines(sig_file_)[1]);
  // The 74 bytes are a 2-byte algorithm tag, the 8-byte key id and the 64-byte Ed25519 signature,
  // hence the offsets 2 and 10 below.
  ASSERT_EQ(sig.size(), 74u);
  EXPECT_EQ(std::string(sig.begin(), sig.begin() + 2), "ED");
  EXPECT_TRUE(std::equal(key->key_id.begin(), key->key_id.end(), sig.begin() + 2));
  unsigned char digest[64];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data_.data()), data_.size(),
                     nullptr, 0);
  EXPECT_EQ(crypto_sign_verify_detached(sig.data() + 10, digest, sizeof digest, key->public_key.data()), 0);

  // White space around the configured text is ignored; CRLF lines read too.
  EXPECT_TRUE(qn::read_minisign_public_key(" \n" + config + "\t\n").ok());
  // This text goes to the file parser directly, without the outer base64 layer.
  std::string crlf = lines(pub_file_)[0] + "\r\n" + lines(pub_file_)[1] + "\r\n";
  auto k2 = qn::parse_minisign_public_key_file(crlf);
  ASSERT_TRUE(k2.ok()) << k2.error().text;
  EXPECT_EQ(k2->public_key, key->public_key);
}

TEST_F(MinisignKey, RefusesBrokenKeysWithTheirFault) {
  using F = qn::MinisignKeyFault;
  const std::string comment = lines(pub_file_)[0];
  const std::string key_line = lines(pub_file_)[1];
  const auto raw = unb64(key_line);
  const std::string key_bytes(raw.begin(), raw.end());
  // A key line holds a 2-byte tag, the 8-byte key id and the 32-byte public key. The broken
  // variants below are cut from these bytes, so the length is settled first.
  ASSERT_EQ(key_bytes.size(), 42u);
  // Rebuilds both layers around changed key bytes, so that only the bytes are wrong and not the
  // encoding.
  auto with_bytes = [&](const std::string& bytes) { return b64(comment + "\n" + b64(bytes) + "\n"); };
  // "ED" is the tag of prehashed signatures, not of keys.
  const std::string other_alg = "ED" + key_bytes.substr(2);
  const std::string short_key = key_bytes.substr(0, 41);

  struct Case {
    std::string name;
    std::string config;
    F fault;
    std::string text;
  };
  const std::string good = b64(pub_file_);
  // A key whose file length is a multiple of three has no padding to
  // remove; lengthen its comment until it has.
  std::string padded_comment = comment;
  while ((padded_comment.size() + key_line.size() + 2) % 3 == 0) padded_comment += ' ';
  // The 2 in the loop above counts the line feeds added here. Without padding, the search for '='
  // in the case below would find nothing and the whole, valid text would be tested.
  const std::string padded = b64(padded_comment + "\n" + key_line + "\n");
  // Each case breaks one thing and leaves the steps before it passing. The key line that is not
  // base64 keeps its full 56 characters (50 + 6), the length of 42 encoded bytes, so its
  // characters are at fault and not its length. Faults of the outer text are not_base64, while
  // those of the inner key line are invalid_encoding.
  const std::vector<Case> cases = {
      {"empty", "", F::invalid_encoding, "the key has no untrusted comment line"},
      {"not base64", "RW!!" + good.substr(4), F::not_base64, "the key text is not padded standard base64"},
      {"padding removed", padded.substr(0, padded.find('=')), F::not_base64, "the key text is not padded standard base64"},
      {"wrapped at 76 columns", good.substr(0, 76) + "\n" + good.substr(76), F::not_base64,
       "the key text is not padded standard base64"},
      {"not UTF-8", b64("untrusted comment: \xC3\n" + key_line + "\n"), F::not_base64,
       "the decoded key is not UTF-8 text"},
      {"no comment line", b64(key_line + "\n" + key_line + "\n"), F::invalid_encoding,
       "the key has no untrusted comment line"},
      {"comment only", b64(comment + "\n"), F::invalid_encoding, "the key has no key line"},
      {"key line not base64", b64(comment + "\n" + key_line.substr(0, 50) + "!!!!!!\n"), F::invalid_encoding,
       "the key line is not base64"},
      {"key line short", with_bytes(short_key), F::invalid_encoding, "the key line holds 41 bytes, not 42"},
      {"other algorithm", with_bytes(other_alg), F::unsupported_algorithm,
       "the key's algorithm is not Ed25519 (\"Ed\")"},
  };
  for (const Case& c : cases) {
    // Start from a fault other than the expected one, so that a reader that leaves it unset cannot
    // pass.
    F fault = F::invalid_encoding;
    if (c.fault == F::invalid_encoding) fault = F::not_base64;
    auto r = qn::read_minisign_public_key(c.config, &fault);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text, c.text) << c.name;
    EXPECT_EQ(fault, c.fault) << c.name;
  }
  EXPECT_EQ(qn::minisign_fault_text(F::invalid_encoding), "Invalid encoding in minisign data");
  EXPECT_EQ(qn::minisign_fault_text(F::unsupported_algorithm),
            "This signature algorithm is not supported by this implementation");
  EXPECT_EQ(qn::minisign_fault_text(F::not_base64), "the updater key is not base64");
}

}  // namespace
