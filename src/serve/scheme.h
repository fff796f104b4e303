#pragma once
// Requests of the custom scheme `qn` and their answers, as the router, the
// API proxy, the asset server and the platform's scheme handler share them.

#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qn {

// Header names keep the case they arrived in; lookups ignore case.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct SchemeRequest {
  std::string method;         // "GET", "POST", ...
  std::string uri;            // full URI as the web view asked for it
  HeaderList headers;
  std::string body;           // bytes
  std::string webview_label;  // label of the requesting web view ("main")
};

struct SchemeResponse {
  int status = 200;
  HeaderList headers;
  std::string body;  // bytes
};

// Answers one request exactly once. The first respond() wins; a responder
// dropped without an answer sends a 500 itself, so no page request hangs.
class Responder {
 public:
  using Send = std::function<void(SchemeResponse)>;
  explicit Responder(Send send) : state_(std::make_shared<State>(std::move(send))) {}

  void respond(SchemeResponse response) const { state_->respond(std::move(response)); }
  [[nodiscard]] bool answered() const { return state_->answered(); }

 private:
  class State {
   public:
    explicit State(Send send) : send_(std::move(send)) {}
    ~State() {
      if (send_) {
        SchemeResponse r;
        r.status = 500;
        r.headers = {{"Content-Type", "text/plain"}};
        r.body = "request dropped without an answer";
        send_(std::move(r));
      }
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    void respond(SchemeResponse response) {
      Send send;
      {
        std::lock_guard lock(mutex_);
        send = std::move(send_);
        send_ = nullptr;
      }
      if (send) send(std::move(response));
    }
    bool answered() {
      std::lock_guard lock(mutex_);
      return !send_;
    }

   private:
    std::mutex mutex_;
    Send send_;
  };
  std::shared_ptr<State> state_;
};

// Case-insensitive header lookup; the first match, or nullptr.
inline const std::string* find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i) {
      auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
      same = lower(k[i]) == lower(name[i]);
    }
    if (same) return &v;
  }
  return nullptr;
}

}  // namespace qn
