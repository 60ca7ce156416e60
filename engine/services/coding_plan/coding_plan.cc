#include "engine/services/coding_plan/coding_plan.h"

#include "engine/core/unicode_text.h"
#include "engine/live/engine.h"
#include "engine/tools/codex_config/url_host.h"

namespace vevodaz::services::coding_plan {
namespace {

constexpr std::string_view kKimiHosts[] = {"api.kimi.com"};
constexpr std::string_view kZhipuHosts[] = {"open.bigmodel.cn"};
constexpr std::string_view kZhipuIntlHosts[] = {"api.z.ai"};
constexpr std::string_view kMiniMaxHosts[] = {"api.minimaxi.com", "api.minimax.io"};
constexpr std::string_view kMiniMaxAltHosts[] = {"api.minimaxi.chat"};
constexpr std::string_view kZenMuxHosts[] = {"zenmux.ai"};
constexpr std::string_view kVolcengineHosts[] = {"volces.com"};
constexpr std::string_view kOpenCodeHosts[] = {"opencode.ai"};
constexpr std::string_view kCommandCodeHosts[] = {"api.commandcode.ai"};
constexpr std::string_view kOllamaHosts[] = {"ollama.com"};

bool matches(std::string_view url, std::span<const std::string_view> hosts) {
  return codex_config::codex_url_host_matches_any(url, hosts);
}

}  // namespace

const CodingPlanHosts kCodingPlanHosts = {
    kKimiHosts,   kZhipuHosts,      kZhipuIntlHosts, kMiniMaxHosts,     kMiniMaxAltHosts,
    kZenMuxHosts, kVolcengineHosts, kOpenCodeHosts,  kCommandCodeHosts, kOllamaHosts,
};

std::optional<CodingPlan> detect_provider(std::string_view base_url) {
  std::string lowered(trim_unicode_whitespace(base_url));
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The path: from the first "/" after the authority up to "?" or "#"; empty when the authority
  // is followed directly by a query or fragment.
  const std::string_view rest = codex_config::url_after_scheme(lowered);
  std::string_view path;
  if (const std::size_t at = rest.find_first_of("/?#"); at != std::string_view::npos && rest[at] == '/') {
    path = rest.substr(at);
    path = path.substr(0, path.find_first_of("?#"));
  }
  const auto& h = kCodingPlanHosts;
  if (matches(base_url, h.kimi) && path.starts_with("/coding")) return CodingPlan::kKimi;
  if (matches(base_url, h.zhipu)) return CodingPlan::kZhipu;
  if (matches(base_url, h.zhipu_intl)) return CodingPlan::kZhipuIntl;
  if (matches(base_url, h.minimax)) return CodingPlan::kMiniMax;
  if (matches(base_url, h.minimax_alt)) return CodingPlan::kMiniMaxAlt;
  if (matches(base_url, h.zenmux)) return CodingPlan::kZenMux;
  if (matches(base_url, h.opencode) && (path.starts_with("/zen/go") || path.starts_with("/inference/go"))) {
    return CodingPlan::kOpenCodeGo;
  }
  if (matches(base_url, h.command_code) && (path == "/provider" || path.starts_with("/provider/"))) {
    return CodingPlan::kCommandCode;
  }
  if (matches(base_url, h.volcengine) && (path.starts_with("/api/plan") || path.starts_with("/api/coding"))) {
    return CodingPlan::kVolcengine;
  }
  if (matches(base_url, h.ollama)) return CodingPlan::kOllamaCloud;
  return std::nullopt;
}

std::string_view identifier(CodingPlan plan) {
  switch (plan) {
    case CodingPlan::kKimi: return "kimi";
    case CodingPlan::kZhipu:
    case CodingPlan::kZhipuIntl: return "zhipu";
    case CodingPlan::kMiniMax:
    case CodingPlan::kMiniMaxAlt: return "minimax";
    case CodingPlan::kZenMux: return "zenmux";
    case CodingPlan::kVolcengine: return "volcengine";
    case CodingPlan::kOpenCodeGo: return "opencode_go";
    case CodingPlan::kCommandCode: return "command_code";
    case CodingPlan::kOllamaCloud: return "ollama_cloud";
  }
  return "";
}

std::string volc_sha256_hex(std::string_view data) { return live::sha256_hex(data); }

}  // namespace vevodaz::services::coding_plan
