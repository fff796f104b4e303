/*
 * Feeds archives built in memory to qn::verify_and_unpack and checks both its outcome and what is
 * left on disk. The call checks the digest, the key, the signature and the signed version first,
 * then unpacks into an ".incoming-" folder inside `web` and renames that to the version. The
 * fixture signs each archive properly, so a test that breaks one property gets the refusal for
 * that property alone. The later tests follow the order of flushes and the rename, and kill a
 * child process in the middle of its work to show that the served bundle survives.
 */
#include "web_updates/bundle_unpack.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "test_support/compress.h"
#include "test_support/files.h"
#include "test_support/minisign_signer.h"
#include "test_support/tar_builder.h"
#include "test_support/temp_dir.h"
#include "web_updates/bundle.h"
#include "web_updates/bundle_fixture.h"
#include "web_updates/fs_calls.h"
#include "web_updates/web.h"

namespace {

namespace fs = std::filesystem;
using namespace qn::test;
using Kind = qn::BundleOutcome::Kind;

// A folder `web`, a key pair and a channel record that names the archive.
class BundleUnpack : public ::testing::Test {
 protected:
  // Not created by the fixture, so a test can tell from its absence that nothing was written at
  // all.
  fs::path root() const { return dir_.path() / "web"; }

  // Size, digest and signature are all derived from the archive, so the record always fits it,
  // even when the archive itself is bad. The signed comment holds fields divided by tabs, and its
  // version must equal c.version for the unpack to begin.
  qn::Channel channel_for(const std::string& archive, const std::string& version = "17") const {
    qn::Channel c;
    c.version = version;
    c.url = version + ".tar.gz";
    c.size = archive.size();
    c.sha256 = qn::sha256_hex(archive);
    c.signature = signer_.sign(archive, "timestamp:1\tversion:" + version);
    c.min_desktop = "0.2.5";
    return c;
  }

  qn::BundleOutcome unpack(const std::string& archive, const qn::Channel& channel) {
    // The pointer and size refer to the caller's string, which must stay alive until the call
    // returns.
    return qn::verify_and_unpack(root(), channel,
                                 {reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size()},
                                 signer_.public_key_config());
  }
  // An archive of the tar entries (end marker added), signed for "17".
  qn::BundleOutcome unpack_tar(const std::string& entries) {
    // The end marker is added here, so callers can join entries freely without closing the archive
    // themselves.
    const std::string gz = gzip(entries + tar_end());
    return unpack(gz, channel_for(gz));
  }

  // Names in root, so a test sees that nothing else was left.
  std::vector<std::string> root_names() const {
    std::vector<std::string> out;
    // With the error code, a missing root gives an empty list where the plain form would throw.
    // Tests rely on this after refusals that come before any writing.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root(), ec)) out.push_back(e.path().filename().string());
    // The order in which a folder lists its entries is not fixed, and the tests compare whole
    // lists.
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir_;
  MinisignSigner signer_;
};

TEST_F(BundleUnpack, UnpacksASignedBundleIntoItsFolder) {
  // A leading "./" is dropped, so the first two entries name the same file. The folder entry "./"
  // is the top of the bundle itself and must be accepted, not taken for an unsafe name.
  const std::string extra = tar_entry("./_app/immutable/a.js", "one") + tar_entry("_app/immutable/a.js", "two") +
                            tar_dir("./") + tar_entry("deep/er/file.txt", "deep") + tar_entry("a\\b.txt", "slash");
  ASSERT_EQ(unpack_tar(tar_bundle_files("17") + extra), qn::BundleOutcome::ok());
  // The unpack folder has turned into "17" by the rename, so no second name remains.
  EXPECT_EQ(root_names(), std::vector<std::string>{"17"});
  auto bundle = qn::Bundle::open(root() / "17", "17");
  ASSERT_TRUE(bundle.ok()) << bundle.error().text;
  EXPECT_EQ(read_text(root() / "17" / "_app" / "immutable" / "a.js"), "two");  // the later entry wins
  EXPECT_EQ(read_text(root() / "17" / "deep" / "er" / "file.txt"), "deep");
  EXPECT_EQ(read_text(root() / "17" / "a" / "b.txt"), "slash");  // "\" separates too

  // A leftover unpack folder of the same version is replaced.
  write_file(root() / ".incoming-18" / "stale.txt", "old");
  const std::string gz = gzip(tar_bundle_files("18") + tar_end());
  ASSERT_EQ(unpack(gz, channel_for(gz, "18")), qn::BundleOutcome::ok());
  // The old file would have come along with the rename had the unpack folder been reused as it
  // was.
  EXPECT_FALSE(fs::exists(root() / "18" / "stale.txt"));
  EXPECT_EQ(root_names(), (std::vector<std::string>{"17", "18"}));
}

TEST_F(BundleUnpack, RefusesUnsafeOrForeignEntriesAndLeavesNothing) {
  // Each hostile entry follows a complete bundle where possible. Nothing but that entry can then
  // cause the refusal, and files are already written by the time it comes, so the clean-up is
  // exercised too.
  const std::string ok = tar_bundle_files("17");
  struct Case {
    const char* name;
    std::string entries;
    qn::BundleOutcome outcome;
  };
  using O = qn::BundleOutcome;
  const std::vector<Case> cases = {
      {"parent", ok + tar_entry("../evil", "x"), O::refused("unsafe name ../evil")},
      {"parent inside", ok + tar_entry("a/../../evil", "x"), O::refused("unsafe name a/../../evil")},
      {"parent by backslash", ok + tar_entry("a\\..\\evil", "x"), O::refused("unsafe name a\\..\\evil")},
      {"absolute", ok + tar_entry("/tmp/evil", "x"), O::refused("unsafe name /tmp/evil")},
      {"backslash absolute", ok + tar_entry("\\evil", "x"), O::refused("unsafe name \\evil")},
      {"drive", ok + tar_entry("C:/evil", "x"), O::refused("unsafe name C:/evil")},
      {"colon", ok + tar_entry("a:b", "x"), O::refused("unsafe name a:b")},
      {"pipe", ok + tar_entry("a|b", "x"), O::refused("unsafe name a|b")},
      {"question mark", ok + tar_entry("a?b", "x"), O::refused("unsafe name a?b")},
      {"control character", ok + tar_entry("a\x01" "b", "x"), O::refused("unsafe name a\\u{1}b")},
      {"line feed", ok + tar_entry("a\nb", "x"), O::refused("unsafe name a\\nb")},
      {"C1 control", ok + tar_entry("a\xC2\x85" "b", "x"), O::refused("unsafe name a\xC2\x85" "b")},
      {"not UTF-8", ok + tar_entry("a\xFF", "x"), O::refused("unsafe name a\xEF\xBF\xBD")},
      {"pax path", ok + tar_pax({"path=../pax-evil"}) + tar_entry("fine.txt", "x"), O::refused("unsafe name ../pax-evil")},
      {"GNU long name", ok + tar_long_name("../gnu-evil") + tar_entry("fine.txt", "x"),
       O::refused("unsafe name ../gnu-evil")},
      {"symbolic link inside", ok + tar_header(TarHeader("link").of_type('2').linking_to("index.html")),
       O::refused("link is not a plain file")},
      {"hard link", ok + tar_header(TarHeader("hard").of_type('1').linking_to("index.html")),
       O::refused("hard is not a plain file")},
      {"character device", ok + tar_header(TarHeader("dev").of_type('3')), O::refused("dev is not a plain file")},
      {"block device", ok + tar_header(TarHeader("blk").of_type('4')), O::refused("blk is not a plain file")},
      {"fifo", ok + tar_header(TarHeader("fifo").of_type('6')), O::refused("fifo is not a plain file")},
      {"contiguous", ok + tar_entry("c", "x", '7'), O::refused("c is not a plain file")},
      {"sparse", ok + tar_entry("s", "x", 'S'), O::refused("s is not a plain file")},
      {"other kind", ok + tar_entry("v", "x", 'V'), O::refused("v is not a plain file")},
      {"file named .", ok + tar_entry(".", "x"), O::refused(". is not a plain file")},
      {"file over folder", ok + tar_dir("x/") + tar_entry("x", "y"),
       O::refused("cannot create x: Is a directory")},
      {"folder under file", ok + tar_entry("x", "y") + tar_entry("x/y", "z"),
       O::refused("cannot create the folder x: Not a directory")},
      {"name too long", ok + tar_long_name(std::string(300, 'n')) + tar_entry("n", "x"),
       O::refused("cannot create " + std::string(300, 'n') + ": File name too long")},
      {"missing 200.html", tar_entry("index.html", "i") + tar_entry("_app/version.json", R"({"version":"17"})"),
       O::refused("/200.html is missing")},
      {"other version.json", tar_bundle_files("16"), O::refused("its _app/version.json names another version")},
      {"bad checksum", ok + tar_header(TarHeader("a").stating(1).checksum_off_by(7)) + "x" + tar_padding(1),
       O::refused("archive: the header checksum of entry 5 does not match")},
      {"too large in one file", ok + tar_header(TarHeader("huge").stating(qn::kMaxBundleBytes + 1)),
       O::refused("the archive is too large")},
      {"too large in total", ok + tar_header(TarHeader("a").stating(qn::kMaxBundleBytes - 40)),
       O::refused("the archive is too large")},
      // Data that is skipped rather than written counts all the same.
      {"huge long link", ok + tar_header(TarHeader("k").of_type('K').stating(qn::kMaxBundleBytes + 1)),
       O::refused("the archive is too large")},
      {"huge global header", ok + tar_header(TarHeader("g").of_type('g').stating(qn::kMaxBundleBytes - 40)),
       O::refused("the archive is too large")},
      {"huge folder", ok + tar_header(TarHeader("d/").of_type('5').stating(qn::kMaxBundleBytes + 1)),
       O::refused("the archive is too large")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unpack_tar(c.entries), c.outcome) << c.name;
    // All cases share one root, so a leftover from one would also disturb the next.
    EXPECT_TRUE(root_names().empty()) << c.name;  // no unpack folder, no bundle
    // A name that climbs one level out of the unpack folder lands in `web`, where root_names sees
    // it. This looks one level higher, beside `web`.
    EXPECT_FALSE(fs::exists(dir_.path() / "evil")) << c.name;
  }
  // A truncated gzip stream.
  const std::string gz = gzip(tar_bundle_files("17") + tar_end());
  // A gzip stream ends with an 8-byte trailer, so cutting 12 bytes also takes the last 4 of the
  // compressed data.
  const std::string cut = gz.substr(0, gz.size() - 12);
  // The record is made for the shortened bytes. Digest and signature therefore match, and the
  // failure comes from unpacking.
  EXPECT_EQ(unpack(cut, channel_for(cut)), qn::BundleOutcome::refused("archive: the gzip stream ends early"));
  EXPECT_TRUE(root_names().empty());
}

TEST_F(BundleUnpack, ChecksDigestKeySignatureAndSignedVersionBeforeWriting) {
  const std::string gz = gzip(tar_bundle_files("17") + tar_end());
  const qn::Channel good = channel_for(gz);
  using O = qn::BundleOutcome;
  // edit changes a fresh copy of the good record or of the key, and outcome is what that single
  // change must lead to.
  struct Case {
    const char* name;
    std::function<void(qn::Channel&, std::string&)> edit;
    O outcome;
  };
  const std::string digest = good.sha256;
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  // A second key pair, whose signatures are valid but do not belong to the configured key.
  const MinisignSigner other;
  // The digest is compared without regard to case or surrounding blanks, but its length has to
  // match. The signed version is compared as exact text: " 17" with a blank is not "17", and of
  // "version:16" followed by "version:17" only the first counts. The refusal quotes what was
  // signed, as None when there is no version field and otherwise as Some with quotes and
  // backslashes escaped.
  const std::vector<Case> cases = {
      {"upper-case digest with blanks", [&](qn::Channel& c, std::string&) { c.sha256 = " " + upper(digest) + "\n"; },
       O::ok()},
      {"other digest", [&](qn::Channel& c, std::string&) { c.sha256 = digest.substr(0, 63) + "0"; },
       O::refused("sha256 " + digest + " is not the channel's")},
      {"digest one short", [&](qn::Channel& c, std::string&) { c.sha256 = digest.substr(0, 63); },
       O::refused("sha256 " + digest + " is not the channel's")},
      {"key not base64", [](qn::Channel&, std::string& key) { key = "not base64!"; },
       O::refused("the updater key is not base64")},
      {"key not a key", [](qn::Channel&, std::string& key) { key = qn::base64_encode("hello", 5); },
       O::refused("updater key: Invalid encoding in minisign data")},
      {"signature not base64", [](qn::Channel& c, std::string&) { c.signature = "@@@"; },
       O::refused("the signature is not base64")},
      {"signature not a signature", [](qn::Channel& c, std::string&) { c.signature = qn::base64_encode("x\n", 2); },
       O::refused("signature: Invalid encoding in minisign data")},
      {"legacy signature", [&](qn::Channel& c, std::string&) { c.signature = signer_.sign(gz, "version:17", true); },
       O::refused("signature: Unexpected signature algorithm")},
      {"other key", [&](qn::Channel& c, std::string&) { c.signature = other.sign(gz, "version:17"); },
       O::refused("signature: The signature was created with a different key than the one provided")},
      {"signature of other data", [&](qn::Channel& c, std::string&) { c.signature = signer_.sign(gz + "x", "version:17"); },
       O::refused("signature: The signature verification failed")},
      {"no version signed", [&](qn::Channel& c, std::string&) { c.signature = signer_.sign(gz, "timestamp:1"); },
       O::refused("signed for version None, not 17")},
      {"first version wins", [&](qn::Channel& c, std::string&) { c.signature = signer_.sign(gz, "version:16\tversion:17"); },
       O::refused("signed for version Some(\"16\"), not 17")},
      {"blank after the colon", [&](qn::Channel& c, std::string&) { c.signature = signer_.sign(gz, "version: 17"); },
       O::refused("signed for version Some(\" 17\"), not 17")},
      {"quotes escaped", [&](qn::Channel& c, std::string&) { c.signature = signer_.sign(gz, "version:\"1\\7"); },
       O::refused("signed for version Some(\"\\\"1\\\\7\"), not 17")},
  };
  for (const Case& c : cases) {
    // Copied for each case, so an edit never carries over to the next one.
    qn::Channel channel = good;
    std::string key = signer_.public_key_config();
    c.edit(channel, key);
    const auto outcome = qn::verify_and_unpack(root(), channel,
                                               {reinterpret_cast<const std::uint8_t*>(gz.data()), gz.size()}, key);
    EXPECT_EQ(outcome, c.outcome) << c.name;
    if (c.outcome.kind == Kind::ok) {
      // The accepted case did write the folder. It has to go, or the check for an absent root
      // would fail in the cases after it.
      fs::remove_all(root());
    } else {
      EXPECT_FALSE(fs::exists(root())) << c.name << ": nothing is written before the unpack";
    }
  }
}

TEST_F(BundleUnpack, LocalFailuresAreRetried) {
  const std::string gz = gzip(tar_bundle_files("17") + tar_end());
  // A regular file stands where a parent folder of `web` would have to be, so creating the folder
  // must fail although the archive is good.
  write_file(dir_.path() / "file", "x");
  const auto outcome = qn::verify_and_unpack(dir_.path() / "file" / "web", channel_for(gz),
                                             {reinterpret_cast<const std::uint8_t*>(gz.data()), gz.size()},
                                             signer_.public_key_config());
  // "retry" and not "refused": the trouble lies with this machine's disk and says nothing against
  // the archive, so the same bundle may succeed later.
  EXPECT_EQ(outcome.kind, Kind::retry) << outcome.text;
}

// Every file and folder of the unpack folder reaches the disk before the
// rename gives it the version's name, and the folder `web` after it: a power
// loss never leaves that name on empty files.
TEST_F(BundleUnpack, FlushesTheBundleBeforeItsRenameAndTheWebFolderAfter) {
  // Nested folders two and three levels deep make sure that the flush covers the whole tree and
  // not just its top.
  const std::string entries = tar_bundle_files("17") + tar_entry("_app/immutable/a/b.js", "b") +
                              tar_entry("_app/immutable/c.css", "c") + tar_entry("deep/er/x.txt", "x");
  // Discards the calls recorded so far, so the list taken after the unpack holds this run alone.
  take_fs_calls();
  ASSERT_EQ(unpack_tar(entries), qn::BundleOutcome::ok());
  const std::vector<std::string> calls = take_fs_calls();
  const fs::path incoming = qn::incoming_dir(root(), "17");
  const std::string rename = "rename " + incoming.string() + " -> " + (root() / "17").string();
  // Splits the list: what lies before this position happened ahead of the rename, what lies behind
  // it came later.
  const auto renamed = std::find(calls.begin(), calls.end(), rename);
  ASSERT_NE(renamed, calls.end());
  // Each path of the bundle, the unpack folder included, flushed before.
  std::vector<fs::path> unpacked{root() / "17"};
  for (const auto& e : fs::recursive_directory_iterator(root() / "17")) unpacked.push_back(e.path());
  // Six files (three of the bundle, three added) and six folders: the version's own, _app,
  // immutable, a, deep and er. The fixed number keeps the loop below from passing on a tree that
  // is too small.
  ASSERT_EQ(unpacked.size(), 12u);
  for (const fs::path& p : unpacked) {
    // The walk sees the names after the rename, while the flushes were recorded under the old
    // ones. So web/17/_app/version.json is looked up as _app/version.json below the unpack folder.
    // The top folder is handled apart, because its relative path is "." and would add a trailing
    // "/." to the name.
    const fs::path before = p == root() / "17" ? incoming : incoming / p.lexically_relative(root() / "17");
    // The search stops at the rename and returns that position when nothing is found, so a flush
    // that came too late counts as missing.
    EXPECT_NE(std::find(calls.begin(), renamed, "fsync " + before.string()), renamed) << before;
  }
  // A folder only after what is in it.
  const auto folder_flush = std::find(calls.begin(), renamed, "fsync " + (incoming / "_app").string());
  const auto file_flush = std::find(calls.begin(), renamed, "fsync " + (incoming / "_app" / "version.json").string());
  // Both are positions in the same list, so the smaller one is the earlier call.
  EXPECT_LT(file_flush, folder_flush);
  // The folder `web` last, once the rename is done.
  EXPECT_EQ(std::vector<std::string>(renamed + 1, calls.end()), std::vector<std::string>{"fsync " + root().string()});
}

// The folder `web` is the program's: a file or a link where the version's
// folder goes is removed, not left to fail every later check.
TEST_F(BundleUnpack, AFileOrLinkInTheVersionsPlaceMakesWay) {
  const std::string gz = gzip(tar_bundle_files("17") + tar_end());
  struct Case {
    const char* name;
    // Puts the obstacle in place. The link cases create the root themselves because a link needs
    // an existing parent folder.
    std::function<void()> put;
  };
  const fs::path there = dir_.path() / "elsewhere";
  // The target of the third case, read again at the end to show that removing a link left it
  // alone.
  write_file(there / "keep.txt", "kept");
  const std::vector<Case> cases = {
      {"file", [&] { write_file(root() / "17", "x"); }},
      {"dangling link", [&] { fs::create_directories(root()); fs::create_symlink(dir_.path() / "nothing", root() / "17"); }},
      {"link to a file", [&] { fs::create_directories(root()); fs::create_symlink(there / "keep.txt", root() / "17"); }},
  };
  for (const Case& c : cases) {
    // Clears the bundle unpacked by the previous case, so the obstacle is the only thing at that
    // path.
    fs::remove_all(root());
    c.put();
    EXPECT_EQ(unpack(gz, channel_for(gz)), qn::BundleOutcome::ok()) << c.name;
    // symlink_status does not follow links, so this holds only for a real folder and not for a
    // link that leads to one.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(root() / "17"))) << c.name;
    EXPECT_TRUE(qn::Bundle::open(root() / "17", "17").ok()) << c.name;
    EXPECT_EQ(root_names(), std::vector<std::string>{"17"}) << c.name;
  }
  EXPECT_EQ(read_text(there / "keep.txt"), "kept");  // a link goes, never what it names
}

TEST_F(BundleUnpack, CountsFilesNotFolders) {
  // 20,000 regular files pass (with folders, which count for nothing); one
  // more is refused.
  std::string entries = tar_bundle_files("17");
  // With "f" these make more than a hundred folders. Were folders counted, the first archive would
  // already be over the limit.
  for (int i = 0; i < 100; ++i) entries += tar_dir("d" + std::to_string(i) + "/");
  // Starts at 3 because the bundle's own three files count as well: 3 plus 19,997 gives exactly
  // 20,000. The files are empty, so the limit on bytes plays no part.
  for (std::uint64_t i = 3; i < qn::kMaxBundleFiles; ++i) entries += tar_entry("f/" + std::to_string(i), "");
  ASSERT_EQ(unpack_tar(entries), qn::BundleOutcome::ok());
  // The second run has to start without "17", or the empty root expected below could not be told
  // from a bundle left by the first.
  fs::remove_all(root());
  // Too many files and too many bytes share one refusal text.
  EXPECT_EQ(unpack_tar(entries + tar_entry("one-more", "")), qn::BundleOutcome::refused("the archive is too large"));
  EXPECT_TRUE(root_names().empty());
}

TEST_F(BundleUnpack, AKillAtAnyMomentLeavesThePreviousBundleServed) {
  // The bundle in use, which no interrupted unpack of 17 may touch.
  make_bundle(root(), "16");
  std::string entries = tar_bundle_files("17");
  // Thousands of small files make the unpack long enough for the delays below to hit it at
  // different stages, from before its start to late in the writing.
  for (int i = 0; i < 3000; ++i) entries += tar_entry("_app/immutable/" + std::to_string(i) + ".js", std::string(700, 'j'));
  const std::string gz = gzip(entries + tar_end());
  const qn::Channel channel = channel_for(gz);
  for (int delay_us : {0, 2000, 5000, 10000, 20000, 40000, 80000}) {
    // The child gets its own copy of the archive and the record, so it can be killed at any point
    // without harm to this process.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      qn::verify_and_unpack(root(), channel, {reinterpret_cast<const std::uint8_t*>(gz.data()), gz.size()},
                            signer_.public_key_config());
      // _exit skips destructors and exit handlers. A normal end could let the child delete the
      // temporary folder that the parent still uses.
      _exit(0);
    }
    usleep(static_cast<useconds_t>(delay_us));
    // SIGKILL cannot be caught, so the child gets no chance to tidy up. If it has already
    // finished, its process id stays reserved until waitpid, so the signal cannot reach a
    // stranger.
    kill(child, SIGKILL);
    int status = 0;
    // Only after this is it certain that the child writes nothing more, so the folder can be
    // examined.
    waitpid(child, &status, 0);
    // Either the whole bundle 17 or none of it; the served one is still 16.
    if (fs::exists(root() / "17")) {
      // If the name exists, the bundle behind it must be complete, because the rename comes after
      // all the writing.
      EXPECT_TRUE(qn::Bundle::open(root() / "17", "17").ok()) << delay_us;
      // Removed so that each round starts with 16 alone and really unpacks again.
      fs::remove_all(root() / "17");
    }
    // A new Web over the same folder stands for the program's next start, with 16 as the saved
    // version.
    auto web = std::make_unique<qn::Web>(root(), "10", qn::Saved{"16", std::nullopt, true, 0, {}});
    auto served = web->bundle(true);
    ASSERT_NE(served, nullptr);
    EXPECT_EQ(served->version, "16") << delay_us;
  }
  // The next run starts afresh over whatever unpack folder was left.
  EXPECT_EQ(unpack(gz, channel), qn::BundleOutcome::ok());
  // The exact list shows that the interrupted unpack folder is gone and that 16 is still there
  // beside the new bundle.
  EXPECT_EQ(root_names(), (std::vector<std::string>{"16", "17"}));
}

}  // namespace
