#pragma once
// One call of the page through the IPC bridge, as the platform hands it to
// the program, and its answer channel.

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace qn {

// Accepts exactly one answer, from any thread: a JSON result or an error
// text. Dropped without an answer, it rejects the call itself, so no promise
// in the page is left pending.
class IpcReply {
 public:
  // ok: the answer is `payload` as JSON text; else `payload` is the error text.
  using Send = std::function<void(bool ok, std::string payload)>;

  IpcReply() = default;
  explicit IpcReply(Send send) : state_(std::make_shared<State>(std::move(send))) {}

  void resolve(const nlohmann::ordered_json& value) const {
    if (state_) state_->answer(true, value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }
  void reject(std::string text) const {
    if (state_) state_->answer(false, std::move(text));
  }
  [[nodiscard]] bool answered() const { return !state_ || state_->answered(); }

 private:
  class State {
   public:
    explicit State(Send send) : send_(std::move(send)) {}
    ~State() {
      if (send_) send_(false, "the command ended without an answer");
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    void answer(bool ok, std::string payload) {
      Send send;
      {
        std::lock_guard lock(mutex_);
        send = std::move(send_);
        send_ = nullptr;
      }
      if (send) send(ok, std::move(payload));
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

struct IpcCall {
  std::string command;     // as the page sent it
  nlohmann::ordered_json args = nlohmann::ordered_json::object();
  std::string page_url;    // URL of the calling page
  std::string window_label;
  std::string webview_label;
  IpcReply reply;
};

}  // namespace qn
