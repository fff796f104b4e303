// The check behind the mixer names: the program's processes over /proc, the
// period between checks, and what reaches the media log.

#include "media/mixer_check.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace qn {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

TEST(ProcStat, ReadsIdNameAndParent) {
  struct Case {
    const char* stat;
    std::optional<ProcessEntry> want;
  };
  const Case cases[] = {
      {"4242 (WebKitWebProces) S 4100 4100 4100 0 -1 4194560 ...", ProcessEntry{4242, 4100, "WebKitWebProces"}},
      // The name may hold spaces and parentheses.
      {"7 (a) b (c)) R 1 7 7 0", ProcessEntry{7, 1, "a) b (c)"}},
      {"8 () S 2 0", ProcessEntry{8, 2, ""}},
      {"", std::nullopt},
      {"x (a) S 1 0", std::nullopt},
      {"9 (a) S", std::nullopt},
      {"9 (a) S -1 0", std::nullopt},
      {"9 a S 1 0", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = parse_proc_stat(c.stat);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.stat;
    if (!got) continue;
    EXPECT_EQ(got->id, c.want->id) << c.stat;
    EXPECT_EQ(got->parent, c.want->parent) << c.stat;
    EXPECT_EQ(got->name, c.want->name) << c.stat;
  }
}

TEST(ProcStatus, InnerIdIsTheLastOfSeveral) {
  EXPECT_EQ(parse_inner_id("Name:\tWebKitWebProces\nNSpid:\t31337\t2\nNSpgid:\t1\n"), 2u);
  EXPECT_EQ(parse_inner_id("Name:\tx\nNSpid:\t5\t4\t3\n"), 3u);
  EXPECT_EQ(parse_inner_id("Name:\tx\nNSpid:\t31337\n"), std::nullopt);
  EXPECT_EQ(parse_inner_id("Name:\tx\n"), std::nullopt);
}

ProcessEntry engine(std::uint32_t id, std::uint32_t parent, std::uint32_t inner = 0) {
  return ProcessEntry{id, parent, "WebKitWebProces", inner};
}

TEST(ProgramProcessSet, TheProgramAndTheEngineProcessesBelowIt) {
  const std::uint32_t self = 100;
  const std::vector<ProcessEntry> table = {
      engine(101, 100),                          // the program's web process
      ProcessEntry{102, 100, "WebKitNetworkPr"},  // its network process
      engine(103, 101),                          // a grandchild
      ProcessEntry{110, 100, "bwrap"},            // the sandbox launcher
      engine(111, 110, 2),                       // a sandboxed web process, id 2 inside
      ProcessEntry{120, 100, "sh"},               // a child that is no engine process
      engine(121, 120),                          // below it: not ours
      engine(200, 1),                            // another program's engine
      engine(201, 200),
      engine(300, 301),  // a loop beside the program
      engine(301, 300),
      engine(400, 400),  // its own parent
      engine(0, 100),    // id 0 is never added
      engine(2, 1),      // the outer process 2 is not linked in by the inner id 2
      engine(3, 2),
  };
  EXPECT_THAT(program_process_set(self, table), UnorderedElementsAre(100, 101, 102, 103, 110, 111, 2));
  EXPECT_THAT(program_process_set(self, {}), UnorderedElementsAre(100));
  // A reused id: the later entry stands.
  EXPECT_THAT(program_process_set(self, {engine(101, 100), engine(101, 1)}), UnorderedElementsAre(100));
}

TEST(ProgramProcessSet, ListsWhatReadsInAProcFolder) {
  test::TempDir proc;
  test::write_file(proc.path() / "10" / "stat", "10 (qn-varnolt-des) S 1 10 10 0");
  test::write_file(proc.path() / "11" / "stat", "11 (WebKitWebProces) S 10 10 10 0");
  test::write_file(proc.path() / "11" / "status", "Name:\tWebKitWebProces\nNSpid:\t11\t3\n");
  test::write_file(proc.path() / "12" / "stat", "not a stat line");
  std::filesystem::create_directories(proc.path() / "13");                 // gone before it was read
  std::filesystem::create_directories(proc.path() / "14" / "stat");        // a folder
  ASSERT_EQ(::mkfifo((proc.path() / "15").c_str(), 0600), 0);              // not a folder
  std::filesystem::create_directories(proc.path() / "16");
  ASSERT_EQ(::mkfifo((proc.path() / "16" / "stat").c_str(), 0600), 0);     // never read
  test::write_file(proc.path() / "self" / "stat", "10 (qn-varnolt-des) S 1 10 10 0");
  test::write_file(proc.path() / "17" / "stat", std::string(5000, '7'));  // too long

  const std::vector<ProcessEntry> listed = list_processes(proc.path());
  std::vector<std::uint32_t> ids;
  for (const ProcessEntry& p : listed) ids.push_back(p.id);
  EXPECT_THAT(ids, UnorderedElementsAre(10, 11));
  EXPECT_THAT(program_process_set(10, listed), UnorderedElementsAre(10, 11, 3));
  EXPECT_TRUE(list_processes(proc.path() / "missing").empty());
}

// The real /proc: a child whose program file is named like the web
// engine's is found below this process; a child named otherwise is not.
TEST(ProgramProcessSet, FindsAnEngineChildInTheRealProc) {
  test::TempDir dir;
  const std::filesystem::path engine = dir.path() / "WebKitWebProcess";
  const std::filesystem::path other = dir.path() / "other-helper";
  std::filesystem::copy_file("/bin/sleep", engine);
  std::filesystem::copy_file("/bin/sleep", other);
  auto start = [](const std::filesystem::path& program) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  };
  const pid_t a = start(engine);
  const pid_t b = start(other);
  const auto set = [&] { return program_process_set(static_cast<std::uint32_t>(::getpid()), list_processes("/proc")); };
  // exec may not have happened yet: the name changes with it.
  for (int i = 0; i < 200 && !set().contains(static_cast<std::uint32_t>(a)); ++i) ::usleep(10'000);
  const auto found = set();
  for (pid_t pid : {a, b}) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  EXPECT_TRUE(found.contains(static_cast<std::uint32_t>(a)));
  EXPECT_FALSE(found.contains(static_cast<std::uint32_t>(b)));
  EXPECT_TRUE(found.contains(static_cast<std::uint32_t>(::getpid())));
}

TEST(MixerCheckPeriod, ThreeSecondsWithinAMinuteOfPlaying) {
  struct Case {
    std::int64_t now;
    std::int64_t last;
    int want;
  };
  const std::int64_t now = 1'800'000'000'000;
  const Case cases[] = {
      {now, 0, 30},                     // nothing played yet
      {now, now - 59'999, 3},
      {now, now - 60'000, 30},
      {now, now + 5'000, 3},            // the clock was set back
      {now, now, 3},
      {0, now, 3},                      // the clock reads before 1970
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mixer_check_period(c.now, c.last).count(), c.want) << c.now << " " << c.last;
  }
}

class ScriptedStreams final : public AudioStreams {
 public:
  std::deque<Result<std::vector<AudioStream>>> answers;
  Result<std::vector<AudioStream>> list(std::stop_token) override {
    Result<std::vector<AudioStream>> next = answers.front();
    answers.pop_front();
    return next;
  }
};

struct CheckFixture {
  ScriptedStreams streams;
  std::vector<std::string> logged;
  int walks = 0;  // how often the program's processes were looked up
  MixerCheck check{streams,
                   [this] {
                     ++walks;
                     return std::unordered_set<std::uint32_t>{100, 101};
                   },
                   [this](std::string_view m) { logged.emplace_back(m); }, "QN VARNOLT"};

  void run(std::vector<Result<std::vector<AudioStream>>> passes) {
    for (auto& p : passes) streams.answers.push_back(std::move(p));
    while (!streams.answers.empty()) check.pass();
  }
};

TEST(MixerCheck, LogsAStreamOfOursUnderAnotherNameOnce) {
  CheckFixture f;
  const std::vector<AudioStream> streams = {
      {100, "QN VARNOLT"},       // named right
      {300, "Other Player"},     // not ours
      {0, "No Id"},              // says no process
      {101, "WebKitWebProcess"}  // ours, misnamed
  };
  f.run({streams, streams, std::vector<AudioStream>{{100, "QN VARNOLT"}}, streams});
  EXPECT_THAT(f.logged, ElementsAre("volume mixer: the sound of process 101 is listed as \"WebKitWebProcess\", not "
                                    "\"QN VARNOLT\""));
}

// Another program playing beside ours: its stream is looked up once, not at
// every pass; a stream not seen before is looked up once more.
TEST(MixerCheck, LooksUpTheProcessesOncePerNewStream) {
  const AudioStream ours{100, "QN VARNOLT", 1};
  const AudioStream other{300, "Other Player", 2};
  const AudioStream misnamed{101, "WebKitWebProcess", 3};
  using Streams = std::vector<AudioStream>;
  struct Case {
    const char* name;
    std::vector<Result<Streams>> passes;
    int walks;
    std::size_t logged;
  };
  const Error gone = make_error("no audio server: Connection refused");
  const std::vector<Case> cases = {
      {"our stream alone", {Streams{ours}, Streams{ours}, Streams{ours}}, 0, 0},
      {"another program's stream", {Streams{ours, other}, Streams{ours, other}, Streams{other, ours}}, 1, 0},
      {"a misnamed stream of ours beside it", {Streams{other, misnamed}, Streams{misnamed, other}, Streams{other}}, 1,
       1},
      {"a new stream of the same process", {Streams{other}, Streams{{300, "Other Player", 7}}, Streams{{300, "Other Player", 7}}},
       2, 0},
      {"a stream id taken by another process", {Streams{other}, Streams{{301, "Other Player", 2}}}, 2, 0},
      {"a stream that left and came back", {Streams{other}, Streams{ours}, Streams{other}}, 2, 0},
      {"the server gone and back", {Streams{other}, gone, Streams{other}}, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckFixture f;
    f.run(c.passes);
    EXPECT_EQ(f.walks, c.walks);
    EXPECT_EQ(f.logged.size(), c.logged);
  }
}

TEST(MixerCheck, FailuresAreLoggedWhenTheirTextIsNew) {
  CheckFixture f;
  const Error a = make_error("no audio server: Connection refused");
  const Error b = make_error("the audio server did not answer in time");
  f.run({a, a, b, a, std::vector<AudioStream>{}, a});
  EXPECT_THAT(f.logged, ElementsAre("volume mixer: no audio server: Connection refused",
                                    "volume mixer: the audio server did not answer in time",
                                    "volume mixer: no audio server: Connection refused"));
}

}  // namespace
}  // namespace qn
