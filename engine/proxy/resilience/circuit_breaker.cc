#include "engine/proxy/resilience/circuit_breaker.h"

#include <utility>

#include "engine/core/log.h"

namespace vevodaz::proxy {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("proxy::circuit_breaker");
  return l;
}

constexpr std::uint64_t kLowMask = 0xFFFF'FFFFull;

std::uint32_t generation_of(std::uint64_t slot) { return static_cast<std::uint32_t>(slot >> 32); }
std::uint32_t probes_of(std::uint64_t slot) { return static_cast<std::uint32_t>(slot & kLowMask); }

// Subtracts one probe while probes are in flight and the generation is still `generation`.
void release_in_generation(std::atomic<std::uint64_t>& slot, std::uint32_t generation) {
  std::uint64_t current = slot.load();
  while (probes_of(current) != 0 && generation_of(current) == generation) {
    if (slot.compare_exchange_weak(current, current - 1)) return;
  }
}

}  // namespace

const char* to_string(CircuitState state) {
  switch (state) {
    case CircuitState::Closed: return "Closed";
    case CircuitState::Open: return "Open";
    case CircuitState::HalfOpen: return "HalfOpen";
  }
  return "Closed";
}

CircuitBreaker::CircuitBreaker(CircuitBreakerConfig config, std::string label, const Clock& clock)
    : config_(config), label_(std::move(label)), clock_(clock) {}

CircuitState CircuitBreaker::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::optional<std::chrono::steady_clock::time_point> CircuitBreaker::last_opened_at() const {
  std::lock_guard lock(mutex_);
  return last_opened_at_;
}

bool CircuitBreaker::timeout_passed_locked() const {
  if (!last_opened_at_) return false;
  const auto elapsed = clock_.steady_now() - *last_opened_at_;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  return whole >= 0 && static_cast<std::uint64_t>(whole) >= config_.timeout_seconds;
}

CircuitState CircuitBreaker::half_open_if_due() {
  {
    std::lock_guard lock(mutex_);
    if (state_ != CircuitState::Open) return state_;
    if (!timeout_passed_locked()) return CircuitState::Open;
  }
  logger()->info("[{}] 熔断器 [{}] Open → HalfOpen (超时恢复)", "CB-001", label_);
  transition_to_half_open();
  return state();
}

AllowResult CircuitBreaker::allow_request() {
  for (;;) {
    CircuitState current = state();
    if (current == CircuitState::Open) current = half_open_if_due();
    if (current == CircuitState::Closed) return AllowResult{true, false, 0};
    if (current == CircuitState::Open) return AllowResult{false, false, 0};

    // Half-open: one probe at a time.
    const std::uint64_t before = half_open_slot_.fetch_add(1);
    const std::uint32_t generation = generation_of(before);
    if (probes_of(before) != 0) {
      release_in_generation(half_open_slot_, generation);
      return AllowResult{false, false, 0};
    }
    if (probe_still_due(generation)) return AllowResult{true, true, generation};
    // The last probe closed or reopened the breaker (or a new half-open period began) between the
    // reading of the state and the taking of the slot: this request is judged again.
    release_in_generation(half_open_slot_, generation);
  }
}

bool CircuitBreaker::probe_still_due(std::uint32_t generation) const {
  std::lock_guard lock(mutex_);
  return state_ == CircuitState::HalfOpen && generation_of(half_open_slot_.load()) == generation;
}

bool CircuitBreaker::is_available() {
  const CircuitState current = state();
  if (current != CircuitState::Open) return true;
  return half_open_if_due() != CircuitState::Open;
}

void CircuitBreaker::release_half_open_permit(std::uint32_t generation) {
  release_in_generation(half_open_slot_, generation);
}

// A probe's slot is given back only after its outcome has moved the state: released earlier, a
// further probe could be admitted while this one closes or reopens the breaker, and be counted as
// one probe too many. The slot is released in the generation in force when the outcome arrived, so
// a breaker that has half-opened again meanwhile keeps its new probe.
void CircuitBreaker::record_success(bool used_half_open_permit) {
  const std::uint32_t generation = half_open_generation();
  const CircuitState seen = state();
  consecutive_failures_.store(0);
  total_requests_.fetch_add(1);
  if (seen == CircuitState::HalfOpen) {
    const std::uint32_t successes = consecutive_successes_.fetch_add(1) + 1;
    if (successes >= config_.success_threshold) {
      logger()->info("[{}] 熔断器 [{}] HalfOpen → Closed (恢复正常)", "CB-002", label_);
      transition_to_closed();
    }
  }
  if (used_half_open_permit) release_in_generation(half_open_slot_, generation);
}

void CircuitBreaker::record_failure(bool used_half_open_permit) {
  const std::uint32_t generation = half_open_generation();
  record_failure_counted(state());
  if (used_half_open_permit) release_in_generation(half_open_slot_, generation);
}

void CircuitBreaker::record_failure_counted(CircuitState seen) {
  const std::uint32_t n = consecutive_failures_.fetch_add(1) + 1;
  const std::uint32_t total = total_requests_.fetch_add(1) + 1;
  const std::uint32_t failed = failed_requests_.fetch_add(1) + 1;
  consecutive_successes_.store(0);

  switch (seen) {
    case CircuitState::HalfOpen:
      logger()->warn("[{}] 熔断器 [{}] HalfOpen 探测失败 → Open", "CB-003", label_);
      transition_to_open();
      return;
    case CircuitState::Open:
      return;
    case CircuitState::Closed:
      break;
  }
  if (n >= config_.failure_threshold) {
    logger()->warn("[{}] 熔断器 [{}] 触发: 连续失败 {} 次 → Open", "CB-004", label_, n);
    transition_to_open();
    return;
  }
  if (total >= config_.min_requests) {
    const double rate = static_cast<double>(failed) / static_cast<double>(total);
    if (rate >= config_.error_rate_threshold) {
      logger()->warn("[{}] 熔断器 [{}] 触发: 错误率 {:.1f}% → Open", "CB-005", label_, rate * 100.0);
      transition_to_open();
    }
  }
}

void CircuitBreaker::transition_to_open() {
  {
    std::lock_guard lock(mutex_);
    state_ = CircuitState::Open;
    last_opened_at_ = clock_.steady_now();
  }
  consecutive_failures_.store(0);
  consecutive_successes_.store(0);
}

void CircuitBreaker::transition_to_half_open() {
  std::lock_guard lock(mutex_);
  if (state_ != CircuitState::Open) return;
  state_ = CircuitState::HalfOpen;
  consecutive_successes_.store(0);
  std::uint64_t current = half_open_slot_.load();
  while (!half_open_slot_.compare_exchange_weak(current,
                                                static_cast<std::uint64_t>(generation_of(current) + 1u) << 32)) {
  }
}

void CircuitBreaker::transition_to_closed() {
  {
    std::lock_guard lock(mutex_);
    state_ = CircuitState::Closed;
  }
  consecutive_failures_.store(0);
  consecutive_successes_.store(0);
  total_requests_.store(0);
  failed_requests_.store(0);
}

}  // namespace vevodaz::proxy
