// The local proxy's configuration as the `proxy_config` table keeps it: the proxy-wide values
// (copied into every tool's row, read from the "claude" row) and one tool's own record.
//
//   VZ_TRY(GlobalProxyConfig global, db.get_global_proxy_config());
//   VZ_TRY(AppProxyConfig cfg, db.get_proxy_config_for_app(AppType::Codex));
//   if (cfg.auto_failover_enabled) { ... cfg.max_retries ... }
//
// The records are plain values; the operations that read and write them are members of
// `Database` (database.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vevodaz::database {

// Proxy-wide values: master switch, listen address and port, request logging.
struct GlobalProxyConfig {
  bool proxy_enabled = false;
  std::string listen_address = "127.0.0.1";
  std::uint16_t listen_port = 15721;
  bool enable_logging = true;
  friend bool operator==(const GlobalProxyConfig&, const GlobalProxyConfig&) = default;
};

// One tool's proxy record. Time-outs are seconds; the error-rate threshold is a fraction. The
// default values are the table's column defaults, returned for a tool whose row is missing.
struct AppProxyConfig {
  std::string app_type;  // the tool's text name
  bool enabled = false;  // the tool's requests go through the local proxy
  bool auto_failover_enabled = false;
  std::uint32_t max_retries = 3;
  std::uint32_t streaming_first_byte_timeout = 60;
  std::uint32_t streaming_idle_timeout = 120;
  std::uint32_t non_streaming_timeout = 600;
  std::uint32_t circuit_failure_threshold = 4;
  std::uint32_t circuit_success_threshold = 2;
  std::uint32_t circuit_timeout_seconds = 60;
  double circuit_error_rate_threshold = 0.6;
  std::uint32_t circuit_min_requests = 10;
  friend bool operator==(const AppProxyConfig&, const AppProxyConfig&) = default;
};

// Where local clients reach the proxy when nothing else is known.
inline constexpr std::string_view kDefaultProxyHost = "127.0.0.1";
inline constexpr std::uint16_t kDefaultProxyPort = 15721;

}  // namespace vevodaz::database
