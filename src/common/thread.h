#pragma once
// Named threads for the long-lived workers. Each gets a stop token so the
// orderly quit path can end and join it; a fatal error inside ends only the
// thread (the report has been written by then).

#include <functional>
#include <stop_token>
#include <string>
#include <thread>

namespace qn {

// Starts `body` on a new thread named `name` (at most 15 characters are
// shown by the system). Throws std::system_error when no thread can be made.
std::jthread spawn_thread(std::string name, std::function<void(std::stop_token)> body);

}  // namespace qn
