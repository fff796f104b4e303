/*
 * Counts bytes against a fixed limit in one atomic counter. Budget and shares own the counter
 * jointly, so a share may outlive its budget. Taking or growing a share adds to it, releasing
 * subtracts.
 */
#include "common/body_budget.h"

#include <atomic>
#include <utility>

namespace qn {

struct BodyBudget::State {
  explicit State(std::size_t l) : limit(l) {}
  const std::size_t limit;
  std::atomic<std::size_t> used{0};
  bool add(std::size_t bytes);
};

BodyBudget::BodyBudget(std::size_t limit) : state_(std::make_shared<State>(limit)) {}

std::size_t BodyBudget::in_use() const { return state_->used.load(); }

bool BodyBudget::State::add(std::size_t bytes) {
  std::size_t now = used.load();
  do {
    // Subtracts because now + bytes could wrap. With limit 100 and 60 used, 40 more fit and 41 do
    // not; a failed exchange reloads `now` for another check.
    if (bytes > limit || now > limit - bytes) return false;
  } while (!used.compare_exchange_weak(now, now + bytes));
  return true;
}

BodyBudget::Share::Share(Share&& other) noexcept
    : state_(std::move(other.state_)), size_(std::exchange(other.size_, 0)) {}

BodyBudget::Share& BodyBudget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    // The old bytes go back first, or they would stay counted for good.
    release();
    state_ = std::move(other.state_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void BodyBudget::Share::release() {
  if (state_ && size_ != 0) state_->used.fetch_sub(size_);
  size_ = 0;
}

bool BodyBudget::Share::grow_to(std::size_t bytes) {
  if (bytes <= size_) return true;
  if (!state_ || !state_->add(bytes - size_)) return false;
  size_ = bytes;
  return true;
}

std::optional<BodyBudget::Share> BodyBudget::take(std::size_t bytes) const {
  if (!state_->add(bytes)) return std::nullopt;
  Share share;
  share.state_ = state_;
  share.size_ = bytes;
  return share;
}

}  // namespace qn
