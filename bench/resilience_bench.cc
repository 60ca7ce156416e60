// The resilience steps of every forwarded attempt, without the network: admission through the
// provider router (breaker lookup plus `allow_request`) and the breaker update of the outcome
// (the in-memory half of `record_result`; the health row is database_bench's).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/value.hpp>

#include "engine/database/database.h"
#include "engine/formats/json/reader.h"
#include "engine/proxy/handler_context.h"
#include "engine/proxy/http_message.h"
#include "engine/proxy/resilience/circuit_breaker.h"
#include "engine/proxy/resilience/provider_router.h"

namespace {

namespace asio = boost::asio;
using vevodaz::AppType;
using vevodaz::proxy::CircuitBreaker;
using vevodaz::proxy::CircuitBreakerConfig;
using vevodaz::proxy::ProviderPermit;
using vevodaz::proxy::ProviderRouter;

// The breaker alone: one admission and one recorded success.
void BM_BreakerAllowAndRecord(benchmark::State& state) {
  CircuitBreaker breaker(CircuitBreakerConfig{}, "claude:relay");
  for (auto _ : state) {
    auto admitted = breaker.allow_request();
    breaker.record_success(admitted.used_half_open_permit);
    benchmark::DoNotOptimize(admitted);
  }
}
BENCHMARK(BM_BreakerAllowAndRecord);

asio::awaitable<void> admit_and_record(benchmark::State& state, ProviderRouter& router, const std::string& id) {
  // Warm: the breaker exists (as after a request's chain was built).
  co_await router.get_or_create_circuit_breaker(AppType::Claude, id);
  for (auto _ : state) {
    ProviderPermit permit = co_await router.allow_provider_request(AppType::Claude, id);
    if (!permit.allowed) std::abort();
    auto breaker = co_await router.get_or_create_circuit_breaker(AppType::Claude, id);
    breaker->record_success(permit.settle());
  }
}

// Admission through the router plus the breaker update, as the forwarder runs them per attempt,
// with 50 other providers' breakers in the map.
void BM_RouterAdmissionAndBreakerUpdate(benchmark::State& state) {
  ProviderRouter router(nullptr);
  asio::io_context io;
  auto warm = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 50; ++i) co_await router.get_or_create_circuit_breaker(AppType::Claude, std::to_string(i));
  };
  asio::co_spawn(io, warm(), asio::detached);
  io.run();
  io.restart();
  const std::string id = "relay-provider-0001";
  asio::co_spawn(io, admit_and_record(state, router, id), asio::detached);
  io.run();
}
BENCHMARK(BM_RouterAdmissionAndBreakerUpdate);

// ---- Request context ----

// `RequestContext::create` for a Claude request on a realistic database: a routed provider among
// twenty, a failover queue of five, stored feature records, a live-state file; failover on, so the
// chain comes from the router with its breakers.
class ContextBench {
 public:
  ContextBench() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vevodaz-ctx-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    home_ = pattern;
    ::setenv("VEVODAZ_TEST_HOME", home_.c_str(), 1);
    auto db = vevodaz::database::Database::init({});
    if (!db) std::abort();
    db_ = std::move(*db);
    for (int i = 0; i < 20; ++i) {
      vevodaz::Provider p;
      p.id = "p" + std::to_string(i);
      p.name = "Provider " + std::to_string(i);
      p.settings_config = boost::json::object{
          {"env", boost::json::object{{"ANTHROPIC_BASE_URL", "https://relay.example/" + p.id},
                                      {"ANTHROPIC_AUTH_TOKEN", "sk-bench"}}}};
      p.sort_index = static_cast<std::uint64_t>(i);
      p.in_failover_queue = i < 5;
      if (!db_->save_provider(vevodaz::AppType::Claude, p)) std::abort();
    }
    if (!db_->set_setting("rectifier_config", R"({"enabled":true,"requestThinkingBudget":false})")) std::abort();
    if (!db_->set_setting("optimizer_config", R"({"enabled":true})")) std::abort();
    if (!db_->set_setting("copilot_optimizer_config", R"({"warmupModel":"gpt-5-mini"})")) std::abort();
    if (!db_->set_proxy_flags_sync(vevodaz::AppType::Claude, true, true)) std::abort();
    std::filesystem::create_directories(home_ / ".vantrel" / "vevodaz");
    std::ofstream(home_ / ".vantrel" / "vevodaz" / "live-state.json")
        << R"({"apps":{"claude":{"mode":"proxy","proxy_route":"p0"}}})";
    state_ = vevodaz::proxy::ProxyState::create(vevodaz::proxy::ProxyConfig{}, db_, nullptr);
    auto body = vevodaz::formats::json::parse(
        R"({"model":"claude-sonnet-4","metadata":{"user_id":"user_ab_account_cd_session_5f1c"},"messages":[]})");
    if (!body) std::abort();
    body_ = std::move(*body);
    headers_.append("x-claude-code-session-id", "5f1c2d3e-0000-4000-8000-000000000000");
  }
  ~ContextBench() {
    state_ = {};
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  boost::asio::awaitable<bool> once() {
    auto context = co_await vevodaz::proxy::RequestContext::create(state_, body_, headers_, vevodaz::AppType::Claude,
                                                                  "Claude", "claude", std::nullopt);
    co_return context.has_value() && context->providers.size() == 5;
  }

 private:
  std::filesystem::path home_;
  std::shared_ptr<vevodaz::database::Database> db_;
  vevodaz::proxy::ProxyState state_;
  boost::json::value body_;
  vevodaz::proxy::HeaderMap headers_;
};

void BM_RequestContextNew(benchmark::State& state) {
  static ContextBench bench;  // one database for every run of the benchmark
  boost::asio::io_context io;
  for (auto _ : state) {
    auto done = boost::asio::co_spawn(io, bench.once(), boost::asio::use_future);
    io.restart();
    io.run();
    if (!done.get()) {
      state.SkipWithError("context failed");
      break;
    }
  }
}
BENCHMARK(BM_RequestContextNew)->Unit(benchmark::kMicrosecond);

}  // namespace
