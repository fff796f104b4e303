#pragma once
// A message body that is made once and then only read: copies share the
// bytes, so an upload is held once on its way from the page to the wire,
// however many hands (request, forwarded request, transfer) it passes, and
// a cached reply once however many pages it answers.
//
// The bytes may come with an owner of their own (see `HttpBody::shared`):
// whatever the owner releases in its destructor (a share of a memory
// budget, say) is released when the last copy of the body is gone.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace qn {

class HttpBody {
 public:
  HttpBody() = default;
  HttpBody(std::string bytes)  // NOLINT(google-explicit-constructor): a body is its bytes
      : bytes_(bytes.empty() ? nullptr : std::make_shared<const std::string>(std::move(bytes))) {}
  HttpBody(const char* bytes) : HttpBody(std::string(bytes)) {}  // NOLINT(google-explicit-constructor)

  // Bytes kept alive by a shared owner (an aliasing pointer may name bytes
  // inside a larger record).
  static HttpBody shared(std::shared_ptr<const std::string> bytes) {
    HttpBody body;
    body.bytes_ = std::move(bytes);
    return body;
  }

  [[nodiscard]] bool empty() const { return size() == 0; }
  [[nodiscard]] std::size_t size() const { return bytes_ ? bytes_->size() : 0; }
  // Stays valid as long as any copy of the body exists.
  [[nodiscard]] const char* data() const { return bytes_ ? bytes_->data() : ""; }
  [[nodiscard]] std::string_view view() const { return {data(), size()}; }

  // Compares the bytes with a text of any kind (string, view, literal).
  template <typename Text>
    requires std::is_convertible_v<const Text&, std::string_view>
  friend bool operator==(const HttpBody& a, const Text& b) {
    return a.view() == std::string_view(b);
  }
  friend bool operator==(const HttpBody& a, const HttpBody& b) { return a.view() == b.view(); }

 private:
  std::shared_ptr<const std::string> bytes_;
};

}  // namespace qn
