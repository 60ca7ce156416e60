/*
 * Serves the model lists of Claude Desktop and Claude Code and guards the gateway with its token.
 * A gateway list request makes one blocking trip for the token check, the current provider and the
 * failover flag, then asks the router for a chain on the coroutine, and makes a second blocking
 * trip to build the body from the chain's first provider. Published models are added to that body
 * in place. Discovery is a separate path without a token check: one function classifies the
 * request by header and query, another reads the published models and falls back to an empty list.
 */
#include "engine/proxy/handlers/claude_desktop_gateway.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <openssl/crypto.h>

#include "engine/core/blocking.h"
#include "engine/core/log.h"
#include "engine/core/unicode_text.h"
#include "engine/database/database.h"
#include "engine/formats/json/writer.h"
#include "engine/mode/current.h"
#include "engine/mode/stack.h"
#include "engine/proxy/resilience/provider_router.h"
#include "engine/tools/claude_desktop_config.h"

namespace vevodaz::proxy::handlers {
namespace {

namespace json = boost::json;

constexpr std::string_view kAuthFailed = "Claude Desktop gateway authentication failed";
constexpr std::string_view kCreatedAt = "2024-01-01T00:00:00Z";
constexpr std::uint64_t kOneMWindow = 1000000;
// Counted in Unicode characters, not bytes, because the cut is made with scalar_prefix; a
// three-byte character uses up one of the 100.
constexpr std::size_t kDescriptionChars = 100;

// The function-local static is initialised once even when pool threads and the coroutine ask for
// it at the same time.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("proxy::handlers::claude_desktop_gateway");
  return instance;
}

// A header value the gateway takes a credential from: visible ASCII and tabs only.
bool usable_credential(std::string_view value) {
  // An empty value passes, since no byte fails the test. DEL (0x7F) and the bytes of UTF-8
  // sequences (0x80 and up) lie above 0x7E and are refused.
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

std::optional<std::string_view> candidate_credential(const HeaderMap& headers) {
  // An empty "authorization" is usable too, so it is returned as an empty candidate and
  // "x-api-key" is not consulted.
  if (auto authorization = headers.get("authorization"); authorization && usable_credential(*authorization)) {
    std::string_view value = *authorization;
    // Seven characters, the space included. Further blanks stay in the view and are left to
    // trim_blanks: "Bearer  \tabc" gives " \tabc" here.
    if (value.starts_with("Bearer ") || value.starts_with("bearer ")) value.remove_prefix(7);
    return value;
  }
  if (auto api_key = headers.get("x-api-key"); api_key && usable_credential(*api_key)) return *api_key;
  return std::nullopt;
}

std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t";
  const std::size_t begin = text.find_first_not_of(kBlanks);
  // Blanks alone give an empty view; without this return, substr would throw on npos. For " \tab "
  // begin is 2 and the last non-blank is 3, so two characters are kept.
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kBlanks) - begin + 1);
}

// Constant time over the whole length once the lengths agree: the time says nothing about where
// the first difference lies.
bool same_token(std::string_view candidate, std::string_view token) {
  // CRYPTO_memcmp reads token.size() bytes from both sides, so the lengths have to agree before it
  // runs.
  if (candidate.size() != token.size()) return false;
  return CRYPTO_memcmp(candidate.data(), token.data(), token.size()) == 0;
}

HttpResponse json_response(std::uint16_t status, const json::value& body) {
  // Strings, booleans and null only: writing cannot fail.
  return HttpResponse::json(status, formats::json::write_compact(body).value_or("{}"));
}

// What the first trip to the blocking pool brings back: the check's outcome and, when it passed,
// what the provider chain is built from.
struct GatewayLoad {
  std::expected<void, ProxyError> auth;
  std::optional<Provider> current;
  bool failover = false;
};

// Built outside the coroutine (see blocking.h). `headers` lives in the awaiting frame.
auto gateway_load_task(const ProxyState& state, const HeaderMap& headers) {
  // The state is copied into the task, but the headers are held by reference, so the caller has to
  // keep them until the await ends.
  return [state, &headers]() -> GatewayLoad {
    GatewayLoad out{.auth = validate_claude_desktop_gateway_auth(state, headers), .current = {}, .failover = false};
    // A refused request stops here, before the provider and the proxy configuration are read.
    if (!out.auth) return out;
    database::Database& db = *state.db;  // the check has read the token from it
    // When this yields nothing, `current` stays empty and the router is handed a null pointer
    // instead of a provider.
    if (auto current = mode::current::provider_in_use(db, AppType::ClaudeDesktop)) out.current = std::move(*current);
    if (auto config = db.get_proxy_config_for_app(AppType::ClaudeDesktop)) {
      out.failover = config->auto_failover_enabled;
    } else {
      logger()->error("[{}] 读取 proxy_config 失败: {}，默认禁用故障转移", as_str(AppType::ClaudeDesktop),
                      config.error().to_string());
    }
    return out;
  };
}

// The routed provider's list with the published aggregation models appended.
auto model_list_task(const ProxyState& state, const Provider& routed) {
  // `routed` is a reference into the chain held by the awaiting coroutine. `db` is dereferenced
  // below without a test because the gateway check, which refuses a null database, has passed by
  // then.
  return [db = state.db, &routed]() -> HttpResponse {
    auto body = claude_desktop_config::model_list_response(routed);
    if (!body) return ProxyError::config(body.error().to_string()).into_response();
    auto published = mode::stack::desktop_published_now(*db);
    if (!published) {
      logger()->warn("[Claude Desktop] 读取聚合模型失败，只返回路由那家的: {}", published.error().to_string());
    } else {
      append_published_desktop_models(*body, *published);
    }
    return json_response(200, *body);
  };
}

// The trimmed credential of `headers` against `token`.
std::expected<void, ProxyError> check_gateway_credential(const HeaderMap& headers, std::string_view token) {
  const std::optional<std::string_view> candidate = candidate_credential(headers);
  // A missing credential and a wrong one get the same error, so the answer doesn't tell the caller
  // which it was.
  if (!candidate || !same_token(trim_blanks(*candidate), token)) {
    return std::unexpected(ProxyError::auth(std::string(kAuthFailed)));
  }
  return {};
}

}  // namespace

std::expected<void, ProxyError> validate_claude_desktop_gateway_auth(const ProxyState& state,
                                                                     const HeaderMap& headers) {
  if (state.db == nullptr) return std::unexpected(ProxyError::auth("database is not available"));
  // The token is fetched before the headers are looked at, so even a request without a credential
  // can be the one that creates it.
  auto token = claude_desktop_config::get_or_create_gateway_token(*state.db);
  if (!token) return std::unexpected(ProxyError::auth(token.error().to_string()));
  return check_gateway_credential(headers, *token);
}

boost::asio::awaitable<HttpResponse> handle_claude_desktop_models(const ProxyState& state, const HeaderMap& headers) {
  auto load_task = gateway_load_task(state, headers);
  GatewayLoad loaded = co_await run_blocking(std::move(load_task));
  if (!loaded.auth) co_return std::move(loaded.auth).error().into_response();

  if (!state.provider_router) co_return ProxyError::internal("provider router missing").into_response();
  // Points into `loaded`, which lives in the coroutine frame and so outlasts the await on the
  // router.
  const Provider* current = loaded.current ? &*loaded.current : nullptr;
  auto chain =
      co_await state.provider_router->select_providers_with_current(current, AppType::ClaudeDesktop, loaded.failover);
  if (!chain) co_return ProxyError::database(chain.error().to_string()).into_response();
  if (chain->empty()) co_return ProxyError::no_available_provider().into_response();

  // The list comes from the front of the chain alone; failover does not try the next provider when
  // that one's list fails.
  auto list_task = model_list_task(state, chain->front());
  co_return co_await run_blocking(std::move(list_task));
}

void append_published_desktop_models(json::value& body, std::span<const mode::stack::DesktopStackModel> published) {
  json::object* object = body.if_object();
  if (object == nullptr) return;
  json::value* data_member = object->if_contains("data");
  // Without a "data" array nothing is changed, "last_id" included.
  if (data_member == nullptr || !data_member->is_array()) return;
  json::array& data = data_member->get_array();
  data.reserve(data.size() + published.size());
  for (const auto& model : published) {
    json::object entry;
    entry["type"] = "model";
    entry["id"] = model.id;
    entry["display_name"] = model.display_name;
    entry["created_at"] = kCreatedAt;
    if (model.supports_1m) entry["supports1m"] = true;
    const std::string description = mode::stack::provider_model_description(
        model.provider_name, model.model, model.supports_1m ? kOneMWindow : 0);
    entry["description"] = scalar_prefix(description, kDescriptionChars);
    data.push_back(std::move(entry));
  }
  // With nothing published, the last entry is a routed one and its own id is written again. With
  // no entries at all, "last_id" keeps the value it came with.
  if (data.empty() || !data.back().is_object()) return;
  if (const json::value* id = data.back().get_object().if_contains("id")) (*object)["last_id"] = *id;
}

bool is_claude_model_discovery(std::string_view path_and_query, const HeaderMap& headers) {
  if (headers.contains("anthropic-version")) return true;
  const std::size_t mark = path_and_query.find('?');
  if (mark == std::string_view::npos) return false;
  std::string_view query = path_and_query.substr(mark + 1);
  bool limit = false;
  bool client_version = false;
  // For "limit=20&client_version=0.50.0" the first pass cuts at 8 and sees the key "limit"; the
  // second finds no '&', sees "client_version" and ends the loop, so the result is false. A key
  // without '=' counts whole, as find then returns npos.
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const std::string_view key = piece.substr(0, piece.find('='));
    limit = limit || key == "limit";
    client_version = client_version || key == "client_version";
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  // Decided after the whole query is read, so the order of the two keys doesn't matter.
  return limit && !client_version;
}

json::value claude_discovery_body(std::span<const mode::stack::StackModel> published) {
  json::array data;
  data.reserve(published.size());
  for (const auto& model : published) {
    data.push_back(json::object{{"type", "model"},
                                {"id", model.id},
                                {"display_name", model.display_name},
                                {"description", model.description}});
  }
  return json::object{{"data", std::move(data)}, {"has_more", false}};
}

json::value claude_model_discovery(const ProxyState& state) {
  // A missing database is turned into an error value so that it takes the same warning and
  // empty-list path as a failed read.
  Result<std::vector<mode::stack::StackModel>> published =
      state.db != nullptr ? mode::stack::claude_published_now(*state.db)
                          : std::unexpected(AppError::database("database is not available"));
  if (!published) {
    logger()->warn("[Claude] 读取 Stack 模型失败，返回空列表: {}", published.error().to_string());
    return claude_discovery_body({});
  }
  return claude_discovery_body(*published);
}

}  // namespace vevodaz::proxy::handlers
