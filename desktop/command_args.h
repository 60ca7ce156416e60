// Reading IPC arguments with the framework's exact refusal texts.
//
//   auto name = args::string_arg(args, "credential_read", "name");
//   if (!name) reply_error(name.error());
//   // "invalid args `name` for command `credential_read`: command credential_read missing required key name"
//   // "invalid args `name` for command `credential_read`: invalid type: integer `5`, expected a string"
//
// A missing key, or an argument object that is not an object at all, is "missing required key"; a
// present value of the wrong kind is "invalid type: <what it is>, expected <what was wanted>".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

namespace vevodaz::desktop::args {

// How a JSON value is named in a refusal: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const boost::json::value& v);

// "invalid args `<key>` for command `<command>`: <detail>"
std::string invalid_args(std::string_view command, std::string_view key, std::string_view detail);
// "invalid type: <describe(v)>, expected <expected>"
std::string invalid_type(const boost::json::value& v, std::string_view expected);

// The value under `key`, whatever its kind (null included).
[[nodiscard]] std::expected<boost::json::value, std::string> any_arg(const boost::json::value& args,
                                                                     std::string_view command, std::string_view key);
[[nodiscard]] std::expected<std::string, std::string> string_arg(const boost::json::value& args,
                                                                 std::string_view command, std::string_view key);
// A non-negative integer that fits 32 bits (resource ids, callback handles).
[[nodiscard]] std::expected<std::uint32_t, std::string> u32_arg(const boost::json::value& args,
                                                                std::string_view command, std::string_view key);
// A string, or none when the key is absent or null.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> optional_string_arg(
    const boost::json::value& args, std::string_view command, std::string_view key);

// The HTTP plugin's request description.
struct ClientConfig {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> data;  // raw bytes
  std::optional<std::uint64_t> max_redirections;
  std::optional<std::uint64_t> connect_timeout_ms;
};
[[nodiscard]] std::expected<ClientConfig, std::string> client_config_arg(const boost::json::value& args,
                                                                         std::string_view command);

}  // namespace vevodaz::desktop::args
