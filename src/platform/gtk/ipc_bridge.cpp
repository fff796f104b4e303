/*
 * Carries calls from the program's own pages to the command handler and brings the answers back to
 * the page's promises. attach() gives a content manager two scripts and a message handler; the IPC
 * script sends JSON text with the bridge's secret, the command and its arguments. on_message()
 * checks the secret, builds the call and passes it on, and the answer returns through the main
 * thread to WebKit. The body script stands apart from this path: it reworks request bodies and
 * cache headers for the qn scheme inside the page.
 */
#include "platform/gtk/ipc_bridge.h"

#include <sodium.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "common/fatal.h"
#include "common/json_read.h"
#include "platform/gtk/gobject_ref.h"

namespace qn {
namespace {

// The IPC script spells this name out as `handlers.qnIpc`, and attach() uses it for both the
// signal and the registration. Changed here alone, the script would find no channel and leave the
// page without its IPC object.
constexpr const char* kHandlerName = "qnIpc";

// Defines window.__QN_IPC__ for local top frames. Everything the call path
// uses is captured before any page script runs, so a page cannot reach the
// secret by replacing a global.
constexpr const char* kIpcScript = R"JS((function () {
  "use strict";
  if (window.top !== window || location.origin !== "@ORIGIN@") return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.qnIpc;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var stringify = JSON.stringify, parse = JSON.parse, PromiseCtor = Promise, StringCtor = String;
  var secret = "@SECRET@";
  function failure(e) {
    return (e && typeof e.message === "string") ? e.message : StringCtor(e);
  }
  // A lone surrogate cannot travel as JSON text; the argument holding one is
  // refused the way the program refuses an argument it cannot take.
  var loneSurrogate = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(^|[^\uD800-\uDBFF])[\uDC00-\uDFFF]/;
  var hasLone = RegExp.prototype.test.bind(loneSurrogate), keysOf = Object.keys;
  function holdsLoneSurrogate(value) {
    var found = false;
    stringify(value, function (k, v) {
      if (hasLone(k) || (typeof v === "string" && hasLone(v))) found = true;
      return v;
    });
    return found;
  }
  function invoke(cmd, args) {
    return new PromiseCtor(function (resolve, reject) {
      if (typeof cmd !== "string") { reject("the command name must be a text"); return; }
      if (args !== null && typeof args === "object") {
        var names = keysOf(args);
        for (var i = 0; i < names.length; i++) {
          if (hasLone(names[i]) || holdsLoneSurrogate(args[names[i]])) {
            reject("invalid args `" + names[i] + "` for command `" + cmd + "`: the text is not valid Unicode");
            return;
          }
        }
      }
      var message;
      try {
        message = stringify({ s: secret, c: cmd, a: args === undefined ? {} : args });
      } catch (e) { reject("the arguments cannot be sent: " + failure(e)); return; }
      post(message).then(function (answer) {
        answer = StringCtor(answer);
        if (answer.charAt(0) === "1") { resolve(parse(answer.slice(1))); } else { reject(answer.slice(1)); }
      }, function (e) { reject(failure(e)); });
    });
  }
  var ipc = Object.freeze({ invoke: invoke });
  Object.defineProperty(window, "__QN_IPC__", { value: ipc, writable: false, configurable: false, enumerable: false });
})();)JS";

// Requests to the qn scheme: Blob, File and FormData bodies become bytes
// before they leave the page, and the cache modes get their headers.
constexpr const char* kBodyScript = R"JS((function () {
  "use strict";
  var nativeFetch = window.fetch, NativeRequest = window.Request, NativeHeaders = window.Headers;
  var NativeURL = window.URL;
  if (typeof nativeFetch !== "function") return;
  function toQn(url) {
    try { return new NativeURL(url, location.href).protocol === "qn:"; } catch (e) { return false; }
  }
  // By tag, not instanceof: a body may come from another frame's realm.
  var tagOf = Object.prototype.toString;
  function isBlob(v) { var t = tagOf.call(v); return t === "[object Blob]" || t === "[object File]"; }
  function awkward(body) { return body != null && (isBlob(body) || tagOf.call(body) === "[object FormData]"); }
  // multipart/form-data as a browser writes it. WebKit cannot read a form
  // holding files through Response either, so the parts are written here.
  function escapeName(n) { return String(n).replace(/\n/g, "%0A").replace(/\r/g, "%0D").replace(/"/g, "%22"); }
  function encodeForm(form) {
    var entries = [];
    form.forEach(function (value, name) { entries.push([name, value]); });
    return Promise.all(entries.map(function (e) {
      return isBlob(e[1]) ? e[1].arrayBuffer().then(function (b) { return [e[0], e[1], b]; }) : [e[0], e[1], null];
    })).then(function (list) {
      var boundary = "----qnform" + Math.random().toString(16).slice(2) + Date.now().toString(16);
      var text = new TextEncoder(), parts = [], size = 0;
      function add(chunk) { parts.push(chunk); size += chunk.byteLength; }
      list.forEach(function (x) {
        var head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + escapeName(x[0]) + "\"";
        if (x[2]) {
          head += "; filename=\"" + escapeName(x[1].name === undefined ? "blob" : x[1].name) + "\"\r\nContent-Type: " +
                  (x[1].type || "application/octet-stream") + "\r\n\r\n";
          add(text.encode(head)); add(new Uint8Array(x[2])); add(text.encode("\r\n"));
        } else {
          add(text.encode(head + "\r\n\r\n" + String(x[1]).replace(/\r\n|\r|\n/g, "\r\n") + "\r\n"));
        }
      });
      add(text.encode("--" + boundary + "--\r\n"));
      var out = new Uint8Array(size), at = 0;
      parts.forEach(function (p) { out.set(p, at); at += p.byteLength; });
      return { bytes: out.buffer, type: "multipart/form-data; boundary=" + boundary, form: true };
    });
  }
  // Resolves to { bytes, type }: the type a browser would send with the body.
  function flatten(body) {
    if (isBlob(body)) return body.arrayBuffer().then(function (b) { return { bytes: b, type: body.type }; });
    return encodeForm(body);
  }
  function withBody(init, flat, baseHeaders) {
    var next = Object.assign({}, init || {});
    var headers = new NativeHeaders((init && init.headers) || baseHeaders || undefined);
    if (flat.type && (flat.form || !headers.has("content-type"))) headers.set("content-type", flat.type);
    next.headers = headers;
    next.body = flat.bytes;
    return next;
  }
  // The headers the Fetch standard adds for the cache modes that ask for a
  // fresh answer; WebKit sends none of them to the qn scheme, so the local
  // proxy would answer from its cache. Headers the page set stay.
  function withCacheHeaders(input, init, isRequest) {
    var mode = init && init.cache !== undefined ? init.cache : isRequest ? input.cache : "default";
    var wanted = mode === "no-store" || mode === "reload" ? [["pragma", "no-cache"], ["cache-control", "no-cache"]]
               : mode === "no-cache" ? [["cache-control", "max-age=0"]] : null;
    if (!wanted) return init;
    var headers = new NativeHeaders((init && init.headers) || (isRequest ? input.headers : undefined));
    var added = false;
    wanted.forEach(function (h) { if (!headers.has(h[0])) { headers.set(h[0], h[1]); added = true; } });
    if (!added) return init;
    var next = Object.assign({}, init || {});
    next.headers = headers;
    return next;
  }
  window.fetch = function (input, init) {
    var isRequest = input instanceof NativeRequest;
    var url = isRequest ? input.url : StringOf(input);
    if (!toQn(url)) return nativeFetch.apply(this, arguments);
    init = withCacheHeaders(input, init, isRequest);
    if (init && awkward(init.body)) {
      return flatten(init.body).then(function (flat) {
        return nativeFetch.call(window, input, withBody(init, flat, isRequest ? input.headers : undefined));
      });
    }
    if (isRequest && !(init && init.body != null) && input.method !== "GET" && input.method !== "HEAD") {
      // A Request may carry a Blob-backed body: read it out as bytes.
      return input.clone().arrayBuffer().then(function (bytes) {
        var next = Object.assign({ method: input.method, headers: input.headers, signal: input.signal,
                                   credentials: input.credentials, cache: input.cache, redirect: input.redirect },
                                 init || {});
        next.body = bytes;
        return nativeFetch.call(window, input.url, next);
      });
    }
    return init === undefined ? nativeFetch.call(window, input) : nativeFetch.call(window, input, init);
  };
  function StringOf(v) { return String(v); }

  var X = window.XMLHttpRequest && window.XMLHttpRequest.prototype;
  if (X) {
    var open = X.open, send = X.send, setHeader = X.setRequestHeader;
    var facts = new WeakMap();
    X.open = function (method, url, async) {
      facts.set(this, { qn: toQn(url), sync: arguments.length > 2 && !async, typed: false });
      return open.apply(this, arguments);
    };
    X.setRequestHeader = function (name, value) {
      var f = facts.get(this);
      if (f && String(name).toLowerCase() === "content-type") f.typed = true;
      return setHeader.apply(this, arguments);
    };
    X.send = function (body) {
      var f = facts.get(this);
      if (!f || !f.qn || !awkward(body)) return send.apply(this, arguments);
      if (f.sync) throw new DOMException("a synchronous request cannot carry this body", "NotSupportedError");
      var xhr = this;
      flatten(body).then(function (flat) {
        if (flat.type && (flat.form || !f.typed)) setHeader.call(xhr, "Content-Type", flat.type);
        send.call(xhr, flat.bytes);
      });
    };
  }
  if (navigator.sendBeacon) {
    var beacon = navigator.sendBeacon.bind(navigator);
    navigator.sendBeacon = function (url, data) {
      if (!toQn(url) || !awkward(data)) return beacon(url, data);
      window.fetch(url, { method: "POST", body: data, keepalive: true }).catch(function () {});
      return true;
    };
  }
})();)JS";

// The result is 64 lower-case hex digits for 32 random bytes, so it can stand inside the script's
// quoted string without escaping.
std::string make_secret() {
  // sodium_init gives 0 on the first start and 1 when the library was started already; only a
  // negative value is a failure.
  if (sodium_init() < 0) fatal("could not initialise the random source");
  unsigned char raw[32];
  randombytes_buf(raw, sizeof raw);
  // Two digits for each byte and the closing null: 32 * 2 + 1 = 65.
  char hex[sizeof raw * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  return hex;
}

// `only`: a URL pattern the page must match, or null for every page.
void add_script(WebKitUserContentManager* manager, const std::string& source, WebKitUserContentInjectedFrames frames,
                const char* only = nullptr) {
  // WebKit reads the list up to a null entry. Without a pattern the list itself is passed as null,
  // which sets no limit on the pages.
  const char* const allow[] = {only, nullptr};
  g_autoptr(WebKitUserScript) script = webkit_user_script_new(
      source.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, only != nullptr ? allow : nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
}

// WebKitScriptMessageReply is a reference-counted record and no GObject, so GObjectRef cannot hold
// it and it needs a deleter of its own.
struct ReplyUnref {
  void operator()(WebKitScriptMessageReply* reply) const { webkit_script_message_reply_unref(reply); }
};

// The page's reply and the script context of its answer: taken with the call,
// let go on the main thread once the answer is given there.
struct PendingReply {
  std::unique_ptr<WebKitScriptMessageReply, ReplyUnref> reply;
  GObjectRef<JSCContext> context;
};

}  // namespace

// What on_message() needs to know about the window a message came from. There is one for each
// attach(), owned by the signal connection; the bridge is a plain pointer, so it has to outlive
// that connection.
struct IpcBridge::Binding {
  IpcBridge* bridge;
  std::string label;
  std::function<std::string()> page_url;
};

bool same_secret(const std::string& a, const std::string& b) {
  // sodium_memcmp takes one length for both sides, hence the size check first. Its running time
  // does not depend on where the bytes differ.
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The secret is made once and stays the same for the bridge's life, so a reloaded page and every
// attached manager work with the same one. The main thread is kept by reference and must outlive
// the bridge.
IpcBridge::IpcBridge(IpcHandler handler, MainThread& main_thread, std::string origin)
    : handler_(std::move(handler)), main_thread_(main_thread), origin_(std::move(origin)), secret_(make_secret()) {}

std::string IpcBridge::ipc_script() const {
  std::string script = kIpcScript;
  // The secret is filled in first; being hex digits, it cannot bring in a second "@ORIGIN@" for
  // the next round to find.
  for (const auto& [marker, value] : {std::pair<std::string, const std::string&>{"@SECRET@", secret_},
                                      std::pair<std::string, const std::string&>{"@ORIGIN@", origin_}}) {
    // Replaces the first occurrence only, so a marker may stand once in the script; with a marker
    // gone, find() gives npos and replace() throws. The value goes in as it is, so the origin must
    // hold no quote, backslash or line break.
    script.replace(script.find(marker), marker.size(), value);
  }
  return script;
}

// Holds neither the secret nor a marker to fill in, which is why it needs no bridge and can go
// into frames of any origin.
std::string IpcBridge::body_script() { return kBodyScript; }

// To be called before the page loads: the scripts run at the start of a document, so one that is
// open already would not get them. GtkApp::create_window() keeps to this by attaching before it
// creates the window.
void IpcBridge::attach(WebKitUserContentManager* manager, const std::string& label,
                       std::function<std::string()> page_url) {
  // All frames, with no URL pattern: a frame inside the page can send requests to the qn scheme
  // too, and its bodies need the same treatment.
  add_script(manager, body_script(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
  // The secret goes into local pages only; the script checks the page again.
  add_script(manager, ipc_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, (origin_ + "/*").c_str());
  // Freed by the destroy notification given with the connection below, when the handler is
  // disconnected or the manager goes; nothing else may delete it.
  auto* binding = new Binding{this, label, std::move(page_url)};
  // The part after "::" is the signal's detail: it limits on_message() to messages posted to this
  // one handler.
  g_signal_connect_data(manager, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                        G_CALLBACK(on_message), binding,
                        [](gpointer p, GClosure*) { delete static_cast<Binding*>(p); }, GConnectFlags{});
  // Registered after the signal is connected, so that no message can arrive with nobody listening.
  // The null world name means the page's own script world, where the injected scripts run as well;
  // page scripts therefore see the raw handler, and the secret is what tells the callers apart.
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName, nullptr);
}

// Runs on the main thread for each message. Every path returns TRUE, which tells WebKit that the
// reply is taken care of: a refusal is answered on the spot, an accepted call later through the
// reference kept in PendingReply.
gboolean IpcBridge::on_message(WebKitUserContentManager* /*manager*/, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
  auto* binding = static_cast<Binding*>(data);
  IpcBridge& self = *binding->bridge;

  nlohmann::ordered_json message;
  // A value that is no string leaves `message` null, and the check of the secret below refuses it
  // like any other foreign message.
  if (jsc_value_is_string(value)) {
    g_autofree char* text = jsc_value_to_string(value);
    // Parsed into an ordered object, so the arguments keep the key order in which the page wrote
    // them.
    auto parsed = json::parse_ordered(text);
    if (!parsed) {
      // Arguments the program cannot take (nested too deep, for one): the
      // caller hears why; the text says nothing of the secret.
      webkit_script_message_reply_return_error_message(reply, parsed.error().text.c_str());
      return TRUE;
    }
    message = std::move(*parsed);
  }
  // Looked up with find() first, because operator[] would add a missing key. The pointer leads
  // into `message`, so nothing may be added to the object while it is in use; for the same reason
  // "c" is read only after contains() has found it.
  const auto* secret = message.is_object() ? message.find("s") != message.end() ? &message["s"] : nullptr : nullptr;
  // The order of the tests matters: get<std::string>() throws on another type, so is_string()
  // comes before it.
  if (secret == nullptr || !secret->is_string() || !same_secret(secret->get<std::string>(), self.secret_) ||
      !message.contains("c") || !message["c"].is_string()) {
    // Not from our script: a frame that found the raw handler. It learns nothing.
    webkit_script_message_reply_return_error_message(reply, "not allowed");
    return TRUE;
  }

  IpcCall call;
  call.command = message["c"].get<std::string>();
  // The script sends {} when a page gives no arguments, but JSON.stringify leaves out a value such
  // as a function; then there is no "a" and `args` keeps its default. `message` is not read again
  // after this move.
  if (auto a = message.find("a"); a != message.end()) call.args = std::move(*a);
  // Asked for at each call, since the window may have moved to another page after attach(). It
  // comes from the program's side, not from the message, so a page cannot state its own address.
  call.page_url = binding->page_url();
  call.window_label = binding->label;
  call.webview_label = binding->label;

  // Shared because post() takes a std::function, which must be copyable, while PendingReply holds
  // unique_ptrs and can only be moved. Both references are taken now, as WebKit's own are not
  // promised to last beyond this signal.
  auto pending = std::make_shared<PendingReply>(PendingReply{
      std::unique_ptr<WebKitScriptMessageReply, ReplyUnref>(webkit_script_message_reply_ref(reply)),
      new_ref(jsc_value_get_context(value))});
  // The reply captures this pointer and not the bridge, so an answer that comes late does not
  // touch the bridge; the main thread object still has to be there.
  MainThread* main_thread = &self.main_thread_;
  // The answer comes once (IpcReply sees to it), maybe on another thread: the
  // references move on to the main thread with it and end there.
  call.reply = IpcReply([pending = std::move(pending), main_thread](bool ok, std::string payload) mutable {
    // Posted even when the handler answers at once on the main thread: GtkMainThread runs the work
    // later, so the page is answered after on_message() has returned.
    main_thread->post([pending = std::move(pending), ok, payload = std::move(payload)] {
      // The first character tells the script how to settle the promise. A success with payload
      // {"n":5} travels as 1{"n":5}, and the script parses what follows the 1; a failure "no such
      // file" travels as 0no such file, and the promise is rejected with that plain text. The
      // payload of a success must therefore be valid JSON, such as null for no result.
      const std::string answer = (ok ? "1" : "0") + payload;
      // Passed with its length, so a null character inside the answer does not cut it short.
      g_autoptr(GBytes) bytes = g_bytes_new(answer.data(), answer.size());
      g_autoptr(JSCValue) v = jsc_value_new_string_from_bytes(pending->context.get(), bytes);
      webkit_script_message_reply_return_value(pending->reply.get(), v);
      // Let go here by hand, so that both end on the main thread whichever closure sharing
      // `pending` is destroyed last.
      pending->reply.reset();
      pending->context.reset();
    });
  });
  // GLib's C code called this function, and an exception must not unwind through it.
  try {
    self.handler_(std::move(call));
  } catch (...) {
    report_escaped_exception(std::current_exception(), "IPC handler");
  }
  return TRUE;
}

}  // namespace qn
