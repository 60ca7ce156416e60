#include "engine/proxy/server/types.h"

#include <charconv>
#include <cmath>

#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "engine/formats/json/writer.h"

namespace vevodaz::proxy {
namespace {

void append_string(std::string& out, const std::string& text) {
  // A JSON string never fails to write.
  (void)formats::json::append_compact(out, boost::json::value(boost::json::string(text)));
}

void append_optional(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_string(out, *text);
  } else {
    out += "null";
  }
}

}  // namespace

std::string format_f32(float value) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, end);
  const auto e = text.find('e');
  if (e != std::string::npos) {
    // "1e+20" -> "1e20", as a JSON writer of shortest floats puts it.
    std::string exponent = text.substr(e + 1);
    if (!exponent.empty() && exponent[0] == '+') exponent.erase(0, 1);
    return text.substr(0, e) + "e" + exponent;
  }
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

float success_rate_of(std::uint64_t success, std::uint64_t total) {
  return static_cast<float>(success) / static_cast<float>(total) * 100.0f;
}

std::string status_json(const ProxyStatus& s) {
  std::string out;
  out.reserve(512);
  out += "{\"running\":";
  out += s.running ? "true" : "false";
  out += ",\"address\":";
  append_string(out, s.address);
  out += fmt::format(",\"port\":{},\"active_connections\":{},\"total_requests\":{},\"success_requests\":{},"
                     "\"failed_requests\":{},\"success_rate\":{},\"uptime_seconds\":{}",
                     s.port, s.active_connections, s.total_requests, s.success_requests, s.failed_requests,
                     format_f32(s.success_rate), s.uptime_seconds);
  out += ",\"current_provider\":";
  append_optional(out, s.current_provider);
  out += ",\"current_provider_id\":";
  append_optional(out, s.current_provider_id);
  out += ",\"last_request_at\":";
  append_optional(out, s.last_request_at);
  out += ",\"last_error\":";
  append_optional(out, s.last_error);
  out += fmt::format(",\"failover_count\":{},\"active_targets\":[", s.failover_count);
  bool first = true;
  for (const auto& t : s.active_targets) {
    if (!first) out += ',';
    first = false;
    out += "{\"app_type\":";
    append_string(out, t.app_type);
    out += ",\"provider_name\":";
    append_string(out, t.provider_name);
    out += ",\"provider_id\":";
    append_string(out, t.provider_id);
    out += '}';
  }
  out += fmt::format("],\"write_queue_waits\":{},\"exposed_to_network\":{}}}", s.write_queue_waits,
                     s.exposed_to_network ? "true" : "false");
  return out;
}

}  // namespace vevodaz::proxy
