#include "engine/services/provider/live.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/core/proxy_placeholder.h"
#include "engine/database/database.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/mode/live_state.h"
#include "engine/mode/state.h"
#include "engine/services/proxy/proxy_service.h"
#include "engine/settings/accessors.h"
#include "engine/tools/modules.h"
#include "testing/log_capture.h"
#include "testing/temp_home.h"

namespace vevodaz::services::provider {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

json::value parse(std::string_view text) { return formats::json::parse(text).value(); }
std::string compact(const json::value& v) { return formats::json::write_compact(v).value(); }

Provider make(std::string id, std::string_view settings, std::optional<std::string> category = std::nullopt) {
  Provider p;
  p.id = std::move(id);
  p.name = p.id;
  p.settings_config = parse(settings);
  p.category = std::move(category);
  return p;
}

// What the fake modules were asked to do, in order.
using Calls = std::vector<std::string>;

AppError fake_error(std::string_view what) { return AppError::message(std::string(what)); }

// Catalog modules over one recorder; `catalog` is what their files hold, `fail_reads` makes every
// catalog read fail.
struct FakeWorld {
  Calls calls;
  json::object catalog;
  bool fail_reads = false;

  Result<tools::ProviderMap> read(std::string_view tool) {
    calls.push_back(fmt::format("{}.get_providers", tool));
    if (fail_reads) return std::unexpected(fake_error("catalog unreadable"));
    return catalog;
  }
  Result<void> did(std::string text) {
    calls.push_back(std::move(text));
    return {};
  }
};

class FakeOpenCode final : public tools::OpenCodeModule {
 public:
  explicit FakeOpenCode(FakeWorld& w) : w_(w) {}
  Result<fs::path> get_opencode_config_path() const override { return config_path; }
  Result<json::value> read_opencode_config_from_path(const fs::path&) const override { return parse(R"({"x":1})"); }
  Result<tools::ProviderMap> get_providers() const override { return w_.read("opencode"); }
  Result<Fragment> provider_fragment(std::string_view, const json::value& settings,
                                     std::optional<OpenCodeConfigFormat>) const override {
    const auto& obj = settings.as_object();
    return Fragment{obj.at("fragment"), obj.contains("native")};
  }
  Result<void> validate_native_provider(std::string_view, const json::value&) const override { return {}; }
  Result<void> set_provider_with_format(std::string_view id, const json::value&, bool native) const override {
    return w_.did(fmt::format("opencode.set {} {}", id, native ? "native" : "legacy"));
  }
  Result<void> remove_provider(std::string_view id) const override { return w_.did(fmt::format("opencode.remove {}", id)); }
  Result<std::optional<std::string>> get_default_model() const override { return std::nullopt; }
  Result<void> set_default_model(std::string_view) const override { return {}; }
  fs::path config_path;

 private:
  FakeWorld& w_;
};

class FakeOpenClaw final : public tools::OpenClawModule {
 public:
  explicit FakeOpenClaw(FakeWorld& w) : w_(w) {}
  Result<json::value> read_openclaw_config() const override { return parse(R"({"models":{}})"); }
  Result<tools::ProviderMap> get_providers() const override { return w_.read("openclaw"); }
  std::optional<std::string> typed_provider_error(const json::value& settings) const override {
    if (settings.as_object().contains("typed")) return std::nullopt;
    return "missing field `baseUrl`";
  }
  Result<void> set_typed_provider(std::string_view id, const json::value&) const override {
    return w_.did(fmt::format("openclaw.set_typed {}", id));
  }
  Result<void> set_provider(std::string_view id, const json::value&) const override {
    return w_.did(fmt::format("openclaw.set_raw {}", id));
  }
  Result<void> remove_provider(std::string_view id) const override { return w_.did(fmt::format("openclaw.remove {}", id)); }
  Result<std::optional<json::value>> get_agents_defaults() const override { return std::nullopt; }
  Result<void> set_agents_defaults(const json::value&) const override { return {}; }

 private:
  FakeWorld& w_;
};

class FakeHermes final : public tools::HermesModule {
 public:
  explicit FakeHermes(FakeWorld& w) : w_(w) {}
  Result<json::value> read_hermes_config_as_json() const override { return parse(R"({"model":{"default":"m"}})"); }
  Result<tools::ProviderMap> get_providers() const override { return w_.read("hermes"); }
  Result<void> set_provider(std::string_view id, const json::value&) const override { return w_.did(fmt::format("hermes.set {}", id)); }
  Result<void> remove_provider(std::string_view id) const override { return w_.did(fmt::format("hermes.remove {}", id)); }
  Result<void> apply_switch_defaults(std::string_view, const json::value&) const override { return {}; }
  Result<std::optional<json::object>> get_model_config() const override { return std::nullopt; }
  Result<void> set_model_config(const json::object&) const override { return {}; }

 private:
  FakeWorld& w_;
};

class FakeMcode final : public tools::McodeModule {
 public:
  explicit FakeMcode(FakeWorld& w) : w_(w) {}
  Result<void> validate_provider(std::string_view, const json::value&) const override { return {}; }
  Result<tools::ProviderMap> get_providers() const override { return w_.read("mcode"); }
  Result<bool> provider_key_exists(std::string_view) const override { return false; }
  Result<void> add_provider(std::string_view id, const json::value&) const override { return w_.did(fmt::format("mcode.add {}", id)); }
  Result<void> set_provider(std::string_view id, const json::value&) const override { return w_.did(fmt::format("mcode.set {}", id)); }
  Result<void> remove_provider(std::string_view id) const override { return w_.did(fmt::format("mcode.remove {}", id)); }

 private:
  FakeWorld& w_;
};

class FakeKimi final : public tools::KimiModule {
 public:
  explicit FakeKimi(FakeWorld& w) : w_(w) {}
  Result<tools::ProviderMap> get_providers() const override { return w_.read("kimi"); }
  Result<std::optional<std::string>> current_provider() const override { return std::nullopt; }
  Result<bool> provider_key_exists(std::string_view) const override { return false; }
  Result<void> validate_provider(std::string_view, const json::value&) const override { return {}; }
  void normalize_provider_identity(Provider&, std::optional<std::string_view>) const override {}
  Result<bool> save_and_commit(std::string_view, const std::optional<json::value>&, bool, const AppState&,
                               const Provider*) const override {
    return true;
  }
  Result<void> switch_and_commit(std::string_view, const json::value&, const Provider&, const AppState&) const override {
    return {};
  }
  Result<void> set_provider(std::string_view id, const json::value&) const override { return w_.did(fmt::format("kimi.set {}", id)); }

 private:
  FakeWorld& w_;
};

class FakeDsh final : public tools::DshModule {
 public:
  explicit FakeDsh(FakeWorld& w) : w_(w) {}
  Result<tools::ProviderMap> get_providers() const override { return w_.read("dsh"); }
  Result<bool> provider_key_exists(std::string_view) const override { return false; }
  Result<void> validate_provider(std::string_view, const json::value&) const override { return {}; }
  Result<bool> save_and_commit(std::string_view, const std::optional<json::value>&, bool,
                               const tools::DatabaseStep&) const override {
    return true;
  }
  Result<void> set_provider(std::string_view id, const json::value&) const override { return w_.did(fmt::format("dsh.set {}", id)); }
  Result<bool> has_uninitialized_profiles() const override {
    w_.calls.push_back("dsh.has_uninitialized_profiles");
    return uninitialized;
  }
  Result<void> initialize_profiles_and_commit(const tools::ProviderMap& providers,
                                              const json::object& servers) const override {
    std::string ids;
    for (const auto& [k, v] : providers) ids += std::string(k) + ",";
    for (const auto& [k, v] : servers) ids += "mcp:" + std::string(k) + ",";
    return w_.did("dsh.initialize " + ids);
  }
  bool uninitialized = false;

 private:
  FakeWorld& w_;
};

class FakeWorkBuddy final : public tools::WorkBuddyModule {
 public:
  explicit FakeWorkBuddy(FakeWorld& w) : w_(w) {}
  Result<tools::ProviderMap> get_providers() const override { return w_.read("workbuddy"); }
  Result<void> validate_provider(const json::value&) const override { return {}; }
  Result<void> set_provider(std::string_view id, const json::value&) const override { return w_.did(fmt::format("workbuddy.set {}", id)); }
  Result<void> remove_provider(std::string_view id) const override { return w_.did(fmt::format("workbuddy.remove {}", id)); }

 private:
  FakeWorld& w_;
};

class FakeCopilot final : public tools::CopilotModule {
 public:
  explicit FakeCopilot(FakeWorld& w) : w_(w) {}
  Result<tools::ProviderMap> get_providers() const override { return w_.read("copilot"); }
  Result<bool> provider_key_exists(std::string_view key) const override {
    w_.calls.push_back(fmt::format("copilot.provider_key_exists {}", key));
    return key == "card";
  }
  Result<std::optional<std::string>> current_provider() const override { return std::nullopt; }
  Result<json::value> read_live_settings() const override { return live; }
  bool has_managed_content(const json::value& settings) const override {
    return settings.as_object().contains("env");
  }
  Result<void> validate_provider(std::string_view, const json::value&) const override { return {}; }
  std::optional<json::value> convert_legacy_settings(const json::value&) const override { return std::nullopt; }
  Result<void> add_and_commit(std::string_view, const json::value&, const AppState&, const Provider&) const override {
    return {};
  }
  Result<bool> save_and_commit(std::string_view, const std::optional<json::value>&, bool, const AppState&,
                               const Provider*) const override {
    return true;
  }
  json::value live = parse(R"({"env":{"COPILOT_MODEL":"gpt-5"}})");

 private:
  FakeWorld& w_;
};

class FakeCodex final : public tools::CodexModule {
 public:
  explicit FakeCodex(FakeWorld& w) : w_(w) {}
  Result<json::value> read_codex_live_settings() const override {
    w_.calls.push_back("codex.read_live");
    return live;
  }
  Result<std::optional<json::value>> read_codex_model_catalog_simplified_from_live() const override {
    if (catalog_fails) return std::unexpected(fake_error("catalog file unreadable"));
    return catalog;
  }
  Result<void> validate_config_toml(std::string_view) const override { return {}; }
  Result<void> strip_codex_unified_session_bucket_from_settings(json::value&) const override { return {}; }
  std::optional<std::string> extract_codex_api_key(const json::value& auth,
                                                   std::optional<std::string_view> config) const override {
    if (const auto* k = auth.as_object().if_contains("OPENAI_API_KEY"); k && k->is_string()) return std::string(k->get_string());
    if (config && config->find("experimental_bearer_token") != std::string_view::npos) return "bearer";
    return std::nullopt;
  }
  bool codex_auth_has_login_material(const json::value& auth) const override {
    return auth.as_object().contains("tokens");
  }
  bool is_codex_official_provider(const Provider&) const override { return false; }
  Result<void> plan_direct(database::Database&, const Provider*, const Provider&) const override { return {}; }
  Result<void> write_direct(database::Database&, CodexOAuthManager&, std::string_view op, const Provider* previous,
                            const Provider& provider, const mode::PendingTarget& target) const override {
    return w_.did(fmt::format("codex.write {} {}->{} pointer={}", op, previous ? previous->id : "-", provider.id,
                              target.pointer.value_or("-")));
  }
  Result<json::value> codex_managed_oauth_auth_value(const ManagedTokenBundle& bundle) const override {
    json::object out;
    out["tokens"] = json::object{{"id_token", bundle.id_token.value_or("")}};
    return json::value(std::move(out));
  }
  json::value live = parse(R"({"auth":{},"config":""})");
  std::optional<json::value> catalog;
  bool catalog_fails = false;

 private:
  FakeWorld& w_;
};

class LiveTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  void SetUp() override {
    auto db = database::Database::init();
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    state_ = AppState::create(*db);
    for (AppType app : kAllAppTypes) ASSERT_TRUE(settings::set_current_provider(app, std::nullopt).has_value());
    auto table = std::make_shared<tools::Modules>(tools::Modules::standard());
    table->opencode = opencode_ = std::make_shared<FakeOpenCode>(world_);
    table->openclaw = std::make_shared<FakeOpenClaw>(world_);
    table->hermes = std::make_shared<FakeHermes>(world_);
    table->mcode = std::make_shared<FakeMcode>(world_);
    table->kimi = std::make_shared<FakeKimi>(world_);
    table->dsh = dsh_ = std::make_shared<FakeDsh>(world_);
    table->workbuddy = std::make_shared<FakeWorkBuddy>(world_);
    table->copilot = copilot_ = std::make_shared<FakeCopilot>(world_);
    table->codex = codex_ = std::make_shared<FakeCodex>(world_);
    table_ = table;
    state_.modules = table;
  }

  std::vector<fs::path> files_under_home() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(home_.path())) {
      if (e.is_regular_file() && e.path().string().find("/.vantrel/") == std::string::npos) out.push_back(e.path());
    }
    return out;
  }

  std::string read(const std::string& relative) const {
    return ::vevodaz::testing::read_file(home_.path() / relative).value_or("<none>");
  }

  std::optional<Provider> row(AppType app, std::string_view id) { return state_.db->get_provider_by_id(id, app).value(); }

  AppState state_;
  FakeWorld world_;
  std::shared_ptr<tools::Modules> table_;
  std::shared_ptr<FakeOpenCode> opencode_;
  std::shared_ptr<FakeDsh> dsh_;
  std::shared_ptr<FakeCopilot> copilot_;
  std::shared_ptr<FakeCodex> codex_;
};

TEST_F(LiveTest, WriteDispatchesToTheToolsWriter) {
  world_.catalog = json::object{{"known", json::object{}}};
  struct Case {
    std::string name;
    AppType app;
    Provider provider;
    Calls calls;        // writes expected (catalog reads are left out)
    std::string error;  // display text; "" for success
  };
  const std::string legacy_full = R"({"fragment":{"npm":"@ai-sdk/openai","models":{"m":{}}}})";
  const std::vector<Case> cases = {
      {"pi refused", AppType::Pi, make("p1", "{}"), {}, "无效输入: Pi providers use the Pi provider service"},
      {"omp refused", AppType::Omp, make("p1", "{}"), {}, "无效输入: Oh My Pi providers use the Oh My Pi provider service"},
      {"agy writes nothing", AppType::Agy, make("p1", "{}"), {}, ""},
      {"copilot writes nothing", AppType::Copilot, make("p1", R"({"provider":{}})"), {}, ""},
      {"workbuddy official card", AppType::WorkBuddy, make("p1", "{}", "official"), {}, ""},
      {"workbuddy Official is a card", AppType::WorkBuddy, make("p1", "{}", "Official"), {"workbuddy.set p1"}, ""},
      {"omo profile", AppType::OpenCode, make("p1", "{}", "omo"), {}, ""},
      {"omo-slim profile", AppType::OpenCode, make("p1", "{}", "omo-slim"), {}, ""},
      {"opencode native", AppType::OpenCode, make("p1", R"({"fragment":{"x":1},"native":true})"), {"opencode.set p1 native"}, ""},
      {"opencode legacy full", AppType::OpenCode, make("p1", legacy_full), {"opencode.set p1 legacy"}, ""},
      {"opencode blank npm, new id", AppType::OpenCode, make("p1", R"({"fragment":{"npm":"  ","models":{"m":{}}}})"), {},
       "新的 OpenCode 供应商标识需要填写 npm 包和至少一个模型；只有配置中已有的同名供应商可以沿用默认定义 (A new OpenCode "
       "provider ID requires an npm package and at least one model; only an existing ID in the live config may inherit "
       "defaults)"},
      {"opencode blank npm, known id", AppType::OpenCode, make("known", R"({"fragment":{"npm":"  ","models":{"m":{}}}})"),
       {"opencode.set known legacy"}, ""},
      {"opencode empty models, new id", AppType::OpenCode, make("p1", R"({"fragment":{"npm":"x","models":{}}})"), {},
       "新的 OpenCode 供应商标识需要填写 npm 包和至少一个模型；只有配置中已有的同名供应商可以沿用默认定义 (A new OpenCode "
       "provider ID requires an npm package and at least one model; only an existing ID in the live config may inherit "
       "defaults)"},
      {"opencode untyped with options", AppType::OpenCode, make("known", R"({"fragment":{"options":7}})"),
       {"opencode.set known legacy"}, ""},
      {"opencode untyped without npm or options", AppType::OpenCode, make("known", R"({"fragment":{"name":7}})"), {},
       "OpenCode provider 'known' has invalid config structure for live config (must contain 'npm' or 'options')"},
      {"openclaw typed", AppType::OpenClaw, make("p1", R"({"typed":true})"), {"openclaw.set_typed p1"}, ""},
      {"openclaw raw with api", AppType::OpenClaw, make("p1", R"({"api":"openai-completions"})"), {"openclaw.set_raw p1"}, ""},
      {"openclaw unusable", AppType::OpenClaw, make("p1", R"({"name":"x"})"), {},
       "OpenClaw provider 'p1' has invalid config structure for live config (must contain 'baseUrl', 'api', or 'models')"},
      {"hermes", AppType::Hermes, make("p1", "{}"), {"hermes.set p1"}, ""},
      {"mcode", AppType::Mcode, make("p1", "{}"), {"mcode.set p1"}, ""},
      {"kimi", AppType::Kimi, make("p1", "{}"), {"kimi.set p1"}, ""},
      {"dsh", AppType::Dsh, make("p1", "{}"), {"dsh.set p1"}, ""},
      {"codex re-applies itself", AppType::Codex, make("p1", "{}"), {"codex.write apply p1->p1 pointer=-"}, ""},
  };
  for (const auto& c : cases) {
    world_.calls.clear();
    auto r = live::write_live_for_state(state_, c.app, c.provider);
    EXPECT_EQ(r.has_value() ? std::string() : r.error().to_string(), c.error) << c.name;
    Calls writes;
    for (const auto& call : world_.calls) {
      if (call.find("get_providers") == std::string::npos) writes.push_back(call);
    }
    EXPECT_EQ(writes, c.calls) << c.name;
  }
  EXPECT_TRUE(files_under_home().empty());
}

TEST_F(LiveTest, StandardModuleRefusesBadSettingsAndWritesNothing) {
  state_.modules = nullptr;  // the standard table: MiniMax Code's own module
  auto r = live::write_live_for_state(state_, AppType::Mcode, make("p1", "{}"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "无效输入: Enter a valid MCode endpoint URL");
  EXPECT_TRUE(files_under_home().empty());
}

TEST_F(LiveTest, RemovalAndCatalogQueries) {
  auto kimi = live::remove_provider_from_live(state_, AppType::Kimi, "p1");
  ASSERT_FALSE(kimi.has_value());
  EXPECT_EQ(kimi.error().to_string(), "App kimi does not support remove from live config");

  // OpenCode's directory does not exist: nothing to remove, the module is not asked.
  world_.calls.clear();
  EXPECT_TRUE(live::remove_provider_from_live(state_, AppType::OpenCode, "p1").has_value());
  EXPECT_TRUE(world_.calls.empty());
  fs::create_directories(home_.path() / ".config" / "opencode");
  EXPECT_TRUE(live::remove_provider_from_live(state_, AppType::OpenCode, "p1").has_value());
  EXPECT_TRUE(live::remove_provider_from_live(state_, AppType::Mcode, "p2").has_value());
  EXPECT_EQ(world_.calls, (Calls{"opencode.remove p1", "mcode.remove p2"}));

  world_.catalog = json::object{{"p1", json::object{}}};
  world_.calls.clear();
  EXPECT_EQ(live::provider_exists_in_live_config(state_, AppType::Kimi, "p1").value(), true);
  EXPECT_EQ(live::provider_exists_in_live_config(state_, AppType::Dsh, "p9").value(), false);
  EXPECT_EQ(live::provider_exists_in_live_config(state_, AppType::Copilot, "card").value(), true);
  // The direct tools never hold a catalog, whatever their files say; nothing is read.
  for (AppType app : {AppType::Claude, AppType::ClaudeDesktop, AppType::Codex, AppType::Gemini, AppType::GrokBuild,
                      AppType::Agy}) {
    EXPECT_EQ(live::provider_exists_in_live_config(state_, app, "p1").value(), false) << as_str(app);
  }
  EXPECT_EQ(world_.calls, (Calls{"kimi.get_providers", "dsh.get_providers", "copilot.provider_key_exists card"}));

  world_.fail_reads = true;
  EXPECT_FALSE(live::provider_exists_in_live_config(state_, AppType::Mcode, "p1").has_value());
  EXPECT_EQ(live::check_live_config_exists(state_, AppType::Mcode, "p1", false).value(), false);
  auto reported = live::check_live_config_exists(state_, AppType::Mcode, "p1", true);
  ASSERT_FALSE(reported.has_value());
  EXPECT_EQ(reported.error().to_string(), "catalog unreadable");
}

TEST_F(LiveTest, SyncRespectsTheMode) {
  const Provider a = make("a", R"({"env":{"ANTHROPIC_AUTH_TOKEN":"key-a","ANTHROPIC_BASE_URL":"https://a.example"}})");
  home_.write(".claude/settings.json", "{\n  \"theme\": \"dark\"\n}\n");

  // Direct mode without a previous row: the provider is re-applied onto itself.
  auto direct = live::sync_live_for_provider_respecting_mode(state_, AppType::Claude, a, nullptr);
  ASSERT_TRUE(direct.has_value()) << direct.error().to_string();
  EXPECT_FALSE(*direct);
  auto written = formats::json::parse(read(".claude/settings.json")).value();
  EXPECT_EQ(written.at("theme"), "dark");
  EXPECT_EQ(written.at("env").at("ANTHROPIC_BASE_URL"), "https://a.example");

  // Proxy mode: the local route owns the files; nothing is written directly.
  mode::LiveState doc;
  doc.apps["claude"].mode = mode::Mode::Proxy;
  ASSERT_TRUE(mode::state::save(mode::state::engine_dir(), doc).has_value());
  const std::string before = read(".claude/settings.json");
  const Provider b = make("b", R"({"env":{"ANTHROPIC_AUTH_TOKEN":"key-b","ANTHROPIC_BASE_URL":"https://b.example"}})");
  auto routed = live::sync_live_for_provider_respecting_mode(state_, AppType::Claude, b, &a);
  ASSERT_FALSE(routed.has_value());
  EXPECT_EQ(routed.error().to_string(), "the local route is not available yet");
  EXPECT_EQ(read(".claude/settings.json"), before);
}

TEST_F(LiveTest, ReadLiveSettings) {
  auto key_of = [&](AppType app) {
    auto r = live::read_live_settings(state_, app);
    return r.has_value() ? std::string("ok") : std::string(r.error().key().empty() ? r.error().to_string() : r.error().key());
  };
  EXPECT_EQ(key_of(AppType::Claude), "claude.live.missing");
  EXPECT_EQ(key_of(AppType::ClaudeDesktop), "claude_desktop.live.read_unsupported");
  EXPECT_EQ(key_of(AppType::Pi), "无效输入: Pi providers are read from Pi's native models file");
  EXPECT_EQ(key_of(AppType::Omp), "无效输入: Oh My Pi providers are read from Oh My Pi's native models file");
  EXPECT_EQ(key_of(AppType::OpenClaw), "openclaw.config.missing");
  EXPECT_EQ(key_of(AppType::Hermes), "hermes.config.missing");

  // Gemini: settings.json alone is not enough; a .env without settings.json gives an empty config.
  home_.write(".gemini/settings.json", R"({"model":{"name":"g"}})");
  EXPECT_EQ(key_of(AppType::Gemini), "gemini.env.missing");
  fs::remove(home_.path() / ".gemini" / "settings.json");
  home_.write(".gemini/.env", "GEMINI_API_KEY=k\n");
  EXPECT_EQ(compact(live::read_live_settings(state_, AppType::Gemini).value()),
            R"({"env":{"GEMINI_API_KEY":"k"},"config":{}})");

  // OpenCode: a configuration path that does not exist is "missing".
  opencode_->config_path = home_.path() / ".config" / "opencode" / "opencode.json";
  EXPECT_EQ(key_of(AppType::OpenCode), "opencode.config.missing");

  // Codex: the catalog is added when Codex names one, and ignored when it cannot be read.
  codex_->catalog = parse(R"({"models":[]})");
  EXPECT_EQ(compact(live::read_live_settings(state_, AppType::Codex).value()),
            R"({"auth":{},"config":"","modelCatalog":{"models":[]}})");
  codex_->catalog_fails = true;
  EXPECT_EQ(compact(live::read_live_settings(state_, AppType::Codex).value()), R"({"auth":{},"config":""})");

  // Catalog tools: the module's map in file order.
  world_.catalog = json::object{{"z", 1}, {"a", 2}};
  EXPECT_EQ(compact(live::read_live_settings(state_, AppType::Mcode).value()), R"({"z":1,"a":2})");
  EXPECT_TRUE(files_under_home().size() == 1);  // only the .env this test wrote
}

TEST_F(LiveTest, StartupImportDecision) {
  struct Case {
    AppType app;
    bool expected;
  };
  for (const auto& c : std::vector<Case>{{AppType::OpenCode, false}, {AppType::Dsh, false}, {AppType::Copilot, true},
                                         {AppType::Agy, true}, {AppType::Claude, true}}) {
    EXPECT_EQ(live::should_import_default_config_on_startup(state_, c.app).value(), c.expected) << as_str(c.app);
  }
  ASSERT_TRUE(state_.db->save_provider(AppType::Claude, make("mine", "{}")).has_value());
  EXPECT_FALSE(live::should_import_default_config_on_startup(state_, AppType::Claude).value());
}

TEST_F(LiveTest, ClaudeSettingsBecomeTheDefaultProviderOnce) {
  home_.write(".claude/settings.json",
              R"({"env":{"ANTHROPIC_AUTH_TOKEN":"sk-1","ANTHROPIC_MODEL":"m-main","ANTHROPIC_SMALL_FAST_MODEL":"m-fast"},"theme":"dark"})");
  auto imported = live::import_default_config(state_, AppType::Claude);
  ASSERT_TRUE(imported.has_value()) << imported.error().to_string();
  EXPECT_TRUE(*imported);
  auto p = row(AppType::Claude, "default");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->name, "default");
  EXPECT_EQ(p->category, "custom");
  EXPECT_EQ(p->settings_config.at("theme"), "dark");
  EXPECT_EQ(p->settings_config.at("env").at("ANTHROPIC_DEFAULT_HAIKU_MODEL"), "m-fast");
  EXPECT_FALSE(p->settings_config.at("env").as_object().contains("ANTHROPIC_SMALL_FAST_MODEL"));
  EXPECT_EQ(settings::get_current_provider(AppType::Claude), "default");
  EXPECT_EQ(state_.db->get_current_provider(AppType::Claude).value(), "default");

  // The next start finds a provider of the user's own and reads nothing.
  home_.write(".claude/settings.json", "not json");
  EXPECT_FALSE(live::should_import_default_config_on_startup(state_, AppType::Claude).value());
  EXPECT_EQ(live::import_default_config(state_, AppType::Claude).value(), false);
}

TEST_F(LiveTest, ImportRefusalsSaveNothing) {
  struct Case {
    AppType app;
    std::string key;
  };
  for (const auto& c : std::vector<Case>{{AppType::ClaudeDesktop, "claude_desktop.import_unsupported"},
                                         {AppType::Claude, "claude.live.missing"},
                                         {AppType::Gemini, "gemini.live.missing"}}) {
    auto r = live::import_default_config(state_, c.app);
    ASSERT_FALSE(r.has_value()) << as_str(c.app);
    EXPECT_EQ(r.error().key(), c.key);
    EXPECT_FALSE(row(c.app, "default").has_value());
  }
  // A live configuration in proxy form is not the user's own.
  state_.proxy = proxy::ProxyService::create(state_.db);
  home_.write(".claude/settings.json",
              fmt::format(R"({{"env":{{"ANTHROPIC_AUTH_TOKEN":"{}"}}}})", kProxyPlaceholderKey));
  auto taken = live::import_default_config(state_, AppType::Claude);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().key(), "provider.import.live_taken_over");
  EXPECT_FALSE(row(AppType::Claude, "default").has_value());
  // Catalog tools never import.
  EXPECT_EQ(live::import_default_config(state_, AppType::Mcode).value(), false);
}

TEST_F(LiveTest, ImportedRowsByTool) {
  // Gemini: an empty .env imports an empty env.
  home_.write(".gemini/.env", "");
  ASSERT_TRUE(live::import_default_config(state_, AppType::Gemini).value());
  EXPECT_EQ(compact(row(AppType::Gemini, "default")->settings_config), R"({"env":{},"config":{}})");

  // Copilot: the official card, not made current.
  EXPECT_EQ(live::import_default_config(state_, AppType::Copilot).value(), false);  // no settings file yet
  home_.write(".copilot/settings.json", R"({"model":"gpt-5"})");
  ASSERT_TRUE(live::import_default_config(state_, AppType::Copilot).value());
  auto copilot = row(AppType::Copilot, "default");
  EXPECT_EQ(copilot->name, "GitHub Copilot");
  EXPECT_EQ(copilot->category, "official");
  EXPECT_EQ(copilot->icon, "githubcopilot");
  EXPECT_TRUE(copilot->website_url.has_value());
  EXPECT_EQ(settings::get_current_provider(AppType::Copilot), std::nullopt);

  // Antigravity: official and current.
  home_.write(".gemini/antigravity-cli/settings.json", R"({"model":"gemini-3-pro"})");
  ASSERT_TRUE(live::import_default_config(state_, AppType::Agy).value());
  EXPECT_EQ(row(AppType::Agy, "default")->category, "official");
  EXPECT_EQ(settings::get_current_provider(AppType::Agy), "default");
}

TEST_F(LiveTest, CodexCategoryFollowsTheLogin) {
  struct Case {
    std::string live;
    std::string category;
  };
  const std::vector<Case> cases = {
      {R"({"auth":{"tokens":{"id_token":"t"}},"config":""})", "official"},
      {R"({"auth":{"tokens":{"id_token":"t"},"OPENAI_API_KEY":"sk"},"config":""})", "custom"},
      {R"({"auth":{"tokens":{"id_token":"t"}},"config":"experimental_bearer_token = \"b\""})", "custom"},
      {R"({"config":""})", "custom"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(state_.db->delete_provider(AppType::Codex, "default").has_value());
    codex_->live = parse(c.live);
    ASSERT_TRUE(live::import_default_config(state_, AppType::Codex).value()) << c.live;
    EXPECT_EQ(row(AppType::Codex, "default")->category, c.category) << c.live;
  }
}

TEST_F(LiveTest, DshProfilesStartOnlyFromCompleteLists) {
  {
    auto conn = database::lock_recovering(*state_.db);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE((*conn)->execute("INSERT INTO mcp_servers (id, name, server_config, enabled_dsh) VALUES "
                                 "('broken', 'Broken', 'not json', 0), ('fs', 'Files', '{\"command\":\"npx\"}', 1)")
                    .has_value());
  }
  ASSERT_TRUE(state_.db->save_provider(AppType::Dsh, make("d1", R"({"k":1})")).has_value());
  // A broken server that is not enabled for the tool does not block.
  ASSERT_TRUE(live::initialize_dsh_profiles(state_).has_value());
  EXPECT_EQ(world_.calls, (Calls{"dsh.initialize d1,mcp:fs,"}));

  {
    auto conn = database::lock_recovering(*state_.db);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE((*conn)->execute("UPDATE providers SET settings_config = 'not json' WHERE id = 'd1'").has_value());
  }
  world_.calls.clear();
  ASSERT_TRUE(live::initialize_dsh_profiles(state_).has_value());  // no new profile: nothing to do
  EXPECT_EQ(world_.calls, (Calls{"dsh.has_uninitialized_profiles"}));
  dsh_->uninitialized = true;
  auto blocked = live::initialize_dsh_profiles(state_);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().to_string().starts_with("数据库错误: ")) << blocked.error().to_string();
}

// A new profile receives only what the user enabled for DeepSeek Harness; a server it cannot take
// is left out, named in a warning, and the rest still goes in.
TEST_F(LiveTest, DshProfilesGetOnlyTheServersEnabledForItThatItCanTake) {
  {
    auto conn = database::lock_recovering(*state_.db);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE((*conn)->execute(
                    "INSERT INTO mcp_servers (id, name, server_config, enabled_claude, enabled_dsh) VALUES "
                    "('fs', 'Files', '{\"command\":\"npx\"}', 1, 1), "
                    "('claude-only', 'Claude only', '{\"command\":\"run-me\"}', 1, 0), "
                    "('events', 'Events', '{\"type\":\"sse\",\"url\":\"http://127.0.0.1:9/sse\"}', 0, 1), "
                    "('bad.name', 'Bad name', '{\"command\":\"npx\"}', 0, 1), "
                    "('web', 'Web', '{\"type\":\"http\",\"url\":\"http://127.0.0.1:9/mcp\"}', 0, 1)")
                    .has_value());
  }
  ASSERT_TRUE(state_.db->save_provider(AppType::Dsh, make("d1", R"({"k":1})")).has_value());
  ::vevodaz::testing::LogCapture logs;

  auto initialised = live::initialize_dsh_profiles(state_);

  ASSERT_TRUE(initialised.has_value()) << initialised.error().to_string();
  EXPECT_EQ(world_.calls, (Calls{"dsh.initialize d1,mcp:fs,mcp:web,"}));
  std::vector<std::string> skipped;
  for (const auto& r : logs.records()) {
    if (r.target == "vevodaz_lib::services::provider::live" && r.level == spdlog::level::warn) {
      skipped.push_back(r.message);
    }
  }
  ASSERT_EQ(skipped.size(), 2u) << ::testing::PrintToString(skipped);
  EXPECT_NE(skipped[0].find("'bad.name'"), std::string::npos) << skipped[0];
  EXPECT_NE(skipped[1].find("'events'"), std::string::npos) << skipped[1];
}

}  // namespace
}  // namespace vevodaz::services::provider
