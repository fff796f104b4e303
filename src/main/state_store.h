#pragma once
// The program's managed states: one object per type, registered once at
// start-up and reached by type from any handler for the life of the process.
// A state registered twice, or read before it was registered, is a fatal
// error: both are wiring faults that no run can recover from.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "common/fatal.h"

namespace qn {

class StateStore {
 public:
  // `key` names the state in error texts ("web", "shell", ...).
  template <typename T>
  void manage(std::string key, std::shared_ptr<T> state) {
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_) {
      if (e.type == std::type_index(typeid(T)) || e.key == key) {
        fatal("state `" + key + "` is already managed");
      }
    }
    entries_.push_back(Entry{std::type_index(typeid(T)), std::move(key), std::move(state)});
  }

  // The state of type T, or null when none is managed.
  template <typename T>
  [[nodiscard]] std::shared_ptr<T> find() const {
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_) {
      if (e.type == std::type_index(typeid(T))) return std::static_pointer_cast<T>(e.value);
    }
    return nullptr;
  }

  // The state of type T; fatal when it was never managed.
  template <typename T>
  [[nodiscard]] T& get() const {
    auto state = find<T>();
    if (!state) fatal(std::string("state of type ") + typeid(T).name() + " is read before it is managed");
    return *state;
  }

  [[nodiscard]] bool has(std::string_view key) const {
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_) {
      if (e.key == key) return true;
    }
    return false;
  }

  // Keys in the order the states were registered.
  [[nodiscard]] std::vector<std::string> keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : entries_) out.push_back(e.key);
    return out;
  }

 private:
  struct Entry {
    std::type_index type;
    std::string key;
    std::shared_ptr<void> value;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace qn
