// Start-up and idle memory of the program, each against a minimal WebKitGTK
// window that loads the same built-in page from a file, in the same run.
//
// Start-up: from the spawn of the process to the page's first web_ready
// (the program; the page's call is made by a test script right after the
// load) or to the first script round trip after the load (the baseline).
// Memory: the proportional set size of the process and its web engine
// processes, 3 s after that point. Idle wake-ups: the context switches of the
// program's threads per second while it idles (the baseline has no such
// figure: its threads are the web engine's own, counted in the program too).
// The benchmark runs itself again under Xvfb with a private D-Bus session,
// and gives each started process private user folders.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
};

Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The caller's environment minus every setting given here and the
  // desktop session's own (a Wayland display, a launch token, a Windows log
  // folder): the private ones decide, whatever the caller has. A setting
  // without "=" only removes the caller's.
  std::vector<std::string> env_text;
  for (const auto& mine : extra_env) {
    if (mine.find('=') != std::string::npos) env_text.push_back(mine);
  }
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string key = entry.substr(0, entry.find('='));
    bool replaced = key == "WAYLAND_DISPLAY" || key == "LOCALAPPDATA" || key == "XDG_ACTIVATION_TOKEN" ||
                    key == "DESKTOP_STARTUP_ID";
    for (const auto& mine : extra_env) {
      replaced = replaced || mine == key || mine.compare(0, key.size() + 1, key + "=") == 0;
    }
    if (!replaced) env_text.push_back(entry);
  }
  std::vector<char*> env, args;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);
  Child child;
  if (posix_spawn(&child.pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  child.out = fdopen(fds[0], "r");
  return child;
}

bool wait_line(Child& child, const std::string& wanted) {
  char line[8192];
  while (std::fgets(line, sizeof line, child.out) != nullptr) {
    std::string text(line);
    if (text.find(wanted) != std::string::npos) return true;
  }
  return false;
}

void stop(Child& child) {
  kill(child.pid, SIGTERM);
  int status = 0;
  waitpid(child.pid, &status, 0);
  std::fclose(child.out);
}

std::vector<pid_t> process_tree(pid_t root) {
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string text;
      if (FILE* f = std::fopen((entry.path() / "stat").c_str(), "r")) {
        char buf[1024];
        const std::size_t n = std::fread(buf, 1, sizeof buf, f);
        text.assign(buf, n);
        std::fclose(f);
      }
      const auto close_paren = text.rfind(')');
      if (close_paren == std::string::npos) continue;
      std::istringstream rest(text.substr(close_paren + 2));
      char state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (ppid == out[i]) out.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return out;
}

// Proportional set size in bytes (shared pages split between sharers).
double tree_pss(pid_t root) {
  double total = 0;
  for (pid_t pid : process_tree(root)) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    long kb = 0;
    std::string unit;
    while (rollup >> key) {
      if (key == "Pss:") {
        rollup >> kb >> unit;
        total += static_cast<double>(kb) * 1024;
        break;
      }
      rollup.ignore(1 << 12, '\n');
    }
  }
  return total;
}

// Every user folder of the started process lies in `dir`: its records, logs,
// web engine data and single-instance socket stay out of the user's own.
// The web engine's sandbox is off unless `sandbox` (then the program
// decides, as it does for a user).
std::vector<std::string> private_env(const qn::test::TempDir& dir, bool sandbox = false) {
  fs::create_directories(dir.path() / "home");
  fs::create_directories(dir.path() / "run");
  fs::permissions(dir.path() / "run", fs::perms::owner_all);
  return {"HOME=" + (dir.path() / "home").string(),
          "XDG_DATA_HOME=" + (dir.path() / "data").string(),
          "XDG_CONFIG_HOME=" + (dir.path() / "config").string(),
          "XDG_CACHE_HOME=" + (dir.path() / "cache").string(),
          "XDG_STATE_HOME=" + (dir.path() / "state").string(),
          "XDG_RUNTIME_DIR=" + (dir.path() / "run").string(),
          sandbox ? "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS" : "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1",
          "LIBGL_ALWAYS_SOFTWARE=1"};
}

template <typename Start>
void measure(benchmark::State& state, Start start) {
  double pss = 0;
  for (auto _ : state) {
    qn::test::TempDir dir;
    const auto begin = Clock::now();
    auto [child, marker] = start(dir);
    const bool ready = wait_line(child, marker);
    const auto end = Clock::now();
    if (!ready) {
      state.SkipWithError("the process ended before it was ready");
      stop(child);
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    std::this_thread::sleep_for(std::chrono::seconds(3));
    pss += tree_pss(child.pid);
    stop(child);
  }
  state.counters["idle_pss_MB"] = benchmark::Counter(pss / 1e6, benchmark::Counter::kAvgIterations);
}

// Range 0: the web engine's sandbox off; 1: on, as the program starts for a
// user wherever bubblewrap works (its check and the bubblewrap start of the
// web process included).
void BM_ProgramStartToWebReady(benchmark::State& state) {
  const bool sandbox = state.range(0) == 1;
  measure(state, [sandbox](const qn::test::TempDir& dir) {
    const fs::path script = dir.path() / "ready.js";
    std::ofstream(script) << "if (!window.__qnReady) { window.__qnReady = 1; window.__QN_IPC__.invoke('web_ready'); }";
    auto env = private_env(dir, sandbox);
    env.push_back("QN_TEST_REPORT=1");
    env.push_back("QN_TEST_SCRIPT=" + script.string());
    return std::pair{spawn({QN_PROGRAM_PATH}, env), std::string("qn-test: web_ready")};
  });
}

void BM_BaselineWindowStartToLoaded(benchmark::State& state) {
  measure(state, [](const qn::test::TempDir& dir) {
    return std::pair{spawn({QN_BASELINE_PATH, QN_WWW_PATH}, private_env(dir)), std::string("ready")};
  });
}

// Context switches of every thread of `pid` so far (voluntary and
// involuntary: each is a wake-up of that thread), by thread id.
std::map<std::string, long> thread_switches(pid_t pid) {
  std::map<std::string, long> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    std::string key;
    long total = 0;
    while (status >> key) {
      long n = 0;
      if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
        status >> n;
        total += n;
      }
    }
    out[task.path().filename()] = total;
  }
  return out;
}

// Wake-ups per second of the program's own process (its web engine's
// processes are not counted) while it idles: the page loaded, nothing
// playing, no window in front. Measured over 30 s, 20 s after web_ready, when
// the start-up work (first checks, the page's first requests) is done.
void BM_ProgramIdleWakeups(benchmark::State& state) {
  double per_second = 0;
  for (auto _ : state) {
    qn::test::TempDir dir;
    const fs::path script = dir.path() / "ready.js";
    std::ofstream(script) << "if (!window.__qnReady) { window.__qnReady = 1; window.__QN_IPC__.invoke('web_ready'); }";
    auto env = private_env(dir);
    env.push_back("QN_TEST_REPORT=1");
    env.push_back("QN_TEST_SCRIPT=" + script.string());
    Child child = spawn({QN_PROGRAM_PATH}, env);
    if (!wait_line(child, "qn-test: web_ready")) {
      state.SkipWithError("the program ended before it was ready");
      stop(child);
      return;
    }
    // Its output is read on, so that a line now and then never blocks it.
    std::thread drain([out = child.out] {
      char line[8192];
      while (std::fgets(line, sizeof line, out) != nullptr) {
      }
    });
    std::this_thread::sleep_for(std::chrono::seconds(20));
    const auto before = thread_switches(child.pid);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(30));
    const auto after = thread_switches(child.pid);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    long wakeups = 0;
    for (const auto& [thread, count] : after) {
      const auto was = before.find(thread);
      wakeups += count - (was == before.end() ? 0 : was->second);
    }
    per_second += static_cast<double>(wakeups) / seconds;
    kill(child.pid, SIGTERM);
    int status = 0;
    waitpid(child.pid, &status, 0);
    drain.join();
    std::fclose(child.out);
  }
  state.counters["wakeups_per_s"] = benchmark::Counter(per_second, benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_ProgramStartToWebReady)
    ->ArgName("sandbox")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgramIdleWakeups)->Iterations(2)->Unit(benchmark::kSecond);
BENCHMARK(BM_BaselineWindowStartToLoaded)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Always under an Xvfb and a D-Bus session of its own, whatever display,
  // bus and folders the caller has: no window on the user's screen, no tray
  // item or media player on the user's desktop, and the session's own
  // services (accessibility bus, settings) keep their files in a private
  // folder that goes when the run ends.
  if (std::getenv("QN_BENCH_WRAPPED") == nullptr) {
    qn::test::TempDir session;
    for (const auto& entry : private_env(session)) {
      const auto eq = entry.find('=');
      setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
    setenv("QN_BENCH_WRAPPED", "1", 1);
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "LOCALAPPDATA"}) unsetenv(name);
    std::vector<std::string> args = {QN_PRIVATE_DISPLAY, "dbus-run-session", "--"};
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, raw[0], nullptr, nullptr, raw.data(), environ) != 0) {
      std::perror(QN_PRIVATE_DISPLAY);
      return 1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
