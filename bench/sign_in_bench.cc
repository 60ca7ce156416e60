// Token access of the signed-in accounts (ChatGPT, xAI) while the token is cached: what every
// proxied request of an account-backed provider pays before it is sent. Aim: at most 5 µs a call,
// from one thread and from 8 at once, with no network request and no refresh lock.
//
// A GitHub Copilot request's sign-in work for an account whose token, API base and model list are
// cached: the migration check, the account's domain, its token, its API base and the record of the
// requested model in its 60-model list. Aim: at most 10 µs a call, no request, no copy of the list.
//
// Copilot model ids: `normalize_to_copilot_id` and `match_copilot_model` of a client's Claude id
// against a 60-model list. Aim: at most 20 µs a call.
//
// Each token benchmark iteration is a batch of kBatch calls awaited in one coroutine on the calling
// thread's own io_context. "ns_per_call" is one thread's wall time per call; "ns_per_call_all" the
// wall time per call of all threads together. "token_requests" counts the token endpoint's
// requests during the timed part (it must stay 0).
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/loopback_bench.h"
#include "engine/proxy/providers/copilot_model_map.h"
#include "engine/proxy/sign_in/codex_oauth_auth.h"
#include "engine/proxy/sign_in/copilot_auth_manager.h"
#include "engine/proxy/sign_in/xai_oauth_auth.h"

namespace {

namespace asio = boost::asio;
using vevodaz::bench::BenchHome;
using vevodaz::proxy::providers::codex_oauth_auth::CodexOAuthManager;
using vevodaz::proxy::providers::copilot_auth::CopilotAuthManager;
using vevodaz::proxy::providers::xai_oauth_auth::XaiOAuthManager;

constexpr int kBatch = 1000;

std::string copilot_models_body();

// A loopback GitHub and Copilot API with canned answers: every GET whose path is a key of
// `answers` gets its JSON; anything else 404. Counts the requests.
class CannedGets {
 public:
  CannedGets(asio::io_context& io, std::map<std::string, std::string> answers)
      : answers_(std::move(answers)),
        server_(io, [this](const vevodaz::bench::LoopbackServer::Request& req, asio::ip::tcp::socket& socket) {
          return serve(req, socket);
        }) {}
  std::string base() const { return server_.base(); }
  std::uint64_t requests() const { return requests_.load(); }

 private:
  asio::awaitable<bool> serve(const vevodaz::bench::LoopbackServer::Request& req, asio::ip::tcp::socket& socket) {
    namespace http = boost::beast::http;
    ++requests_;
    auto it = answers_.find(std::string(req.target()));
    if (it == answers_.end()) co_return co_await vevodaz::bench::write_json(socket, req, http::status::not_found, "{}");
    co_return co_await vevodaz::bench::write_json(socket, req, http::status::ok, it->second);
  }

  const std::map<std::string, std::string> answers_;
  std::atomic<std::uint64_t> requests_{0};
  vevodaz::bench::LoopbackServer server_;  // last: it serves from the members above
};

struct World {
  BenchHome home{"vevodaz-sign-in"};
  vevodaz::bench::Pool pool{1};
  vevodaz::bench::CannedUpstream token_endpoint{pool.io(), "/oauth/token",
                                                R"({"access_token":"at-bench","expires_in":86400})", {}};
  CannedGets github{pool.io(),
                    {{"/copilot_internal/v2/token", R"({"token":"tid-bench","expires_at":4102444800})"},
                     {"/copilot_internal/user",
                      R"({"copilot_plan":"individual","quota_reset_date":"2030-01-01","quota_snapshots":{)"
                      R"("chat":{"entitlement":0,"remaining":0,"percent_remaining":100,"unlimited":true},)"
                      R"("completions":{"entitlement":0,"remaining":0,"percent_remaining":100,"unlimited":true},)"
                      R"("premium_interactions":{"entitlement":300,"remaining":300,"percent_remaining":100,)"
                      R"("unlimited":false}}})"},
                     {"/models", copilot_models_body()}}};
  std::shared_ptr<CodexOAuthManager> codex;
  std::shared_ptr<XaiOAuthManager> xai;
  std::shared_ptr<CopilotAuthManager> copilot;

  World() {
    const auto dir = home.path() / ".vantrel" / "vevodaz";
    std::filesystem::create_directories(dir);
    // An unsigned JWT with a subject: the account can prove who it is.
    const std::string id_token = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJ1c2VyLTEifQ.sig";
    std::FILE* f = std::fopen((dir / "codex_oauth_auth.json").c_str(), "w");
    std::fputs(fmt::format(R"({{"version":2,"accounts":{{"acct":{{"account_id":"acct","chatgpt_account_id":"ws",)"
                           R"("refresh_token":"rt","authenticated_at":1,"id_token":"{}"}}}}}})",
                           id_token)
                   .c_str(),
               f);
    std::fclose(f);
    f = std::fopen((dir / "xai_oauth_auth.json").c_str(), "w");
    std::fputs(R"({"version":1,"accounts":{"a":{"account_id":"a","refresh_token":"rx","authenticated_at":1}}})", f);
    std::fclose(f);

    auto settings = vevodaz::proxy::providers::codex_oauth_auth::CodexOAuthSettings::standard();
    settings.token_url = token_endpoint.base() + "/oauth/token";
    codex = CodexOAuthManager::create(dir, settings);
    xai = XaiOAuthManager::create(dir / "xai_oauth_auth.json");
    // One real refresh fills the ChatGPT cache; the xAI cache is filled as a refresh answer would.
    auto warm = asio::co_spawn(pool.io(), codex->get_valid_token_for_account("acct"), asio::use_future).get();
    if (!warm) std::abort();
    vevodaz::proxy::providers::xai_oauth_auth::OAuthTokenResponse answer{"at-xai", std::nullopt, std::nullopt, 86400};
    auto seeded = asio::co_spawn(pool.io(), xai->commit_refreshed_tokens("a", "rx", answer), asio::use_future).get();
    if (!seeded) std::abort();

    // The Copilot account's first request fills its token, API base and model list.
    f = std::fopen((dir / "copilot_auth.json").c_str(), "w");
    std::fputs(R"({"version":3,"accounts":{"12":{"github_token":"gho","user":{"login":"octo","id":12},)"
               R"("authenticated_at":1,"github_domain":"github.com"}}})",
               f);
    std::fclose(f);
    vevodaz::proxy::providers::copilot_auth::CopilotAuthSettings copilot_settings;
    copilot_settings.hosts.github_api_base = github.base();
    copilot_settings.hosts.copilot_api_base = github.base();
    copilot = CopilotAuthManager::create(dir / "copilot_auth.json", copilot_settings);
    auto filled = asio::co_spawn(pool.io(), copilot->get_model_record_for_account("12", "claude-sonnet-4.5"),
                                 asio::use_future)
                      .get();
    if (!filled || !*filled || github.requests() != 3) std::abort();
  }
};

World& world() {
  static World w;
  return w;
}

template <class Call>
void run_batches(benchmark::State& state, Call call, bool copilot = false) {
  World& w = world();
  asio::io_context io;  // this benchmark thread's own
  auto requests = [&] { return copilot ? w.github.requests() : w.token_endpoint.requests(); };
  const auto before = requests();
  for (auto _ : state) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kBatch; ++i) {
            auto token = co_await call(w);
            if (!token) std::abort();
            benchmark::DoNotOptimize(token->data());
          }
        },
        asio::detached);
    io.run();
    io.restart();
  }
  const double calls = static_cast<double>(state.iterations()) * kBatch * 1e-9;
  // One thread's wall time per call, and the wall time per call of all threads together (the CPU
  // cost of a call when the threads share one core).
  state.counters["ns_per_call"] = benchmark::Counter(
      calls, benchmark::Counter::kIsRate | benchmark::Counter::kInvert | benchmark::Counter::kAvgThreads);
  state.counters["ns_per_call_all"] =
      benchmark::Counter(calls, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["token_requests"] = static_cast<double>(requests() - before);
}

void BM_ChatGptCachedToken(benchmark::State& state) {
  run_batches(state, [](World& w) { return w.codex->get_valid_token_for_account("acct"); });
}
BENCHMARK(BM_ChatGptCachedToken)->Threads(1)->Threads(8)->UseRealTime();

void BM_XaiCachedToken(benchmark::State& state) {
  run_batches(state, [](World& w) { return w.xai->get_valid_token(); });
}
BENCHMARK(BM_XaiCachedToken)->Threads(1)->Threads(8)->UseRealTime();

// What the forwarder asks for one Copilot request of a bound account; the token is the result.
asio::awaitable<vevodaz::proxy::providers::copilot_auth::Outcome<std::string>> copilot_sign_in(World& w) {
  const CopilotAuthManager& m = *w.copilot;
  if (auto migrated = co_await m.ensure_migration_for_account("12"); !migrated) std::abort();
  if (m.get_account_domain("12") != "github.com") std::abort();
  auto token = co_await m.get_valid_token_for_account("12");
  std::string base = co_await m.get_api_endpoint("12");
  auto record = co_await m.get_model_record_for_account("12", "claude-sonnet-4-5-20250929");
  if (base.empty() || !record || !*record) std::abort();
  co_return token;
}

void BM_CopilotCachedSignIn(benchmark::State& state) { run_batches(state, copilot_sign_in, true); }
BENCHMARK(BM_CopilotCachedSignIn)->Threads(1)->Threads(8)->UseRealTime();

namespace copilot_model_map = vevodaz::proxy::providers::copilot_model_map;

// 60 models in the shape of a Copilot list: Claude, GPT and Gemini families with their endpoints,
// the requested model's family near the end so the matcher walks the whole list.
std::vector<copilot_model_map::CopilotModel> copilot_models() {
  std::vector<copilot_model_map::CopilotModel> models;
  for (int i = 0; i < 60; ++i) {
    copilot_model_map::CopilotModel m;
    switch (i % 4) {
      case 0: m.id = fmt::format("gpt-{}.{}", 4 + i / 20, i % 10); m.vendor = "OpenAI"; break;
      case 1: m.id = fmt::format("gemini-{}.{}-pro", 1 + i / 20, i % 10); m.vendor = "Google"; break;
      case 2: m.id = fmt::format("claude-haiku-{}.{}", 3 + i / 20, i % 10); m.vendor = "Anthropic"; break;
      default: m.id = fmt::format("claude-opus-{}.{}", 3 + i / 20, i % 10); m.vendor = "Anthropic"; break;
    }
    m.supported_endpoints = {"/chat/completions", "/v1/messages"};
    models.push_back(std::move(m));
  }
  copilot_model_map::CopilotModel sonnet;
  sonnet.id = "claude-sonnet-4.5";
  sonnet.vendor = "Anthropic";
  sonnet.supported_endpoints = {"/chat/completions", "/v1/messages"};
  models.back() = std::move(sonnet);
  return models;
}

std::string copilot_models_body() {
  std::string items;
  for (const auto& m : copilot_models()) {
    items += fmt::format(R"({}{{"id":"{}","name":"{}","vendor":"{}","model_picker_enabled":true,)"
                         R"("supported_endpoints":["/chat/completions","/v1/messages"]}})",
                         items.empty() ? "" : ",", m.id, m.id, m.vendor);
  }
  return fmt::format(R"({{"data":[{}]}})", items);
}

void BM_CopilotNormalizeId(benchmark::State& state) {
  for (auto _ : state) {
    auto id = copilot_model_map::normalize_to_copilot_id("claude-sonnet-4-5-20250929[1m]");
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_CopilotNormalizeId);

// The requested id, the preference, and whether it is found exactly (else by the family fallback).
void BM_CopilotMatchModel(benchmark::State& state) {
  const auto models = copilot_models();
  const std::string_view requested = state.range(0) == 0 ? "claude-sonnet-4-5-20250929" : "claude-opus-4-20250514";
  for (auto _ : state) {
    auto match = copilot_model_map::match_copilot_model(requested, models,
                                                        copilot_model_map::CopilotTransportPreference::ChatOnly);
    benchmark::DoNotOptimize(match);
  }
}
BENCHMARK(BM_CopilotMatchModel)->Arg(0)->Arg(1);

}  // namespace
