// The per-attempt work of the provider modules, without the network: what one forwarding attempt
// spends choosing the wire format, asking the adapter and planning the reasoning effort, and the
// whole-body passes over a large request.
//
//   build/<release dir>/bench/claude_providers_bench
//
//   - ClaudeSideOfOneAttempt: what one attempt asks of the Claude side besides the translation
//     itself: the API format, ClaudeAdapter (base URL, credential, URL, headers), and in the
//     dispatcher the base URL again, the reasoning-effort plan on the Anthropic request and its
//     application to the translated body; a DeepSeek Chat provider and a small request with
//     thinking on. ClaudeSideStep/N times the steps one by one (0 format, 1 base URL, 2 credential,
//     3 URL, 4 headers, 5 provider type, 6 translation need, 7 plan, 8 apply); 5 and 6 are asked
//     only after a failure or by the handlers.
//   - NormalizeHistory400KB: the reasoning-vendor history normalisation of the ~400 KB request of
//     json_bench (long system prompt, ~300 messages with tool_use and tool_result blocks, 20 tools),
//     on a fresh copy each time (the copy is not timed).
//   - CodexSideOfOneAttempt/Warm and /Cold: CodexAdapter (base URL, credential, URL, headers), the
//     routing predicates, the Chat reasoning settings and the request rewrites (on a fresh copy of
//     a small Responses request, the copy timed) for a provider given by a ~3 KB config.toml
//     (several model-provider tables, profiles, MCP servers). The configuration text is parsed once
//     per text and thread and then reused: Warm repeats one text (every attempt after the first
//     reuses its parse), Cold cycles through 64 texts that differ in one comment, so every attempt
//     parses. CodexConfigParse is one parse of the text alone.
//   - ToolResultMedia400KB: every tool result of the ~400 KB request through the Chat tool-message
//     media plan (each result's content copied, as the translation hands it over).
//   - ModelMapping/{1KB,400KB}/{Mapped,Kept}: one attempt's model stages (the family mapping, then
//     the "[1m]" marker taken off) on a ~1 KB request and on the ~400 KB one, the body moved in and
//     out as the forwarder does. Mapped asks for "claude-sonnet-5[1m]", which becomes the provider's
//     sonnet model; Kept asks for a model no rule changes. Each iteration first puts the requested
//     model back (one short string assignment, timed in every case). The body is never copied, so
//     the 400 KB cases should cost what the 1 KB ones do.
// Logging is set to errors only, so console output is not timed.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <spdlog/spdlog.h>

#include "engine/core/provider.h"
#include "engine/core/provider_meta.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/providers/claude.h"
#include "bench/anthropic_request.h"
#include "engine/proxy/providers/claude_adapter.h"
#include "engine/proxy/providers/claude_reasoning.h"
#include "engine/proxy/providers/claude_reasoning_plan.h"
#include "engine/proxy/providers/codex.h"
#include "engine/proxy/providers/codex_adapter.h"
#include "engine/proxy/codex_chat/reasoning.h"
#include "engine/tools/codex_config/toml_values.h"
#include "engine/proxy/providers/codex_rewrites.h"
#include "engine/proxy/model_mapper/model_mapper.h"
#include "engine/proxy/providers/tool_media.h"

namespace {

namespace bj = boost::json;
using namespace vevodaz;
using namespace vevodaz::proxy::providers;

using vevodaz::bench::paragraph;

bj::value make_large_request() { return vevodaz::bench::anthropic_request(); }

const bj::value& large_request() {
  static const bj::value request = make_large_request();
  return request;
}

Provider provider_with(bj::value settings) {
  Provider p;
  p.id = "bench";
  p.name = "Bench";
  p.settings_config = std::move(settings);
  p.meta = ProviderMeta{};
  return p;
}

void quiet() { spdlog::set_level(spdlog::level::err); }

// --- Claude side ---

void BM_ClaudeSideOfOneAttempt(benchmark::State& state) {
  quiet();
  const Provider provider = provider_with(bj::object{
      {"env", bj::object{{"ANTHROPIC_BASE_URL", "https://api.deepseek.com/v1"}, {"ANTHROPIC_API_KEY", "sk-bench-key"}}},
      {"api_format", "openai_chat"}});
  const bj::value request = bj::object{
      {"model", "deepseek-reasoner"},
      {"max_tokens", 4096},
      {"thinking", bj::object{{"type", "enabled"}, {"budget_tokens", 8000}}},
      {"output_config", bj::object{{"effort", "xhigh"}}},
      {"messages", bj::array{bj::object{{"role", "user"}, {"content", "hi"}}}}};
  bj::value translated = bj::object{{"model", "deepseek-reasoner"},
                                    {"max_tokens", 4096},
                                    {"messages", bj::array{bj::object{{"role", "user"}, {"content", "hi"}}}},
                                    {"reasoning_effort", "high"}};
  const ClaudeAdapter adapter;
  for (auto _ : state) {
    const std::string format = claude::get_claude_api_format(provider);
    auto base = adapter.extract_base_url(provider);
    auto auth = adapter.extract_auth(provider);
    std::string url = adapter.build_url(*base, "/v1/chat/completions");
    auto headers = adapter.get_auth_headers(*auth);
    const bool transform = claude::claude_api_format_needs_transform(format);
    auto dispatch_base = adapter.extract_base_url(provider);  // the dispatcher asks again
    const claude_reasoning::EffortPlan plan = claude_reasoning::plan(request, provider, *dispatch_base);
    claude_reasoning::apply(translated, format, plan);
    benchmark::DoNotOptimize(url);
    benchmark::DoNotOptimize(headers);
    benchmark::DoNotOptimize(transform);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ClaudeSideOfOneAttempt);

// The same attempt's steps one by one, to show where the time goes.
void BM_ClaudeSideStep(benchmark::State& state) {
  quiet();
  const Provider provider = provider_with(bj::object{
      {"env", bj::object{{"ANTHROPIC_BASE_URL", "https://api.deepseek.com/v1"}, {"ANTHROPIC_API_KEY", "sk-bench-key"}}},
      {"api_format", "openai_chat"}});
  const bj::value request = bj::object{
      {"model", "deepseek-reasoner"},
      {"max_tokens", 4096},
      {"thinking", bj::object{{"type", "enabled"}, {"budget_tokens", 8000}}},
      {"output_config", bj::object{{"effort", "xhigh"}}},
      {"messages", bj::array{bj::object{{"role", "user"}, {"content", "hi"}}}}};
  bj::value translated = bj::object{{"model", "deepseek-reasoner"}, {"reasoning_effort", "high"}};
  const ClaudeAdapter adapter;
  const std::string base = *adapter.extract_base_url(provider);
  const auto auth = *adapter.extract_auth(provider);
  const claude_reasoning::EffortPlan decided = claude_reasoning::plan(request, provider, base);
  for (auto _ : state) {
    switch (state.range(0)) {
      case 0: benchmark::DoNotOptimize(claude::get_claude_api_format(provider)); break;
      case 1: benchmark::DoNotOptimize(adapter.extract_base_url(provider)); break;
      case 2: benchmark::DoNotOptimize(adapter.extract_auth(provider)); break;
      case 3: benchmark::DoNotOptimize(adapter.build_url(base, "/v1/chat/completions")); break;
      case 4: benchmark::DoNotOptimize(adapter.get_auth_headers(auth)); break;
      case 5: benchmark::DoNotOptimize(adapter.provider_type(provider)); break;
      case 6: benchmark::DoNotOptimize(adapter.needs_transform(provider)); break;
      case 7: benchmark::DoNotOptimize(claude_reasoning::plan(request, provider, base)); break;
      case 8: claude_reasoning::apply(translated, "openai_chat", decided); break;
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ClaudeSideStep)->DenseRange(0, 8);

void BM_NormalizeHistory400KB(benchmark::State& state) {
  quiet();
  const Provider provider = provider_with(bj::object{
      {"env", bj::object{{"ANTHROPIC_BASE_URL", "https://api.deepseek.com/anthropic"}, {"ANTHROPIC_API_KEY", "k"}}}});
  bj::value base = large_request();
  base.as_object()["model"] = "deepseek-reasoner";
  std::size_t changed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bj::value body = base;
    state.ResumeTiming();
    changed += claude::normalize_anthropic_messages_for_provider(body, provider, "anthropic") ? 1 : 0;
    benchmark::DoNotOptimize(body);
  }
  state.counters["changed"] = static_cast<double>(changed) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_NormalizeHistory400KB)->Unit(benchmark::kMicrosecond);

// --- Codex side ---

// A Codex config.toml of about 3 KB whose active model provider speaks Chat Completions.
std::string codex_config_text(int variant) {
  std::string text = "# variant " + std::to_string(variant) + "\n";
  text += R"(model = "deepseek-chat"
model_provider = "deepseek"
model_reasoning_effort = "high"
model_reasoning_summary = "auto"
approval_policy = "on-request"
sandbox_mode = "workspace-write"
disable_response_storage = true
preferred_auth_method = "apikey"

[model_providers.openai-proxy]
name = "OpenAI through the company proxy"
base_url = "https://llm-gateway.example.internal/openai/v1"
wire_api = "responses"
env_key = "COMPANY_OPENAI_KEY"
request_max_retries = 4
stream_max_retries = 10
stream_idle_timeout_ms = 300000

[model_providers.deepseek]
name = "DeepSeek"
base_url = "https://api.deepseek.com/v1"
wire_api = "chat"
experimental_bearer_token = "sk-deepseek-bench-token-0123456789abcdef"
request_max_retries = 4

[model_providers.openrouter]
name = "OpenRouter"
base_url = "https://openrouter.ai/api/v1"
wire_api = "chat"
env_key = "OPENROUTER_API_KEY"
query_params = { "app" = "codex" }

[model_providers.local]
name = "Local model"
base_url = "http://localhost:11434/v1"
wire_api = "chat"

[profiles.fast]
model = "deepseek-chat"
model_provider = "deepseek"
model_reasoning_effort = "low"

[profiles.deep]
model = "o3"
model_provider = "openai-proxy"
model_reasoning_effort = "high"
model_reasoning_summary = "detailed"

[profiles.offline]
model = "qwen2.5-coder:32b"
model_provider = "local"

[sandbox_workspace_write]
writable_roots = ["/tmp/build", "/home/user/.cache/bazel"]
network_access = false

[shell_environment_policy]
inherit = "core"
exclude = ["AWS_*", "AZURE_*", "*_TOKEN", "*_SECRET"]
set = { "CI" = "1", "LANG" = "C.UTF-8" }

[tui]
notifications = ["agent-turn-complete", "approval-requested"]

[mcp_servers.filesystem]
command = "npx"
args = ["-y", "@modelcontextprotocol/server-filesystem", "/home/user/projects", "/home/user/notes"]

[mcp_servers.github]
command = "docker"
args = ["run", "-i", "--rm", "-e", "GITHUB_PERSONAL_ACCESS_TOKEN", "ghcr.io/github/github-mcp-server"]
env = { "GITHUB_PERSONAL_ACCESS_TOKEN" = "ghp_placeholder_value_for_bench" }

[mcp_servers.browser]
command = "npx"
args = ["-y", "@playwright/mcp@latest", "--headless", "--browser", "chromium"]
startup_timeout_ms = 20000

[mcp_servers.database]
command = "uvx"
args = ["mcp-server-sqlite", "--db-path", "/home/user/projects/app/dev.sqlite3"]

[projects."/home/user/projects/app"]
trust_level = "trusted"

[projects."/home/user/projects/library"]
trust_level = "trusted"

[mcp_servers.search]
command = "npx"
args = ["-y", "@modelcontextprotocol/server-brave-search"]
env = { "BRAVE_API_KEY" = "brave_placeholder_value_for_bench" }

[mcp_servers.memory]
command = "npx"
args = ["-y", "@modelcontextprotocol/server-memory"]

[mcp_servers.docs]
url = "https://docs-mcp.example.internal/mcp"
bearer_token_env_var = "DOCS_MCP_TOKEN"

# Older providers kept for reference; the team moved to the gateway above in March.
[model_providers.azure]
name = "Azure OpenAI"
base_url = "https://company-openai.openai.azure.com/openai"
wire_api = "responses"
env_key = "AZURE_OPENAI_API_KEY"
query_params = { "api-version" = "2025-04-01-preview" }

[history]
persistence = "save-all"
max_bytes = 10485760
)";
  return text;
}

const bj::value& codex_request() {
  static const bj::value request = bj::object{
      {"model", "gpt-5-codex"},
      {"stream", true},
      {"instructions", paragraph(3, 6)},
      {"reasoning", bj::object{{"effort", "high"}, {"summary", "auto"}}},
      {"include", bj::array{"reasoning.encrypted_content", "output.encrypted_content"}},
      {"stream_options", bj::object{{"reasoning_summary_delivery", "concise"}}},
      {"prompt_cache_key", "019a-session"},
      {"tools", bj::array{bj::object{{"type", "function"}, {"name", "shell"}, {"parameters", bj::object{}}},
                          bj::object{{"type", "web_search"}}}},
      {"tool_choice", "auto"},
      {"input",
       bj::array{bj::object{{"type", "message"},
                            {"role", "user"},
                            {"content", bj::array{bj::object{{"type", "input_text"}, {"text", paragraph(4, 3)}}}}},
                 bj::object{{"type", "function_call"},
                            {"call_id", "c1"},
                            {"name", "shell"},
                            {"arguments", "{\"cmd\":\"ls\"}"},
                            {"encrypted_function_args", "efa"}},
                 bj::object{{"type", "function_call_output"}, {"call_id", "c1"}, {"output", "a.txt\nb.txt"}}}}};
  return request;
}

void codex_side(benchmark::State& state, int variants) {
  quiet();
  std::vector<Provider> providers;
  for (int v = 0; v < variants; ++v) providers.push_back(provider_with(bj::object{{"config", codex_config_text(v)}}));
  const CodexAdapter adapter;
  const bj::value& request = codex_request();
  const std::optional<std::string> session = std::string("session-1");
  std::size_t next = 0;
  for (auto _ : state) {
    const Provider& provider = providers[next];
    next = (next + 1) % providers.size();
    auto base = adapter.extract_base_url(provider);
    auto auth = adapter.extract_auth(provider);
    std::string url = adapter.build_url(*base, "/chat/completions");
    auto headers = adapter.get_auth_headers(*auth);
    const bool official = codex::is_codex_official_provider(provider);
    const bool responses = codex::is_codex_responses_endpoint("/v1/responses");
    const bool chat = codex::codex_provider_uses_chat_completions(provider);
    const bool anthropic = codex::should_convert_codex_responses_to_anthropic(provider, "/v1/responses");
    auto reasoning = codex::resolve_codex_chat_reasoning_config(provider, request);
    bj::value body = request;
    auto model = codex::apply_codex_chat_upstream_model(provider, body);
    const bool stripped = codex::strip_codex_openai_only_request_fields(body);
    const bool web_search = codex::strip_codex_hosted_web_search(body);
    const bool keyed = codex::inject_codex_chat_prompt_cache_key(provider, body, std::nullopt, session);
    benchmark::DoNotOptimize(url);
    benchmark::DoNotOptimize(headers);
    benchmark::DoNotOptimize(reasoning);
    benchmark::DoNotOptimize(model);
    benchmark::DoNotOptimize(body);
    benchmark::DoNotOptimize(official && responses && chat && anthropic && stripped && web_search && keyed);
  }
  state.counters["config_bytes"] = static_cast<double>(codex_config_text(0).size());
}

void BM_CodexSideOfOneAttemptWarm(benchmark::State& state) { codex_side(state, 1); }
BENCHMARK(BM_CodexSideOfOneAttemptWarm)->Unit(benchmark::kMicrosecond);
void BM_CodexSideOfOneAttemptCold(benchmark::State& state) { codex_side(state, 64); }
BENCHMARK(BM_CodexSideOfOneAttemptCold)->Unit(benchmark::kMicrosecond);

// One parse of the configuration text: Cold less this is what the attempt does besides parsing.
void BM_CodexConfigParse(benchmark::State& state) {
  quiet();
  const std::string text = codex_config_text(0);
  for (auto _ : state) benchmark::DoNotOptimize(codex_config::parse_config_toml(text));
}
BENCHMARK(BM_CodexConfigParse)->Unit(benchmark::kMicrosecond);

// --- Tool-result media ---

void BM_ToolResultMedia400KB(benchmark::State& state) {
  quiet();
  std::vector<const bj::value*> outputs;
  for (const bj::value& message : large_request().at("messages").as_array()) {
    const bj::value& content = message.at("content");
    if (!content.is_array()) continue;
    for (const bj::value& block : content.as_array()) {
      if (block.at("type") == "tool_result") outputs.push_back(&block.at("content"));
    }
  }
  std::size_t planned = 0;
  for (auto _ : state) {
    for (const bj::value* output : outputs) {
      auto plan = proxy::tool_media::plan_chat_tool_output_media_with_marker(*output,
                                                                            proxy::tool_media::kChatMediaMovedMarker);
      planned += plan ? 1 : 0;
      benchmark::DoNotOptimize(plan);
    }
  }
  state.counters["tool_results"] = static_cast<double>(outputs.size());
  state.counters["with_media"] = static_cast<double>(planned) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ToolResultMedia400KB)->Unit(benchmark::kMicrosecond);

// --- Model mapping ---

// A Claude Code request of about 1 KB: a short system prompt and two turns.
bj::value small_request() {
  return bj::object{
      {"model", "claude-sonnet-5"},
      {"max_tokens", 8192},
      {"stream", true},
      {"system", paragraph(3, 6)},
      {"messages", bj::array{bj::object{{"role", "user"}, {"content", paragraph(4, 2)}},
                             bj::object{{"role", "assistant"}, {"content", paragraph(5, 2)}},
                             bj::object{{"role", "user"}, {"content", paragraph(6, 2)}}}}};
}

void BM_ModelMapping(benchmark::State& state, bool large, bool mapped) {
  quiet();
  const Provider provider = provider_with(bj::object{
      {"env", bj::object{{"ANTHROPIC_BASE_URL", "https://relay.example"},
                         {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "glm-4.6-air"},
                         {"ANTHROPIC_DEFAULT_SONNET_MODEL", "glm-4.6"},
                         {"ANTHROPIC_DEFAULT_OPUS_MODEL", "glm-5"},
                         {"CLAUDE_CODE_SUBAGENT_MODEL", "glm-4.6-air"}}}});
  bj::value body = large ? large_request() : small_request();
  const std::string requested = mapped ? "claude-sonnet-5[1m]" : "gpt-5-relay";
  for (auto _ : state) {
    body.as_object()["model"] = requested;
    body = proxy::model_mapper::apply_model_mapping(std::move(body), provider).body;
    body = proxy::model_mapper::strip_one_m_suffix_for_upstream_from_body(std::move(body));
    benchmark::DoNotOptimize(body);
  }
  if (body.at("model") != (mapped ? "glm-4.6" : "gpt-5-relay")) state.SkipWithError("unexpected model");
  state.counters["body_bytes"] = static_cast<double>(formats::json::write_compact(body).value().size());
}
BENCHMARK_CAPTURE(BM_ModelMapping, 1KB/Mapped, false, true);
BENCHMARK_CAPTURE(BM_ModelMapping, 400KB/Mapped, true, true);
BENCHMARK_CAPTURE(BM_ModelMapping, 1KB/Kept, false, false);
BENCHMARK_CAPTURE(BM_ModelMapping, 400KB/Kept, true, false);

}  // namespace
