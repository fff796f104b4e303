#pragma once
// The page's way into the program. A user script at document start gives
// the top frame of local pages `window.__QN_IPC__.invoke(cmd, args)`; the
// call travels over a WebKit script-message handler with a per-process
// secret, because the message handler exists in every frame and does not
// say which frame sent a message. Messages without the secret are dropped.
//
// A second script, in every frame, turns Blob, File and FormData bodies of
// requests to the `qn` scheme into an ArrayBuffer: WebKit cannot hand such
// bodies to a custom-scheme handler.

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "common/main_thread.h"
#include "platform/ipc_call.h"

namespace qn {

using IpcHandler = std::function<void(IpcCall)>;

class IpcBridge {
 public:
  // `origin`: the one origin whose top frames get the IPC object, exactly
  // as `location.origin` names it ("qn://localhost").
  IpcBridge(IpcHandler handler, MainThread& main_thread, std::string origin);
  IpcBridge(const IpcBridge&) = delete;
  IpcBridge& operator=(const IpcBridge&) = delete;

  // Adds the scripts and the message handler to the content manager of a
  // web view labelled `label` (window and web view share the label), before
  // the view exists. `page_url` tells the URL the view shows when a message
  // arrives.
  void attach(WebKitUserContentManager* manager, const std::string& label, std::function<std::string()> page_url);

  // The scripts, for tests and benchmarks.
  [[nodiscard]] std::string ipc_script() const;
  static std::string body_script();

 private:
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  struct Binding;

  IpcHandler handler_;
  MainThread& main_thread_;
  std::string origin_;
  std::string secret_;
};

// Compares two texts in time independent of where they differ.
bool same_secret(const std::string& a, const std::string& b);

}  // namespace qn
