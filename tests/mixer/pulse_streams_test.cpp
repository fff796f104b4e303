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

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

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

// Whether PulseAudio's daemon is here. A machine whose sound runs on
// PipeWire has none, and the set-up scripts add none there (it would fight
// the user's server for its socket): the tests then use the server that runs.
bool have_pulseaudio_daemon() {
  static const bool found = std::system("command -v pulseaudio >/dev/null 2>&1") == 0;
  return found;
}

// The user's running server, as a client finds it before the fixture moves
// the environment to its private folder.
std::string running_server() {
  if (const char* server = std::getenv("PULSE_SERVER"); server != nullptr && *server != '\0') return server;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return std::string("unix:") + (runtime != nullptr ? runtime : "/nonexistent") + "/pulse/native";
}
const std::string kRunningServer = running_server();

class PulseServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_pulseaudio_daemon()) {
      if (!PulseStreams().list({})) GTEST_SKIP() << "no PulseAudio daemon and no running audio server";
      return;
    }
    start_server();
  }

  void start_server() {
    daemon_.reset();
    daemon_ = std::make_unique<Child>(std::vector<std::string>{
        "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disallow-exit",
        "--log-target=stderr", "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket_.string(),
        "-L", "module-null-sink sink_name=qn_null"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!PulseStreams().list({})) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the audio server did not start";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // Waits until the server has `count` clients of the mixer check.
  bool check_clients_become(int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      int found = 0;
      if (FILE* out = ::popen("pactl list clients 2>/dev/null", "r")) {
        char line[1024];
        while (std::fgets(line, sizeof line, out) != nullptr) {
          if (std::strstr(line, "application.name = \"QN VARNOLT mixer check\"") != nullptr) ++found;
        }
        ::pclose(out);
      }
      if (found == count) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // Waits until the server lists a stream of `pid`.
  std::vector<AudioStream> streams_of(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      Result<std::vector<AudioStream>> streams = PulseStreams().list({});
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
  test::ScopedEnv server_{"PULSE_SERVER", have_pulseaudio_daemon() ? "unix:" + (dir_.path() / "native").string()
                                                                    : kRunningServer};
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

TEST_F(PulseServer, KeepsOneConnectionAndMakesANewOneWhenTheServerRestarts) {
  if (!have_pulseaudio_daemon()) GTEST_SKIP() << "the running audio server is the user's: it is not restarted";
  PulseStreams streams;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(streams.list({}));
  EXPECT_TRUE(check_clients_become(1)) << "not one kept connection";

  start_server();
  Result<std::vector<AudioStream>> listed = streams.list({});
  EXPECT_TRUE(listed) << listed.error().text;
  EXPECT_TRUE(check_clients_become(1));
}

// A socket that takes connections and says nothing.
class SilentServer {
 public:
  explicit SilentServer(const std::filesystem::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
  }
  ~SilentServer() {
    for (const int fd : taken_) ::close(fd);
    ::close(fd_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  [[nodiscard]] bool bound() const { return bound_; }
  // Blocks until a client connects; keeps the connection open.
  void take() { taken_.push_back(::accept(fd_, nullptr, nullptr)); }

 private:
  int fd_;
  bool bound_ = false;
  std::vector<int> taken_;
};

// The end of the program must not wait for the audio server: a stop ends a
// list that waits for a silent server at once, not at its deadline, and
// the check's thread is gone as soon as it is destroyed, with nothing logged.
TEST(PulseStreams, AStopEndsTheWaitForASilentServer) {
  test::TempDir dir;
  SilentServer silent(dir.path() / "silent");
  ASSERT_TRUE(silent.bound());
  test::ScopedEnv server("PULSE_SERVER", "unix:" + (dir.path() / "silent").string());
  constexpr auto kLong = std::chrono::seconds(120);

  PulseStreams streams(kLong);
  std::stop_source stop;
  std::thread stopper([&] {
    silent.take();
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  Result<std::vector<AudioStream>> listed = streams.list(stop.get_token());
  stopper.join();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text, "no audio server: stopped");
  EXPECT_LT(std::chrono::steady_clock::now() - start, kLong / 4);

  std::vector<std::string> logged;
  auto thread = std::make_unique<MixerCheckThread>(
      std::make_unique<PulseStreams>(kLong), std::make_shared<std::atomic<std::int64_t>>(0),
      [&](std::string_view m) { logged.emplace_back(m); }, "QN VARNOLT", [] { return std::int64_t{0}; });
  silent.take();
  start = std::chrono::steady_clock::now();
  thread.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kLong / 4);
  EXPECT_THAT(logged, ::testing::IsEmpty());
}

TEST(PulseStreams, NoServerOrAServerThatNeverAnswers) {
  test::TempDir dir;
  {
    test::ScopedEnv server("PULSE_SERVER", "unix:" + (dir.path() / "none").string());
    Result<std::vector<AudioStream>> listed = PulseStreams().list({});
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
  Result<std::vector<AudioStream>> listed = PulseStreams(std::chrono::milliseconds(500)).list({});
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  ASSERT_FALSE(listed);
  EXPECT_THAT(listed.error().text, HasSubstr("did not answer in time"));
  EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace
}  // namespace qn
