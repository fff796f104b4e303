#pragma once
// Memory for request bodies in flight, shared by all requests: a body takes
// its share before it is read in and gives it back when its last holder lets
// go, so that uploads at once cannot grow the program past the limit; past
// it, a new body is turned away instead.

#include <cstddef>
#include <memory>
#include <optional>

namespace qn {

class BodyBudget {
  struct State;

 public:
  explicit BodyBudget(std::size_t limit);

  // Bytes of the budget held by one body; given back when destroyed.
  class Share {
   public:
    Share() = default;
    Share(Share&& other) noexcept;
    Share& operator=(Share&& other) noexcept;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share() { release(); }

    // Grows the share to `bytes` (a smaller figure changes nothing); false,
    // and the share unchanged, when the budget has no room for it.
    [[nodiscard]] bool grow_to(std::size_t bytes);
    [[nodiscard]] std::size_t size() const { return size_; }

   private:
    friend class BodyBudget;
    void release();
    std::shared_ptr<State> state_;
    std::size_t size_ = 0;
  };

  // A share of `bytes`, or none when the bodies in flight would pass the
  // limit with it.
  [[nodiscard]] std::optional<Share> take(std::size_t bytes) const;

  [[nodiscard]] std::size_t in_use() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qn
