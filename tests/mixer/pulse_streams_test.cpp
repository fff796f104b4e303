// The audio server's stream list against a real PulseAudio daemon with a
// null sink in a private folder, and against a server that is missing or
// never answers; then the mixer-names check over it.

#include "platform/pulse/pulse_streams.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media/mixer_check.h"
#include "test_support/temp_dir.h"

namespace qn {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A child process with its standard input from /dev/zero and its output
// discarded, ended and reaped at the end of the scope.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int zero = ::open("/dev/zero", O_RDONLY);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(zero, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

class PulseServer : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = dir_.path() / "native";
    daemon_ = std::make_unique<Child>(std::vector<std::string>{
        "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disallow-exit",
        "--log-target=stderr", "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket_.string(),
        "-L", "module-null-sink sink_name=qn_null"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!PulseStreams().list()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the audio server did not start";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // Waits until the server lists a stream of `pid`.
  std::vector<AudioStream> streams_of(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      Result<std::vector<AudioStream>> streams = PulseStreams().list();
      std::vector<AudioStream> found;
      if (streams) {
        for (const AudioStream& s : *streams) {
          if (s.process_id == static_cast<std::uint32_t>(pid)) found.push_back(s);
        }
      }
      if (!found.empty() || std::chrono::steady_clock::now() > deadline) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  test::TempDir dir_;
  std::filesystem::path socket_ = dir_.path() / "native";
  test::ScopedEnv home_{"HOME", dir_.path().string()};
  test::ScopedEnv runtime_{"XDG_RUNTIME_DIR", dir_.path().string()};
  test::ScopedEnv server_{"PULSE_SERVER", "unix:" + (dir_.path() / "native").string()};
  test::ScopedEnv props_{"PULSE_PROP_OVERRIDE", std::nullopt};
  std::unique_ptr<Child> daemon_;
};

TEST_F(PulseServer, ListsEachStreamWithItsProcessAndName) {
  Child other({"pacat", "--playback", "--property=application.name=Other Player"});
  Child ours({"pacat", "--playback", "--property=application.name=QN VARNOLT"});
  const std::vector<AudioStream> of_other = streams_of(other.pid());
  ASSERT_EQ(of_other.size(), 1u);
  EXPECT_EQ(of_other[0].name, "Other Player");
  const std::vector<AudioStream> of_ours = streams_of(ours.pid());
  ASSERT_EQ(of_ours.size(), 1u);
  EXPECT_EQ(of_ours[0].name, "QN VARNOLT");

  // The check logs the misnamed stream of the program's set, once.
  PulseStreams streams;
  std::vector<std::string> logged;
  const std::uint32_t a = static_cast<std::uint32_t>(other.pid());
  const std::uint32_t b = static_cast<std::uint32_t>(ours.pid());
  MixerCheck check(
      streams, [&] { return std::unordered_set<std::uint32_t>{a, b}; },
      [&](std::string_view m) { logged.emplace_back(m); }, "QN VARNOLT");
  check.pass();
  check.pass();
  EXPECT_THAT(logged, ElementsAre("volume mixer: the sound of process " + std::to_string(a) +
                                  " is listed as \"Other Player\", not \"QN VARNOLT\""));
}

TEST(PulseStreams, NoServerOrAServerThatNeverAnswers) {
  test::TempDir dir;
  {
    test::ScopedEnv server("PULSE_SERVER", "unix:" + (dir.path() / "none").string());
    Result<std::vector<AudioStream>> listed = PulseStreams().list();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().text, "no audio server: Connection refused");
  }
  // A socket that takes the connection and says nothing.
  const std::filesystem::path path = dir.path() / "silent";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  test::ScopedEnv server("PULSE_SERVER", "unix:" + path.string());
  const auto start = std::chrono::steady_clock::now();
  Result<std::vector<AudioStream>> listed = PulseStreams(std::chrono::milliseconds(500)).list();
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  ASSERT_FALSE(listed);
  EXPECT_THAT(listed.error().text, HasSubstr("did not answer in time"));
  EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace
}  // namespace qn
