#include "engine/proxy/handlers/codex_models_passthrough.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "engine/core/blocking.h"
#include "engine/core/log.h"
#include "engine/core/proxy_placeholder.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/mode/current.h"
#include "engine/proxy/error.h"
#include "engine/proxy/forwarder/headers.h"
#include "engine/proxy/providers/codex.h"
#include "engine/proxy/upstream/content_encoding.h"
#include "engine/proxy/upstream/http_client.h"
#include "engine/proxy/usage/response_processor.h"
#include "engine/settings/accessors.h"
#include "engine/tools/codex_config.h"
#include "engine/tools/codex_config/catalog_read.h"
#include "engine/tools/codex_config/files.h"

namespace vevodaz::proxy::codex_models {
namespace {

namespace fs = std::filesystem;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("proxy::codex_models");
  return instance;
}

HttpResponse empty_answer() { return HttpResponse::json(200, R"({"models":[]})"); }

// What the blocking half decided: an answer already, or whether to pass through and where.
struct Plan {
  std::optional<HttpResponse> answer;
  bool catalog_configured = false;
  bool passthrough = false;
  std::string origin;
};

Plan plan_for(const ProxyState& state, const HeaderMap& headers) {
  Plan plan;
  if (auto text = codex_config::read_codex_config_text()) {
    if (auto path = codex_config::resolve_vevodaz_catalog_path(*text, codex_config::get_codex_config_dir())) {
      plan.catalog_configured = true;
      std::error_code ec;
      const auto status = fs::status(*path, ec);
      if (!ec && fs::exists(status)) {
        auto catalog = codex_config::read_limited_string(*path);
        if (!catalog) {
          logger()->warn("[models] 拒绝读取越界或过大的目录文件: {}", catalog.error().to_string());
          plan.answer = empty_answer();
          return plan;
        }
        auto parsed = formats::json::parse(*catalog);
        auto written = parsed ? formats::json::write_compact(*parsed) : std::unexpected(parsed.error());
        plan.answer = written ? HttpResponse::json(200, std::move(*written)) : empty_answer();
        return plan;
      }
    }
  }
  auto provider = mode::current::provider_in_use(*state.db, AppType::Codex);
  plan.passthrough = provider && *provider && providers::codex::is_codex_official_provider(**provider) &&
                     !settings::codex_proxy_without_official_login() && has_codex_login(headers);
  if (plan.passthrough) {
    plan.origin = settings::chatgpt_backend_origin();
    while (plan.origin.ends_with('/')) plan.origin.pop_back();
  }
  return plan;
}

// Built outside the coroutine (see blocking.h). `headers` lives in the awaiting frame.
auto plan_task(const ProxyState& state, const HeaderMap& headers) {
  return [state, &headers] { return plan_for(state, headers); };
}

// The client's headers as the official request carries them: hop-by-hop ones and those the
// client's "connection" lists left out.
HeaderMap outbound_headers(const HeaderMap& client) {
  const std::vector<std::string> listed = response_processor::connection_listed(client);
  HeaderMap out;
  for (const auto& entry : client.entries()) {
    static constexpr std::string_view kDropped[] = {"te",         "host",           "trailer",          "upgrade",
                                                    "connection", "keep-alive",     "content-length",   "proxy-connection",
                                                    "transfer-encoding", "proxy-authorization"};
    if (std::find(std::begin(kDropped), std::end(kDropped), entry.name) != std::end(kDropped)) continue;
    const bool named = std::any_of(listed.begin(), listed.end(),
                                   [&](const std::string& name) { return iequals_ascii(name, entry.name); });
    if (!named) out.append(entry.name, entry.value);
  }
  return out;
}

// The official answer, or none after its warning.
boost::asio::awaitable<std::optional<HttpResponse>> pass_through(std::string origin, const HttpRequest& request) {
  http_client::Request official;
  official.method = "GET";
  official.url = origin + std::string(kOfficialModelsPath);
  if (auto query = request.query()) official.url += fmt::format("?{}", *query);
  official.headers = outbound_headers(request.headers);
  const bool asked_compression = !request.headers.contains("accept-encoding");
  if (asked_compression) official.headers.append("accept-encoding", "gzip");
  official.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kPassthroughTimeout);
  official.redirects_stay_on_host = true;
  const std::string sent_url = official.url;

  auto answer = co_await http_client::get_for_url(sent_url).send(std::move(official));
  if (!answer) {
    logger()->warn("[Codex] 官方模型列表转发失败，交给 Codex 用自带列表: {}",
                   describe_http_client_error(answer.error().text, answer.error().sources, answer.error().url));
    co_return std::nullopt;
  }
  if (auto target = http_client::redirect_off_host(sent_url, *answer)) {
    logger()->warn("[Codex] 官方模型列表被重定向到 {}，交给 Codex 用自带列表", *target);
    co_return std::nullopt;
  }
  const std::uint16_t status = answer->status();
  HeaderMap headers = answer->headers();
  auto body = co_await std::move(*answer).bytes_with_limit(kMaxOfficialBody);
  if (!body) {
    logger()->warn("[Codex] 读取官方模型列表失败，交给 Codex 用自带列表: {}", body.error().to_string());
    co_return std::nullopt;
  }
  std::string bytes = std::move(*body);
  if (asked_compression) {
    auto decoded = decode_body(headers, std::move(bytes));
    if (!decoded) co_return std::nullopt;
    bytes = std::move(*decoded);
  }
  response_processor::strip_hop_by_hop_response_headers(headers);
  headers.remove("content-length");
  HttpResponse out;
  out.status = status;
  out.headers = std::move(headers);
  out.body = std::move(bytes);
  co_return out;
}

}  // namespace

bool has_codex_login(const HeaderMap& headers) {
  auto value = headers.get("authorization");
  if (!value || !forwarder::is_readable_header_text(*value)) return false;
  std::vector<std::string_view> parts;
  std::string_view rest = *value;
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \t");
    parts.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  return parts.size() == 2 && iequals_ascii(parts[0], "bearer") &&
         parts[1].find(kProxyPlaceholderKey) == std::string_view::npos;
}

std::optional<std::string> decode_body(HeaderMap& headers, std::string body) {
  if (!headers.contains("content-encoding")) return body;
  const auto encoding = content_encoding::get_content_encoding(headers);
  headers.remove("content-encoding");
  if (body.empty() || !encoding) return body;
  for (std::string_view token : content_encoding::encoding_tokens(*encoding)) {
    if (!content_encoding::is_single_supported(token)) {
      logger()->warn("[Codex] 官方模型列表用了解不了的压缩 {}，交给 Codex 用自带列表", *encoding);
      return std::nullopt;
    }
  }
  auto decoded = content_encoding::decompress_body_with_limit(*encoding, body, kMaxOfficialBody);
  if (!decoded) {
    logger()->warn("[Codex] 解压官方模型列表失败，交给 Codex 用自带列表: {}", decoded.error().to_string());
    return std::nullopt;
  }
  if (!*decoded) return body;
  return std::move(**decoded);
}

boost::asio::awaitable<HttpResponse> handle_codex_models(const ProxyState& state, const HttpRequest& request) {
  auto task = plan_task(state, request.headers);
  Plan plan = co_await run_blocking(std::move(task));
  if (plan.answer) co_return std::move(*plan.answer);
  if (plan.passthrough) {
    if (auto official = co_await pass_through(std::move(plan.origin), request)) co_return std::move(*official);
  }
  if (!plan.catalog_configured) {
    logger()->debug("[models] stale guard: catalog not served (model_catalog_json not set to vevodaz catalog)");
  }
  co_return empty_answer();
}

}  // namespace vevodaz::proxy::codex_models
