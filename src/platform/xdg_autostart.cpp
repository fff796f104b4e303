#include "platform/xdg_autostart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include "common/atomic_file.h"
#include "common/file_read.h"
#include "common/paths.h"

namespace qn {
namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// An entry is a few hundred bytes; one written by hand may carry comments
// and translations.
constexpr std::size_t kMaxEntryBytes = 64 * 1024;

}  // namespace

std::string autostart_exec_line(const fs::path& executable) {
  // Quoted argument rules of the desktop-entry Exec key: inside double
  // quotes, '"', '`', '$' and '\' take a backslash. GLib looks for the
  // command's first word before it turns "%%" back into "%", and skips an
  // entry whose program it cannot find: a path with a '%' goes to env.
  const std::string path = executable.string();
  std::string quoted = path.find('%') == std::string::npos ? "\"" : "env \"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += "\" --autostart";
  // Then the string-value escapes of the key file, and '%' which would
  // otherwise start a field code.
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '%': out += "%%"; break;
      default: out += c;
    }
  }
  return out;
}

XdgAutostart::XdgAutostart(fs::path folder, fs::path executable, std::string name)
    : folder_(std::move(folder)), executable_(std::move(executable)), name_(std::move(name)) {}

std::optional<XdgAutostart> XdgAutostart::for_this_program() {
  auto roaming = roaming_data_dir();
  if (!roaming) return std::nullopt;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  // The roaming folder is <config home>/<identifier>.
  return XdgAutostart(roaming->parent_path() / "autostart", exe, std::string(kIdentifier));
}

fs::path XdgAutostart::entry_path() const { return folder_ / (name_ + ".desktop"); }

Status XdgAutostart::enable() {
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (ec) return make_error("could not create " + folder_.string() + ": " + ec.message());
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=QN VARNOLT\n"
      "Exec=" + autostart_exec_line(executable_) + "\n"
      "Icon=" + name_ + "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  return write_file_atomically(entry_path(), entry);
}

Status XdgAutostart::disable() {
  fs::path path = entry_path();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return make_error("could not remove " + path.string() + ": " + errno_text(errno));
  }
  return {};
}

Result<bool> XdgAutostart::is_enabled() {
  fs::path path = entry_path();
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (st.type() == fs::file_type::not_found) return false;
  if (ec) return make_error("could not read " + path.string() + ": " + ec.message());
  // Read like the program's records: a FIFO or a device there must not
  // hold up the start (this runs on the main thread), nor a huge file cost
  // its size in memory.
  auto text = read_small_regular_file(path, kMaxEntryBytes);
  if (!text) return text.error().context("could not read " + path.string());
  // An entry switched off by hand (Hidden, or the GNOME flag) does not start
  // the program, so it does not count as enabled.
  bool in_entry = false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() == '[') {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  return true;
}

}  // namespace qn
