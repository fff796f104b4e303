#include "desktop/shell.h"

#include <unistd.h>

#include <vector>

#include "common/fd_write.h"
#include "common/file_read.h"
#include "common/text.h"
#include "context/config.h"
#include "desktop/install_id.h"
#include "desktop/shell_host.h"
#include "desktop/tray.h"
#include "platform/autostart.h"

namespace qn {

bool launched_with_autostart(std::span<const std::string> args) {
  for (const std::string& arg : args) {
    if (arg == kAutostartArgument) return true;
  }
  return false;
}

std::vector<std::string> process_args() {
  // The kernel's copy of the command line, the program path included.
  std::string raw = read_whole_file("/proc/self/cmdline").value_or(std::string());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.emplace_back(raw, start, end - start);
    start = end + 1;
  }
  return args;
}

bool launched_with_autostart() { return launched_with_autostart(process_args()); }

std::string display_text(const std::optional<NowPlayingSummary>& now) {
  if (!now || now->paused) return "QN VARNOLT";
  return now->title + " \u2014 " + now->artist;
}

namespace {

template <typename Record, typename Reader>
std::optional<Record> read_record(const std::optional<std::filesystem::path>& file, Reader read) {
  if (!file) return std::nullopt;
  Result<std::string> text = read_small_regular_file(*file);
  if (!text) return std::nullopt;
  Result<Record> record = read(*text);
  if (!record) return std::nullopt;
  return std::move(record).value();
}

}  // namespace

Status Shell::init(ShellHost& app, bool launched_by_link) {
  const std::string running(kAppVersion);
  const auto dir = app.data_dir();

  std::optional<InstallRecord> stored = read_record<InstallRecord>(app_data_file(dir, kInstallFile), read_install_record);
  InstallRecord record = stored.value_or(InstallRecord{});
  bool first_run = false;
  std::optional<std::string> updated_from;
  if (stored && !record.install_id.empty()) {
    if (record.version != running) updated_from = record.version;
  } else {
    record.install_id = make_install_id();
    record.first_seen = unix_time_ms();
    first_run = true;
  }
  record.version = running;
  if (Status saved = save_install_record(dir, record); !saved) {
    // Said once, here; later changes of the record fail their commands.
    // An id that was not kept is this run's alone: the next start makes
    // another, so neither is an install's first run.
    (void)write_all(STDERR_FILENO, "[desktop] the install record was not saved, so the next start will not know "
                                   "this install: " + saved.error().text + "\n");
    first_run = false;
  }

  Settings settings = read_record<Settings>(app_data_file(dir, kSettingsFile), read_settings).value_or(Settings{});

  std::string how = launched_with_autostart(app.args()) ? "autostart" : launched_by_link ? "link" : "icon";
  Result<bool> login = app.autostart().is_enabled();
  const bool autostart = login.ok() && login.value();

  info.with([&](DesktopInfo& i) {
    i = DesktopInfo{running,    record.install_id, first_run, updated_from, how,
                    false,      autostart,         settings.close_to_tray.value_or(true)};
  });
  install.set(record);
  this->settings.set(settings);
  thai.store(true);
  return create_tray(app);
}

void Shell::set_now_playing(ShellHost& app, std::optional<NowPlayingTriple> triple) {
  std::optional<NowPlayingSummary> summary;
  if (triple) {
    summary = NowPlayingSummary{clip_chars(trim_white_space(triple->title), kNowPlayingChars),
                                clip_chars(trim_white_space(triple->artist), kNowPlayingChars), triple->paused};
  }
  auto [before, text] = now_playing.with([&](std::optional<NowPlayingSummary>& now) {
    std::string shown = display_text(now);
    now = std::move(summary);
    return std::pair{std::move(shown), display_text(now)};
  });
  // A page reports the same track again and again (every second while it
  // plays); only a change of what the title and tooltip show reaches them.
  // The menu shows nothing of what plays, so it stays as it is.
  if (text == before) return;
  if (WindowHost& window = app.window(); window.exists()) window.set_title(text);
  set_tray_tooltip(app, text);
}

}  // namespace qn

namespace qn {

std::vector<std::string> ShellHost::args() { return process_args(); }

}  // namespace qn
