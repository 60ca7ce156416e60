// The Codex side of one proxied attempt on a third-party provider given by its config.toml text
// (about 3 KB): the routing questions the forwarder asks, the adapter's base URL, credential,
// headers and URL, the Chat reasoning settings and the request rewrites. Every one of them reads
// the configuration text; the text must be parsed once per attempt, not once per question.
//
// "Cold" gives every attempt a text the thread has not read yet (what the first attempt of a
// request pays); "Warm" repeats one text (a retry on the same provider).
//
//   build/<dir>/bench/codex_providers_bench
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/core/toml_cache.h"
#include "engine/formats/json/reader.h"
#include "engine/proxy/codex_chat/reasoning.h"
#include "engine/proxy/providers/codex.h"
#include "engine/proxy/providers/codex_adapter.h"
#include "engine/proxy/providers/codex_rewrites.h"

namespace {

namespace json = boost::json;
namespace codex = vevodaz::proxy::providers::codex;
using vevodaz::Provider;
using vevodaz::proxy::providers::CodexAdapter;

constexpr std::size_t kTargetBytes = 3 * 1024;

std::string config_text(int variant) {
  std::string out =
      "# variant " + std::to_string(variant) +
      "\nmodel = \"vendor-coder\"\nmodel_provider = \"vendor\"\nmodel_reasoning_effort = \"high\"\n"
      "approval_policy = \"on-request\"\nsandbox_mode = \"workspace-write\"\n\n"
      "[model_providers.vendor]\nname = \"Vendor\"\nbase_url = \"https://api.vendor.example/v1\"\n"
      "wire_api = \"responses\"\nexperimental_bearer_token = \"sk-vendor-token\"\n\n";
  for (int i = 0; out.size() < kTargetBytes; ++i) {
    const std::string n = std::to_string(i);
    out += "[profiles.p" + n + "]\nmodel = \"vendor-coder\"\nmodel_provider = \"vendor\"\n\n";
    out += "[mcp_servers.tool-" + n + "]\ncommand = \"npx\"\nargs = [\"-y\", \"@example/tool-" + n + "\"]\n\n";
  }
  return out;
}

Provider provider(const std::string& text) {
  Provider p;
  p.id = "vendor";
  p.name = "Vendor";
  p.settings_config = json::object{{"auth", json::object{}}, {"config", text}};
  return p;
}

const json::value& request_body() {
  static const json::value body = *vevodaz::formats::json::parse(
      R"({"model":"gpt-5.5","stream":true,"include":["output.encrypted_content"],"tools":[{"type":"function","name":"shell"},{"type":"web_search"}],)"
      R"("input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"hello"}]}]})");
  return body;
}

// Everything one attempt asks of the Codex side, in the forwarder's order.
void one_attempt(const Provider& p, const std::string& endpoint) {
  const CodexAdapter adapter;
  benchmark::DoNotOptimize(codex::is_codex_responses_endpoint(endpoint));
  benchmark::DoNotOptimize(codex::codex_provider_uses_chat_completions(p));
  benchmark::DoNotOptimize(codex::should_convert_codex_responses_to_anthropic(p, endpoint));
  benchmark::DoNotOptimize(codex::is_codex_official_provider(p));
  auto base = adapter.extract_base_url(p);
  const std::string url = adapter.build_url(*base, endpoint);
  auto auth = adapter.extract_auth(p);
  auto headers = adapter.get_auth_headers(*auth);
  json::value body = request_body();
  benchmark::DoNotOptimize(codex::apply_codex_upstream_model(p, body));
  benchmark::DoNotOptimize(codex::resolve_codex_chat_reasoning_config(p, body));
  benchmark::DoNotOptimize(codex::strip_codex_openai_only_request_fields(body));
  benchmark::DoNotOptimize(codex::strip_codex_hosted_web_search(body));
  benchmark::DoNotOptimize(codex::inject_codex_chat_prompt_cache_key(p, body, std::nullopt, std::string("s")));
  benchmark::DoNotOptimize(url);
  benchmark::DoNotOptimize(headers);
}

void BM_CodexAttemptCold(benchmark::State& state) {
  // More texts than a thread keeps, taken in turn: every attempt reads a text afresh.
  std::vector<Provider> providers;
  for (int i = 0; i < 16; ++i) providers.push_back(provider(config_text(i)));
  const std::string endpoint = "/v1/responses";
  std::size_t next = 0;
  for (auto _ : state) {
    one_attempt(providers[next], endpoint);
    next = (next + 1) % providers.size();
  }
  state.counters["config_bytes"] = static_cast<double>(config_text(0).size());
}
BENCHMARK(BM_CodexAttemptCold)->Unit(benchmark::kMicrosecond);

void BM_CodexAttemptWarm(benchmark::State& state) {
  const Provider p = provider(config_text(0));
  const std::string endpoint = "/v1/responses";
  for (auto _ : state) one_attempt(p, endpoint);
}
BENCHMARK(BM_CodexAttemptWarm)->Unit(benchmark::kMicrosecond);

// The yardstick: one parse of a text of the same size (a Cold attempt should cost little more).
void BM_OneParseOfTheText(benchmark::State& state) {
  std::vector<std::string> texts;
  for (int i = 0; i < 16; ++i) texts.push_back(config_text(i));
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vevodaz::parse_toml_shared(texts[next]));
    next = (next + 1) % texts.size();
  }
}
BENCHMARK(BM_OneParseOfTheText)->Unit(benchmark::kMicrosecond);

}  // namespace

