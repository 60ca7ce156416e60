/*
 * Runs the status collection against a real database, settings file and live-state file in a
 * temporary home, and checks what comes back. The fixture owns the database, the usage cache, the
 * records and a clock moved by hand; a test seeds what it needs, calls collect() and compares. One
 * large case turns the whole status into JSON and compares it with a stored golden text, while the
 * smaller ones look at single fields. Cache and records are also looked at after a collection,
 * because collecting drops entries from them.
 */
#include "engine/tray/status.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/core/app_state.h"
#include "engine/database/database.h"
#include "engine/formats/json/writer.h"
#include "engine/services/proxy/proxy_service.h"
#include "engine/services/usage_cache/usage_cache.h"
#include "engine/settings/store.h"
#include "engine/tray/records.h"
#include "engine/tray/tray_test_support.h"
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
using test::answered_quota;
using test::managed;
using test::meta;
using test::provider;
using test::script;

const TrayTexts& en() {
  static const TrayTexts texts = TrayTexts::for_language("en");
  return texts;
}

// ---- The status as JSON, for goldens ----

json::value quota_json(const std::optional<QuotaView>& view) {
  if (!view) return nullptr;
  // The enumerator is written as its number, so renumbering QuotaStatus changes the golden.
  if (const auto* status = std::get_if<QuotaStatus>(&*view)) return json::object{{"status", int(*status)}};
  json::array lines;
  for (const auto& line : std::get<std::vector<QuotaLine>>(*view)) {
    json::object o{{"text", line.text}};
    o["resetsAt"] = line.resets_at ? json::value(*line.resets_at) : nullptr;
    o["amount"] = line.amount ? json::value(*line.amount) : nullptr;
    // JSON has no infinity, so a remaining value that is not finite is written as the text "inf".
    o["remaining"] = std::isfinite(line.remaining) ? json::value(line.remaining) : json::value("inf");
    o["label"] = line.label ? json::value(*line.label) : nullptr;
    lines.push_back(std::move(o));
  }
  return json::object{{"lines", std::move(lines)}};
}

// Null instead of leaving the key out, so an absent value is visible in the golden.
json::value optional_text(const std::optional<std::string>& text) { return text ? json::value(*text) : nullptr; }

json::array texts_json(const std::vector<std::string>& texts) {
  json::array out;
  for (const auto& t : texts) out.push_back(json::value(t));
  return out;
}

// Writes every field of the status, the apps and their rows. A field added to those structs is not
// covered by the golden until it is added here too.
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

class TrayStatusTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  void SetUp() override {
    auto db = database::Database::init();
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    db_ = *db;
    cache_ = std::make_shared<UsageCache>();
    // The tests keep their own handles to the database and cache that the state is given. The
    // proxy service is created but never started, so a routed tool counts as down once start-up
    // has settled.
    state_ = AppState::create(db_, nullptr, services::proxy::ProxyService::create(db_), cache_);
  }

  // A failed ASSERT in a helper returns from the helper only; the test is marked failed but goes
  // on.
  void save(AppType app, const Provider& p) { ASSERT_TRUE(db_->save_provider(app, p).has_value()); }
  // Goes past the provider calls to set columns directly, such as a meta text that is not JSON.
  void sql(std::string_view text) {
    auto conn = database::lock_recovering(*db_);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE((*conn)->execute_batch(text).has_value()) << text;
  }
  void live_state(std::string_view text) { home_.write(".vantrel/vevodaz/live-state.json", text); }
  void write_settings(std::string_view text) {
    home_.write(".vantrel/vevodaz/settings.json", text);
    // The next sources() then opens a store on the new file. Sources taken earlier point to the
    // old store and must not be used after this.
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
  // Plain pointers into the fixture, so the collection uses these instead of the process-wide
  // settings, records and clock.
  StatusSources sources() { return StatusSources{.settings = &store(), .records = &records_, .clock = &clock_}; }

  TrayStatus collect() {
    auto status = collect_status(state_, en(), sources());
    // EXPECT, because ASSERT needs a function returning void; on an error the test goes on with an
    // empty status.
    EXPECT_TRUE(status.has_value()) << status.error().to_string();
    return status ? std::move(*status) : TrayStatus{};
  }
  std::vector<std::string> apps_of(const TrayStatus& status) {
    std::vector<std::string> out;
    for (const auto& s : status.apps) out.emplace_back(as_str(s.app));
    return out;
  }
  // Null for a hidden tool. The pointer goes into `status`, which has to live as long as it is
  // used.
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
  // No Gemini provider is saved, so this id names nothing and Gemini must end up without a current
  // provider.
  write_settings(R"({"showProfileSwitcher": true, "currentProviderGemini": "g-gone"})");

  Provider late = provider("c-late", "Late");
  late.created_at = 5;
  Provider two = provider("c-two", "Two");
  two.sort_index = 2;
  // The first line has 38 characters once its leading blanks are gone, more than the 24 a detail
  // may have, and ends in CR LF; the second line must not show.
  two.notes = "  Work key for the team's shared account\r\nsecond line";
  two.meta = meta();
  two.meta->usage_script = script(true);
  Provider one = provider("c-one", "One");
  one.sort_index = 1;
  // Blanks around it, a path and a query: only the host may be left as the detail.
  one.website_url = " https://relay.example.com/v1?x=1 ";
  one.meta = meta();
  one.meta->api_format = "openai_chat";
  Provider official = provider("c-off", "Claude Official");
  official.category = "official";
  // Saved out of display order. Expected: One and Two by sort index, then Claude Official, a and b
  // by name, as capitals sort before small letters, and Late last because it has a creation time.
  for (const Provider& p : {late, provider("c-b", "b"), two, provider("c-a", "a"), one, official}) save(AppType::Claude, p);
  ASSERT_TRUE(db_->set_current_provider(AppType::Claude, "c-two").has_value());
  // Cached figures for the current provider, whose script is on. The first row has a total and a
  // used amount, the second only what remains, with a unit.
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
  // x-bad is in the queue with the lowest sort index, so it would come first if it could be read.
  // Its broken meta takes it out of both the rows and the queue, which leaves x-one and x-two.
  sql("UPDATE providers SET meta = 'not json' WHERE id = 'x-bad';"
      "UPDATE providers SET in_failover_queue = 1, sort_index = 3 WHERE id = 'x-one';"
      "UPDATE providers SET in_failover_queue = 1, sort_index = 4 WHERE id = 'x-two';"
      "UPDATE providers SET in_failover_queue = 1, sort_index = 0 WHERE id = 'x-bad';");
  // With Codex in proxy mode below, the second flag makes its mode RoutingFailover.
  ASSERT_TRUE(db_->set_proxy_flags_sync(AppType::Codex, true, true).has_value());
  cache_->put_subscription(AppType::Codex, answered_quota());

  save(AppType::GrokBuild, provider("k-1", "Grok relay"));

  sql("INSERT INTO profiles (id, name, payload, sort_order, created_at) VALUES "
      "('p2', 'Beta', '{}', 2, 1), ('p1', 'Alpha', '{}', 1, 1);");
  ASSERT_TRUE(db_->set_setting("current_profile_id_codex", "p2").has_value());
  // An empty id must read as no chosen project, while Codex has p2.
  ASSERT_TRUE(db_->set_setting("current_profile_id_claude", "").has_value());

  // Claude Desktop's stack names d-gone, which has no row: members are kept as recorded, unlike
  // queue ids. Claude and Gemini are absent and so direct.
  live_state(R"({"apps":{
    "claude-desktop":{"mode":"proxy","proxy_route":"d-1","stack":{"enabled":true,"members":["d-1","d-gone"]}},
    "codex":{"mode":"proxy","proxy_route":"x-two"},
    "grokbuild":{"mode":"proxy","proxy_route":"k-1"}
  }})");

  // Without this the stopped service would not be reported for the routed tools.
  records_.mark_startup_settled();
  records_.record_attach_failure(AppType::Codex, ResumeMode::Routing);     // routed again: dropped
  records_.record_attach_failure(AppType::Gemini, ResumeMode::Aggregation);
  records_.record_switch_failure(std::string("upstream refused the key: ") + std::string(50, 'x'), AppType::Claude);
  records_.record_switch_failure("hidden tool", AppType::OpenCode);
  records_.record_feedback({.kind = FeedbackKind::ProviderSwitched, .app = AppType::Codex, .name = "Responses relay"},
                           clock_.steady_now());
  // One second short of the 120 at which feedback goes, so the golden still contains it.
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
  // Only codex is named; the tools left out of the object are expected to stay visible.
  write_settings(R"({"visibleApps": {"codex": false}})");
  Provider b = provider("b", "b");
  Provider a = provider("a", "a");
  Provider s2 = provider("s2", "z");
  s2.sort_index = 2;
  Provider s1 = provider("s1", "y");
  s1.sort_index = 1;
  for (const Provider& p : {b, s2, a, s1}) save(AppType::Gemini, p);
  // By name alone this "a" would precede "b"; its creation time puts it second.
  Provider dated = provider("dated", "a");
  dated.created_at = 1;
  for (const Provider& p : {dated, provider("plain", "b")}) save(AppType::GrokBuild, p);

  const TrayStatus status = collect();
  EXPECT_EQ(apps_of(status), (std::vector<std::string>{"claude", "claude-desktop", "gemini", "grokbuild"}));
  // Only for visible tools: snapshot() returns null for the hidden Codex.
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
  // The outer object is never closed, so the file does not parse and its proxy entry for Claude
  // must not count.
  live_state(R"({"apps":{"claude":{"mode":"proxy","proxy_route":"gone"}},)");
  ::vevodaz::testing::LogCapture logs;
  TrayStatus status = collect();
  ASSERT_EQ(status.apps.size(), 5u);
  for (const auto& s : status.apps) {
    EXPECT_EQ(s.mode, TrayMode::Direct) << as_str(s.app);
    // c-1 and x-1 are saved but nothing has chosen them, and a saved row does not become current
    // by itself.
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
  // Nothing else changes between the two collections, so this mark alone turns routing_down on.
  records_.mark_startup_settled();
  status = collect();
  EXPECT_TRUE(snapshot(status, AppType::Claude)->routing_down);
  EXPECT_TRUE(snapshot(status, AppType::Claude)->attention);
  ASSERT_EQ(status.menu.problems.size(), 1u);
  EXPECT_EQ(problem_text(en(), status.menu.problems[0]), "The routing service isn't running (port 15721)");

  // A provider row that cannot be read is skipped, and a current id naming it is shown as none.
  sql("UPDATE providers SET meta = 'not json' WHERE id = 'c-1';");
  ASSERT_TRUE(db_->set_current_provider(AppType::Claude, "c-1").has_value());
  // With no route left, the current provider comes from the settings and database, which still
  // name c-1.
  live_state(R"({"apps":{}})");
  status = collect();
  EXPECT_TRUE(snapshot(status, AppType::Claude)->providers.empty());
  EXPECT_EQ(snapshot(status, AppType::Claude)->current_provider, std::nullopt);
  // The earlier warnings name other ids, so one line for c-1 stands for the last collection alone.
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
  // With the switcher still on, an empty list must give no section at all, not an empty one.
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
  // The id has blanks around it while the cache uses acct-1, so the account's quota is found only
  // if the id is trimmed.
  official.meta->auth_binding = managed("codex_oauth", " acct-1 ");
  official.meta->usage_script = script(false);
  save(AppType::Codex, official);
  ASSERT_TRUE(db_->set_current_provider(AppType::Codex, "codex-official").has_value());
  cache_->put_subscription(AppType::Codex, answered_quota());
  cache_->put_script(AppType::Codex, "codex-official", UsageResult{.success = false});
  // The first collection must leave this entry alone; the second half shows it without filling the
  // cache again.
  cache_->put_codex_oauth("acct-1", answered_quota());

  const TrayStatus status = collect();
  EXPECT_EQ(snapshot(status, AppType::Codex)->current_provider, "codex-official");
  EXPECT_EQ(snapshot(status, AppType::Codex)->quota, std::nullopt);
  EXPECT_EQ(cache_->with_subscription(AppType::Codex, en()), std::nullopt);
  EXPECT_EQ(cache_->with_script(AppType::Codex, "codex-official", en()), std::nullopt);

  // With the script on, the account's own quota is shown.
  official.meta->usage_script = script(true);
  // Same id, so the row is replaced and stays the current provider.
  save(AppType::Codex, official);
  // The quota is copied out before the temporary status goes at the end of the statement.
  const auto view = snapshot(collect(), AppType::Codex)->quota;
  ASSERT_TRUE(view.has_value());
  // std::get and at() throw on a bare status or an empty list, so a wrong view fails the test.
  EXPECT_EQ(std::get<std::vector<QuotaLine>>(*view).at(0).text, "5-hour 50% left");
}

}  // namespace
}  // namespace vevodaz::tray
