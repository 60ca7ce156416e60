// The local proxy's listen configuration, its live status and the result of a start.
//
//   ProxyConfig config{.listen_address = "127.0.0.1", .listen_port = 0};
//   ProxyStatus status = co_await server.get_status();
//   std::string body = status_json(status);     // what GET "/status" answers
//
// Plain records, copied by value. The JSON form of the status is fixed member by member (order,
// null for absent texts, the success rate as a 32-bit number), so it is written by hand here
// rather than through a JSON value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vevodaz::proxy {

// Where the proxy listens. `listen_address` is an IPv4 or IPv6 literal (IPv6 optionally in square
// brackets) or "localhost"; port 0 asks the operating system for a free port.
struct ProxyConfig {
  std::string listen_address = "127.0.0.1";
  std::uint16_t listen_port = 15721;
  // The request-logging switch of the proxy configuration, carried unchanged.
  bool enable_logging = true;
  friend bool operator==(const ProxyConfig&, const ProxyConfig&) = default;
};

// The provider a tool is routed to.
struct ActiveTarget {
  std::string app_type;  // the tool kind's text name
  std::string provider_name;
  std::string provider_id;
  friend bool operator==(const ActiveTarget&, const ActiveTarget&) = default;
};

// The live status. Members are in the order of the JSON form.
struct ProxyStatus {
  bool running = false;
  // The configured listen address of the last successful start, exactly as configured.
  std::string address;
  // The port actually bound by the last successful start.
  std::uint16_t port = 0;
  std::uint64_t active_connections = 0;
  std::uint64_t total_requests = 0;
  std::uint64_t success_requests = 0;
  std::uint64_t failed_requests = 0;
  // `success_rate_of(success_requests, total_requests)`, as the forwarder last computed it.
  float success_rate = 0.0f;
  // Whole seconds since the start; filled only in the copies `get_status` returns.
  std::uint64_t uptime_seconds = 0;
  std::optional<std::string> current_provider;
  std::optional<std::string> current_provider_id;
  std::optional<std::string> last_request_at;
  std::optional<std::string> last_error;
  std::uint64_t failover_count = 0;
  // The routed provider of each tool; filled only in the copies `get_status` returns.
  std::vector<ActiveTarget> active_targets;
  // Rows of requests (health, request logs) that had to wait for room in the database's write
  // queue since the database was opened; filled only in the copies `get_status` returns.
  std::uint64_t write_queue_waits = 0;
  // The listener of the last successful start is reachable from other machines (not loopback).
  bool exposed_to_network = false;
  friend bool operator==(const ProxyStatus&, const ProxyStatus&) = default;
};

// What a successful start reports.
struct ProxyServerInfo {
  std::string address;  // the configured listen address, as configured
  std::uint16_t port = 0;  // the bound port
  std::string started_at;  // RFC 3339 UTC
};

// The compact JSON object of the status: seventeen members in field order; absent texts are null;
// `success_rate` is the shortest decimal that reads back as the same 32-bit value, with ".0" on
// whole values, and null when it is not finite; `active_targets` is an array of
// {"app_type", "provider_name", "provider_id"}.
std::string status_json(const ProxyStatus& status);

// The shortest decimal text of a 32-bit float as the status writes it: "0.0", "66.66667",
// "1e20"; "null" for NaN and infinities.
std::string format_f32(float value);

// success / total * 100, computed in 32-bit floats throughout (2 of 3 is 66.66667, not the
// 66.666664 that rounding a double's quotient gives). `total` must not be 0.
float success_rate_of(std::uint64_t success, std::uint64_t total);

}  // namespace vevodaz::proxy
