// Codex's key lookup on the proxy's request path: a provider's key comes from its settings' auth
// object or, failing that, the bearer token of its config.toml text. A 20 KB config.toml that does
// not carry the token must cost a substring search, never a TOML parse; the same text with the
// token shows what the parse costs when it is needed.
//
//   build/<dir>/bench/codex_config_bench
#include <benchmark/benchmark.h>

#include <string>

#include <boost/json/object.hpp>

#include "engine/tools/codex_config/login.h"

namespace {

namespace codex = vevodaz::codex_config;

constexpr std::size_t kTargetBytes = 20 * 1024;

// A hand-kept config.toml: top-level settings, a few dozen provider tables, profiles, MCP servers.
std::string config_text(bool with_token) {
  std::string out =
      "model = \"gpt-5.5\"\nmodel_provider = \"relay-0\"\nmodel_reasoning_effort = \"high\"\n"
      "approval_policy = \"on-request\"\nsandbox_mode = \"workspace-write\"\n\n";
  for (int i = 0; out.size() < kTargetBytes; ++i) {
    const std::string n = std::to_string(i);
    out += "# relay " + n + ", added by hand\n[model_providers.relay-" + n + "]\nname = \"Relay " + n + "\"\n";
    out += "base_url = \"https://relay-" + n + ".example.com/v1\"\nwire_api = \"responses\"\n";
    out += "env_key = \"RELAY_" + n + "_KEY\"\nrequest_max_retries = 4\nstream_idle_timeout_ms = 300000\n";
    if (with_token && i == 0) out += "experimental_bearer_token = \"sk-bench-token\"\n";
    out += "\n[profiles.p" + n + "]\nmodel = \"gpt-5.5\"\nmodel_provider = \"relay-" + n + "\"\n\n";
    out += "[mcp_servers.tool-" + n + "]\ncommand = \"npx\"\nargs = [\"-y\", \"@example/tool-" + n + "\"]\n\n";
  }
  return out;
}

void BM_ApiKeyWithoutToken(benchmark::State& state) {
  const std::string text = config_text(false);
  const boost::json::value auth = boost::json::object{{"OPENAI_API_KEY", "  "}};
  for (auto _ : state) {
    auto key = codex::extract_codex_api_key(&auth, std::string_view(text));
    benchmark::DoNotOptimize(key);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["config_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ApiKeyWithoutToken);

void BM_ApiKeyWithToken(benchmark::State& state) {
  const std::string text = config_text(true);
  for (auto _ : state) {
    auto key = codex::extract_codex_experimental_bearer_token(text);
    benchmark::DoNotOptimize(key);
  }
  state.counters["config_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ApiKeyWithToken);

}  // namespace
