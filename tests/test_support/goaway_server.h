#pragma once
// An HTTPS server speaking HTTP/2 (OpenSSL and nghttp2) that ends its
// connections the way a server rolling over does: after every `every`
// requests on a connection it sends GOAWAY naming the last request it
// answered, and closes the connection once that is written. Requests the
// client sent past that one on the connection are never answered there; the
// connection is closed at once, so the client's kernel gets a reset for what
// the server did not read. Every request gets 200 and the body "ok", and its
// path is noted. Thread per connection.

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "test_support/http_peers.h"

namespace qn::test {

class GoawayServer {
 public:
  GoawayServer(const TestCa& ca, int every) : every_(every), fd_(listen_socket(256)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr || SSL_CTX_use_certificate_file(ctx_, ca.cert_file().c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, ca.key_file().c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("cannot set up TLS");
    }
    SSL_CTX_set_alpn_select_cb(ctx_, &GoawayServer::select_h2, nullptr);
    port_ = port_of(fd_);
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~GoawayServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    {
      std::lock_guard lock(mutex_);
      for (int c : clients_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    for (int c : clients_) ::close(c);
    SSL_CTX_free(ctx_);
  }
  GoawayServer(const GoawayServer&) = delete;
  GoawayServer& operator=(const GoawayServer&) = delete;

  [[nodiscard]] std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] int answered() const { return answered_.load(); }
  [[nodiscard]] int goaways() const { return goaways_.load(); }
  // Whether a request of this path got its answer written.
  [[nodiscard]] bool answered(const std::string& path) {
    std::lock_guard lock(mutex_);
    return answered_paths_.contains(path);
  }

 private:
  struct Connection {
    Connection(GoawayServer* s, SSL* tls) : server(s), ssl(tls) {}
    GoawayServer* server;
    SSL* ssl;
    nghttp2_session* session = nullptr;
    int requests = 0;
    bool closing = false;  // GOAWAY submitted: close once it is written
    std::unordered_map<int32_t, std::string> paths;  // of the streams open
  };

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* c = static_cast<Connection*>(user);
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":path") {
      c->paths[frame->hd.stream_id] = std::string(reinterpret_cast<const char*>(value), valuelen);
    }
    return 0;
  }

  static int select_h2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                       unsigned int inlen, void*) {
    unsigned char* selected = nullptr;
    if (nghttp2_select_next_protocol(&selected, outlen, in, inlen) != 1) return SSL_TLSEXT_ERR_NOACK;
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }

  static ssize_t on_send(nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
    auto* c = static_cast<Connection*>(user);
    const int n = SSL_write(c->ssl, data, static_cast<int>(length));
    return n > 0 ? n : NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source*, void*) {
    if (length < 2) return NGHTTP2_ERR_CALLBACK_FAILURE;
    buf[0] = 'o';
    buf[1] = 'k';
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 2;
  }

  // A request is complete: answer it, and after every `every_` of them send
  // GOAWAY naming it as the last.
  static int on_frame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0 || c->closing) return 0;
    const int32_t stream = frame->hd.stream_id;
    static const char* const names[] = {":status", "content-length"};
    static const char* const values[] = {"200", "2"};
    nghttp2_nv nva[2];
    for (int i = 0; i < 2; ++i) {
      // nghttp2 takes the pair as non-const bytes but does not write them.
      nva[i] = {reinterpret_cast<uint8_t*>(const_cast<char*>(names[i])),
                reinterpret_cast<uint8_t*>(const_cast<char*>(values[i])), std::strlen(names[i]), std::strlen(values[i]),
                NGHTTP2_NV_FLAG_NONE};
    }
    nghttp2_data_provider body{};
    body.read_callback = &GoawayServer::read_body;
    nghttp2_submit_response(session, stream, nva, 2, &body);
    c->server->answered_.fetch_add(1);
    {
      std::lock_guard lock(c->server->mutex_);
      c->server->answered_paths_.insert(c->paths[stream]);
    }
    if (++c->requests % c->server->every_ == 0) {
      nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, stream, NGHTTP2_NO_ERROR, nullptr, 0);
      c->server->goaways_.fetch_add(1);
      c->closing = true;
    }
    return 0;
  }

  void serve(int fd) {
    Connection c(this, SSL_new(ctx_));
    SSL_set_fd(c.ssl, fd);
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_send_callback(callbacks, &GoawayServer::on_send);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &GoawayServer::on_frame);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &GoawayServer::on_header);
    if (SSL_accept(c.ssl) == 1 && nghttp2_session_server_new(&c.session, callbacks, &c) == 0) {
      nghttp2_settings_entry streams{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100};
      nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, &streams, 1);
      std::vector<uint8_t> buf(16384);
      while (!stop_) {
        if (nghttp2_session_send(c.session) != 0) break;
        // The GOAWAY and the answers before it are written: the server goes.
        if (c.closing && nghttp2_session_want_write(c.session) == 0) break;
        if (nghttp2_session_want_read(c.session) == 0 && nghttp2_session_want_write(c.session) == 0) break;
        const int n = SSL_read(c.ssl, buf.data(), static_cast<int>(buf.size()));
        if (n <= 0 || nghttp2_session_mem_recv(c.session, buf.data(), static_cast<size_t>(n)) < 0) break;
      }
    }
    nghttp2_session_del(c.session);
    nghttp2_session_callbacks_del(callbacks);
    SSL_free(c.ssl);
    // Closed at once, as a server that is done with a connection does: what
    // the client sent since and the server never read makes the kernel
    // answer with a reset.
    std::lock_guard lock(mutex_);
    std::erase(clients_, fd);
    ::close(fd);
  }

  void accept_loop() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::lock_guard lock(mutex_);
      clients_.push_back(c);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  int every_;
  int fd_;
  int port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::atomic<int> goaways_{0};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> clients_;
  std::vector<std::thread> workers_;
  std::set<std::string> answered_paths_;
};

}  // namespace qn::test
