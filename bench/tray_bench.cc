// The engine tray: one status collection over a full home (five tools of 50 providers each, Codex
// routed with failover over a queue of 20, Claude Desktop aggregating, 20 projects; target 5 ms),
// and the problem dot drawn into a copy of the 72 x 72 base icon, as the indicator does on every
// change of the problem flag (target 20 µs); the menu's entry tree from that status (target 0.5 ms). A temporary home with a real database.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "engine/core/app_state.h"
#include "engine/database/database.h"
#include "engine/services/proxy/proxy_service.h"
#include "engine/services/usage_cache/usage_cache.h"
#include "engine/tray/indicator.h"
#include "engine/tray/menu.h"
#include "engine/tray/status.h"

namespace {

using vevodaz::AppType;
using vevodaz::tray::IndicatorHost;
using vevodaz::tray::TrayIconHandle;
using vevodaz::tray::TrayImage;

// Codex stands third. `BM_CollectStatus` looks for the failover queue in the third app of the
// status, so its check depends on that place.
constexpr AppType kTools[] = {AppType::Claude, AppType::ClaudeDesktop, AppType::Codex, AppType::Gemini,
                              AppType::GrokBuild};

// Replaces the file if it exists. The stream is a temporary, so the file is flushed and closed
// when the statement ends and can be read as soon as this returns.
void write(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class BenchHome {
 public:
  BenchHome() {
    // mkdtemp writes the chosen name over the X characters, so it needs a string it may change.
    std::string pattern = (std::filesystem::temp_directory_path() / "vevodaz-tray-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir_ = pattern;
    // Set before the database is opened and the files are written, so that code which looks up
    // either variable finds the temporary directory and not the user's own.
    for (const char* var : {"VEVODAZ_TEST_HOME", "HOME"}) ::setenv(var, dir_.c_str(), 1);
    const auto engine = dir_ / ".vantrel" / "vevodaz";
    write(engine / "settings.json", R"({"showProfileSwitcher": true, "language": "en"})");
    auto db = vevodaz::database::Database::init();
    if (!db) std::abort();
    for (const AppType app : kTools) {
      for (int i = 0; i < 50; ++i) {
        vevodaz::Provider p;
        // The number is padded to two digits so that ids sort as text in numeric order; the
        // failover query below relies on it.
        p.id = fmt::format("{}-{:02}", as_str(app), i);
        p.name = fmt::format("Relay {}", i % 7);
        p.notes = fmt::format("team key {}\nrotated monthly", i);
        p.website_url = fmt::format("https://relay{}.example.com/console", i);
        // Mixes the cases a sort has to handle: 17 rows have an index that falls as `i` grows (50
        // for row 0, 2 for row 48), 17 have a creation time and 16 have neither. The names repeat
        // every seven rows, so they cannot settle the order alone.
        if (i % 3 == 0) p.sort_index = static_cast<std::uint64_t>(50 - i);
        if (i % 3 == 1) p.created_at = 1700000000000 + i;
        p.settings_config = boost::json::object{
            {"config", fmt::format("model_provider = \"r{0}\"\n[model_providers.r{0}]\nwire_api = \"{1}\"\n", i,
                                   i % 2 ? "chat" : "responses")}};
        if (!(*db)->save_provider(app, p)) std::abort();
      }
      if (!(*db)->set_current_provider(app, fmt::format("{}-07", as_str(app)))) std::abort();
    }
    // The comparison is between texts: "codex-00" to "codex-19" come before "codex-20", which
    // gives the 20 queue entries that `BM_CollectStatus` checks.
    std::string sql = "UPDATE providers SET in_failover_queue = 1 WHERE app_type = 'codex' AND id < 'codex-20';"
                      "INSERT INTO profiles (id, name, payload, sort_order) VALUES ";
    // The comma goes before each row but the first. Doubled braces come out single, so row 0 reads
    // ('p0', 'Project 0', '{}', 0).
    for (int i = 0; i < 20; ++i) sql += fmt::format("{}('p{}', 'Project {}', '{{}}', {})", i ? "," : "", i, i, i);
    sql += ";";
    {
      // The block gives the connection back before the calls below use the database again.
      auto conn = vevodaz::database::lock_recovering(**db);
      if (!conn || !(*conn)->execute_batch(sql)) std::abort();
    }
    if (!(*db)->set_proxy_flags_sync(AppType::Codex, true, true)) std::abort();
    if (!(*db)->set_setting("current_profile_id_codex", "p3")) std::abort();
    // The ids must be among the rows saved above: the routes name each tool's current provider,
    // number 07, and the stack names two more of Claude Desktop's.
    write(engine / "live-state.json", R"({"apps":{
      "codex":{"mode":"proxy","proxy_route":"codex-07"},
      "claude-desktop":{"mode":"proxy","proxy_route":"claude-desktop-07",
                        "stack":{"enabled":true,"members":["claude-desktop-01","claude-desktop-02"]}}}})");
    state_ = vevodaz::AppState::create(*db, nullptr, vevodaz::services::proxy::ProxyService::create(*db),
                                       std::make_shared<vevodaz::services::usage_cache::UsageCache>());
  }
  ~BenchHome() {
    // Lets go of the state, and the database with it, before its directory is removed. The error
    // code keeps a failed removal from throwing out of the destructor.
    state_ = {};
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const vevodaz::AppState& state() const { return state_; }

 private:
  std::filesystem::path dir_;
  vevodaz::AppState state_;
};

// Built at the first call and then shared. The benchmarks that need it call it before their loops,
// so filling the database is not timed, and a run of the dot alone does not build it.
BenchHome& home() {
  static BenchHome h;
  return h;
}

void BM_CollectStatus(benchmark::State& st) {
  const auto& state = home().state();
  const auto texts = vevodaz::tray::TrayTexts::current();
  for (auto _ : st) {
    auto status = vevodaz::tray::collect_status(state, texts);
    // A status that came back short would look fast, so a wrong count ends the run.
    if (!status || status->apps.size() != 5 || status->apps[2].failover_queue.size() != 20) std::abort();
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_CollectStatus)->Unit(benchmark::kMillisecond);

void BM_MenuEntries(benchmark::State& st) {
  const auto texts = vevodaz::tray::TrayTexts::current();
  // Collected once, along with a fixed `now`, so the loop times the building of the entries and
  // not the database reads.
  auto status = vevodaz::tray::collect_status(home().state(), texts);
  if (!status) std::abort();
  const auto now = std::chrono::system_clock::now();
  for (auto _ : st) {
    auto menu = vevodaz::tray::menu_entries(texts, *status, false, now);
    if (menu.size() < 9) std::abort();
    benchmark::DoNotOptimize(menu);
  }
}
BENCHMARK(BM_MenuEntries)->Unit(benchmark::kMicrosecond);

// Offers neither a tray icon nor a window icon, so `base_tray_icon` gets no image from the host.
class NoDesktop final : public IndicatorHost {
 public:
  TrayIconHandle* tray_icon_by_id(std::string_view) override { return nullptr; }
  std::optional<TrayImage> default_window_icon() override { return std::nullopt; }
};

void BM_ProblemDot72(benchmark::State& state) {
  NoDesktop host;
  const auto& base = vevodaz::tray::base_tray_icon(host);
  if (!base || base->image.width != 72 || base->image.height != 72) std::abort();
  for (auto _ : state) {
    // Drawing changes the image in place, so each pass starts from a new copy; otherwise the dot
    // would be drawn over an earlier one. The copy is part of the measured time.
    TrayImage image = base->image;
    vevodaz::tray::draw_problem_dot(image, base->is_template);
    benchmark::DoNotOptimize(image.rgba.data());
  }
}
BENCHMARK(BM_ProblemDot72);

}  // namespace
