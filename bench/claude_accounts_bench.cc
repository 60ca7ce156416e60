// Stored Claude accounts on disk, in a private temporary home.
//
//   build/<release dir>/bench/claude_accounts_bench
//
//   - SyncShared/SmallAccount: `sync_shared` of one account directory that is already mirrored (its
//     eleven links in place, nothing changed since), against a default configuration whose
//     ".claude.json" is about 1.5 MB (a few hundred projects with their prompt history, six MCP
//     servers) and a settings file with the usual keys. The account's own ".claude.json" is a
//     fresh profile (a few KB). Each run reads both settings files and both global config files,
//     compares, and rewrites only the mirror state.
//   - SyncShared/LargeAccount: the same with an account ".claude.json" that has grown to 1.5 MB too
//     (Claude Code keeps its projects there when it runs for that account).
//   - SyncAllShared: the shared layer mirrored into each of 5 stored accounts, as MCP sync runs it
//     after changing a server (the accounts already mirrored once: the steady state).
//   - LabelsOnDisk: the tray's labels of 20 stored accounts (one registry read and parse).
//   - SwitchStoredAccounts: Claude Code's default login switched from one stored account to the
//     other and the journal confirmed, alternately, with the 1.5 MB default ".claude.json" (its
//     "oauthAccount" rewritten by each switch) and the logins in ".credentials.json" files.
// Logging is set to errors only.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <fstream>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "engine/core/config.h"
#include "engine/formats/json/writer.h"
#include "engine/services/claude_account/accounts.h"
#include "engine/services/claude_account/layout.h"
#include "engine/services/claude_account/registry.h"
#include "engine/services/claude_account/shared.h"
#include "engine/services/claude_account/snapshot/journal.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace vevodaz;

constexpr std::size_t kGlobalConfigBytes = 1536 * 1024;

// A private temporary home, so the bench never touches the user's own files.
class BenchHome {
 public:
  BenchHome() {
    std::string pattern = (fs::temp_directory_path() / "vevodaz-accounts-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    root_ = pattern;
    for (const char* var : {"VEVODAZ_TEST_HOME", "HOME"}) ::setenv(var, root_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / ".local/share").c_str(), 1);
  }
  ~BenchHome() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& path() const { return root_; }

 private:
  fs::path root_;
};

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string pretty(const json::value& v) { return formats::json::write_pretty(v).value() + "\n"; }

// Claude Code's global config as it grows: per-project state and prompt history.
json::object global_config(std::size_t target_bytes, bool with_servers) {
  json::object root{{"numStartups", 412},
                    {"installMethod", "npm-global"},
                    {"autoUpdates", true},
                    {"theme", "dark"},
                    {"hasCompletedOnboarding", true},
                    {"userID", std::string(64, 'a')}};
  if (with_servers) {
    json::object servers;
    for (int i = 0; i < 6; ++i) {
      servers["server-" + std::to_string(i)] = json::object{
          {"type", "stdio"}, {"command", "npx"}, {"args", json::array{"-y", "@example/mcp-" + std::to_string(i)}},
          {"env", json::object{{"TOKEN_FILE", "/home/u/.config/mcp/" + std::to_string(i)}}}};
    }
    root["mcpServers"] = std::move(servers);
  }
  json::object projects;
  std::size_t size = 0;
  for (int p = 0; size < target_bytes; ++p) {
    json::array history;
    for (int h = 0; h < 12; ++h) {
      history.push_back(json::object{
          {"display", "refactor the module " + std::to_string(h) + " so that the tests pass and the build stays fast, " +
                          std::string(220, 'x')},
          {"pastedContents", json::object{}}});
    }
    json::object project{{"allowedTools", json::array{"Bash(npm test)", "Edit"}},
                         {"history", std::move(history)},
                         {"mcpContextUris", json::array{}},
                         {"enableAllProjectMcpServers", false},
                         {"hasTrustDialogAccepted", true},
                         {"lastCost", 1.2345},
                         {"lastDuration", 123456},
                         {"lastSessionId", "0b6c1f0e-8d43-4a55-9b8e-2d4b2b0b" + std::to_string(1000 + p)}};
    size += formats::json::write_pretty(project).value().size() + 4 * 12 + 60;  // as indented in the file
    projects["/home/u/src/project-" + std::to_string(p)] = std::move(project);
  }
  root["projects"] = std::move(projects);
  return root;
}

// One account directory, mirrored once before timing.
class Mirrored {
 public:
  explicit Mirrored(bool large_account) {
    const fs::path claude = home_.path() / ".claude";
    write_file(claude / "settings.json",
               pretty(json::object{{"model", "opus"},
                                   {"permissions", json::object{{"allow", json::array{"Bash(git status)", "Read"}}}},
                                   {"env", json::object{{"ANTHROPIC_BASE_URL", "http://127.0.0.1:15721"},
                                                        {"DISABLE_TELEMETRY", "1"},
                                                        {"BASH_DEFAULT_TIMEOUT_MS", "600000"}}},
                                   {"includeCoAuthoredBy", false},
                                   {"statusLine", json::object{{"type", "command"}, {"command", "~/.claude/status.sh"}}},
                                   {"cleanupPeriodDays", 30}}));
    write_file(claude / "CLAUDE.md", "# House rules\n");
    const std::string global = pretty(global_config(kGlobalConfigBytes, true));
    write_file(home_.path() / ".claude.json", global);
    global_bytes_ = global.size();

    config_dir_ = services::claude_account::layout::config_dir(config::get_app_config_dir(),
                                                               "0123456789abcdef0123456789abcdef");
    json::object account = large_account ? global_config(kGlobalConfigBytes, false) : json::object{};
    account["oauthAccount"] = json::object{{"accountUuid", "11111111-2222-3333-4444-555555555555"},
                                           {"emailAddress", "b@example.com"},
                                           {"organizationUuid", "66666666-7777-8888-9999-000000000000"}};
    const std::string own = pretty(account);
    write_file(config_dir_ / ".claude.json", own);
    account_bytes_ = own.size();
    services::claude_account::sync_shared(config_dir_);
  }

  const fs::path& config_dir() const { return config_dir_; }
  std::size_t global_bytes() const { return global_bytes_; }
  std::size_t account_bytes() const { return account_bytes_; }

 private:
  BenchHome home_;
  fs::path config_dir_;
  std::size_t global_bytes_ = 0;
  std::size_t account_bytes_ = 0;
};

void BM_SyncShared(benchmark::State& state) {
  spdlog::set_level(spdlog::level::err);
  Mirrored mirrored(state.range(0) != 0);
  for (auto _ : state) services::claude_account::sync_shared(mirrored.config_dir());
  state.counters["global_config_bytes"] = static_cast<double>(mirrored.global_bytes());
  state.counters["account_config_bytes"] = static_cast<double>(mirrored.account_bytes());
}
BENCHMARK(BM_SyncShared)->ArgName("LargeAccount")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

namespace ca = services::claude_account;

// A home with the default configuration and `count` stored accounts, each mirrored once.
class AccountsHome {
 public:
  explicit AccountsHome(int count) {
    write_file(home_.path() / ".claude.json", pretty(global_config(kGlobalConfigBytes, true)));
    write_file(home_.path() / ".claude" / "settings.json",
               pretty(json::object{{"model", "opus"}, {"env", json::object{{"DISABLE_TELEMETRY", "1"}}}}));
    write_file(home_.path() / ".claude" / "CLAUDE.md", "# House rules\n");
    std::map<std::string, ca::AccountData> accounts;
    for (int i = 0; i < count; ++i) {
      const std::string id = fmt::format("{:032x}", i + 1);
      std::optional<std::string> email;
      if (i % 2 == 0) email = fmt::format("user{}@example.com", i);
      accounts[fmt::format("{:08x}-account-{}:org-{}", i, i, i % 3)] =
          ca::AccountData{id, email, fmt::format("Org {}", i % 3), std::nullopt, std::nullopt, 1700000000 + i};
      fs::create_directories(ca::layout::config_dir(engine(), id));
    }
    if (!ca::persist_store(engine(), accounts)) std::abort();
    ca::sync_all_shared(engine());
  }
  fs::path engine() const { return config::get_app_config_dir(); }
  const fs::path& home() const { return home_.path(); }

 private:
  BenchHome home_;
};

void BM_LabelsOnDisk(benchmark::State& state) {
  spdlog::set_level(spdlog::level::err);
  AccountsHome home(20);
  for (auto _ : state) {
    auto labels = ca::labels_on_disk(home.engine());
    if (labels.size() != 20) std::abort();
    benchmark::DoNotOptimize(labels);
  }
}
BENCHMARK(BM_LabelsOnDisk)->Unit(benchmark::kMicrosecond);

void BM_SyncAllShared(benchmark::State& state) {
  spdlog::set_level(spdlog::level::err);
  AccountsHome home(5);
  for (auto _ : state) ca::sync_all_shared(home.engine());
}
BENCHMARK(BM_SyncAllShared)->Unit(benchmark::kMillisecond);

void BM_SwitchStoredAccounts(benchmark::State& state) {
  spdlog::set_level(spdlog::level::err);
  AccountsHome home(2);
  const auto store = ca::load_store(home.engine());
  std::vector<std::pair<std::string, fs::path>> accounts;
  for (const auto& [key, data] : store.accounts) {
    const fs::path dir = ca::layout::config_dir(home.engine(), data.local_id);
    const std::string account = key.substr(0, key.find(':'));
    const std::string org = key.substr(key.find(':') + 1);
    write_file(dir / ".claude.json",
               pretty(json::object{{"oauthAccount", json::object{{"accountUuid", account}, {"organizationUuid", org}}}}));
    write_file(dir / ".credentials.json",
               formats::json::write_compact(json::object{
                   {"claudeAiOauth", json::object{{"accessToken", "sk-ant-oat01-" + std::string(90, 'a')},
                                                  {"refreshToken", "sk-ant-ort01-" + std::string(90, 'r')},
                                                  {"expiresAt", 4102444800000},
                                                  {"scopes", json::array{"user:inference", "user:profile"}}}},
                   {"organizationUuid", org}}).value());
    accounts.emplace_back(key, dir);
  }
  ca::SwitchContext context = ca::switch_context();
  // The first account becomes the default once before timing; then each run switches to the other.
  if (!ca::snapshot::switch_::run(context, accounts[0].first, accounts[0].second)) std::abort();
  std::size_t next = 1;
  for (auto _ : state) {
    const auto& [key, dir] = accounts[next];
    auto outcome = ca::snapshot::switch_::run(context, key, dir);
    if (!outcome || !outcome->switched) std::abort();
    ca::snapshot::confirm(home.engine());
    next = 1 - next;
  }
}
BENCHMARK(BM_SwitchStoredAccounts)->Unit(benchmark::kMillisecond);

}  // namespace
