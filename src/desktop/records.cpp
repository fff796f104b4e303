/*
 * Converts the shell's two records between structs and JSON text and writes them into the data
 * folder. Both save functions render the text and share save_record, which makes the folder first.
 * Loading is left to the caller, which gets the path from app_data_file and passes the file's text
 * to a reader.
 */
#include "desktop/records.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/json_read.h"
#include "common/json_write.h"

namespace qn {
namespace fs = std::filesystem;

Result<InstallRecord> read_install_record(std::string_view text) {
  // Starts from the defaults, so a key missing from the text leaves its member empty or zero.
  InstallRecord r;
  Status read = json::read_object(text, {
                                            json::lenient(json::field("installId", r.install_id)),
                                            json::lenient(json::field("firstSeen", r.first_seen)),
                                            json::lenient(json::field("version", r.version)),
                                            json::lenient(json::field("activeDay", r.active_day)),
                                        });
  if (!read) return read.error();
  return r;
}

Result<Settings> read_settings(std::string_view text) {
  Settings s;
  Status read = json::read_object(text, {
                                            json::lenient(json::field("closeToTray", s.close_to_tray)),
                                            json::lenient(json::field("toldAboutTray", s.told_about_tray)),
                                        });
  if (!read) return read.error();
  return s;
}

std::string install_record_text(const InstallRecord& record) {
  // The ordered object keeps keys as inserted, so the order of these assignments is the order in
  // the file.
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["installId"] = record.install_id;
  o["firstSeen"] = record.first_seen;
  o["version"] = record.version;
  o["activeDay"] = record.active_day;
  return json::write_pretty(o);
}

std::string settings_text(const Settings& settings) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  // An absent choice is written as null, which keeps it apart from a stored false; Shell::init
  // takes absent as on.
  o["closeToTray"] = json::or_null(settings.close_to_tray);
  o["toldAboutTray"] = settings.told_about_tray;
  return json::write_pretty(o);
}

std::optional<fs::path> app_data_file(const std::optional<fs::path>& dir, std::string_view name) {
  if (!dir) return std::nullopt;
  std::error_code ec;
  fs::create_directories(*dir, ec);
  // The error code is tested, not the return value, which is also false when the folder already
  // exists. The reason is dropped here, as the result can only say that there is no path.
  if (ec) return std::nullopt;
  return *dir / name;
}

namespace {

Status save_record(const std::optional<fs::path>& dir, std::string_view name, const std::string& text) {
  if (!dir) return make_error("there is no folder for " + std::string(name));
  std::error_code ec;
  fs::create_directories(*dir, ec);
  // Unlike app_data_file, this passes the system's reason on, since callers report a failed save.
  if (ec) return make_error("could not make the folder " + dir->string() + ": " + ec.message());
  return write_file_atomically(*dir / name, text);
}

}  // namespace

Status save_install_record(const std::optional<fs::path>& dir, const InstallRecord& record) {
  return save_record(dir, kInstallFile, install_record_text(record));
}

Status save_settings(const std::optional<fs::path>& dir, const Settings& settings) {
  return save_record(dir, kSettingsFile, settings_text(settings));
}

}  // namespace qn
