// The stored Claude accounts' registry as its callers use it, in a private temporary home whose
// default Claude Code configuration is realistic: a 1.5 MB ~/.claude.json (projects with their
// history, ten MCP servers), a settings.json and a CLAUDE.md.
//
// LabelsOnDisk: the tray's labels of 20 stored accounts (one registry read and parse).
// SyncAllShared: the shared layer mirrored into each of 5 stored accounts, as MCP sync runs it
// after changing a server (the accounts already mirrored once, so this is the steady state).
//
//   build/<release dir>/bench/claude_account_registry_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "engine/formats/json/writer.h"
#include "engine/services/claude_account/layout.h"
#include "engine/services/claude_account/registry.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace ca = vevodaz::services::claude_account;

void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string pretty(const json::value& v) { return vevodaz::formats::json::write_pretty(v).value(); }

// ~/.claude.json of a long-used Claude Code: about 1.5 MB, mostly per-project history.
json::value default_global_config() {
  json::object root;
  root["numStartups"] = 812;
  root["theme"] = "dark";
  root["hasCompletedOnboarding"] = true;
  json::object servers;
  for (int i = 0; i < 10; ++i) {
    servers[fmt::format("server-{}", i)] = json::object{{"command", "npx"}, {"args", json::array{"-y", fmt::format("@acme/mcp-{}", i)}}};
  }
  root["mcpServers"] = std::move(servers);
  json::object projects;
  std::size_t bytes = 0;
  for (int p = 0; bytes < 1'500'000; ++p) {
    json::array history;
    for (int h = 0; h < 40; ++h) {
      std::string line = fmt::format("refactor the request handler {} of project {} and keep the tests passing ", h, p);
      bytes += line.size() + 32;
      history.push_back(json::object{{"display", std::move(line)}, {"pastedContents", json::object{}}});
    }
    projects[fmt::format("/home/user/src/project-{}", p)] =
        json::object{{"history", std::move(history)}, {"allowedTools", json::array{}}, {"hasTrustDialogAccepted", true}};
  }
  root["projects"] = std::move(projects);
  return root;
}

// A private home with the default configuration and `count` stored accounts, each mirrored once.
class AccountsHome {
 public:
  explicit AccountsHome(int count) {
    std::string pattern = (fs::temp_directory_path() / "vevodaz-accounts-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    root_ = pattern;
    for (const char* var : {"VEVODAZ_TEST_HOME", "HOME"}) ::setenv(var, root_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / ".local/share").c_str(), 1);
    write(root_ / ".claude.json", pretty(default_global_config()));
    write(root_ / ".claude" / "settings.json",
          pretty(json::object{{"model", "opus"}, {"permissions", json::object{{"allow", json::array{"Bash(npm test)"}}}},
                              {"env", json::object{{"DISABLE_TELEMETRY", "1"}}}}));
    write(root_ / ".claude" / "CLAUDE.md", "# House rules\n\nKeep changes small.\n");
    engine_ = root_ / ".vantrel" / "vevodaz";
    std::map<std::string, ca::AccountData> accounts;
    for (int i = 0; i < count; ++i) {
      const std::string id = fmt::format("{:032x}", i + 1);
      std::optional<std::string> email;
      if (i % 2 == 0) email = fmt::format("user{}@example.com", i);
      accounts[fmt::format("{:08x}-account-{}:org-{}", i, i, i % 3)] =
          ca::AccountData{id, email, fmt::format("Org {}", i % 3), std::nullopt, std::nullopt, 1700000000 + i};
      fs::create_directories(ca::layout::config_dir(engine_, id));
    }
    if (!ca::persist_store(engine_, accounts)) std::abort();
    ca::sync_all_shared(engine_);
  }
  ~AccountsHome() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& engine() const { return engine_; }

 private:
  fs::path root_;
  fs::path engine_;
};

void BM_LabelsOnDisk(benchmark::State& state) {
  AccountsHome home(20);
  for (auto _ : state) {
    auto labels = ca::labels_on_disk(home.engine());
    if (labels.size() != 20) std::abort();
    benchmark::DoNotOptimize(labels);
  }
}
BENCHMARK(BM_LabelsOnDisk)->Unit(benchmark::kMicrosecond);

void BM_SyncAllShared(benchmark::State& state) {
  AccountsHome home(5);
  for (auto _ : state) ca::sync_all_shared(home.engine());
}
BENCHMARK(BM_SyncAllShared)->Unit(benchmark::kMillisecond);

}  // namespace
