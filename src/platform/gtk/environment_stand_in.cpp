#include "platform/gtk/environment_stand_in.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <forward_list>
#include <mutex>
#include <string>

namespace qn {
namespace {

// The entry of `name` ("NAME=value") in the environment; null when unset.
char** find_entry(std::string_view name) {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, name.data(), name.size()) == 0 && (*entry)[name.size()] == '=') return entry;
  }
  return nullptr;
}

char** find_pointer(const char* wanted) {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (*entry == wanted) return entry;
  }
  return nullptr;
}

// A reader on another thread may have loaded a stand-in's pointer just
// before it was swapped back, so each stays for the life of the process.
// The same text is made once.
char* kept_entry(std::string text) {
  static std::mutex lock;
  static auto* kept = new std::forward_list<std::string>();
  const std::lock_guard<std::mutex> hold(lock);
  for (std::string& entry : *kept) {
    if (entry == text) return entry.data();
  }
  return kept->emplace_front(std::move(text)).data();
}

void store(char** slot, char* entry) { std::atomic_ref<char*>(*slot).store(entry, std::memory_order_release); }

}  // namespace

EnvironmentStandIn::EnvironmentStandIn(std::string_view name, std::optional<std::string_view> value) {
  char** slot = find_entry(name);
  if (slot == nullptr) return;
  // An absent variable is an entry under another name, which nobody reads.
  stand_in_ = kept_entry(value ? std::string(name) + "=" + std::string(*value)
                               : "QN_HIDDEN_" + std::string(name) + "=");
  original_ = *slot;
  store(slot, stand_in_);
}

EnvironmentStandIn::~EnvironmentStandIn() {
  if (original_ == nullptr) return;
  // Found again: a setenv of another variable in the meantime may have moved
  // the list.
  if (char** slot = find_pointer(stand_in_)) store(slot, original_);
}

}  // namespace qn
