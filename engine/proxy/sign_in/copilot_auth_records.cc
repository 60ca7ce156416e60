#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "engine/formats/json/record_impl.h"
#include "engine/proxy/providers/hosts.h"
#include "engine/proxy/sign_in/copilot_auth_manager.h"

// The Copilot manager's records and its pure rules: the store file's text, the GitHub and Copilot
// answers, account ids and URLs per domain, and the error texts. Kept apart from the manager's
// coroutines so that each half compiles quickly.

namespace vevodaz::proxy::providers::copilot_auth::answers {

struct QuotaDetail {
  std::int64_t entitlement = 0;
  std::int64_t remaining = 0;
  double percent_remaining = 0;
  bool unlimited = false;
  std::optional<bool> has_quota;
};
struct QuotaSnapshots {
  QuotaDetail chat;
  QuotaDetail completions;
  QuotaDetail premium_interactions;
};
struct CopilotEndpoints {
  std::optional<std::string> api;
  std::optional<std::string> telemetry;
};
// GitHub's Copilot user information. Only "endpoints"."api" is used; the rest must be well-formed.
struct CopilotUsageResponse {
  std::string copilot_plan;
  std::optional<std::string> access_type_sku;
  QuotaSnapshots quota_snapshots;
  std::string quota_reset_date;
  std::optional<CopilotEndpoints> endpoints;
};
struct ModelsResponseItem {
  std::string id;
  std::string name;
  std::string vendor;
  bool model_picker_enabled = false;
  std::vector<std::string> supported_endpoints;
  boost::json::value capabilities;  // null: absent
};
struct ModelsResponse {
  std::vector<ModelsResponseItem> data;
};

}  // namespace vevodaz::proxy::providers::copilot_auth::answers

namespace vevodaz::formats::json {
namespace ca = vevodaz::proxy::providers::copilot_auth;
template <>
struct RecordInfo<ca::GitHubUser> {
  using T = ca::GitHubUser;
  static constexpr std::string_view name = "GitHubUser";
  static constexpr auto fields =
      std::make_tuple(field("login", &T::login), field("id", &T::id), field("avatar_url", &T::avatar_url));
};
template <>
struct RecordInfo<ca::GitHubAccountData> {
  using T = ca::GitHubAccountData;
  static constexpr std::string_view name = "GitHubAccountData";
  static constexpr auto fields =
      std::make_tuple(field("github_token", &T::github_token), field("user", &T::user),
                      field("authenticated_at", &T::authenticated_at), field("github_domain", &T::github_domain));
};
template <>
struct RecordInfo<ca::CopilotAuthStore> {
  using T = ca::CopilotAuthStore;
  static constexpr std::string_view name = "CopilotAuthStore";
  static constexpr auto fields = std::make_tuple(
      field("version", &T::version).defaulted(), field("accounts", &T::accounts).defaulted(),
      field("default_account_id", &T::default_account_id).skip_if_none(),
      field("github_token", &T::github_token).skip_if_none(),
      field("authenticated_at", &T::authenticated_at).skip_if_none());
};
template <>
struct RecordInfo<ca::CopilotTokenResponse> {
  using T = ca::CopilotTokenResponse;
  static constexpr std::string_view name = "CopilotTokenResponse";
  static constexpr auto fields = std::make_tuple(field("token", &T::token), field("expires_at", &T::expires_at));
};
template <>
struct RecordInfo<ca::answers::QuotaDetail> {
  using T = ca::answers::QuotaDetail;
  static constexpr std::string_view name = "QuotaDetail";
  static constexpr auto fields =
      std::make_tuple(field("entitlement", &T::entitlement), field("remaining", &T::remaining),
                      field("percent_remaining", &T::percent_remaining), field("unlimited", &T::unlimited),
                      field("has_quota", &T::has_quota));
};
template <>
struct RecordInfo<ca::answers::QuotaSnapshots> {
  using T = ca::answers::QuotaSnapshots;
  static constexpr std::string_view name = "QuotaSnapshots";
  static constexpr auto fields = std::make_tuple(field("chat", &T::chat), field("completions", &T::completions),
                                                 field("premium_interactions", &T::premium_interactions));
};
template <>
struct RecordInfo<ca::answers::CopilotEndpoints> {
  using T = ca::answers::CopilotEndpoints;
  static constexpr std::string_view name = "CopilotEndpoints";
  static constexpr auto fields = std::make_tuple(field("api", &T::api), field("telemetry", &T::telemetry));
};
template <>
struct RecordInfo<ca::answers::CopilotUsageResponse> {
  using T = ca::answers::CopilotUsageResponse;
  static constexpr std::string_view name = "CopilotUsageResponse";
  static constexpr auto fields =
      std::make_tuple(field("copilot_plan", &T::copilot_plan), field("access_type_sku", &T::access_type_sku),
                      field("quota_snapshots", &T::quota_snapshots), field("quota_reset_date", &T::quota_reset_date),
                      field("endpoints", &T::endpoints));
};
template <>
struct RecordInfo<ca::answers::ModelsResponseItem> {
  using T = ca::answers::ModelsResponseItem;
  static constexpr std::string_view name = "CopilotModelsResponseItem";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("name", &T::name), field("vendor", &T::vendor),
      field("model_picker_enabled", &T::model_picker_enabled),
      field("supported_endpoints", &T::supported_endpoints).defaulted(),
      field("capabilities", &T::capabilities).defaulted());
};
template <>
struct RecordInfo<ca::answers::ModelsResponse> {
  using T = ca::answers::ModelsResponse;
  static constexpr std::string_view name = "CopilotModelsResponse";
  static constexpr auto fields = std::make_tuple(field("data", &T::data));
};
}  // namespace vevodaz::formats::json

namespace vevodaz::proxy::providers::copilot_auth {

namespace {

namespace json = boost::json;
using copilot_model_map::CopilotReasoningEffort;

const json::value* at_pointer(const json::value& value, std::string_view pointer) {
  std::error_code ec;
  return value.find_pointer(pointer, ec);
}

// A positive integer, as an unsigned count; floats, negatives, zero and text are missing.
std::optional<std::uint64_t> positive_count(const json::value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_uint64() && value->get_uint64() != 0) return value->get_uint64();
  if (value->is_int64() && value->get_int64() > 0) return static_cast<std::uint64_t>(value->get_int64());
  return std::nullopt;
}

std::optional<bool> boolean_at(const json::value& capabilities, std::string_view pointer) {
  const json::value* found = at_pointer(capabilities, pointer);
  if (found == nullptr || !found->is_bool()) return std::nullopt;
  return found->get_bool();
}

std::optional<CopilotReasoningEffort> effort_named(std::string_view text) {
  static constexpr std::pair<std::string_view, CopilotReasoningEffort> kLevels[] = {
      {"none", CopilotReasoningEffort::None},     {"minimal", CopilotReasoningEffort::Minimal},
      {"low", CopilotReasoningEffort::Low},       {"medium", CopilotReasoningEffort::Medium},
      {"high", CopilotReasoningEffort::High},     {"xhigh", CopilotReasoningEffort::XHigh},
      {"max", CopilotReasoningEffort::Max},       {"ultra", CopilotReasoningEffort::Ultra},
  };
  for (const auto& [name, level] : kLevels) {
    if (name == text) return level;
  }
  return std::nullopt;
}

CopilotModel to_model(answers::ModelsResponseItem item) {
  CopilotModel model;
  model.id = std::move(item.id);
  model.name = std::move(item.name);
  model.vendor = std::move(item.vendor);
  model.model_picker_enabled = item.model_picker_enabled;
  model.supported_endpoints = std::move(item.supported_endpoints);
  const json::value& capabilities = item.capabilities;
  if (capabilities.is_null()) return model;
  model.max_prompt_tokens = positive_count(at_pointer(capabilities, "/limits/max_prompt_tokens"));
  if (!model.max_prompt_tokens) {
    model.max_prompt_tokens = positive_count(at_pointer(capabilities, "/limits/max_context_window_tokens"));
  }
  model.supports_parallel_tool_calls = boolean_at(capabilities, "/supports/parallel_tool_calls");
  model.supports_vision = boolean_at(capabilities, "/supports/vision");
  // The nested form wins whenever it exists, even when it is not a list.
  const json::value* efforts = at_pointer(capabilities, "/supports/reasoning_effort");
  if (efforts == nullptr) efforts = at_pointer(capabilities, "/reasoning_effort");
  if (efforts != nullptr && efforts->is_array()) {
    std::vector<CopilotReasoningEffort> levels;
    for (const json::value& element : efforts->get_array()) {
      if (!element.is_string()) continue;
      if (auto level = effort_named(element.get_string())) levels.push_back(*level);
    }
    model.reasoning_efforts = std::move(levels);
  }
  return model;
}

}  // namespace

std::string CopilotAuthError::to_string() const {
  switch (kind_) {
    case Kind::DeviceFlowNotStarted: return "设备码流程未启动";
    case Kind::AuthorizationPending: return "等待用户授权中";
    case Kind::AccessDenied: return "用户拒绝授权";
    case Kind::ExpiredToken: return "设备码已过期";
    case Kind::GitHubTokenInvalid: return "GitHub 令牌无效或已过期";
    case Kind::CopilotTokenFetchFailed: return fmt::format("Copilot 令牌获取失败: {}", payload_);
    case Kind::NetworkError: return fmt::format("网络错误: {}", payload_);
    case Kind::ParseError: return fmt::format("解析错误: {}", payload_);
    case Kind::IoError: return fmt::format("IO 错误: {}", payload_);
    case Kind::NoCopilotSubscription: return "用户未订阅 Copilot";
    case Kind::AccountNotFound: return fmt::format("账号不存在: {}", payload_);
    case Kind::InvalidGitHubDomain: return fmt::format("无效的 GitHub 域名: {}", payload_);
  }
  return payload_;
}

CopilotHosts CopilotHosts::standard() {
  return {std::string(kPublicGitHubDomain), std::string(kPublicGitHubApiBase), std::string(kGitHubCopilotApiOrigin),
          std::string(kEnterpriseCopilotApiLabel)};
}

GitHubAccount to_account(std::string id, const GitHubAccountData& data) {
  return {std::move(id), data.user.login, data.user.avatar_url, data.authenticated_at, data.github_domain};
}

std::string composite_account_id(const CopilotHosts& hosts, std::string_view domain, std::uint64_t user_id) {
  if (domain == hosts.github_domain) return std::to_string(user_id);
  return fmt::format("{}:{}", domain, user_id);
}

std::string github_api_base_for(const CopilotHosts& hosts, std::string_view domain) {
  if (domain == hosts.github_domain) return hosts.github_api_base;
  return fmt::format("https://{}/api/v3", domain);
}

std::string copilot_api_base(const CopilotHosts& hosts, std::string_view domain) {
  if (domain == hosts.github_domain) return hosts.copilot_api_base;
  return fmt::format("https://{}.{}", hosts.enterprise_api_label, domain);
}

std::string copilot_usage_url(const CopilotHosts& hosts, std::string_view domain) {
  return github_api_base_for(hosts, domain) + "/copilot_internal/user";
}

std::optional<std::string> fallback_default_account_id(const AccountMap& accounts) {
  const std::pair<const std::string, GitHubAccountData>* best = nullptr;
  for (const auto& entry : accounts) {  // ids ascending: ">" keeps the smallest id on ties
    if (!best || entry.second.authenticated_at > best->second.authenticated_at) best = &entry;
  }
  if (!best) return std::nullopt;
  return best->first;
}

std::expected<CopilotAuthStore, std::string> parse_store(std::string_view text) {
  auto store = formats::json::read_text<CopilotAuthStore>(text);
  if (!store) return std::unexpected(store.error().to_string());
  return std::move(*store);
}

std::string store_text(const CopilotAuthStore& store) { return formats::json::to_pretty_text(store); }

std::expected<GitHubUser, std::string> parse_github_user(std::string_view text) {
  auto user = formats::json::read_text<GitHubUser>(text);
  if (!user) return std::unexpected(user.error().to_string());
  return std::move(*user);
}

std::expected<CopilotTokenResponse, std::string> parse_token_response(std::string_view text) {
  auto token = formats::json::read_text<CopilotTokenResponse>(text);
  if (!token) return std::unexpected(token.error().to_string());
  return std::move(*token);
}

std::expected<std::optional<std::string>, std::string> parse_usage_api_endpoint(std::string_view text) {
  auto usage = formats::json::read_text<answers::CopilotUsageResponse>(text);
  if (!usage) return std::unexpected(usage.error().to_string());
  if (!usage->endpoints) return std::optional<std::string>();
  return std::move(usage->endpoints->api);
}

std::expected<std::vector<CopilotModel>, std::string> parse_models_response(std::string_view text) {
  auto response = formats::json::read_text<answers::ModelsResponse>(text);
  if (!response) return std::unexpected(response.error().to_string());
  std::vector<CopilotModel> models;
  models.reserve(response->data.size());
  for (auto& item : response->data) models.push_back(to_model(std::move(item)));
  return models;
}

}  // namespace vevodaz::proxy::providers::copilot_auth
