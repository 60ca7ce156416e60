// Claude Desktop's per-request model mapping on the gateway path: a parsed Messages body of about
// 1 MB (long system prompt, ~300 turns, assistant turns with thinking and tool use) for a provider
// with 200 model routes and a MiMo upstream, so the routes are resolved and every tool turn is
// normalised. The body is moved in and out, as the forwarder does; the copy that gives each
// iteration a fresh body is outside the timing.
//
// GatewayCheck: the gateway token check of one request with the headers Claude Desktop sends, the
// token read through the engine (stored in a database under a private temporary home), accepted
// and refused; /ThroughBlockingPool is the same check as the proxy's route handler runs it, one
// trip to the blocking pool and back to an io thread included.
//
//   build/<release dir>/bench/claude_desktop_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "engine/core/provider.h"
#include "engine/database/database.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/handlers/claude_desktop_gateway.h"
#include "engine/proxy/handlers/proxy_route_handlers.h"
#include "engine/tools/claude_desktop_config.h"

namespace {

namespace json = boost::json;
namespace cdc = vevodaz::claude_desktop_config;

std::string filler(int seed, std::size_t bytes) {
  static constexpr std::string_view kWords[] = {"the", "request", "proxy", "tool", "model", "stream", "模型", "token"};
  std::string out;
  out.reserve(bytes + 16);
  for (int i = 0; out.size() < bytes; ++i) {
    out += kWords[static_cast<std::size_t>(seed * 7 + i * 5) % std::size(kWords)];
    out += ' ';
  }
  return out;
}

json::value make_body(std::string_view model) {
  json::object body;
  body["model"] = model;
  body["max_tokens"] = 8192;
  body["stream"] = true;
  body["system"] = filler(1, 200 * 1024);
  json::array messages;
  for (int i = 0; i < 300; ++i) {
    if (i % 2 == 0) {
      json::array content{json::object{{"type", "tool_result"}, {"tool_use_id", fmt::format("t{}", i)},
                                       {"content", filler(i, 4300)}}};
      messages.push_back(json::object{{"role", "user"}, {"content", std::move(content)}});
    } else {
      json::array content;
      if (i % 3 == 0) content.push_back(json::object{{"type", "thinking"}, {"thinking", filler(i, 200)}, {"signature", "sig"}});
      content.push_back(json::object{{"type", "text"}, {"text", filler(i, 900)}});
      content.push_back(json::object{{"type", "tool_use"}, {"id", fmt::format("t{}", i + 1)}, {"name", "Read"},
                                     {"input", json::object{{"path", "/src/main.cc"}}}});
      messages.push_back(json::object{{"role", "assistant"}, {"content", std::move(content)}});
    }
  }
  body["messages"] = std::move(messages);
  return body;
}

vevodaz::Provider make_provider() {
  vevodaz::Provider p;
  p.id = "mimo";
  p.name = "MiMo";
  p.settings_config =
      vevodaz::formats::json::parse(R"({"env":{"ANTHROPIC_BASE_URL":"https://api.xiaomimimo.com/anthropic","ANTHROPIC_AUTH_TOKEN":"k"}})")
          .value();
  vevodaz::ProviderMeta meta;
  for (int i = 0; i < 200; ++i) {
    meta.claude_desktop_model_routes[fmt::format("mimo-route-{:03}", i)] = {fmt::format("mimo-v2-{:03}", i), {}, {}};
  }
  p.meta = std::move(meta);
  return p;
}

void BM_MapRequest(benchmark::State& state, std::string model) {
  const vevodaz::Provider provider = make_provider();
  const json::value source = make_body(model);
  state.counters["body_bytes"] = static_cast<double>(vevodaz::formats::json::write_compact(source).value().size());
  for (auto _ : state) {
    state.PauseTiming();
    json::value body = source;
    state.ResumeTiming();
    auto mapped = cdc::map_proxy_request_model(std::move(body), provider);
    if (!mapped) state.SkipWithError("mapping failed");
    benchmark::DoNotOptimize(mapped);
    state.PauseTiming();
    mapped = json::value();  // freeing the body is the caller's work, not the mapping's
    state.ResumeTiming();
  }
}

// The last route in listing order (an exact desktop id), and a family fallback.
BENCHMARK_CAPTURE(BM_MapRequest, exact_id, std::string("claude-haiku-4-5"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MapRequest, family_fallback, std::string("claude-opus-4-1"))->Unit(benchmark::kMicrosecond);

void BM_ModelRoutes(benchmark::State& state) {
  const vevodaz::Provider provider = make_provider();
  for (auto _ : state) {
    auto routes = cdc::proxy_model_routes(provider);
    benchmark::DoNotOptimize(routes);
  }
}
BENCHMARK(BM_ModelRoutes)->Unit(benchmark::kMicrosecond);

// A private temporary home, so the bench's database never touches the user's own files.
class GatewayHome {
 public:
  GatewayHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vevodaz-gateway-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    root_ = pattern;
    for (const char* var : {"VEVODAZ_TEST_HOME", "HOME"}) ::setenv(var, root_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / ".local/share").c_str(), 1);
  }
  ~GatewayHome() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

 private:
  std::filesystem::path root_;
};

// What Claude Desktop's gateway client sends besides the body.
vevodaz::proxy::HttpRequest gateway_request(const std::string& credential) {
  vevodaz::proxy::HttpRequest request;
  request.method = "POST";
  request.target = "/claude-desktop/v1/messages";
  auto& h = request.headers;
  h.append("host", "127.0.0.1:15721");
  h.append("accept", "application/json");
  h.append("anthropic-version", "2023-06-01");
  h.append("anthropic-beta", "interleaved-thinking-2025-05-14,fine-grained-tool-streaming-2025-05-14");
  h.append("content-type", "application/json");
  h.append("user-agent", "Claude/1.0.0 (linux)");
  h.append("x-stainless-arch", "x64");
  h.append("x-stainless-lang", "js");
  h.append("x-stainless-os", "Linux");
  h.append("x-stainless-runtime", "node");
  h.append("x-stainless-retry-count", "0");
  h.append("authorization", "Bearer " + credential);
  h.append("content-length", "1048576");
  return request;
}

void BM_GatewayCheck(benchmark::State& state, bool accepted) {
  spdlog::set_level(spdlog::level::err);
  GatewayHome home;
  auto db = vevodaz::database::Database::init();
  if (!db) return state.SkipWithError(db.error().to_string().c_str());
  const auto proxy_state = vevodaz::proxy::ProxyState::create(vevodaz::proxy::ProxyConfig{}, *db, nullptr);
  auto token = cdc::get_or_create_gateway_token(**db);
  if (!token) return state.SkipWithError(token.error().to_string().c_str());
  std::string credential = *token;
  if (!accepted) credential.back() = credential.back() == '0' ? '1' : '0';
  const vevodaz::proxy::HttpRequest request = gateway_request(credential);
  for (auto _ : state) {
    auto checked = vevodaz::proxy::handlers::validate_claude_desktop_gateway_auth(proxy_state, request.headers);
    if (checked.has_value() != accepted) state.SkipWithError("unexpected outcome");
    benchmark::DoNotOptimize(checked);
  }
}
BENCHMARK_CAPTURE(BM_GatewayCheck, Accepted, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_GatewayCheck, Refused, false)->Unit(benchmark::kMicrosecond);

void BM_GatewayCheckThroughBlockingPool(benchmark::State& state) {
  namespace asio = boost::asio;
  spdlog::set_level(spdlog::level::err);
  GatewayHome home;
  auto db = vevodaz::database::Database::init();
  if (!db) return state.SkipWithError(db.error().to_string().c_str());
  const auto proxy_state = vevodaz::proxy::ProxyState::create(vevodaz::proxy::ProxyConfig{}, *db, nullptr);
  auto token = cdc::get_or_create_gateway_token(**db);
  if (!token) return state.SkipWithError(token.error().to_string().c_str());
  const vevodaz::proxy::HttpRequest request = gateway_request(*token);
  vevodaz::proxy::handlers::ProxyRouteHandlers handlers;

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  for (auto _ : state) {
    auto checked = asio::co_spawn(io, handlers.validate_claude_desktop_gateway_auth(proxy_state, request),
                                  asio::use_future)
                       .get();
    if (!checked) state.SkipWithError("refused");
    benchmark::DoNotOptimize(checked);
  }
  work.reset();
  runner.join();
}
BENCHMARK(BM_GatewayCheckThroughBlockingPool)->Unit(benchmark::kMicrosecond);

}  // namespace
