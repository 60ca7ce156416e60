// The mode reads every proxied request makes (the tool's mode, whether it is stacked, the provider
// its requests reach), each against a realistic live-state file of five routed tools, and one
// journalled write of three files (one replaced, one created, one removed) with its commit.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/database/database.h"
#include "engine/live/patch/whole_file.h"
#include "engine/mode/current.h"
#include "engine/mode/operation.h"
#include "engine/mode/stack.h"
#include "engine/mode/state.h"
#include "engine/settings/accessors.h"

namespace {

using vevodaz::AppType;
namespace fs = std::filesystem;
namespace mode = vevodaz::mode;

// Five tools as a user who routes all of them would have them: modes, routes, contracts, stacks,
// owned tables and keys kept from elsewhere.
constexpr std::string_view kLiveState = R"({
  "version": 1,
  "apps": {
    "claude": {
      "mode": "proxy",
      "attached": true,
      "proxy_route": "relay",
      "contract": {
        "version": 1,
        "key": "dad54d8635b379d158d20e882d69acdf73f56f2e6a1bb4454ae81b85d81cb1c7",
        "exclusive": {
          "CLAUDE_CODE_MAX_CONTEXT_TOKENS": "128000",
          "CLAUDE_CODE_DISABLE_EXPERIMENTAL_BETAS": "1",
          "ENABLE_TOOL_SEARCH": "true"
        }
      },
      "stack": {
        "enabled": true,
        "members": ["relay", "zhipu", "kimi"],
        "keys": {"kimi": "kimi", "relay": "relay", "zhipu-glm": "zhipu"}
      }
    },
    "claude-desktop": {
      "mode": "proxy",
      "attached": true,
      "proxy_route": "relay",
      "contract": {"version": 1, "key": "256493f5f21fdce6903e105684934e89eaa3fbd512f1a0a5e3ce263c8d7cc678"}
    },
    "codex": {
      "mode": "proxy",
      "attached": true,
      "proxy_route": "relay",
      "written": {"tables": ["model_providers.relay", "profiles.relay"]},
      "stack": {"enabled": true, "members": ["relay", "zhipu"], "keys": {"relay": "relay", "zhipu": "zhipu"}}
    },
    "gemini": {
      "mode": "direct",
      "written": {"tables": []},
      "contract": {"version": 1, "key": "0d5f43ab0f3c2ad0a16f3c8e1b7e8f9a2b4c6d8e0f1a3b5c7d9e1f2a4b6c8d0e"}
    },
    "grokbuild": {
      "mode": "proxy",
      "attached": false,
      "proxy_route": "relay",
      "note": {"migratedFrom": "v0"}
    }
  }
})";

// Private home for the whole run: the constructor builds the database, the live state and the
// three-file "tool" directory in that order, and a failed step marked by an abort ends the
// process, so no benchmark is timed against a half-built home.
class BenchHome {
 public:
  BenchHome() {
    // mkdtemp replaces the XXXXXX inside this buffer, so the string must be writable, and it holds
    // the real directory name afterwards.
    std::string pattern = (fs::temp_directory_path() / "vevodaz-mode-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    home_ = pattern;
    ::setenv("VEVODAZ_TEST_HOME", home_.c_str(), 1);
    // Opened only after VEVODAZ_TEST_HOME is set, so that the database belongs to the temporary
    // home and not to the user's own.
    auto db = vevodaz::database::Database::init();
    if (!db) std::abort();
    db_ = std::move(*db);
    // Five tools with four providers each make 20 rows. The ids cover every route and stack member
    // that kLiveState names, plus "direct".
    for (AppType app : {AppType::Claude, AppType::ClaudeDesktop, AppType::Codex, AppType::Gemini, AppType::GrokBuild}) {
      for (const char* id : {"relay", "zhipu", "kimi", "direct"}) {
        vevodaz::Provider p;
        p.id = id;
        p.name = id;
        p.settings_config = boost::json::object{
            {"env", boost::json::object{{"ANTHROPIC_BASE_URL", "https://api.example.com"},
                                        {"ANTHROPIC_AUTH_TOKEN", "sk-bench"},
                                        {"ANTHROPIC_MODEL", "glm-4.6"}}}};
        if (!db_->save_provider(app, p)) std::abort();
      }
      // The stored current provider is "direct" while kLiveState routes Claude to "relay", so the
      // two sources name different providers and a lookup has to choose between them.
      if (!vevodaz::settings::set_current_provider(app, std::string("direct"))) std::abort();
    }
    fs::create_directories(mode::state::engine_dir());
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before anything reads it.
    std::ofstream(mode::state::engine_dir() / "live-state.json") << kLiveState;
    fs::create_directories(home_ / "tool");
    // Starting point of the journalled write: config.toml holds model "a", catalog.json exists and
    // auth.json does not. This must agree with `forward` starting as true in
    // BM_JournalledWriteThreeFiles.
    std::ofstream(home_ / "tool" / "config.toml") << "model = \"a\"\n";
    std::ofstream(home_ / "tool" / "catalog.json") << "[\"m\"]";
  }
  ~BenchHome() {
    // The handle is released before the directory is deleted; left to member destruction, it would
    // go only after remove_all. The error_code overload keeps a failed removal from throwing out
    // of the destructor.
    db_.reset();
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  vevodaz::database::Database& db() { return *db_; }
  const fs::path& home() const { return home_; }

 private:
  fs::path home_;
  std::shared_ptr<vevodaz::database::Database> db_;
};

// Built on the first call and destroyed at process exit, so the setup is paid once and what one
// benchmark writes stays on disk for the next.
BenchHome& shared() {
  static BenchHome instance;
  return instance;
}

void BM_ModeState(benchmark::State& state) {
  // Called for its side effect: the environment and files must exist before the loop, and building
  // them here keeps that cost out of the timing.
  shared();
  for (auto _ : state) {
    auto ms = mode::current::mode_state(AppType::Claude);
    benchmark::DoNotOptimize(ms);
  }
}
BENCHMARK(BM_ModeState);

void BM_StackModeNow(benchmark::State& state) {
  shared();
  for (auto _ : state) {
    bool on = mode::stack::stack_mode_now(AppType::Claude);
    benchmark::DoNotOptimize(on);
  }
}
BENCHMARK(BM_StackModeNow);

void BM_ProviderInUse(benchmark::State& state) {
  auto& db = shared().db();
  for (auto _ : state) {
    auto p = mode::current::provider_in_use(db, AppType::Claude);
    // Two levels to check: the lookup itself can fail, or it can succeed and hold no provider.
    if (!p || !*p) state.SkipWithError("no provider in use");
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_ProviderInUse);

// The database's share of BM_ProviderInUse: the routed provider's row alone.
void BM_ProviderRowOnly(benchmark::State& state) {
  auto& db = shared().db();
  for (auto _ : state) {
    // "relay" is the id in Claude's proxy_route, so this fetches the row that BM_ProviderInUse
    // should end up with.
    auto p = db.get_provider_by_id("relay", AppType::Claude);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_ProviderRowOnly);

// A journalled write of three Codex-like files, going back and forth so each iteration replaces
// one file, creates one and removes one, flushing every staged file, the record and the directory.
void BM_JournalledWriteThreeFiles(benchmark::State& state) {
  auto& home = shared();
  auto dir = home.home() / "tool";
  // The contents are built once, outside the loop. Each FileChange stores a pointer to one of
  // them, so they must outlive every run() call.
  vevodaz::live::WholeFile config_a(std::string("model = \"a\"\n")), config_b(std::string("model = \"b\"\n"));
  vevodaz::live::WholeFile auth(std::string(R"({"OPENAI_API_KEY":"sk-bench"})")), catalog(std::string("[\"m\"]"));
  vevodaz::live::WholeFile absent(std::nullopt);
  // Static because the library may call this function several times while it settles on an
  // iteration count, and the files keep their state between calls. After an odd number of
  // iterations they hold model "b"; a local flag starting again at true would then ask for
  // contents already there.
  static bool forward = true;  // where the last run left the files
  for (auto _ : state) {
    auto w = mode::operation::AppWrite::begin(home.db(), "codex");
    if (!w) {
      state.SkipWithError(w.error().to_string().c_str());
      break;
    }
    // Forward turns config.toml from "a" to "b", creates auth.json and removes catalog.json;
    // backward undoes all three. Either way each file really changes.
    std::vector<mode::operation::FileChange> files = {
        {vevodaz::live::LiveFile{dir / "config.toml"}, forward ? &config_b : &config_a},
        {vevodaz::live::LiveFile::private_file(dir / "auth.json"), forward ? &auth : &absent},
        {vevodaz::live::LiveFile{dir / "catalog.json"}, forward ? &absent : &catalog}};
    // The target flips together with the files: "relay" going forward, "direct" going back.
    auto target = mode::PendingTarget::pointer_to(forward ? "relay" : "direct");
    auto r = w->run("switch", files, std::move(target));
    // Fewer than three published files would mean that some file already had its wanted content,
    // and the timing would then cover less work than the name says.
    if (!r || r->published_files.size() != 3) {
      state.SkipWithError(r ? "not every file was written" : r.error().to_string().c_str());
      break;
    }
    // Reached only after a complete write, so the flag keeps matching the files when a failure
    // leaves the loop early.
    forward = !forward;
  }
}
BENCHMARK(BM_JournalledWriteThreeFiles)->Unit(benchmark::kMicrosecond);

}  // namespace

