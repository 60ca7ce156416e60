// The request shaping steps of one forwarding attempt over the shared Anthropic request body (about
// 400 KB): model mapping with the "[1m]" strip, image detection and prevention for a text-only
// model, the Copilot steps, cache breakpoints, and Codex quota protection's admission with a fresh
// snapshot and its observation of an answer's headers.
//
// Steps that change the body get a fresh copy of it before each iteration, made with the timer
// paused: what is measured is the step on the body the forwarder's one copy per attempt gives it.
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "bench/anthropic_request.h"
#include "engine/core/provider.h"
#include "engine/database/dao/feature_configs.h"
#include "engine/formats/text/base64.h"
#include "engine/proxy/model_mapper/model_mapper.h"
#include "engine/proxy/rectifiers/cache_injector.h"
#include "engine/proxy/rectifiers/copilot_optimizer.h"
#include "engine/proxy/rectifiers/media_sanitizer.h"
#include "engine/proxy/resilience/codex_quota_protection.h"

namespace {

namespace json = boost::json;
using namespace vevodaz;
using namespace vevodaz::proxy;

// The shared body with two images in the last user turn.
json::value body_with_images() {
  json::object request = bench::anthropic_request();
  json::array& messages = request["messages"].as_array();
  json::array& content = messages[messages.size() - 2].as_object()["content"].as_array();
  for (int i = 0; i < 2; ++i) {
    content.push_back(json::object{
        {"type", "image"},
        {"source", json::object{{"type", "base64"}, {"media_type", "image/png"}, {"data", std::string(4096, 'A')}}}});
  }
  return request;
}

void BM_ModelMappingAndOneMStrip(benchmark::State& state) {
  Provider provider;
  provider.settings_config = json::parse(
      R"({"env":{"ANTHROPIC_DEFAULT_SONNET_MODEL":"acme-sonnet[1m]","ANTHROPIC_DEFAULT_HAIKU_MODEL":"acme-haiku"}})");
  json::value body = bench::anthropic_request();
  for (auto _ : state) {
    body.as_object()["model"] = "claude-sonnet-4-5[1m]";
    body = proxy::model_mapper::apply_model_mapping(std::move(body), provider).body;
    body = proxy::model_mapper::strip_one_m_suffix_for_upstream_from_body(std::move(body));
    benchmark::DoNotOptimize(body);
  }
  if (body.at("model") != "acme-sonnet") state.SkipWithError("the model was not mapped");
}
BENCHMARK(BM_ModelMappingAndOneMStrip);

void BM_ImageDetectionAndPrevention(benchmark::State& state) {
  const json::value original = body_with_images();
  const json::value settings = json::parse(R"({"models":[{"id":"claude-sonnet-4-5","input_modalities":["text"]}]})");
  std::size_t replaced = 0;
  json::value body;
  for (auto _ : state) {
    state.PauseTiming();
    body = original;  // the last iteration's body is freed here, untimed
    state.ResumeTiming();
    const bool has_images = media_sanitizer::contains_image_blocks(body);
    replaced = media_sanitizer::replace_images_for_text_only_model(body, settings, false);
    benchmark::DoNotOptimize(has_images);
  }
  if (replaced != 2) state.SkipWithError("the images were not replaced");
}
BENCHMARK(BM_ImageDetectionAndPrevention)->Unit(benchmark::kMicrosecond);

void BM_CopilotSteps(benchmark::State& state) {
  const json::value original = bench::anthropic_request();
  json::value body;
  for (auto _ : state) {
    state.PauseTiming();
    body = original;
    state.ResumeTiming();
    auto verdict = copilot_optimizer::classify_request(body, true, true, true);
    copilot_optimizer::strip_thinking_blocks(body);
    copilot_optimizer::sanitize_orphan_tool_results(body);
    copilot_optimizer::merge_tool_results(body);
    std::string id = copilot_optimizer::deterministic_request_id(body, "session-1");
    benchmark::DoNotOptimize(verdict);
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_CopilotSteps)->Unit(benchmark::kMicrosecond);

void BM_CacheInjection(benchmark::State& state) {
  json::object plain = bench::anthropic_request();
  plain["system"] = "be brief";  // no breakpoint yet anywhere but where the injector puts them
  const json::value original = plain;
  database::OptimizerConfig config;
  config.enabled = true;
  json::value body;
  for (auto _ : state) {
    state.PauseTiming();
    body = original;
    state.ResumeTiming();
    cache_injector::inject(body, config);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_CacheInjection)->Unit(benchmark::kMicrosecond);

std::string login_token() {
  using formats::text::Base64Alphabet;
  return formats::text::base64_encode(R"({"alg":"RS256","typ":"JWT"})", Base64Alphabet::kUrlSafe, false) + "." +
         formats::text::base64_encode(
             R"({"sub":"auth0|user-1234567890","exp":1750000000,"https://api.openai.com/auth":{"chatgpt_plan_type":"pro"}})",
             Base64Alphabet::kUrlSafe, false) +
         "." + std::string(342, 's');
}

// What admission does for a request whose account has a fresh snapshot: the account key, the
// lookup and the threshold check.
void BM_QuotaAdmissionWithAFreshSnapshot(benchmark::State& state) {
  const std::string token = login_token();
  HeaderMap request;
  request.append("authorization", "Bearer " + token);
  request.append("chatgpt-account-id", "7f0c2b9e-1d1a-4c55-9f8e-1234567890ab");
  const settings::CodexQuotaProtection record;
  codex_quota::QuotaCache cache;
  const std::int64_t now = 1'750'000'000;
  auto account = codex_quota::account_id_header(request);
  cache.insert(codex_quota::account_key(token, account),
               codex_quota::Snapshot{codex_quota::UsageWindow{40.0, now + 3600}, codex_quota::UsageWindow{20.0, now + 86400},
                                     static_cast<std::uint64_t>(now)});
  for (auto _ : state) {
    auto id = codex_quota::account_id_header(request);
    const std::string key = codex_quota::account_key(token, id);
    auto snapshot = cache.fresh(key, now);
    auto verdict = snapshot->check(record);
    benchmark::DoNotOptimize(verdict);
  }
}
BENCHMARK(BM_QuotaAdmissionWithAFreshSnapshot);

void BM_QuotaObserveResponse(benchmark::State& state) {
  const std::string token = login_token();
  HeaderMap request;
  request.append("chatgpt-account-id", "7f0c2b9e-1d1a-4c55-9f8e-1234567890ab");
  HeaderMap answer;
  for (const auto& [name, value] : std::initializer_list<std::pair<const char*, const char*>>{
           {"content-type", "text/event-stream"},
           {"x-request-id", "req_0123456789abcdef"},
           {"openai-processing-ms", "125"},
           {"x-codex-primary-used-percent", "42.5"},
           {"x-codex-primary-window-minutes", "300"},
           {"x-codex-primary-reset-after-seconds", "9000"},
           {"x-codex-primary-reset-at", "1750009000"},
           {"x-codex-secondary-used-percent", "18"},
           {"x-codex-secondary-window-minutes", "10080"},
           {"x-codex-secondary-reset-after-seconds", "400000"},
           {"x-codex-secondary-reset-at", "1750400000"},
           {"cf-ray", "8f0c2b9e1d1a4c55-SJC"}}) {
    answer.append(name, value);
  }
  const settings::CodexQuotaProtection record;
  codex_quota::QuotaCache cache;
  for (auto _ : state) {
    codex_quota::observe_response(cache, record, token, request, answer, 1'750'000'000);
  }
  if (cache.size() != 1) state.SkipWithError("nothing was observed");
}
BENCHMARK(BM_QuotaObserveResponse);

}  // namespace
