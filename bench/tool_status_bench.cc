// What one status poll of the tool page asks of the engine bridge: `written` for the fifteen
// engine-managed tools, each with 20 stored providers, three of them (Claude Code, Gemini CLI,
// Grok Build) connected and in use. The page polls after every change; the target is well
// under 10 ms for the whole list.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "engine/core/app_state.h"
#include "engine/database/database.h"
#include "engine/services/proxy/proxy_service.h"
#include "engine/settings/accessors.h"
#include "tool-config/local_route.h"
#include "tool-config/stored.h"
#include "tool-config/tool.h"
#include "tool-config/vevodaz.h"

namespace {

using vevodaz::AppType;
namespace tc = vevodaz::tool_config;

constexpr int kRowsPerTool = 20;

// A fresh home (VEVODAZ_TEST_HOME) with its engine database, shared by every benchmark of the run.
class BenchHome {
 public:
  BenchHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vevodaz-status-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir_ = pattern;
    ::setenv("VEVODAZ_TEST_HOME", dir_.c_str(), 1);
    auto db = vevodaz::database::Database::init();
    if (!db) std::abort();
    for (tc::Tool tool : tc::kAllTools) {
      const auto kind = tc::engine_kind(tool);
      if (!kind) continue;
      const bool connected = *kind == AppType::Claude || *kind == AppType::Gemini || *kind == AppType::GrokBuild;
      for (int i = 0; i < kRowsPerTool; ++i) {
        vevodaz::Provider p;
        p.id = fmt::format("relay-{:02}", i);
        p.name = connected && i == kRowsPerTool - 1 ? "vantrel" : fmt::format("Relay {}", i);
        if (connected && i == kRowsPerTool - 1) p.notes = tc::Stored{"team plan", {}}.text();
        p.settings_config = boost::json::object{
            {"env", boost::json::object{{"ANTHROPIC_BASE_URL", fmt::format("https://relay{}.example/v1", i)},
                                        {"ANTHROPIC_AUTH_TOKEN", "sk-bench-token-0123456789abcdef"}}}};
        if (!(*db)->save_provider(*kind, p)) std::abort();
      }
      if (connected) {
        const std::string ours = fmt::format("relay-{:02}", kRowsPerTool - 1);
        if (!(*db)->set_current_provider(*kind, ours)) std::abort();
        if (!vevodaz::settings::set_current_provider(*kind, ours)) std::abort();
      }
    }
    state_ = std::make_shared<vevodaz::AppState>(
        vevodaz::AppState::create(*db, nullptr, vevodaz::services::proxy::ProxyService::create(*db)));
    bridge_ = tc::engine_bridge(state_, tc::pending_local_route());
  }
  ~BenchHome() {
    bridge_.reset();
    state_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  tc::EngineBridge& bridge() { return *bridge_; }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<vevodaz::AppState> state_;
  std::unique_ptr<tc::EngineBridge> bridge_;
};

BenchHome& home() {
  static BenchHome h;
  return h;
}

void BM_WrittenForEveryEngineTool(benchmark::State& s) {
  auto& bridge = home().bridge();
  for (auto _ : s) {
    int connected = 0;
    for (tc::Tool tool : tc::kAllTools) {
      const auto kind = tc::engine_kind(tool);
      if (!kind) continue;
      auto found = bridge.written(tool, *kind, "vantrel");
      if (!found) std::abort();
      if (*found && (*found)->in_use) ++connected;
    }
    if (connected != 3) std::abort();
    benchmark::DoNotOptimize(connected);
  }
}
BENCHMARK(BM_WrittenForEveryEngineTool)->Unit(benchmark::kMillisecond);

}  // namespace
