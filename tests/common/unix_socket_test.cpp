/*
 * Checks how a private folder is created or vetted under two policies for folders open to others,
 * and which paths are accepted as Unix socket addresses. Each folder case runs once per policy in
 * its own temporary directory. An accepted folder must end with mode 0700 and also pass the
 * separate check.
 */
#include "common/unix_socket.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "test_support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Uses lstat so that a link would be reported as itself and not as its target. The mask drops the
// file type bits: 040700 becomes 0700.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// What lies where the private folder should be, and what each policy makes of it.
TEST(PrivateFolder, IsMadeClosedOrRefusedByWhatLiesThere) {
  struct Case {
    const char* what;
    // A plain function pointer is enough, since none of the lambdas captures anything.
    void (*place)(const fs::path&);
    bool refused_ok;   // accepted with OpenFolder::refuse
    bool closed_ok;    // accepted with OpenFolder::close
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}, true, true},
      {"a closed folder", [](const fs::path& p) { fs::create_directory(p); fs::permissions(p, fs::perms::owner_all); }, true, true},
      {"a folder open to others", [](const fs::path& p) { fs::create_directory(p); fs::permissions(p, fs::perms::all); }, false, true},
      {"a file", [](const fs::path& p) { std::ofstream(p) << "x"; }, false, false},
      {"a link to a folder", [](const fs::path& p) {
         // The target itself is closed to others, so it is the link, not the target's mode, that
         // must cause the refusal.
         fs::create_directory(p.string() + "-target");
         fs::permissions(p.string() + "-target", fs::perms::owner_all);
         fs::create_directory_symlink(p.string() + "-target", p);
       }, false, false},
  };
  for (const Case& c : cases) {
    for (const auto policy : {qn::OpenFolder::refuse, qn::OpenFolder::close}) {
      // Made anew for each policy, because OpenFolder::close may have changed the folder that the
      // previous round placed.
      qn::test::TempDir tmp;
      const fs::path dir = tmp.path() / "private";
      c.place(dir);
      const bool expected = policy == qn::OpenFolder::refuse ? c.refused_ok : c.closed_ok;
      const qn::Status got = qn::make_private_folder(dir, policy);
      EXPECT_EQ(got.ok(), expected) << c.what << (policy == qn::OpenFolder::refuse ? " (refuse)" : " (close)");
      if (got.ok()) {
        EXPECT_EQ(mode_of(dir), 0700u) << c.what;
        EXPECT_TRUE(qn::check_private_folder(dir).ok()) << c.what;
      }
    }
  }
}

TEST(UnixSocketAddress, RefusesEmptyAndOverlongPaths) {
  EXPECT_TRUE(qn::unix_socket_address("/run/user/1000/app.instance").ok());
  EXPECT_FALSE(qn::unix_socket_address("").ok());
  // The slash plus as many letters as sun_path has bytes is one byte longer than the whole field.
  EXPECT_FALSE(qn::unix_socket_address("/" + std::string(sizeof(sockaddr_un::sun_path), 'a')).ok());
}

}  // namespace
