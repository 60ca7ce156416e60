#include "testing/claude_desktop_reader.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "testing/raw_http_client.h"

namespace vevodaz::testing {
namespace {

namespace json = boost::json;

std::expected<json::object, std::string> read_object(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path.string());
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  json::value v = json::parse(text.str(), ec);
  if (ec) return std::unexpected("not JSON: " + path.string() + ": " + ec.message());
  if (!v.is_object()) return std::unexpected("not an object: " + path.string());
  return std::move(v.as_object());
}

std::string text_at(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

std::expected<ClaudeDesktopGateway, std::string> read_claude_desktop_gateway(const std::filesystem::path& support_dir) {
  ClaudeDesktopGateway g;
  auto desktop = read_object(support_dir / "Claude" / "claude_desktop_config.json");
  if (!desktop) return std::unexpected(desktop.error());
  g.deployment_mode = text_at(*desktop, "deploymentMode");
  if (g.deployment_mode != "3p") return std::unexpected("deploymentMode is \"" + g.deployment_mode + "\"");

  const auto library = support_dir / "Claude-3p" / "configLibrary";
  auto meta = read_object(library / "_meta.json");
  if (!meta) return std::unexpected(meta.error());
  g.applied_id = text_at(*meta, "appliedId");
  if (g.applied_id.empty()) return std::unexpected(std::string("no appliedId"));
  auto profile = read_object(library / (g.applied_id + ".json"));
  if (!profile) return std::unexpected(profile.error());

  if (text_at(*profile, "inferenceProvider") != "gateway") return std::unexpected(std::string("not a gateway profile"));
  g.base_url = text_at(*profile, "inferenceGatewayBaseUrl");
  g.api_key = text_at(*profile, "inferenceGatewayApiKey");
  g.auth_scheme = text_at(*profile, "inferenceGatewayAuthScheme");
  if (const json::value* models = profile->if_contains("inferenceModels"); models != nullptr && models->is_array()) {
    for (const auto& m : models->get_array()) {
      if (m.is_string()) g.models.emplace_back(m.get_string());
      if (m.is_object()) g.models.push_back(text_at(m.get_object(), "name"));
    }
  }
  return g;
}

MessagesReply send_messages_request(const ClaudeDesktopGateway& gateway, const std::string& text,
                                    const std::string& fallback_model) {
  constexpr std::string_view kScheme = "http://127.0.0.1:";
  std::string_view rest = gateway.base_url;
  if (!rest.starts_with(kScheme)) throw std::runtime_error("not a loopback http base URL: " + gateway.base_url);
  rest.remove_prefix(kScheme.size());
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
  if (ec != std::errc()) throw std::runtime_error("no port in " + gateway.base_url);
  std::string path(end, rest.data() + rest.size());
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += "/v1/messages";

  json::object body;
  body["model"] = gateway.models.empty() ? fallback_model : gateway.models.front();
  body["max_tokens"] = 64;
  body["messages"] = json::array{json::object{{"role", "user"}, {"content", text}}};
  const std::string payload = json::serialize(body);

  RawHttpClient client(port);
  std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  request += "anthropic-version: 2023-06-01\r\n";
  if (gateway.auth_scheme == "bearer") request += "Authorization: Bearer " + gateway.api_key + "\r\n";
  request += "Content-Length: " + std::to_string(payload.size()) + "\r\nConnection: close\r\n\r\n" + payload;
  client.send(request);
  auto response = client.read_response();
  return MessagesReply{static_cast<int>(response.result_int()), response.body()};
}

}  // namespace vevodaz::testing
