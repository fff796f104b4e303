#include "web_updates/web.h"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include "common/atomic_file.h"
#include "common/fd_write.h"
#include "common/paths.h"
#include "context/builtin_assets.h"
#include "web_updates/bundle_version.h"
#include "common/file_read.h"

namespace qn {
namespace {

// Page loads of an unconfirmed bundle that are still served; the next one
// refuses it.
constexpr std::uint32_t kUnconfirmedLoads = 3;

void write_stderr(const std::string& line) {
  // One write, so that lines of concurrent requests do not interleave.
  (void)write_all(STDERR_FILENO, line);
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// A folder on its way out first takes a name that no version has (a dot
// first), so that a removal cut short by a kill or a power loss never
// leaves part of a bundle under its version's name: a later check that
// names the version downloads it anew instead of finding it broken.
constexpr std::string_view kRemovingPrefix = ".removing-";

bool is_leftover(const std::filesystem::path& dir) { return dir.filename().string().starts_with(kRemovingPrefix); }

// Removes the `folders` of `root`: leftovers of an earlier removal at once,
// the others after they have been renamed (and the renames flushed, so
// that no file is gone from the disk while its folder still has its name).
// A folder that cannot be renamed stays whole. Failures are ignored.
void remove_folders(const std::filesystem::path& root, const std::vector<std::filesystem::path>& folders) {
  std::vector<std::filesystem::path> going;
  for (const auto& dir : folders) {
    if (is_leftover(dir)) going.push_back(dir);
  }
  for (const auto& dir : going) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);  // removes a link itself, never what it points at
  }
  const std::size_t renamed_from = going.size();
  for (const auto& dir : folders) {
    if (is_leftover(dir)) continue;
    auto to = root / (std::string(kRemovingPrefix) + dir.filename().string());
    if (::rename(dir.c_str(), to.c_str()) == 0) going.push_back(std::move(to));
  }
  if (going.size() == renamed_from) return;
  flush_folder(root);
  for (std::size_t i = renamed_from; i < going.size(); ++i) {
    std::error_code ec;
    std::filesystem::remove_all(going[i], ec);
  }
}

void remove_leftovers(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  if (ec) return;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    if (is_leftover(it->path()) && it->is_directory(sec)) found.push_back(it->path());
  }
  remove_folders(root, found);
}

}  // namespace

std::unique_ptr<Web> Web::load(const std::optional<std::filesystem::path>& local_data_dir,
                               const std::optional<std::string>& builtin_version_json) {
  std::optional<std::filesystem::path> root;
  if (local_data_dir) root = *local_data_dir / "web";

  std::string builtin_version;
  if (builtin_version_json) builtin_version = read_version(*builtin_version_json).value_or(std::string());

  Saved saved;
  if (root) {
    // Only a small regular file: a FIFO or a device in its place would
    // hold up the start, a huge file would only cost memory.
    if (auto text = read_small_regular_file(*root / "state.json", kMaxStateFileBytes)) {
      if (auto parsed = parse_saved_state(*text)) saved = std::move(*parsed);
    }
    remove_leftovers(*root);
  }
  return std::make_unique<Web>(std::move(root), std::move(builtin_version), std::move(saved));
}

std::unique_ptr<Web> Web::load(const BuiltinAssets& builtin) {
  return load(local_data_dir(), builtin.get("/_app/version.json"));
}

Web::Web(std::optional<std::filesystem::path> root, std::string builtin_version, Saved saved)
    : root_(std::move(root)), builtin_version_(std::move(builtin_version)), saved_(std::move(saved)) {}

std::shared_ptr<const Bundle> Web::bundle(bool is_document) {
  std::lock_guard serving(serving_mutex_);
  if (!is_document && decided_) return serving_;

  std::shared_ptr<const Bundle> decision;
  if (root_) {
    std::lock_guard saved(saved_mutex_);
    decision = decide_locked(serving_, is_document);
  }
  decided_ = true;
  serving_ = decision;
  return decision;
}

std::shared_ptr<const Bundle> Web::decide_locked(const std::shared_ptr<const Bundle>& current, bool is_document) {
  if (!saved_.active) return nullptr;
  const std::string active = *saved_.active;
  if (contains(saved_.bad, active)) return nullptr;
  // Also guarantees a valid version, so the text is digits only before it
  // is joined to a path below.
  if (!is_newer(active, builtin_version_)) return nullptr;

  std::shared_ptr<const Bundle> candidate;
  if (current && current->version == active) {
    candidate = current;
  } else {
    auto opened = Bundle::open(*root_ / active, active);
    if (!opened) {
      record_refusal_locked(active, opened.error().text);
      return nullptr;
    }
    candidate = std::make_shared<const Bundle>(std::move(*opened));
  }

  if (is_document && !saved_.started) {
    if (saved_.loads >= kUnconfirmedLoads) {
      record_refusal_locked(active, "its page never started");
      return nullptr;
    }
    ++saved_.loads;
    // Unsaved, the count still holds for this run.
    (void)save_state_locked();
  }
  return candidate;
}

void Web::mark_bad(std::string_view version, std::string_view reason) {
  std::lock_guard serving(serving_mutex_);
  if (serving_ && serving_->version == version) serving_.reset();
  std::lock_guard saved(saved_mutex_);
  record_refusal_locked(version, reason);
}

Status Web::ready() {
  const auto served = serving_version();
  if (!served) return {};
  std::lock_guard saved(saved_mutex_);
  if (saved_.active && *saved_.active == *served && !saved_.started) {
    saved_.started = true;
    saved_.loads = 0;
    if (Status s = save_state_locked(); !s) return s.error().context("the bundle's start was not saved");
  }
  return {};
}

WebStatus Web::status() const {
  const auto served = serving_version();
  WebStatus status;
  {
    std::lock_guard saved(saved_mutex_);
    const auto& active = saved_.active;
    if (active && !contains(saved_.bad, *active) && is_newer(*active, builtin_version_) &&
        (!served || *served != *active)) {
      status.next = *active;
    }
  }
  status.hidden = main_hidden_.load(std::memory_order_relaxed);
  status.updated = served.has_value();
  status.version = served ? *served : builtin_version_;
  return status;
}

std::optional<std::string> Web::serving_version() const {
  std::lock_guard serving(serving_mutex_);
  if (!serving_) return std::nullopt;
  return serving_->version;
}

Status Web::activate(const std::optional<std::string>& version) {
  std::lock_guard saved(saved_mutex_);
  if (saved_.active == version) return {};
  Saved before = saved_;
  if (saved_.active) saved_.previous = saved_.active;
  saved_.active = version;
  saved_.started = false;
  saved_.loads = 0;
  if (Status s = save_state_locked(); !s) {
    // What is not on disk is not next either: the status would name a
    // bundle that the next start does not know.
    saved_ = std::move(before);
    return s.error().context("the bundle state was not saved");
  }
  return {};
}

void Web::refuse(std::string_view version, std::string_view reason) {
  std::lock_guard saved(saved_mutex_);
  record_refusal_locked(version, reason);
}

void Web::prune() {
  if (!root_) return;
  const auto served = serving_version();

  std::set<std::string, std::less<>> keep;
  {
    std::lock_guard saved(saved_mutex_);
    for (const auto& v : {saved_.active, saved_.previous}) {
      if (v && !contains(saved_.bad, *v)) keep.insert(*v);
    }
  }
  if (served) keep.insert(*served);

  // Listed first, removed after: removing while listing may skip entries.
  std::vector<std::filesystem::path> doomed;
  std::error_code ec;
  std::filesystem::directory_iterator it(*root_, ec);
  if (ec) return;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    if (!it->is_directory(sec)) continue;  // follows links; files stay
    // Names that are not valid UTF-8 can never equal a version (ASCII
    // digits), so the raw bytes compare as the replaced text would.
    if (!keep.contains(it->path().filename().string())) doomed.push_back(it->path());
  }
  remove_folders(*root_, doomed);
}

bool Web::is_active_or_refused(std::string_view version) const {
  std::lock_guard saved(saved_mutex_);
  return (saved_.active && *saved_.active == version) || contains(saved_.bad, version);
}

Saved Web::saved() const {
  std::lock_guard saved(saved_mutex_);
  return saved_;
}

Status Web::save_state_locked() const {
  if (!root_) return {};
  return write_saved_state(*root_, saved_);
}

void Web::record_refusal_locked(std::string_view version, std::string_view reason) {
  std::string line = "[web] bundle ";
  line.append(version).append(" refused: ").append(reason).append("\n");
  write_stderr(line);
  if (!contains(saved_.bad, version)) saved_.bad.emplace_back(version);
  if (saved_.active && *saved_.active == version) saved_.active.reset();
  // A refusal holds in memory even unsaved: this run never serves the
  // version again.
  if (Status s = save_state_locked(); !s) write_stderr("[web] the bundle state was not saved: " + s.error().text + "\n");
}

}  // namespace qn
