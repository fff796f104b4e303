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
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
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

// The program to measure: the one built with this benchmark, or another
// build named by QN_BENCH_PROGRAM (an older one, to compare in one run).
std::string program_path() {
  const char* other = std::getenv("QN_BENCH_PROGRAM");
  return other != nullptr && *other != '\0' ? other : QN_PROGRAM_PATH;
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
    return std::pair{spawn({program_path()}, env), std::string("qn-test: web_ready")};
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

long total_switches(const std::map<std::string, long>& after, const std::map<std::string, long>& before) {
  long sum = 0;
  for (const auto& [thread, count] : after) {
    const auto was = before.find(thread);
    sum += count - (was == before.end() ? 0 : was->second);
  }
  return sum;
}

// Writes the wake-ups per second by thread name to standard error (the
// counters hold the totals): which thread a change would have to quiet.
void print_switches_by_name(pid_t pid, const std::map<std::string, long>& after,
                            const std::map<std::string, long>& before, double seconds) {
  std::map<std::string, long> by_name;
  for (const auto& [thread, count] : after) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/task/" + thread + "/comm");
    std::string name;
    std::getline(comm, name);
    const auto was = before.find(thread);
    by_name[name.empty() ? thread : name] += count - (was == before.end() ? 0 : was->second);
  }
  std::string line = "wake-ups/s by thread:";
  for (const auto& [name, count] : by_name) {
    if (count == 0) continue;
    char figure[32];
    std::snprintf(figure, sizeof figure, "%.2f", static_cast<double>(count) / seconds);
    line += " " + name + " " + figure + ";";
  }
  std::fprintf(stderr, "%s\n", line.c_str());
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
    Child child = spawn({program_path()}, env);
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
    print_switches_by_name(child.pid, after, before, seconds);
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

// Runs a command to its end; its standard output, or none when it failed.
std::optional<std::string> run_output(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  Child child = spawn(argv, env);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, child.out)) > 0;) out.append(buf, n);
  std::fclose(child.out);
  int status = 0;
  while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// Polls `done` every 200 ms for at most `limit`.
template <typename Done>
bool poll_until(Done done, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return done();
}

// User plus system CPU time of the process so far, all its threads.
double process_cpu_seconds(pid_t pid) {
  std::string text;
  if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
    char buf[1024];
    text.assign(buf, std::fread(buf, 1, sizeof buf, f));
    std::fclose(f);
  }
  const auto close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::istringstream rest(text.substr(close_paren + 2));
  // Fields 3 to 15 of stat(5): state ... utime stime.
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU and wake-ups of the program's own process (its web engine's processes,
// which make the sound, are not counted) while it plays: a PulseAudio server
// with a null sink, another program's stream on it (pacat playing silence),
// and a page that plays a tone after a click and reports the same track
// every second, as the web client does while it plays. Measured over 60 s,
// 15 s after the sound started. QN_BENCH_PROGRAM names another build to
// measure the same way. `start` gives the started process and the line it
// prints when it is ready.
template <typename Start>
void measure_playing(benchmark::State& state, Start start) {
  double cpu_percent = 0;
  double wakeups = 0;
  for (auto _ : state) {
    qn::test::TempDir dir;
    auto env = private_env(dir);
    Child pulse = spawn({"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                         "--disallow-exit", "--log-target=stderr", "-L", "module-native-protocol-unix", "-L",
                         "module-null-sink sink_name=qn_null", "-L", "module-always-sink"},
                        env);
    Child other{};
    Child program{};
    std::thread drain;
    const auto end_all = [&] {
      for (Child* c : {&program, &other}) {
        if (c->pid > 0) kill(c->pid, SIGTERM);
      }
      if (program.pid > 0) waitpid(program.pid, nullptr, 0);
      if (drain.joinable()) drain.join();
      for (Child* c : {&program, &other}) {
        if (c->pid > 0 && c != &program) waitpid(c->pid, nullptr, 0);
        if (c->out != nullptr) std::fclose(c->out);
      }
      stop(pulse);
    };
    const auto streams = [&] {
      auto out = run_output({"/usr/bin/pactl", "list", "short", "sink-inputs"}, env);
      return out ? std::count(out->begin(), out->end(), '\n') : -1L;
    };
    if (!poll_until([&] { return run_output({"/usr/bin/pactl", "info"}, env).has_value(); }, std::chrono::seconds(20))) {
      state.SkipWithError("the audio server did not start");
      end_all();
      return;
    }
    other = spawn({"/usr/bin/pacat", "--playback", "/dev/zero"}, env);
    const fs::path script = dir.path() / "play.js";
    std::ofstream(script) << R"JS(if (!window.__qnPlay) { window.__qnPlay = 1;
  if (window.__QN_IPC__) window.__QN_IPC__.invoke('web_ready');
  document.addEventListener('click', function () {
    if (window.__qnCtx) return;
    var ctx = new AudioContext(); window.__qnCtx = ctx;
    var osc = ctx.createOscillator(); var gain = ctx.createGain();
    gain.gain.value = 0.05; osc.frequency.value = 440;
    osc.connect(gain); gain.connect(ctx.destination); osc.start();
    var started = Date.now();
    if (window.__QN_IPC__) setInterval(function () {
      var now = Date.now();
      window.__QN_IPC__.invoke('presence_set', { nowPlaying: { title: 'Song', artist: 'Band', coverUrl: null,
        trackUrl: 'https://qn.example/track/1', startedAt: started, endsAt: started + 600000, paused: false,
        share: true, position: (now - started) / 1000, duration: 600 } });
    }, 1000);
  }, true);
})JS";
    auto [started, ready_line] = start(env, script);
    program = started;
    if (!wait_line(program, ready_line)) {
      state.SkipWithError("the program ended before it was ready");
      end_all();
      return;
    }
    drain = std::thread([out = program.out] {
      char line[8192];
      while (std::fgets(line, sizeof line, out) != nullptr) {
      }
    });
    // A click is the user's gesture that lets the page start sound.
    const bool playing = poll_until(
        [&] {
          auto windows = run_output({"/usr/bin/xdotool", "search", "--onlyvisible", "--pid", std::to_string(program.pid)}, env);
          if (windows && !windows->empty()) {
            const std::string window = windows->substr(0, windows->find('\n'));
            (void)run_output({"/usr/bin/xdotool", "mousemove", "--window", window, "200", "200", "click", "1"}, env);
          }
          return streams() >= 2;
        },
        std::chrono::seconds(60));
    if (!playing) {
      state.SkipWithError("the page's tone never reached the audio server");
      end_all();
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(15));
    const double cpu_before = process_cpu_seconds(program.pid);
    const auto switches_before = thread_switches(program.pid);
    const auto begin = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(60));
    const double cpu_after = process_cpu_seconds(program.pid);
    const auto switches_after = thread_switches(program.pid);
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    print_switches_by_name(program.pid, switches_after, switches_before, seconds);
    const bool still_playing = streams() >= 2;
    end_all();
    if (!still_playing) {
      state.SkipWithError("a stream ended while measuring");
      return;
    }
    cpu_percent += (cpu_after - cpu_before) / seconds * 100;
    wakeups += static_cast<double>(total_switches(switches_after, switches_before)) / seconds;
  }
  state.counters["cpu_percent_of_a_core"] = benchmark::Counter(cpu_percent, benchmark::Counter::kAvgIterations);
  state.counters["wakeups_per_s"] = benchmark::Counter(wakeups, benchmark::Counter::kAvgIterations);
}

void BM_ProgramPlayingCpu(benchmark::State& state) {
  measure_playing(state, [](std::vector<std::string> env, const fs::path& script) {
    env.push_back("QN_TEST_REPORT=1");
    env.push_back("QN_TEST_SCRIPT=" + script.string());
    return std::pair{spawn({program_path()}, env), std::string("qn-test: web_ready")};
  });
}

// The same for the bare WebKitGTK window playing the same tone: what any
// program that shows the page pays.
void BM_BaselineWindowPlayingCpu(benchmark::State& state) {
  measure_playing(state, [](const std::vector<std::string>& env, const fs::path& script) {
    return std::pair{spawn({QN_BASELINE_PATH, QN_WWW_PATH, script.string()}, env), std::string("ready")};
  });
}

BENCHMARK(BM_ProgramStartToWebReady)
    ->ArgName("sandbox")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgramIdleWakeups)->Iterations(2)->Unit(benchmark::kSecond);
BENCHMARK(BM_ProgramPlayingCpu)->Iterations(2)->Unit(benchmark::kSecond);
BENCHMARK(BM_BaselineWindowPlayingCpu)->Iterations(2)->Unit(benchmark::kSecond);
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
