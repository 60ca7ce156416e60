#include "engine/tray/status.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "engine/core/app_state.h"
#include "engine/database/database.h"
#include "engine/formats/json/writer.h"
#include "engine/services/proxy/proxy_service.h"
#include "engine/services/usage_cache/usage_cache.h"
#include "engine/settings/store.h"
#include "engine/tray/records.h"
#include "testing/fake_credential_store.h"
#include "testing/golden.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/temp_home.h"

namespace vevodaz::tray {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using services::usage_cache::UsageCache;

const TrayTexts& en() {
  static const TrayTexts texts = TrayTexts::for_language("en");
  return texts;
}

// ---- The status as JSON, for goldens ----

json::value quota_json(const std::optional<QuotaView>& view) {
  if (!view) return nullptr;
  if (const auto* status = std::get_if<QuotaStatus>(&*view)) return json::object{{"status", int(*status)}};
  json::array lines;
  for (const auto& line : std::get<std::vector<QuotaLine>>(*view)) {
    json::object o{{"text", line.text}};
    o["resetsAt"] = line.resets_at ? json::value(*line.resets_at) : nullptr;
    o["amount"] = line.amount ? json::value(*line.amount) : nullptr;
    o["remaining"] = std::isfinite(line.remaining) ? json::value(line.remaining) : json::value("inf");
    o["label"] = line.label ? json::value(*line.label) : nullptr;
    lines.push_back(std::move(o));
  }
  return json::object{{"lines", std::move(lines)}};
}

json::value optional_text(const std::optional<std::string>& text) { return text ? json::value(*text) : nullptr; }

json::array texts_json(const std::vector<std::string>& texts) {
  json::array out;
  for (const auto& t : texts) out.push_back(json::value(t));
  return out;
}

json::value status_json(const TrayStatus& status) {
  json::array apps;
  for (const AppSnapshot& s : status.apps) {
    json::array providers;
    for (const ProviderEntry& p : s.providers) {
      providers.push_back(json::object{{"id", p.id},
                                       {"name", p.name},
                                       {"detail", optional_text(p.detail)},
                                       {"needsRouting", p.needs_routing},
                                       {"official", p.official},
                                       {"blockedOfficial", p.blocked_official}});
    }
    json::value projects = nullptr;
    if (s.projects) {
      json::array list;
      for (const auto& [id, name] : s.projects->projects) list.push_back(json::array{json::value(id), json::value(name)});
      projects = json::object{{"key", s.projects->key},
                              {"projects", std::move(list)},
                              {"current", optional_text(s.projects->current_project)}};
    }
    apps.push_back(json::object{{"app", as_str(s.app)},
                                {"mode", int(s.mode)},
                                {"providers", std::move(providers)},
                                {"current", optional_text(s.current_provider)},
                                {"failoverQueue", texts_json(s.failover_queue)},
                                {"stackMembers", texts_json(s.stack_members)},
                                {"quota", quota_json(s.quota)},
                                {"projects", std::move(projects)},
                                {"routingDown", s.routing_down},
                                {"attention", s.attention}});
  }
  json::array problems;
  for (const TrayProblem& p : status.menu.problems) {
    problems.push_back(json::object{{"id", problem_id(p)}, {"text", problem_text(en(), p)}});
  }
  json::value feedback = nullptr;
  if (status.menu.feedback) feedback = json::value(feedback_text(en(), *status.menu.feedback));
  return json::object{{"apps", std::move(apps)},
                      {"menu", json::object{{"problems", std::move(problems)},
                                            {"updateVersion", optional_text(status.menu.update_version)},
                                            {"feedback", std::move(feedback)},
                                            {"routingActive", status.menu.routing_active}}}};
}

// ---- Fixture: a seeded engine home ----

Provider provider(std::string id, std::string name) {
  Provider p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.settings_config = json::object{};
  return p;
}

ProviderMeta meta() { return ProviderMeta{}; }

UsageScript script(bool enabled, std::optional<std::string> template_type = std::nullopt) {
  UsageScript u;
  u.enabled = enabled;
  u.template_type = std::move(template_type);
  return u;
}

AuthBinding managed(std::string auth_provider, std::string account) {
  AuthBinding b;
  b.source = AuthBindingSource::ManagedAccount;
  b.auth_provider = std::move(auth_provider);
  b.account_id = std::move(account);
  return b;
}

services::subscription::SubscriptionQuota answered_quota() {
  services::subscription::QuotaTier tier;
  tier.name = "five_hour";
  tier.utilization = 50;
  services::subscription::SubscriptionQuota quota;
  quota.success = true;
  quota.tiers = {tier};
  return quota;
}

class TrayStatusTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  void SetUp() override {
    auto db = database::Database::init();
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    db_ = *db;
    cache_ = std::make_shared<UsageCache>();
    state_ = AppState::create(db_, nullptr, services::proxy::ProxyService::create(db_), cache_);
  }

  void save(AppType app, const Provider& p) { ASSERT_TRUE(db_->save_provider(app, p).has_value()); }
  void sql(std::string_view text) {
    auto conn = database::lock_recovering(*db_);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE((*conn)->execute_batch(text).has_value()) << text;
  }
  void live_state(std::string_view text) { home_.write(".vantrel/vevodaz/live-state.json", text); }
  void write_settings(std::string_view text) {
    home_.write(".vantrel/vevodaz/settings.json", text);
    store_.reset();
  }

  settings::SettingsStore& store() {
    if (!store_) {
      const fs::path path = home_.path() / ".vantrel" / "vevodaz" / "settings.json";
      store_ = std::make_unique<settings::SettingsStore>(settings::SettingsStore::Options{
          [path] { return path; }, std::make_shared<::vevodaz::testing::FakeCredentialStore>(),
          std::chrono::milliseconds(0)});
    }
    return *store_;
  }
  StatusSources sources() { return StatusSources{.settings = &store(), .records = &records_, .clock = &clock_}; }

  TrayStatus collect() {
    auto status = collect_status(state_, en(), sources());
    EXPECT_TRUE(status.has_value()) << status.error().to_string();
    return status ? std::move(*status) : TrayStatus{};
  }
  std::vector<std::string> apps_of(const TrayStatus& status) {
    std::vector<std::string> out;
    for (const auto& s : status.apps) out.emplace_back(as_str(s.app));
    return out;
  }
  const AppSnapshot* snapshot(const TrayStatus& status, AppType app) {
    for (const auto& s : status.apps) {
      if (s.app == app) return &s;
    }
    return nullptr;
  }

  std::shared_ptr<database::Database> db_;
  std::shared_ptr<UsageCache> cache_;
  AppState state_;
  std::unique_ptr<settings::SettingsStore> store_;
  TrayRecords records_;
  ::vevodaz::testing::ManualClock clock_;
};

// Every tool in one seeded home: sorted rows with their details and routing needs, each mode, a
// current provider with cached figures, projects, and the problems and feedback of the records.
TEST_F(TrayStatusTest, SeededHomeMatchesTheGolden) {
  write_settings(R"({"showProfileSwitcher": true, "currentProviderGemini": "g-gone"})");

  Provider late = provider("c-late", "Late");
  late.created_at = 5;
  Provider two = provider("c-two", "Two");
  two.sort_index = 2;
  two.notes = "  Work key for the team's shared account\r\nsecond line";
  two.meta = meta();
  two.meta->usage_script = script(true);
  Provider one = provider("c-one", "One");
  one.sort_index = 1;
  one.website_url = " https://relay.example.com/v1?x=1 ";
  one.meta = meta();
  one.meta->api_format = "openai_chat";
  Provider official = provider("c-off", "Claude Official");
  official.category = "official";
  for (const Provider& p : {late, provider("c-b", "b"), two, provider("c-a", "a"), one, official}) save(AppType::Claude, p);
  ASSERT_TRUE(db_->set_current_provider(AppType::Claude, "c-two").has_value());
  cache_->put_script(AppType::Claude, "c-two",
                     UsageResult{.success = true,
                                 .data = std::vector<UsageData>{{.total = 100.0, .used = 90.0,
                                                                 .plan_name = "five_hour",
                                                                 .extra = "2026-03-03T06:30:00Z"},
                                                                {.remaining = 4.5, .unit = "USD"}}});

  Provider desk = provider("d-1", "Desk");
  desk.meta = meta();
  desk.meta->claude_desktop_mode = ClaudeDesktopMode::Proxy;
  save(AppType::ClaudeDesktop, desk);

  Provider chat = provider("x-one", "Chat relay");
  chat.settings_config = json::object{{"config", "model_provider = \"relay\"\n[model_providers.relay]\nwire_api = \"chat\"\n"}};
  save(AppType::Codex, chat);
  save(AppType::Codex, provider("x-two", "Responses relay"));
  save(AppType::Codex, provider("x-bad", "Bad"));
  sql("UPDATE providers SET meta = 'not json' WHERE id = 'x-bad';"
      "UPDATE providers SET in_failover_queue = 1, sort_index = 3 WHERE id = 'x-one';"
      "UPDATE providers SET in_failover_queue = 1, sort_index = 4 WHERE id = 'x-two';"
      "UPDATE providers SET in_failover_queue = 1, sort_index = 0 WHERE id = 'x-bad';");
  ASSERT_TRUE(db_->set_proxy_flags_sync(AppType::Codex, true, true).has_value());
  cache_->put_subscription(AppType::Codex, answered_quota());

  save(AppType::GrokBuild, provider("k-1", "Grok relay"));

  sql("INSERT INTO profiles (id, name, payload, sort_order, created_at) VALUES "
      "('p2', 'Beta', '{}', 2, 1), ('p1', 'Alpha', '{}', 1, 1);");
  ASSERT_TRUE(db_->set_setting("current_profile_id_codex", "p2").has_value());
  ASSERT_TRUE(db_->set_setting("current_profile_id_claude", "").has_value());

  live_state(R"({"apps":{
    "claude-desktop":{"mode":"proxy","proxy_route":"d-1","stack":{"enabled":true,"members":["d-1","d-gone"]}},
    "codex":{"mode":"proxy","proxy_route":"x-two"},
    "grokbuild":{"mode":"proxy","proxy_route":"k-1"}
  }})");

  records_.mark_startup_settled();
  records_.record_attach_failure(AppType::Codex, ResumeMode::Routing);     // routed again: dropped
  records_.record_attach_failure(AppType::Gemini, ResumeMode::Aggregation);
  records_.record_switch_failure(std::string("upstream refused the key: ") + std::string(50, 'x'), AppType::Claude);
  records_.record_switch_failure("hidden tool", AppType::OpenCode);
  records_.record_feedback({.kind = FeedbackKind::ProviderSwitched, .app = AppType::Codex, .name = "Responses relay"},
                           clock_.steady_now());
  clock_.advance(std::chrono::seconds(119));

  const TrayStatus status = collect();
  auto text = formats::json::write_pretty(status_json(status));
  ASSERT_TRUE(text.has_value());
  EXPECT_GOLDEN_TEXT(*text + "\n", "testdata/status_seeded.json");

  // The Codex provider reads its figures from no source, so the cached quota of the tool is dropped.
  EXPECT_EQ(cache_->with_subscription(AppType::Codex, en()), std::nullopt);
  // Only the Gemini failure is left; the Codex one ended when Codex was routed again.
  EXPECT_EQ(records_.current_attach_failures({{AppType::Codex, true}, {AppType::Gemini, true}}),
            (std::vector<ResumeFailed>{{ResumeMode::Aggregation, AppType::Gemini}}));
  // At 120 seconds the feedback is gone.
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(collect().menu.feedback, std::nullopt);
}

TEST_F(TrayStatusTest, VisibilityAndDisplayOrder) {
  write_settings(R"({"visibleApps": {"codex": false}})");
  Provider b = provider("b", "b");
  Provider a = provider("a", "a");
  Provider s2 = provider("s2", "z");
  s2.sort_index = 2;
  Provider s1 = provider("s1", "y");
  s1.sort_index = 1;
  for (const Provider& p : {b, s2, a, s1}) save(AppType::Gemini, p);
  Provider dated = provider("dated", "a");
  dated.created_at = 1;
  for (const Provider& p : {dated, provider("plain", "b")}) save(AppType::GrokBuild, p);

  const TrayStatus status = collect();
  EXPECT_EQ(apps_of(status), (std::vector<std::string>{"claude", "claude-desktop", "gemini", "grokbuild"}));
  auto ids = [&](AppType app) {
    std::vector<std::string> out;
    for (const auto& p : snapshot(status, app)->providers) out.push_back(p.id);
    return out;
  };
  EXPECT_EQ(ids(AppType::Gemini), (std::vector<std::string>{"s1", "s2", "a", "b"}));
  EXPECT_EQ(ids(AppType::GrokBuild), (std::vector<std::string>{"plain", "dated"}));  // no creation time first
  EXPECT_TRUE(snapshot(status, AppType::Claude)->providers.empty());
  EXPECT_EQ(snapshot(status, AppType::Claude)->mode, TrayMode::Direct);
}

// A damaged live-state file, a route or setting naming a deleted provider: the collection still
// succeeds, with those tools direct and without a current provider.
TEST_F(TrayStatusTest, DamagedLiveStateAndMissingRowsNeverFailTheCollection) {
  write_settings(R"({"currentProviderCodex": "deleted"})");
  save(AppType::Claude, provider("c-1", "One"));
  save(AppType::Codex, provider("x-1", "One"));
  live_state(R"({"apps":{"claude":{"mode":"proxy","proxy_route":"gone"}},)");
  ::vevodaz::testing::LogCapture logs;
  TrayStatus status = collect();
  ASSERT_EQ(status.apps.size(), 5u);
  for (const auto& s : status.apps) {
    EXPECT_EQ(s.mode, TrayMode::Direct) << as_str(s.app);
    EXPECT_EQ(s.current_provider, std::nullopt) << as_str(s.app);
  }
  EXPECT_TRUE(status.menu.problems.empty());

  // Routed to a provider whose row is gone: no current provider, still routed.
  live_state(R"({"apps":{"claude":{"mode":"proxy","proxy_route":"gone"}}})");
  status = collect();
  EXPECT_EQ(snapshot(status, AppType::Claude)->mode, TrayMode::Routing);
  EXPECT_EQ(snapshot(status, AppType::Claude)->current_provider, std::nullopt);
  // Until start-up has settled nobody says the service is down.
  EXPECT_FALSE(snapshot(status, AppType::Claude)->routing_down);
  records_.mark_startup_settled();
  status = collect();
  EXPECT_TRUE(snapshot(status, AppType::Claude)->routing_down);
  EXPECT_TRUE(snapshot(status, AppType::Claude)->attention);
  ASSERT_EQ(status.menu.problems.size(), 1u);
  EXPECT_EQ(problem_text(en(), status.menu.problems[0]), "The routing service isn't running (port 15721)");

  // A provider row that cannot be read is skipped, and a current id naming it is shown as none.
  sql("UPDATE providers SET meta = 'not json' WHERE id = 'c-1';");
  ASSERT_TRUE(db_->set_current_provider(AppType::Claude, "c-1").has_value());
  live_state(R"({"apps":{}})");
  status = collect();
  EXPECT_TRUE(snapshot(status, AppType::Claude)->providers.empty());
  EXPECT_EQ(snapshot(status, AppType::Claude)->current_provider, std::nullopt);
  EXPECT_EQ(logs.count("tray", spdlog::level::warn, "claude 正在用的 c-1 读不出来，托盘按没有当前供应商显示"), 1);
}

TEST_F(TrayStatusTest, ProjectsOnlyWhenTheSwitcherIsOnAndProjectsExist) {
  write_settings(R"({"showProfileSwitcher": false})");
  sql("INSERT INTO profiles (id, name, payload) VALUES ('p1', 'Alpha', '{}');");
  TrayStatus status = collect();
  for (const auto& s : status.apps) EXPECT_EQ(s.projects, std::nullopt) << as_str(s.app);
  write_settings(R"({"showProfileSwitcher": true})");
  status = collect();
  for (AppType app : {AppType::Claude, AppType::ClaudeDesktop, AppType::Codex}) {
    ASSERT_TRUE(snapshot(status, app)->projects.has_value());
    EXPECT_EQ(snapshot(status, app)->projects->projects,
              (std::vector<std::pair<std::string, std::string>>{{"p1", "Alpha"}}));
  }
  EXPECT_EQ(snapshot(status, AppType::Gemini)->projects, std::nullopt);
  EXPECT_EQ(snapshot(status, AppType::GrokBuild)->projects, std::nullopt);
  sql("DELETE FROM profiles;");
  status = collect();
  for (const auto& s : status.apps) EXPECT_EQ(s.projects, std::nullopt) << as_str(s.app);
}

// An official Codex provider signed in with a managed ChatGPT account whose usage script is off
// shows no figures, and the tool's cached quota and the provider's script entry are dropped.
TEST_F(TrayStatusTest, ProviderWithoutUsageSourceDropsCachedEntries) {
  write_settings("{}");
  Provider official = provider("codex-official", "OpenAI Official");
  official.category = "official";
  official.settings_config = json::object{{"auth", json::object{}}};
  official.meta = meta();
  official.meta->auth_binding = managed("codex_oauth", " acct-1 ");
  official.meta->usage_script = script(false);
  save(AppType::Codex, official);
  ASSERT_TRUE(db_->set_current_provider(AppType::Codex, "codex-official").has_value());
  cache_->put_subscription(AppType::Codex, answered_quota());
  cache_->put_script(AppType::Codex, "codex-official", UsageResult{.success = false});
  cache_->put_codex_oauth("acct-1", answered_quota());

  const TrayStatus status = collect();
  EXPECT_EQ(snapshot(status, AppType::Codex)->current_provider, "codex-official");
  EXPECT_EQ(snapshot(status, AppType::Codex)->quota, std::nullopt);
  EXPECT_EQ(cache_->with_subscription(AppType::Codex, en()), std::nullopt);
  EXPECT_EQ(cache_->with_script(AppType::Codex, "codex-official", en()), std::nullopt);

  // With the script on, the account's own quota is shown.
  official.meta->usage_script = script(true);
  save(AppType::Codex, official);
  const auto view = snapshot(collect(), AppType::Codex)->quota;
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(std::get<std::vector<QuotaLine>>(*view).at(0).text, "5-hour 50% left");
}

TEST(TrayProviderRowsTest, NeedsRouting) {
  struct Case {
    std::string name;
    AppType app;
    Provider provider;
    bool needs;
  };
  auto with = [](auto&& edit) {
    Provider p = provider("p", "P");
    p.meta = meta();
    edit(p);
    return p;
  };
  auto codex_config = [](std::string text) {
    return [text](Provider& p) { p.settings_config = json::object{{"config", text}}; };
  };
  const std::vector<Case> cases = {
      {"claude, anthropic format", AppType::Claude, with([](Provider& p) { p.meta->api_format = "anthropic"; }), false},
      {"claude, chat format", AppType::Claude, with([](Provider& p) { p.meta->api_format = "openai_chat"; }), true},
      {"claude, empty format", AppType::Claude, with([](Provider& p) { p.meta->api_format = ""; }), false},
      {"claude, full URL", AppType::Claude, with([](Provider& p) { p.meta->is_full_url = true; }), true},
      {"claude, managed copilot", AppType::Claude, with([](Provider& p) { p.meta->provider_type = "github_copilot"; }),
       true},
      {"claude, official never", AppType::Claude, with([](Provider& p) {
         p.category = "official";
         p.meta->api_format = "openai_chat";
       }),
       false},
      {"claude desktop without meta", AppType::ClaudeDesktop, provider("p", "P"), false},
      {"claude desktop proxy mode", AppType::ClaudeDesktop,
       with([](Provider& p) { p.meta->claude_desktop_mode = ClaudeDesktopMode::Proxy; }), true},
      {"claude desktop full URL only", AppType::ClaudeDesktop, with([](Provider& p) { p.meta->is_full_url = true; }),
       false},
      {"gemini never", AppType::Gemini, with([](Provider& p) { p.meta->provider_type = "codex_oauth"; }), false},
      {"codex, anthropic format", AppType::Codex, with([](Provider& p) { p.meta->api_format = "anthropic"; }), true},
      {"codex, responses format", AppType::Codex, with([](Provider& p) { p.meta->api_format = "openai_responses"; }),
       false},
      {"codex, one quoted wire_api line in a non-TOML text", AppType::Codex,
       with(codex_config("model = gpt\nwire_api = 'chat'\n[broken")), true},
      {"codex, two wire_api lines in a non-TOML text", AppType::Codex,
       with(codex_config("wire_api = 'chat'\nwire_api = \"chat\"\n[broken")), false},
      {"codex, CRLF and double quotes", AppType::Codex,
       with(codex_config("[x\r\n  wire_api  =  \"messages\"  \r\n")), true},
      {"codex, active provider table", AppType::Codex,
       with(codex_config("model_provider = \"r\"\n[model_providers.r]\nwire_api = \"chat\"\n")), true},
      {"codex, responses wire api", AppType::Codex, with(codex_config("wire_api = \"responses\"\n")), false},
      {"codex, config not a string", AppType::Codex,
       with([](Provider& p) { p.settings_config = json::object{{"config", 1}}; }), false},
      {"grok build, chat wire api", AppType::GrokBuild, with(codex_config("wire_api = \"chat\"\n")), true},
      {"opencode never", AppType::OpenCode, with([](Provider& p) { p.meta->is_full_url = true; }), false},
  };
  for (const auto& c : cases) EXPECT_EQ(provider_needs_routing(c.app, c.provider), c.needs) << c.name;
}

TEST(TrayProviderRowsTest, DetailAndOfficialFlags) {
  struct Case {
    std::string name;
    AppType app;
    Provider provider;
    std::optional<std::string> detail;
    bool official;
    bool blocked;
  };
  auto with = [](auto&& edit) {
    Provider p = provider("p", "P");
    edit(p);
    return p;
  };
  const std::map<std::string, std::string> labels = {{"acct-7", "me@example.com"}};
  const std::vector<Case> cases = {
      {"notes: first line, trimmed", AppType::Claude, with([](Provider& p) { p.notes = "  main key \r\nmore"; }),
       "main key", false, false},
      {"notes: shortened to 24", AppType::Claude, with([](Provider& p) { p.notes = std::string(30, 'n'); }),
       std::string(23, 'n') + "…", false, false},
      {"blank notes fall through to the website host", AppType::Gemini, with([](Provider& p) {
         p.notes = " \nsecond";
         p.website_url = " https://api.example.com:8443/path#x ";
       }),
       "api.example.com:8443", false, false},
      {"website without scheme", AppType::Gemini, with([](Provider& p) { p.website_url = "example.org?a=1"; }),
       "example.org", false, false},
      {"website with nothing but a scheme", AppType::Gemini, with([](Provider& p) { p.website_url = "https:///x"; }),
       std::nullopt, false, false},
      {"bound Claude account label", AppType::Claude, with([](Provider& p) {
         p.category = "official";
         p.meta = meta();
         p.meta->auth_binding = managed("claude_official", " acct-7 ");
         p.website_url = "https://claude.ai";
       }),
       "me@example.com", true, true},
      {"bound account without a label: the website", AppType::Claude, with([](Provider& p) {
         p.category = "official";
         p.meta = meta();
         p.meta->auth_binding = managed("claude_official", "acct-8");
         p.website_url = "https://claude.ai";
       }),
       "claude.ai", true, true},
      {"Codex's official provider is official and not blocked", AppType::Codex, with([](Provider& p) {
         p.id = "codex-official";
         p.category = "official";
         p.settings_config = json::object{{"auth", json::object{}}};
       }),
       std::nullopt, true, false},
      {"an official provider elsewhere is blocked", AppType::Gemini, with([](Provider& p) { p.category = "official"; }),
       std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    const ProviderEntry entry = provider_entry(c.app, c.provider, labels);
    EXPECT_EQ(entry.detail, c.detail) << c.name;
    EXPECT_EQ(entry.official, c.official) << c.name;
    EXPECT_EQ(entry.blocked_official, c.blocked) << c.name;
  }
}

TEST(TrayProviderRowsTest, UsageSources) {
  auto with = [](auto&& edit) {
    Provider p = provider("p", "P");
    p.meta = meta();
    edit(p);
    return p;
  };
  auto codex_official = [](Provider& p) {
    p.id = "codex-official";
    p.category = "official";
    p.settings_config = json::object{{"auth", json::object{}}};
  };
  struct Case {
    std::string name;
    AppType app;
    Provider provider;
    UsageSource source;
  };
  const std::vector<Case> cases = {
      {"no meta", AppType::Claude, provider("p", "P"), NoUsage{}},
      {"script on", AppType::Claude, with([](Provider& p) { p.meta->usage_script = script(true); }), ScriptUsage{}},
      {"script off", AppType::Claude, with([](Provider& p) { p.meta->usage_script = script(false); }), NoUsage{}},
      {"subscription template", AppType::Gemini,
       with([](Provider& p) { p.meta->usage_script = script(true, "official_subscription"); }), SubscriptionUsage{}},
      {"subscription template on an xAI provider is a script", AppType::Gemini, with([](Provider& p) {
         p.meta->usage_script = script(true, "official_subscription");
         p.meta->provider_type = "xai_oauth";
       }),
       ScriptUsage{}},
      {"official with another template: none", AppType::Gemini, with([](Provider& p) {
         p.category = "official";
         p.meta->usage_script = script(true, "token_plan");
       }),
       NoUsage{}},
      {"managed ChatGPT account", AppType::Codex, with([&](Provider& p) {
         codex_official(p);
         p.meta->auth_binding = managed("codex_oauth", " a1 ");
       }),
       CodexAccountUsage{"a1"}},
      {"managed ChatGPT account, script off", AppType::Codex, with([&](Provider& p) {
         codex_official(p);
         p.meta->auth_binding = managed("codex_oauth", "a1");
         p.meta->usage_script = script(false);
       }),
       NoUsage{}},
      {"managed ChatGPT account, blank id", AppType::Codex, with([&](Provider& p) {
         codex_official(p);
         p.meta->auth_binding = managed("codex_oauth", "  ");
       }),
       NoUsage{}},
      {"bound Claude account", AppType::Claude, with([](Provider& p) {
         p.category = "official";
         p.meta->auth_binding = managed("claude_official", "c9");
       }),
       ClaudeAccountUsage{"c9"}},
      {"bound Claude account on Claude Desktop does not count", AppType::ClaudeDesktop, with([](Provider& p) {
         p.category = "official";
         p.meta->auth_binding = managed("claude_official", "c9");
       }),
       NoUsage{}},
  };
  for (const auto& c : cases) EXPECT_EQ(tray_usage_source(c.app, c.provider), c.source) << c.name;
}

TEST(TrayRecordsTest, FeedbackLivesUnder120SecondsOrUntilExpired) {
  TrayRecords records;
  const auto start = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  const TrayFeedback feedback{.kind = FeedbackKind::ProjectApplied, .app = AppType::Claude, .name = "Alpha"};
  records.record_feedback(feedback, start);
  EXPECT_EQ(records.fresh_feedback(start + std::chrono::seconds(119)), feedback);
  EXPECT_EQ(records.fresh_feedback(start + std::chrono::seconds(120)), std::nullopt);
  EXPECT_EQ(records.fresh_feedback(start), std::nullopt);  // dropped for good
  records.record_feedback(feedback, start);
  records.expire_feedback();
  EXPECT_EQ(records.fresh_feedback(start), std::nullopt);
}

TEST(TrayRecordsTest, AttachFailuresEndWhenTheToolIsRoutedAgain) {
  TrayRecords records;
  records.record_attach_failure(AppType::Codex, ResumeMode::Aggregation);
  records.record_attach_failure(AppType::OpenCode, ResumeMode::Routing);
  // Codex direct: shown; a tool not collected is kept but not shown.
  EXPECT_EQ(records.current_attach_failures({{AppType::Codex, true}}),
            (std::vector<ResumeFailed>{{ResumeMode::Aggregation, AppType::Codex}}));
  // Not collected at all (hidden): kept.
  EXPECT_TRUE(records.current_attach_failures({}).empty());
  EXPECT_EQ(records.current_attach_failures({{AppType::Codex, true}}).size(), 1u);
  // Codex routed: dropped for good.
  EXPECT_TRUE(records.current_attach_failures({{AppType::Codex, false}}).empty());
  EXPECT_TRUE(records.current_attach_failures({{AppType::Codex, true}}).empty());
  records.record_switch_failure("r", AppType::Codex);
  EXPECT_EQ(records.switch_failures({{AppType::Codex, false}}).size(), 1u);
  EXPECT_EQ(records.switch_failures({{AppType::Codex, false}}).size(), 1u);  // never pruned
}

}  // namespace
}  // namespace vevodaz::tray
