// Importing provider links through the provider service in a temporary home: what is stored, what
// is switched to, which id each kind gets, and that a refused link stores nothing.

#include "engine/deeplink/import.h"

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/deeplink/link_test_support.h"
#include "engine/deeplink/parser.h"
#include "engine/services/provider/claude/direct.h"
#include "engine/services/provider/provider_service.h"
#include "engine/services/provider/provider_service_test_support.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"

namespace vevodaz::deeplink {
namespace {

namespace fs = std::filesystem;
using services::provider::ProviderService;
using services::provider::test::FakeCatalog;
using services::provider::test::FakeCopilot;
using services::provider::test::FakeMcode;
using services::provider::test::make_provider;
using services::provider::test::parse;
namespace json = boost::json;
using services::provider::test::ServiceTest;
using testing::outcome;

// 2024-01-01T00:00:00Z, the manual clock's wall time.
constexpr std::string_view kMillis = "1704067200000";

// Builds requests with the real link parser and imports them on a manual clock, so time-stamped
// ids can be predicted to the millisecond. Time stands still unless a test advances it, which
// makes two imports in a row collide on purpose.
class ImportTest : public ServiceTest {
 protected:
  // Manual time is switched on before the base set-up, so that set-up already runs under it.
  void SetUp() override {
    services::provider::claude_direct::use_manual_time_for_testing();
    ServiceTest::SetUp();
  }
  // Settling is part of the check: tombstones that cannot be settled fail the test that left them.
  void TearDown() override { EXPECT_TRUE(services::provider::claude_direct::settle_claude_tombstones().has_value()); }

  // A refused link is recorded as a failure but does not stop the test; the empty request returned
  // then fails the importer's own checks.
  DeepLinkImportRequest link(std::string_view query) {
    auto r = parse_deeplink_url(fmt::format("vevodaz://v1/import?resource=provider&{}", query));
    EXPECT_TRUE(r.has_value()) << query << ": " << r.error().to_string();
    return r.value_or(DeepLinkImportRequest{});
  }
  Result<std::string> import(DeepLinkImportRequest r) { return import_provider_from_deeplink(state_, std::move(r), clock_); }
  // A failed lookup becomes "<error>", so it cannot pass for a missing current provider.
  std::string current(AppType app) { return ProviderService::current(state_, app).value_or("<error>"); }
  fs::path claude_settings() const { return home_.path() / ".claude" / "settings.json"; }
  // The two bracketed markers tell a missing file from a missing or non-string key, and both from
  // a real value.
  std::string claude_env(std::string_view key) const {
    const auto text = ::vevodaz::testing::read_file(claude_settings());
    if (!text) return "<no file>";
    const json::value all = parse(*text);
    const auto* v = all.at("env").as_object().if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : "<absent>";
  }
  // Counts the rows of every tool, so a row stored under the wrong one is noticed too.
  std::size_t total_rows() {
    std::size_t n = 0;
    for (AppType app : kAllAppTypes) n += row_count(app);
    return n;
  }

  ::vevodaz::testing::ManualClock clock_;
};

// Carries neither a homepage nor "enabled": the importer has to infer the first, and it only
// stores the provider unless a test adds the second.
constexpr std::string_view kClaudeLink = "app=claude&name=Relay&endpoint=https://api.relay.example&apiKey=sk-relay";

TEST_F(ImportTest, ClaudeCodeLinkWithEnabledIsStoredAndSwitchedTo) {
  // A setting that has nothing to do with providers, there to show that the switch rewrites "env"
  // and leaves the rest of the file.
  home_.write(".claude/settings.json", R"({"permissions":{"allow":["Bash"]}})");
  Provider mine = make_provider("mine", R"({"env":{"ANTHROPIC_BASE_URL":"https://mine.example","ANTHROPIC_AUTH_TOKEN":"t"}})");
  // Another provider has to be current first: the first provider of a tool is written at once, so
  // without this one the test could not tell a switch from a first import.
  ASSERT_TRUE(ProviderService::add(state_, AppType::Claude, mine, true).has_value());
  ASSERT_EQ(current(AppType::Claude), "mine");

  auto request = link(kClaudeLink);
  // For Claude Code this makes store_plan choose `add` with the write flag, followed by a switch.
  request.enabled = true;
  auto id = import(request);
  ASSERT_TRUE(id.has_value()) << id.error().to_string();
  EXPECT_EQ(*id, fmt::format("relay-{}", kMillis));
  EXPECT_EQ(current(AppType::Claude), *id);
  EXPECT_EQ(claude_env("ANTHROPIC_BASE_URL"), "https://api.relay.example");
  EXPECT_EQ(claude_env("ANTHROPIC_AUTH_TOKEN"), "sk-relay");
  EXPECT_EQ(parse(::vevodaz::testing::read_file(claude_settings()).value()).at("permissions"),
            parse(R"({"allow":["Bash"]})"));
  // The homepage was inferred from the endpoint before the record was built.
  EXPECT_EQ(row(AppType::Claude, *id)->website_url, "https://relay.example");
}

TEST_F(ImportTest, ClaudeCodeLinkWithoutEnabledIsOnlyStored) {
  Provider mine = make_provider("mine", R"({"env":{"ANTHROPIC_BASE_URL":"https://mine.example","ANTHROPIC_AUTH_TOKEN":"t"}})");
  ASSERT_TRUE(ProviderService::add(state_, AppType::Claude, mine, true).has_value());
  const std::string before = ::vevodaz::testing::read_file(claude_settings()).value();

  // A missing flag and an explicit false must act alike: store_plan reads both as false and takes
  // add_without_switching.
  for (std::string_view enabled : {"", "&enabled=false"}) {
    auto id = import(link(fmt::format("{}{}", kClaudeLink, enabled)));
    ASSERT_TRUE(id.has_value()) << id.error().to_string();
    EXPECT_TRUE(row(AppType::Claude, *id).has_value());
    // Gives the second import a time of its own, so its id does not depend on the search for a
    // free one.
    clock_.advance(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(current(AppType::Claude), "mine");
  // The whole text is compared, so even a rewrite with the same meaning would fail.
  EXPECT_EQ(::vevodaz::testing::read_file(claude_settings()).value(), before);
  // "mine" and one row for each round.
  EXPECT_EQ(row_count(AppType::Claude), 3u);
}

TEST_F(ImportTest, ExtraEndpointsAreStoredCleanedAndARefusedOneIsSkipped) {
  {
    // The block hands the database lock back before the import needs the database.
    auto conn = database::lock_recovering(*db_);
    ASSERT_TRUE(conn.has_value());
    // Makes SQLite abort the insert of this one address, which gives a real storage error for a
    // single endpoint while the others go through. A TEMP trigger belongs to its connection and is
    // never written to the database file.
    ASSERT_TRUE((*conn)
                    ->execute_batch("CREATE TEMP TRIGGER refuse_endpoint BEFORE INSERT ON provider_endpoints "
                                    "WHEN NEW.url = 'https://refused.example' BEGIN SELECT RAISE(ABORT, 'refused'); END;")
                    .has_value());
  }
  ::vevodaz::testing::LogCapture logs;
  // The first address goes into the provider itself and the others become extra endpoints. The
  // empty piece between the two commas is dropped, and the trailing slashes, one and two of them,
  // are there to be cleaned away.
  auto id = import(link("app=gemini&name=G&apiKey=k&endpoint=https://a.example/v1, https://b.example/ ,, "
                        "https://refused.example,https://c.example//"));
  ASSERT_TRUE(id.has_value()) << id.error().to_string();
  auto rows = db_->load_providers(AppType::Gemini, false);
  ASSERT_TRUE(rows.has_value());
  ASSERT_NE(rows->rows.find(*id), nullptr);
  const Provider& stored = *rows->rows.find(*id);
  std::set<std::string> urls;
  for (const auto& [url, endpoint] : stored.meta->custom_endpoints) urls.insert(url);
  // The refused address stands between these two, so finding c.example shows that the loop went on
  // after the failure. The first address is absent because the loop starts at the second.
  EXPECT_EQ(urls, (std::set<std::string>{"https://b.example", "https://c.example"}));
  int warnings = 0;
  for (const auto& r : logs.records()) {
    // The prefix stops before the closing quote, so the check does not depend on how the redacted
    // address ends.
    if (r.level == spdlog::level::warn && r.message.starts_with("Failed to add custom endpoint 'https://refused.example")) {
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 1);
}

TEST_F(ImportTest, IdsPerKind) {
  auto store_plain = [&](std::string_view app, std::string_view name) {
    return import(link(fmt::format("app={}&name={}&apiKey=k&endpoint=https://relay.example&model=m", app, name)));
  };
  // Direct tools: the name's letters, digits, "-" and "_", fully lower-cased, then the milliseconds.
  EXPECT_EQ(store_plain("claude", "%C3%87a%20Va_x-1%21").value(), fmt::format("çava_x-1-{}", kMillis));
  // The name decodes to two Chinese characters, a key emoji and "Two". The characters count as
  // letters and stay; the emoji is neither letter nor digit and goes.
  EXPECT_EQ(store_plain("grokbuild", "%E5%AF%86%E9%92%A5%F0%9F%94%91Two").value(), fmt::format("密钥two-{}", kMillis));
  // "!!!" leaves nothing, and this kind of id has no fallback word: only the hyphen and the
  // milliseconds remain.
  EXPECT_EQ(store_plain("gemini", "%21%21%21").value(), fmt::format("-{}", kMillis));

  // Catalog tools with random ids: the ASCII slug and 32 hexadecimal digits, different each time.
  auto catalog = std::make_shared<FakeCatalog>();
  modules_.mcode = std::make_shared<FakeMcode>(catalog);
  install();
  // regex_match covers the whole id, so exactly 32 digits must follow the slug: a UUID without its
  // hyphens.
  const std::regex relay("my-relay-2-[0-9a-f]{32}");
  const std::string first = store_plain("mcode", "My%20Relay%202").value_or("<error>");
  const std::string second = store_plain("mcode", "My%20Relay%202").value_or("<error>");
  EXPECT_TRUE(std::regex_match(first, relay)) << first;
  EXPECT_TRUE(std::regex_match(second, relay)) << second;
  // The clock has not moved between the two, so the difference comes from the random part alone.
  EXPECT_NE(first, second);
  // Unlike the time-stamped ids, a slug with no ASCII letter or digit falls back to "provider".
  const std::string punctuation = store_plain("mcode", "%21%3F").value_or("<error>");
  EXPECT_TRUE(std::regex_match(punctuation, std::regex("provider-[0-9a-f]{32}"))) << punctuation;
}

TEST_F(ImportTest, ImportsOfOneNameInOneMillisecondGetTheirOwnRows) {
  auto first = import(link(kClaudeLink));
  // Same name, same millisecond: the id ending in 000 is taken, so the search tries the next
  // millisecond and gets 001.
  auto second = import(link("app=claude&name=Relay&endpoint=https://other.example&apiKey=sk-other"));
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_EQ(*first, fmt::format("relay-{}", kMillis));
  EXPECT_EQ(*second, "relay-1704067200001");
  EXPECT_EQ(row_count(AppType::Claude), 2u);
  // Each row still holds its own key, which shows that the second import did not overwrite the
  // first.
  EXPECT_EQ(row(AppType::Claude, *first)->settings_config.at("env").at("ANTHROPIC_AUTH_TOKEN"), "sk-relay");
  EXPECT_EQ(row(AppType::Claude, *second)->settings_config.at("env").at("ANTHROPIC_AUTH_TOKEN"), "sk-other");
}

TEST_F(ImportTest, CatalogToolWritesItsEntryUnlessEnabledIsClearedAndIsNeverSwitched) {
  auto catalog = std::make_shared<FakeCatalog>();
  modules_.mcode = std::make_shared<FakeMcode>(catalog);
  install();
  // No "enabled" here: for a catalog tool a missing flag means write, the opposite of the direct
  // tools.
  const std::string base = "app=mcode&name=M&apiKey=k&endpoint=https://relay.example&model=m";
  auto written = import(link(base));
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  EXPECT_TRUE(catalog->entries.contains(*written));
  auto kept_out = import(link(base + "&enabled=false"));
  ASSERT_TRUE(kept_out.has_value()) << kept_out.error().to_string();
  EXPECT_FALSE(catalog->entries.contains(*kept_out));
  // Clearing the flag keeps the entry out of the tool's catalog only; the database row is stored
  // all the same.
  EXPECT_TRUE(row(AppType::Mcode, *kept_out).has_value());
  EXPECT_EQ(current(AppType::Mcode), "");
}

TEST_F(ImportTest, CopilotLinkTakesTheFirstFreeKey) {
  auto catalog = std::make_shared<FakeCatalog>();
  modules_.copilot = std::make_shared<FakeCopilot>(db_, catalog);
  install();
  // Longer than the 56 bytes a Copilot slug may have, so the cut is tested along with the
  // numbering.
  const std::string name(70, 'a');
  const std::string base(56, 'a');
  // The plain key is taken in the database only and "-2" in the catalog only, so reaching "-3"
  // needs both lookups.
  save(AppType::Copilot, make_provider(base, R"({})"));
  catalog->entries[base + "-2"] = parse("{}");

  EXPECT_EQ(copilot_link_provider_id(state_, name).value(), base + "-3");
  // Hyphens at either end of the name leave no trace: a separator is written only between two runs
  // of letters or digits.
  EXPECT_EQ(copilot_link_provider_id(state_, "--Team--  ").value(), "team");

  // The direct call above reserved nothing, so the import finds the same key free.
  auto id = import(link(fmt::format("app=copilot&name={}&apiKey=k&endpoint=https://relay.example/v1&model=gpt-5", name)));
  ASSERT_TRUE(id.has_value()) << id.error().to_string();
  EXPECT_EQ(*id, base + "-3");
  EXPECT_TRUE(row(AppType::Copilot, *id).has_value());

  // A failing lookup is returned and nothing is stored.
  catalog->fail_read = true;
  const std::size_t rows = row_count(AppType::Copilot);
  auto failed = import(link("app=copilot&name=x&apiKey=k&endpoint=https://relay.example/v1&model=gpt-5"));
  // The module's error comes back unchanged, without the invalid-input prefix of the importer's
  // own refusals.
  EXPECT_EQ(outcome(failed), "catalog unreadable");
  EXPECT_EQ(row_count(AppType::Copilot), rows);
}

TEST_F(ImportTest, ACopilotLinkImportsThroughTheProductionTable) {
  state_.modules = nullptr;  // the production table: GitHub Copilot CLI's own module
  auto copilot = import(link("app=copilot&name=x&apiKey=k&endpoint=https://relay.example/v1&model=gpt-5"));
  ASSERT_TRUE(copilot.has_value()) << copilot.error().to_string();
  auto stored = row(AppType::Copilot, *copilot);
  ASSERT_TRUE(stored.has_value());
  // The endpoint keeps its path, here under the provider object of the Copilot record.
  EXPECT_EQ(stored->settings_config.at("provider").at("baseUrl"), "https://relay.example/v1");
}

TEST_F(ImportTest, RefusedLinksStoreNothing) {
  struct Case {
    std::string_view query;
    std::string_view error;
  };
  // Each query has one fault, so the error shows which check caught it. A missing key and an empty
  // one give different messages, and ", , " counts as a given endpoint that holds no address. In
  // the last case the homepage can still be inferred, so the check of the name is reached.
  const Case cases[] = {
      {"name=x&apiKey=k&endpoint=https://relay.example", "无效输入: Missing 'app' field for provider"},
      {"app=codex&name=x&endpoint=https://relay.example", "无效输入: API key is required (either in URL or config file)"},
      {"app=claude&name=x&apiKey=&endpoint=https://relay.example", "无效输入: API key cannot be empty"},
      {"app=claude&name=x&apiKey=k", "无效输入: Endpoint is required (either in URL or config file)"},
      {"app=claude&name=x&apiKey=k&endpoint=%2C%20%2C%20", "无效输入: Endpoint cannot be empty"},
      {"app=claude&apiKey=k&endpoint=https://relay.example", "无效输入: Missing 'name' field for provider"},
  };
  for (const Case& c : cases) {
    DeepLinkImportRequest r;
    r.version = "v1";
    r.resource = "provider";
    // Built by hand: the link reader refuses some of these before the importer would.
    auto params = formats::url::decode_form_urlencoded(c.query);
    for (const auto& [key, value] : params) {
      if (key == "app") r.app = value;
      if (key == "name") r.name = value;
      if (key == "apiKey") r.api_key = value;
      if (key == "endpoint") r.endpoint = value;
    }
    EXPECT_EQ(outcome(import(r)), c.error) << c.query;
  }
  DeepLinkImportRequest mcp = link(kClaudeLink);
  // The rest of the request is valid, so only the resource check, which runs before the merge, can
  // refuse it.
  mcp.resource = "mcp";
  EXPECT_EQ(outcome(import(mcp)), "无效输入: Expected provider resource, got 'mcp'");
  DeepLinkImportRequest bad_app = link(kClaudeLink);
  // The tool name is parsed after the key, endpoint, homepage and name checks, so the link has to
  // be complete to get that far.
  bad_app.app = "notepad";
  EXPECT_EQ(outcome(import(bad_app)), "无效输入: Invalid app type: notepad");
  DeepLinkImportRequest no_home = link(kClaudeLink);
  // A bare word passes the endpoint check, but no homepage can be inferred from it.
  no_home.endpoint = "relay";
  EXPECT_EQ(outcome(import(no_home)), "无效输入: Homepage is required (either in URL or config file)");
  // Checked once after all the refusals and over all tools, so a row left by any of them would
  // show.
  EXPECT_EQ(total_rows(), 0u);
}

// A refused write into Claude Code, whether the link's provider would be the first one (stored and
// written at once) or replaces the current one (switched to), leaves no row and no file touched.
TEST_F(ImportTest, ARefusedWriteIsReturnedAndLeavesNoProvider) {
  // with_current decides where the refusal happens: with a current provider the row is stored
  // first and the switch fails, without one `add` itself fails.
  struct Case {
    const char* name;
    bool with_current;
    std::string settings;  // empty: a directory stands where the file would be
    const char* error;
  };
  const Case cases[] = {
      {"switch, settings.json with a trailing comma", true, R"({"env":{},})", "Nothing was written"},
      {"switch, settings.json cannot be written", true, "", ""},
      {"first provider, settings.json with a trailing comma", false, R"({"env":{},})", "Nothing was written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round starts with no "mine" and no settings file, whatever the round before it left.
    ASSERT_TRUE(db_->delete_provider(AppType::Claude, "mine").has_value());
    fs::remove_all(claude_settings());
    if (c.with_current) {
      Provider mine = make_provider("mine", R"({"env":{"ANTHROPIC_BASE_URL":"https://mine.example","ANTHROPIC_AUTH_TOKEN":"t"}})");
      ASSERT_TRUE(ProviderService::add(state_, AppType::Claude, mine, true).has_value());
      // Settles what the set-up write left open while the file is still intact, before the next
      // step breaks it.
      ASSERT_TRUE(services::provider::claude_direct::settle_claude_tombstones().has_value());
    }
    if (c.settings.empty()) {
      fs::remove(claude_settings());
      // A directory at the file's path makes a write to that path fail.
      fs::create_directories(claude_settings() / "blocked");
    } else {
      home_.write(".claude/settings.json", c.settings);
    }

    // The second address is stored as an extra endpoint before the switch is tried, so in the
    // switch cases the row to be removed already has an endpoint.
    auto request = link("app=claude&name=Relay&endpoint=https://api.relay.example,https://b.relay.example&apiKey=sk-relay");
    request.enabled = true;
    auto id = import(request);
    ASSERT_FALSE(id.has_value());
    EXPECT_NE(id.error().to_string().find(c.error), std::string::npos) << id.error().to_string();
    EXPECT_EQ(current(AppType::Claude), c.with_current ? "mine" : "");
    // In the switch cases forget_refused has deleted the stored row again, leaving only "mine"; in
    // the last case `add` returned the error and the import ended there.
    EXPECT_EQ(row_count(AppType::Claude), c.with_current ? 1u : 0u);
    if (!c.settings.empty()) EXPECT_EQ(::vevodaz::testing::read_file(claude_settings()).value(), c.settings);
    // Clears the blocking directory too, so neither the next round nor the tear-down meets it.
    fs::remove_all(claude_settings());
  }
}

TEST(ImportIdsTest, SlugsAndKimiModels) {
  // A run of other characters between two words becomes one hyphen, and none is written at the
  // ends. The slug works byte by byte, so both bytes of "Ç" count as separators, and "Çx" gives
  // "x" with no leading hyphen.
  const std::pair<std::string_view, std::string_view> slugs[] = {
      {"My Relay 2", "my-relay-2"}, {"--A__b--", "a-b"}, {"!?", "provider"}, {"", "provider"}, {"Çx", "x"}};
  for (const auto& [name, slug] : slugs) EXPECT_EQ(provider_name_slug(name), slug) << name;

  // Holds an object and a number as models, because the values must move over unchanged whatever
  // their type; "other" must not be touched.
  boost::json::value kimi = parse(R"({"models":{"a":{"n":1},"b":2},"other":{"c":3}})");
  namespace_kimi_models(kimi, "p1");
  EXPECT_EQ(testing::json_text(kimi), R"({"models":{"p1/a":{"n":1},"p1/b":2},"other":{"c":3}})");
  // An array has no keys to prefix, so the settings stay as they are.
  boost::json::value no_models = parse(R"({"models":["a"]})");
  namespace_kimi_models(no_models, "p1");
  EXPECT_EQ(testing::json_text(no_models), R"({"models":["a"]})");
}

TEST_F(ImportTest, KimiLinkModelsAreNamespacedByTheNewId) {
  auto catalog = std::make_shared<FakeCatalog>();
  modules_.kimi = std::make_shared<services::provider::test::FakeKimi>(db_, catalog);
  install();
  // The id ends in random digits, so the expected key is built from the returned id.
  auto id = import(link("app=kimi&name=K&apiKey=k&endpoint=https://relay.example/v1&model=kimi-k2"));
  ASSERT_TRUE(id.has_value()) << id.error().to_string();
  const auto stored = row(AppType::Kimi, *id);
  ASSERT_TRUE(stored.has_value());
  const auto& models = stored->settings_config.at("models").as_object();
  ASSERT_EQ(models.size(), 1u);
  // Shows that the prefix was added after the id was chosen and before the record was stored.
  EXPECT_EQ(std::string_view(models.begin()->key()), *id + "/kimi-k2");
  EXPECT_TRUE(catalog->entries.contains(*id));
}

}  // namespace
}  // namespace vevodaz::deeplink
