// CircuitBreaker: the per-(tool, provider) guard that stops traffic to a failing upstream and lets
// it back one probe at a time.
//
//   auto breaker = std::make_shared<CircuitBreaker>(config, "claude:abc");   // closed, zero counters
//   if (!breaker->is_available()) skip();                 // chain building: never takes the probe
//   AllowResult admit = breaker->allow_request();         // before one attempt
//   if (!admit.allowed) skip();
//   ... one exchange with the upstream ...
//   ok ? breaker->record_success(admit.used_half_open_permit)
//      : breaker->record_failure(admit.used_half_open_permit);
//
// Closed → Open after `failure_threshold` failures in a row, or once at least `min_requests`
// outcomes were counted and the failed share reaches `error_rate_threshold`. Open → HalfOpen at the
// first admission check once `timeout_seconds` whole seconds have passed since it opened.
// HalfOpen → Closed after `success_threshold` probe successes in a row; HalfOpen → Open on any
// failure. The error-rate counts cover the whole history since creation or the last closing.
//
// While half-open exactly one probe is in flight: `half_open_slot` packs (generation << 32 |
// probes in flight), and the generation counts the half-openings, so a probe admitted in an
// earlier half-open period can never free the slot of a later one
// (`release_half_open_permit(generation)`). Holders of a probe must end it with `record_*(true)`
// or with `release_half_open_permit`; `ProviderPermit` (resilience/provider_router.h) does the latter when it
// is dropped unrecorded.
//
// Concurrency: the state and the opening instant sit under one small mutex, held only for a few
// loads and stores (never across a call into another component, never across an await); the four
// counters and the probe slot are lock-free atomics. Every member is safe from any thread and
// never blocks for longer than that mutex. A record decides by the state it read at its start,
// so two outcomes recorded at the same instant may both see HalfOpen (close then open, or open
// twice); that is accepted. The breaker touches no file and no database. Time comes from the
// `Clock` given at construction (a manual clock in tests).
//
// Log lines (target "proxy::circuit_breaker"): CB-001 Open → HalfOpen, CB-002 HalfOpen → Closed,
// CB-003 failed probe, CB-004 consecutive failures, CB-005 error rate.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "engine/core/clock.h"

namespace vevodaz::proxy {

enum class CircuitState : std::uint8_t {
  Closed = 0,    // requests flow
  Open = 1,      // the provider is refused
  HalfOpen = 2,  // single probe requests may pass
};

// "Closed", "Open", "HalfOpen".
const char* to_string(CircuitState state);

// Thresholds, copied into a breaker when it is created. The defaults are the ones used when a
// tool's proxy configuration cannot be read.
struct CircuitBreakerConfig {
  std::uint32_t failure_threshold = 4;    // consecutive failures that open a closed breaker
  std::uint32_t success_threshold = 2;    // consecutive probe successes that close a half-open one
  std::uint64_t timeout_seconds = 60;     // whole seconds an open breaker stays open
  double error_rate_threshold = 0.6;      // failed share (0..1) that opens a closed breaker
  std::uint32_t min_requests = 10;        // counted outcomes before the error rate is judged
  friend bool operator==(const CircuitBreakerConfig&, const CircuitBreakerConfig&) = default;
};

// The answer of `allow_request`.
struct AllowResult {
  bool allowed = false;
  // True only when this request took the single probe slot.
  bool used_half_open_permit = false;
  // The generation in force when the slot was taken; 0 otherwise.
  std::uint32_t half_open_generation = 0;
  friend bool operator==(const AllowResult&, const AllowResult&) = default;
};

class CircuitBreaker {
 public:
  // A closed breaker with zero counters and no opening instant. `label` names it in log lines
  // (the router passes "<tool>:<provider id>"). `clock` must outlive the breaker.
  explicit CircuitBreaker(CircuitBreakerConfig config, std::string label = {},
                          const Clock& clock = Clock::system());
  CircuitBreaker(const CircuitBreaker&) = delete;
  CircuitBreaker& operator=(const CircuitBreaker&) = delete;

  // Admission for one attempt. Closed: allowed. Open: refused until the cool-down has passed, then
  // half-opened (CB-001) and judged as half-open. HalfOpen: the first caller takes the probe slot
  // (allowed, `used_half_open_permit`, the generation); every other caller is refused while that
  // probe is in flight.
  AllowResult allow_request();
  // Admission for chain building: true unless open and still cooling down; an open breaker whose
  // cool-down has passed is half-opened (CB-001). Never takes the probe slot.
  bool is_available();
  // Frees a probe slot taken under `generation`; does nothing when the breaker has half-opened
  // again since, or no probe is in flight.
  void release_half_open_permit(std::uint32_t generation);
  // Feed one outcome. `used_half_open_permit` ends this request's probe after the outcome has been
  // counted and any state change made, in the generation in force when the outcome arrived.
  void record_success(bool used_half_open_permit);
  void record_failure(bool used_half_open_permit);

  // The three state changes. To Open: opening instant = now, consecutive counters 0 (the
  // error-rate counts stay). To HalfOpen: only from Open; generation + 1, no probe in flight,
  // consecutive successes 0. To Closed: all four counters 0.
  void transition_to_open();
  void transition_to_half_open();
  void transition_to_closed();

  // Readings, for callers that report on breakers and for tests. Each is one atomic load (or one
  // short lock for the state and the opening instant).
  CircuitState state() const;
  std::optional<std::chrono::steady_clock::time_point> last_opened_at() const;
  std::uint32_t consecutive_failures() const { return consecutive_failures_.load(); }
  std::uint32_t consecutive_successes() const { return consecutive_successes_.load(); }
  std::uint32_t total_requests() const { return total_requests_.load(); }
  std::uint32_t failed_requests() const { return failed_requests_.load(); }
  // The generation (high 32 bits of the slot) and the probes in flight (low 32 bits).
  std::uint32_t half_open_generation() const { return static_cast<std::uint32_t>(half_open_slot_.load() >> 32); }
  std::uint32_t probes_in_flight() const { return static_cast<std::uint32_t>(half_open_slot_.load()); }
  const CircuitBreakerConfig& config() const { return config_; }
  const std::string& label() const { return label_; }

 private:
  // Whole seconds since the opening are at least `timeout_seconds`. Caller holds mutex_.
  bool timeout_passed_locked() const;
  // Open and cooled down: logs CB-001 and half-opens. Returns the state afterwards.
  CircuitState half_open_if_due();
  // The breaker is still half-open in `generation` (a probe slot just taken is worth using).
  bool probe_still_due(std::uint32_t generation) const;
  // Counts a failure seen in state `seen` and opens the breaker when the counts say so.
  void record_failure_counted(CircuitState seen);

  const CircuitBreakerConfig config_;
  const std::string label_;
  const Clock& clock_;

  mutable std::mutex mutex_;
  CircuitState state_ = CircuitState::Closed;                              // guarded by mutex_
  std::optional<std::chrono::steady_clock::time_point> last_opened_at_;   // guarded by mutex_

  std::atomic<std::uint32_t> consecutive_failures_{0};
  std::atomic<std::uint32_t> consecutive_successes_{0};
  std::atomic<std::uint32_t> total_requests_{0};
  std::atomic<std::uint32_t> failed_requests_{0};
  std::atomic<std::uint64_t> half_open_slot_{0};
};

}  // namespace vevodaz::proxy
