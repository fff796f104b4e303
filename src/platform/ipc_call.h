#pragma once
// One call of the page through the IPC bridge, as the platform hands it to
// the program, and its answer channel.

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "common/answer_once.h"
#include "common/text.h"

namespace qn {

// Accepts exactly one answer, from any thread: a JSON result or an error
// text. Dropped without an answer, it rejects the call itself, so no promise
// in the page is left pending.
class IpcReply {
 public:
  // ok: the answer is `payload` as JSON text; else `payload` is the error text.
  using Send = AnswerOnce<bool, std::string>::Send;

  IpcReply() = default;
  explicit IpcReply(Send send) : channel_(std::move(send), &send_dropped) {}

  void resolve(const nlohmann::ordered_json& value) const {
    channel_.answer(true, value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }
  // The page gets a JavaScript string: bytes that are not UTF-8 (a name or a
  // reason from a file or a server) are replaced, not the whole text lost.
  void reject(std::string text) const {
    if (!is_valid_utf8(text)) text = to_valid_utf8(text);
    channel_.answer(false, std::move(text));
  }
  [[nodiscard]] bool answered() const { return channel_.answered(); }

 private:
  static void send_dropped(const Send& send) { send(false, "the command ended without an answer"); }
  AnswerOnce<bool, std::string> channel_;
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
