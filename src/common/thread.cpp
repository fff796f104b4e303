/*
 * Wraps the body so that an escaping exception is reported; leaving the thread function would end
 * the whole process.
 */
#include "common/thread.h"

#include <pthread.h>

#include "common/fatal.h"

namespace qn {

std::jthread spawn_thread(std::string name, std::function<void(std::stop_token)> body) {
  return std::jthread([name = std::move(name), body = std::move(body)](std::stop_token stop) {
    // Linux rejects names longer than 15 bytes.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    try {
      body(stop);
    } catch (...) {
      report_escaped_exception(std::current_exception(), name.c_str());
    }
  });
}

}  // namespace qn
