/*
 * Runs signatures made by the minisign program through the two steps a caller takes: read the
 * transported base64 text into a signature, then verify it against a key and the data. The
 * fixture's check function joins both steps and reduces them to one fault or none. Broken inputs
 * are derived from a genuine signature by changing one line or one bit, so each fault has a single
 * cause. A separate test, which needs no program, covers picking the version out of a trusted
 * comment.
 */
#include "common/minisign_verify.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "common/base64.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace {

using F = qn::MinisignFault;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// Ends every line with a line feed, so joining the lines of an LF-terminated file gives that file
// back.
std::string join(const std::vector<std::string>& ls) {
  std::string out;
  for (const auto& l : ls) out += l + "\n";
  return out;
}

std::string b64(std::string_view s) { return qn::base64_encode(s.data(), s.size()); }

// The span only borrows the string's bytes, so the string must outlive its use.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Two key pairs, and signatures of one file made by the minisign program:
// prehashed with a TAB-separated trusted comment, legacy, and by the other key.
class MinisignVerify : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto d = dir_.path();
    // The doubled backslashes reach the shell as \t, which the inner printf turns into real TABs
    // before minisign gets the comment.
    const std::string cmd =
        "cd '" + d.string() + "' && minisign -G -W -p pub -s sec > /dev/null 2>&1 && " +
        "minisign -G -W -p pub2 -s sec2 > /dev/null 2>&1 && printf 'bundle bytes\\n' > data && " +
        "minisign -S -s sec -m data -x pre.sig -t \"$(printf 'timestamp:1\\tversion:17\\tfile:x')\" > /dev/null 2>&1 && " +
        "minisign -S -l -s sec -m data -x legacy.sig -t 'version:17' > /dev/null 2>&1 && " +
        "minisign -S -s sec2 -m data -x other.sig > /dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "the minisign program is not installed";
    // Only the first public key is kept, which makes other.sig, signed with sec2, a signature by a
    // foreign key.
    key_ = qn::read_minisign_public_key(b64(qn::test::read_text(d / "pub"))).value();
    data_ = qn::test::read_text(d / "data");
    pre_ = qn::test::read_text(d / "pre.sig");
    legacy_ = qn::test::read_text(d / "legacy.sig");
    other_ = qn::test::read_text(d / "other.sig");
  }

  // Reads and verifies one signature file; the fault, or none when it passes.
  std::optional<F> check(const std::string& file, const std::string& data, qn::MinisignLegacy legacy,
                         std::string* text = nullptr) {
    // No case in the table below expects not_base64, so a failure that leaves the fault unset
    // shows up as a mismatch.
    F fault = F::not_base64;
    auto sig = qn::read_minisign_signature(b64(file), &fault);
    if (!sig) {
      if (text) *text = sig.error().text;
      return fault;
    }
    // The legacy policy enters only here; reading a signature does not depend on it.
    auto ok = qn::verify_minisign(key_, *sig, bytes(data), legacy, &fault);
    if (!ok) {
      if (text) *text = ok.error().text;
      return fault;
    }
    return std::nullopt;
  }

  qn::test::TempDir dir_;
  qn::MinisignPublicKey key_;
  std::string data_, pre_, legacy_, other_;
};

TEST_F(MinisignVerify, AcceptsWhatMinisignSignedAndReturnsTheTrustedComment) {
  auto sig = qn::read_minisign_signature(b64(pre_));
  ASSERT_TRUE(sig.ok()) << sig.error().text;
  EXPECT_TRUE(sig->prehashed);
  EXPECT_EQ(sig->trusted_comment, "timestamp:1\tversion:17\tfile:x");
  // An empty result means the signature passed, so EXPECT_FALSE states acceptance here and below.
  EXPECT_FALSE(check(pre_, data_, qn::MinisignLegacy::refuse));
  EXPECT_FALSE(check(pre_, data_, qn::MinisignLegacy::accept));

  // Legacy signatures are the caller's policy.
  EXPECT_FALSE(check(legacy_, data_, qn::MinisignLegacy::accept));
  std::string text;
  EXPECT_EQ(check(legacy_, data_, qn::MinisignLegacy::refuse, &text), F::legacy_signature);
  EXPECT_EQ(text, "Unexpected signature algorithm");

  // CRLF line ends and blanks around the base64 lines read the same; the
  // transported text may carry white space around it.
  auto l = lines(pre_);
  // The lines come without their LF, so each CRLF is put back by hand, with blanks added only
  // beside the two base64 lines.
  EXPECT_FALSE(check(l[0] + "\r\n " + l[1] + "\t\r\n" + l[2] + "\r\n" + l[3] + " \r\n", data_,
                     qn::MinisignLegacy::refuse));
  EXPECT_TRUE(qn::read_minisign_signature("\n " + b64(pre_) + " \n").ok());
}

TEST_F(MinisignVerify, RefusesEveryBrokenOrForeignSignatureWithItsText) {
  const auto l = lines(pre_);
  // By index: 0 is the untrusted comment, 1 the signature, 2 the trusted comment and 3 the global
  // signature. The edits below rely on these places.
  ASSERT_EQ(l.size(), 4u);
  auto edit = [&](std::size_t i, const std::string& line) {
    auto copy = l;
    copy[i] = line;
    return join(copy);
  };
  // Text that does not decode becomes an empty string; the size check and the at() calls below
  // then fail the test instead of reaching out of range.
  auto decoded = [](const std::string& line) {
    const auto b = qn::base64_decode(line).value_or(std::vector<std::uint8_t>{});
    return std::string(b.begin(), b.end());
  };
  const std::string sig_bin = decoded(l[1]);
  ASSERT_EQ(sig_bin.size(), 74u);
  auto with_sig_bin = [&](std::string b) { return edit(1, b64(b)); };
  std::string flipped_global = decoded(l[3]);
  // Flipping a bit keeps the length, so the line still reads well and the damage shows only in
  // verification.
  flipped_global.at(10) = static_cast<char>(flipped_global.at(10) ^ 0x01);
  std::string flipped_sig = sig_bin;
  // Byte 20 lies past the tag (0 and 1) and the key id (2 to 9), inside the signature itself. A
  // flip in the id would be reported as a different key instead.
  flipped_sig.at(20) = static_cast<char>(flipped_sig.at(20) ^ 0x40);
  std::string other_alg = sig_bin;
  // Turns the tag "ED" into "EX" and leaves the length alone.
  other_alg.at(1) = 'X';

  struct Case {
    const char* name;
    std::string file;
    std::string data;
    F fault;
  };
  // The 74 signature bytes encode to 100 characters. Cutting 4 leaves 96, which is still
  // well-formed base64 but holds only 72 bytes, so the length must be refused. Cutting one
  // character from the 88 of the global signature leaves 87, which is not a multiple of four.
  const std::vector<Case> cases = {
      {"other key", other_, data_, F::different_key},
      {"edited trusted comment", edit(2, "trusted comment: timestamp:1\tversion:18\tfile:x"), data_,
       F::verification_failed},
      {"flipped global signature", edit(3, b64(flipped_global)), data_,
       F::verification_failed},
      {"flipped signature", with_sig_bin(flipped_sig), data_, F::verification_failed},
      {"other data", pre_, data_ + "x", F::verification_failed},
      {"truncated signature base64", edit(1, l[1].substr(0, l[1].size() - 4)), data_, F::invalid_encoding},
      {"padded signature base64", edit(1, l[1] + "===="), data_, F::invalid_encoding},
      {"truncated global base64", edit(3, l[3].substr(0, l[3].size() - 1)), data_, F::invalid_encoding},
      {"signature line not base64", edit(1, "!" + l[1].substr(1)), data_, F::invalid_encoding},
      {"untrusted comment missing", edit(0, "comment: x"), data_, F::invalid_encoding},
      {"trusted comment prefix wrong", edit(2, "trusted comment:x"), data_, F::invalid_encoding},
      {"three lines", l[0] + "\n" + l[1] + "\n" + l[2] + "\n", data_, F::invalid_encoding},
      {"empty", "", data_, F::invalid_encoding},
      {"other algorithm", with_sig_bin(other_alg), data_, F::unsupported_algorithm},
  };
  for (const Case& c : cases) {
    std::string text;
    const auto fault = check(c.file, c.data, qn::MinisignLegacy::refuse, &text);
    // Stops before the fault is dereferenced, which is undefined on an empty optional.
    ASSERT_TRUE(fault.has_value()) << c.name;
    EXPECT_EQ(*fault, c.fault) << c.name;
    EXPECT_EQ(text, qn::minisign_fault_text(c.fault)) << c.name;
  }
  EXPECT_EQ(qn::minisign_fault_text(F::different_key),
            "The signature was created with a different key than the one provided");
  EXPECT_EQ(qn::minisign_fault_text(F::verification_failed), "The signature verification failed");
  EXPECT_EQ(qn::minisign_fault_text(F::invalid_encoding), "Invalid encoding in minisign data");
  EXPECT_EQ(qn::minisign_fault_text(F::unsupported_algorithm),
            "This signature algorithm is not supported by this implementation");

  // The outer text: not base64, or base64 of something that is not UTF-8.
  F fault = F::invalid_encoding;
  // Padded base64 has a length divisible by four, so dropping one character breaks the outer text.
  auto r = qn::read_minisign_signature(b64(pre_).substr(1), &fault);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(fault, F::not_base64);
  // The first call left not_base64 here; without the reset the second check could pass on the old
  // value.
  fault = F::invalid_encoding;
  // The byte 0xC3 opens a two-byte UTF-8 sequence, and the line feed after it cannot complete one.
  r = qn::read_minisign_signature(b64("untrusted comment: \xC3\n" + l[1] + "\n" + l[2] + "\n" + l[3] + "\n"), &fault);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(fault, F::not_base64);
}

TEST(MinisignSignedVersion, TakesTheFirstVersionPieceVerbatim) {
  struct Case {
    const char* comment;
    std::optional<std::string> version;
  };
  // Pieces are separated by TABs, and a piece counts only if it starts with "version:", so "a
  // version:17" gives none. Whatever follows the colon is kept, blanks included, and an empty
  // version is distinct from no version.
  const Case cases[] = {
      {"timestamp:1\tversion:17\tfile:x", "17"},
      {"version:17", "17"},
      {"version:16\tversion:17", "16"},
      {"version: 17", " 17"},
      {"a version:17", std::nullopt},
      {"timestamp:1\tfile:x", std::nullopt},
      {"", std::nullopt},
      {"x\tversion:", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(qn::minisign_signed_version(c.comment), c.version) << c.comment;
}

}  // namespace
