// The Codex writer in a temporary home with a real database: what a switch does to config.toml,
// auth.json, the catalog, the managed-account marker and the login stash, what it refuses, and
// the login predictions.
#include "engine/services/provider/codex/direct.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/formats/json/writer.h"
#include "engine/mode/contract.h"
#include "engine/mode/state.h"
#include "engine/services/provider/codex/client_catalog.h"
#include "engine/services/provider/codex/direct_runtime.h"
#include "engine/services/provider/provider_service_test_support.h"
#include "engine/settings/store.h"
#include "engine/tools/codex_config.h"
#include "engine/tools/codex_config/catalog_read.h"
#include "engine/tools/codex_config/codex_auth_test_support.h"
#include "engine/tools/codex_config/files.h"
#include "engine/tools/codex_config/managed_marker.h"
#include "testing/io_runner.h"

namespace vevodaz::services::provider {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using codex_config::test_support::id_token_for;
using codex_direct::Outgoing;
using codex_direct::Planned;
using codex_direct::Prepared;
using codex_direct::WriteTarget;
using mode::PendingTarget;
using test::make_provider;
using test::parse;
using ::vevodaz::testing::file_mode;
using ::vevodaz::testing::read_file;

constexpr std::string_view kUserConfig =
    "# my own settings\n"
    "approval_policy = \"never\"  # keep asking less\n"
    "\n"
    "[tui]\n"
    "notifications = true\n";

constexpr std::string_view kThirdParty = R"({
  "auth": {"OPENAI_API_KEY": "sk-acme"},
  "config": "model_provider = \"acme\"\nmodel = \"glm-4.6\"\n[model_providers.acme]\nname = \"Acme\"\nbase_url = \"https://api.acme.test/v1\"\nwire_api = \"responses\"\n",
  "modelCatalog": {"models": [{"model": "glm-4.6", "displayName": "GLM"}]}
})";

std::string compact(const json::value& v) { return formats::json::write_compact(v).value(); }

// A ChatGPT login the user made in Codex (its refresh time unknown, so it never counts as stale).
json::value chatgpt_login(std::string_view who) {
  return parse(fmt::format(
      R"({{"auth_mode":"chatgpt","OPENAI_API_KEY":null,"tokens":{{"id_token":"{}","access_token":"at-{}",)"
      R"("refresh_token":"rt-{}","account_id":"ws-{}"}},"last_refresh":"not recorded"}})",
      id_token_for(who), who, who, who));
}

class FakeManager final : public CodexOAuthManager {
 public:
  std::shared_mutex& account_use_lock() override { return use_; }
  bool has_account(std::string_view id) const override { return accounts.contains(std::string(id)); }
  std::expected<void, std::string> ensure_account_absent_from_store(std::string_view) override { return {}; }
  std::expected<ManagedTokenBundle, std::string> get_valid_token_bundle_for_account(std::string_view) override {
    return bundle;
  }
  AsyncMutex get_refresh_lock(std::string_view id) override {
    std::scoped_lock l(mutex_);
    return locks_[std::string(id)];
  }
  std::expected<std::optional<CodexManagedLiveRefresh>, std::string> read_managed_live_auth_refresh_for_account(
      std::string_view) override {
    return std::optional<CodexManagedLiveRefresh>();
  }
  std::expected<RefreshAdoption, std::string> adopt_account_refresh_token_under_lock(
      std::string_view, const CodexManagedLiveRefresh&) override {
    return RefreshAdoption::Unchanged;
  }

  std::set<std::string> accounts = {"acct"};
  ManagedTokenBundle bundle{.access_token = "at-m", .refresh_token = "rt-m", .id_token = id_token_for("managed-user"),
                            .chatgpt_account_id = "ws-m", .last_refresh = "2026-01-02T03:04:05.000000006Z"};

 private:
  std::shared_mutex use_;
  std::mutex mutex_;
  std::map<std::string, AsyncMutex> locks_;
};

class FakeEnv final : public codex_official_models::Env {
 public:
  subscription::CodexKeychainLogin keyring = subscription::KeychainNoLogin{};
  std::optional<std::string> client_version() override { return std::nullopt; }
  codex_official_models::Fetch fetch(const codex_official_models::OfficialLogin&, const std::string&,
                                     const std::optional<std::string>&) override {
    return codex_official_models::Failed{"offline"};
  }
  std::expected<std::vector<json::value>, codex_official_models::BundledSkip> built_in() override {
    return std::unexpected(codex_official_models::BundledSkip::NoCli);
  }
  subscription::CodexKeychainLogin keychain() override { return keyring; }
  std::uint64_t now() override { return 1'800'000'000; }
};

class CodexDirectTest : public test::ServiceTest {
 protected:
  void SetUp() override {
    test::ServiceTest::SetUp();
    codex_official_models::set_env(env_);
    official_ = make_provider("codex-official", R"({"auth": {}, "config": ""})", "official");
    official_.name = "OpenAI";
    third_ = make_provider("p1", kThirdParty);
    save(AppType::Codex, official_);
    save(AppType::Codex, third_);
  }
  void TearDown() override {
    codex_official_models::set_env(nullptr);
    auto s = settings::write_settings();
    s->preserve_codex_official_auth_on_switch = false;
    s->unify_codex_session_history = false;
    s->codex_proxy_without_official_login = false;
  }

  fs::path codex_dir() const { return codex_config::get_codex_config_dir(); }
  fs::path config_path() const { return codex_dir() / "config.toml"; }
  fs::path auth_path() const { return codex_config::get_codex_auth_path(); }
  fs::path stash_path() const { return mode::state::engine_dir() / codex_login::kStashFileName; }
  fs::path marker_path() const { return codex_config::get_codex_managed_oauth_live_auth_marker_path(); }

  void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    home_.write(fs::relative(path, home_.path()), bytes);
  }
  std::optional<json::value> auth_now() {
    auto text = read_file(auth_path());
    if (!text) return std::nullopt;
    return parse(*text);
  }
  codex_login::LoginStash stash_now() {
    auto text = read_file(stash_path());
    EXPECT_TRUE(text.has_value());
    return codex_login::parse_stash_file(text.value_or("{}")).value();
  }
  // Every file the writer may touch, by name, with its bytes.
  std::map<std::string, std::optional<std::string>> snapshot() {
    return {{"config", read_file(config_path())},
            {"auth", read_file(auth_path())},
            {"catalog", read_file(codex_config::get_codex_model_catalog_path())},
            {"marker", read_file(marker_path())},
            {"stash", read_file(stash_path())}};
  }

  Result<mode::operation::OperationReport> switch_to(const Provider* from, const Provider* to) {
    return codex_direct::write_direct(*db_, manager_, "switch", Outgoing::of(from), to,
                                      to ? PendingTarget::pointer_to(to->id) : PendingTarget{});
  }

  std::shared_ptr<FakeEnv> env_ = std::make_shared<FakeEnv>();
  FakeManager manager_;
  Provider official_;
  Provider third_;
};

TEST_F(CodexDirectTest, ThirdPartyAndBackMovesTheChatGptLoginThroughTheStash) {
  const json::value login = chatgpt_login("user-1");
  write(config_path(), kUserConfig);
  write(auth_path(), compact(login));

  ASSERT_TRUE(switch_to(&official_, &third_)) << switch_to(&official_, &third_).error().to_string();

  EXPECT_FALSE(fs::exists(auth_path())) << "a key-only provider takes the ChatGPT login out of auth.json";
  auto stash = stash_now();
  const std::string id = codex_login::identity(login);
  ASSERT_TRUE(stash.logins.contains(id));
  EXPECT_EQ(stash.logins.at(id), login);
  EXPECT_EQ(stash.last, id);
  const std::string config = read_file(config_path()).value();
  EXPECT_TRUE(config.starts_with("# my own settings\napproval_policy = \"never\"  # keep asking less\n")) << config;
  EXPECT_NE(config.find("[tui]\nnotifications = true\n"), std::string::npos) << config;
  EXPECT_NE(config.find("model_provider = \"custom\""), std::string::npos) << config;
  EXPECT_NE(config.find("[model_providers.custom]"), std::string::npos) << config;
  EXPECT_NE(config.find("vantrel-model-catalog.json"), std::string::npos) << config;
  EXPECT_TRUE(fs::exists(codex_config::get_codex_model_catalog_path()));
  EXPECT_EQ(file_mode(config_path()), 0600u);
  EXPECT_EQ(file_mode(stash_path()), 0600u);
  EXPECT_EQ(db_->get_current_provider(AppType::Codex).value(), std::optional<std::string>("p1"));
  EXPECT_TRUE(fs::exists(mode::state::engine_dir() / codex_client_catalog::kCatalogHistoryFile))
      << "the client catalog history sees every write";

  ASSERT_TRUE(switch_to(&third_, &official_));

  EXPECT_EQ(auth_now(), login) << "the official provider brings the stashed login back";
  EXPECT_EQ(file_mode(auth_path()), 0600u);
  EXPECT_TRUE(stash_now().logins.empty());
  const std::string back = read_file(config_path()).value();
  EXPECT_EQ(back.find("model_provider ="), std::string::npos) << back;
  EXPECT_EQ(back.find("acme"), std::string::npos) << back;
  EXPECT_EQ(back.find("vantrel-model-catalog.json"), std::string::npos) << back;
  EXPECT_NE(back.find("approval_policy = \"never\"  # keep asking less"), std::string::npos) << back;
}

// An API-key login the user made in Codex is theirs whatever config.toml names: beside Codex's own
// provider, a provider of their own with its key in the environment, or a built-in one, it goes
// into the stash with its bytes when a provider of ours takes over and comes back byte for byte.
// Only a key that a provider's table carries as its bearer token (ours here) is one the engine
// drops.
TEST_F(CodexDirectTest, TheUsersApiKeyLoginComesBackWhateverTheirConfigNames) {
  const std::string login = "{\n  \"auth_mode\": \"apikey\",\n  \"OPENAI_API_KEY\": \"sk-user-own-0001\"\n}";
  const std::vector<std::pair<std::string, std::string>> configs = {
      {"Codex's own provider", std::string(kUserConfig)},
      {"their own provider with an env key",
       "model_provider = \"mine\"\n\n[model_providers.mine]\nname = \"Mine\"\nbase_url = \"https://mine.example/v1\"\n"
       "env_key = \"MINE_KEY\"\n"},
      {"a built-in provider", "model_provider = \"ollama\"\nmodel = \"qwen3\"\n"},
  };
  for (const auto& [name, config] : configs) {
    SCOPED_TRACE(name);
    fs::remove(stash_path());
    write(config_path(), config);
    write(auth_path(), login);
    json::object settings{{"auth", parse(login)}, {"config", config}};
    Provider users = make_provider("default", compact(settings));
    save(AppType::Codex, users);
    ASSERT_TRUE(codex_direct::signs_in_with_login_file(users));

    ASSERT_TRUE(switch_to(&users, &third_)) << switch_to(&users, &third_).error().to_string();
    EXPECT_FALSE(fs::exists(auth_path())) << "the user's login must not go to the third party";
    EXPECT_EQ(stash_now().texts.at("api-key"), login);

    ASSERT_TRUE(switch_to(&third_, &users)) << switch_to(&third_, &users).error().to_string();
    EXPECT_EQ(read_file(auth_path()), login);
    EXPECT_EQ(file_mode(auth_path()), 0600u);
    EXPECT_TRUE(stash_now().logins.empty());
  }
  EXPECT_FALSE(codex_direct::signs_in_with_login_file(third_)) << "its stored key is its table's bearer token";
}

TEST_F(CodexDirectTest, ManagedAccountWritesTheMarkerAndLeavingRemovesIt) {
  Provider managed = make_provider("managed", R"({"auth": {}, "config": ""})", "official");
  managed.meta.emplace().auth_binding = AuthBinding{AuthBindingSource::ManagedAccount, "codex_oauth", "acct"};
  save(AppType::Codex, managed);
  const json::value user = chatgpt_login("user-2");
  write(auth_path(), compact(user));

  ASSERT_TRUE(switch_to(&third_, &managed)) << switch_to(&third_, &managed).error().to_string();

  const json::value expected = codex_config::codex_managed_oauth_auth_value(
      "ws-m", "at-m", std::optional<std::string_view>(*manager_.bundle.id_token), "rt-m", manager_.bundle.last_refresh);
  ASSERT_EQ(auth_now(), expected);
  EXPECT_TRUE(codex_config::codex_auth_matches_recorded_managed_oauth(expected, "acct"));
  EXPECT_EQ(file_mode(marker_path()), 0600u);
  EXPECT_EQ(file_mode(auth_path()), 0600u);
  EXPECT_EQ(stash_now().logins.at(codex_login::identity(user)), user) << "the user's own login is kept aside";

  ASSERT_TRUE(switch_to(&managed, &third_)) << switch_to(&managed, &third_).error().to_string();

  EXPECT_FALSE(fs::exists(auth_path()));
  EXPECT_FALSE(fs::exists(marker_path())) << "auth.json the engine wrote for the account is gone, so is its marker";
  EXPECT_EQ(stash_now().logins.at(codex_login::identity(user)), user);
}

TEST_F(CodexDirectTest, RefusalsAndAGuardConflictWriteNothing) {
  struct Case {
    std::string name;
    std::string config;
    std::optional<std::string> stash;
    std::function<Result<mode::operation::OperationReport>()> act;
    std::string expected_key;  // empty: any error
  };
  const auto switch_third = [this] { return switch_to(&official_, &third_); };
  std::vector<Case> cases = {
      {"unusable provider settings", std::string(kUserConfig), std::nullopt,
       [this] {
         Provider broken = make_provider("broken", R"({"auth": {}, "config": "model_provider = ["})");
         return switch_to(&official_, &broken);
       },
       "provider.codex.config.invalid"},
      {"an active profile overrides the route", "profile = \"p\"\n[profiles.p]\nmodel_provider = \"other\"\n",
       std::nullopt, switch_third, "provider.codex.config.profile_overrides_route"},
      {"model_providers is not a table", "model_providers = 5\n", std::nullopt, switch_third, ""},
      {"a stash that cannot be read would be overwritten", std::string(kUserConfig), "{\"logins\": [", switch_third,
       "codex.login_stash_unreadable"},
      {"the official login changed since the plan", std::string(kUserConfig), std::nullopt,
       [this]() -> Result<mode::operation::OperationReport> {
         const WriteTarget w = WriteTarget::direct(&third_);
         Prepared prepared;
         VZ_TRY(Planned planned, codex_direct::plan(*db_, Outgoing::of(&official_), w, prepared));
         planned.catalog_login = "ws-user-3|sub:user-3";
         return codex_direct::run(*db_, "switch", planned, prepared, PendingTarget::pointer_to("p1"));
       },
       "codex.official_models_login_changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(config_path(), c.config);
    write(auth_path(), compact(chatgpt_login("user-3")));
    fs::remove(stash_path());
    if (c.stash) write(stash_path(), *c.stash);
    const auto before = snapshot();

    auto r = c.act();

    ASSERT_FALSE(r.has_value());
    if (!c.expected_key.empty()) {
      EXPECT_EQ(r.error().key(), c.expected_key) << r.error().to_string();
    }
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(db_->get_current_provider(AppType::Codex).value(), std::nullopt);
  }

  // Another program rewrites auth.json after the writer read it and before the journal replaces it.
  SCOPED_TRACE("guard conflict");
  write(config_path(), kUserConfig);
  write(auth_path(), compact(chatgpt_login("user-3")));
  fs::remove(stash_path());
  const std::string theirs = compact(chatgpt_login("someone-else"));
  auto before = snapshot();
  before["auth"] = theirs;
  const WriteTarget w = WriteTarget::direct(&third_);
  auto planned = codex_direct::plan(*db_, Outgoing::of(&official_), w, Prepared{});
  ASSERT_TRUE(planned);
  bool changed = false;
  auto r = codex_direct::run_with_edits(*db_, "switch", *planned, Prepared{}, PendingTarget::pointer_to("p1"), nullptr,
                                        [&](mode::operation::Step step) {
                                          if (step == mode::operation::Step::JournalSaved && !changed) {
                                            changed = true;
                                            write(auth_path(), theirs);
                                          }
                                        });
  ASSERT_TRUE(changed);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<AppError::Concurrency>()) << r.error().to_string();
  EXPECT_NE(r.error().to_string().find("auth.json"), std::string::npos) << r.error().to_string();
  EXPECT_EQ(snapshot(), before) << r.error().to_string();
  EXPECT_EQ(db_->get_current_provider(AppType::Codex).value(), std::nullopt);
}

TEST_F(CodexDirectTest, UnreadableAuthJsonLeavesTheStashAndMarkerAlone) {
  // The stash holds the login the official provider would bring back; auth.json cannot be read.
  const json::value login = chatgpt_login("user-4");
  codex_login::LoginStash stash;
  stash.put(login);
  const std::string stash_text = codex_login::stash_file_text(stash).value();
  write(stash_path(), stash_text);
  write(config_path(), kUserConfig);
  fs::create_directories(auth_path());  // reading a directory fails

  ASSERT_TRUE(switch_to(&third_, &official_)) << switch_to(&third_, &official_).error().to_string();

  EXPECT_EQ(read_file(stash_path()), stash_text) << "the login stays in the stash: it reached no file";
  EXPECT_TRUE(fs::is_directory(auth_path()));
  EXPECT_FALSE(fs::exists(marker_path()));
  EXPECT_EQ(db_->get_current_provider(AppType::Codex).value(), std::optional<std::string>("codex-official"));
}

TEST_F(CodexDirectTest, ContractKeyIsStable) {
  const WriteTarget none = WriteTarget::direct(nullptr);
  auto empty = codex_direct::plan(*db_, Outgoing::of(nullptr), none, Prepared{});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(std::holds_alternative<codex_login::AuthWrite::LeaveAlone>(empty->auth.value));
  EXPECT_TRUE(std::holds_alternative<live::project::RouteWrite::NoProvider>(empty->patch.route.value));
  EXPECT_FALSE(empty->catalog);
  EXPECT_EQ(empty->contract.key,
            mode::contract::key_of(parse(R"({"app":"codex","version":1,"url":"","top":[],"nested":[],"exclusive":[],)"
                                         R"("selector":"","table":"","catalog":null,"managed":null,"login":null})")));

  auto key_of = [&](std::string_view config) {
    Provider p = make_provider("k", fmt::format(R"({{"auth": {{"OPENAI_API_KEY": "sk"}}, "config": {}}})",
                                                compact(json::value(std::string(config)))));
    auto planned = codex_direct::plan(*db_, Outgoing::of(&official_), WriteTarget::direct(&p), Prepared{});
    EXPECT_TRUE(planned) << planned.error().to_string();
    return planned ? planned->contract.key : std::string();
  };
  const std::string a = key_of("model = \"m\"\nmodel_reasoning_effort = \"high\"\nweb_search = \"live\"\n");
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a, key_of("model = \"m\"\nmodel_reasoning_effort = \"high\"\nweb_search = \"live\"\n"));
  EXPECT_EQ(a, key_of("web_search = \"live\"\nmodel_reasoning_effort = \"high\"\nmodel = \"m\"\n"));
  EXPECT_NE(a, key_of("model = \"m\"\nmodel_reasoning_effort = \"low\"\nweb_search = \"live\"\n"));
  EXPECT_NE(a, key_of("model = \"m\"\nmodel_reasoning_effort = \"high\"\n"));
}

TEST_F(CodexDirectTest, RouteWithMembersGivesTheStackCatalog) {
  Provider good = make_provider("p2", R"({"auth": {"OPENAI_API_KEY": "sk-2"}, "config": "model = \"k2\"\n",
      "modelCatalog": {"models": [{"model": "k2", "displayName": "K2"}]}})");
  good.name = "Kimi";
  Provider broken = make_provider("p3", R"({"auth": {}, "config": "model = ["})");
  broken.name = "Broken";
  std::vector<mode::stack::Member> members = {{good, "kimi", {"k2"}, false}, {broken, "bad", {"x"}, false}};
  const WriteTarget w = WriteTarget::route(third_, "http://127.0.0.1:15721/v1", members);

  auto planned = codex_direct::plan(*db_, Outgoing::of(&third_), w, Prepared{});

  ASSERT_TRUE(planned) << planned.error().to_string();
  ASSERT_TRUE(planned->catalog);
  const json::value catalog = parse(*planned->catalog);
  std::vector<std::string> slugs;
  for (const auto& row : catalog.at("models").as_array()) slugs.emplace_back(row.at("slug").as_string());
  EXPECT_EQ(slugs, (std::vector<std::string>{"glm-4.6", "qrv-kimi/k2"}));
  EXPECT_TRUE(std::holds_alternative<codex_login::AuthWrite::LeaveAlone>(planned->auth.value));
  const auto* custom = std::get_if<live::project::RouteWrite::Custom>(&planned->patch.route.value);
  ASSERT_NE(custom, nullptr);
  EXPECT_EQ(custom->table.get("base_url")->as_string() ? *custom->table.get("base_url")->as_string() : "",
            "http://127.0.0.1:15721/v1");
  EXPECT_EQ(planned->openai_route, std::optional<std::string>("http://127.0.0.1:15721/v1"));
  EXPECT_TRUE(planned->patch.own_catalog);
}

TEST_F(CodexDirectTest, RouteForms) {
  Provider retries = make_provider("p4", R"({"auth": {"OPENAI_API_KEY": "sk-4"},
      "config": "model_provider = \"r\"\n[model_providers.r]\nbase_url = \"https://r.test/v1\"\nrequest_max_retries = 3\n"})");
  const std::string url = "http://127.0.0.1:15721/v1";
  struct Case {
    std::string name;
    const Provider* route;
    bool without_login;
    bool unify;
    std::string form;  // "table", "via-proxy", "via-proxy-unified"
    bool openai_route;
  };
  for (const auto& c : std::vector<Case>{
           {"official without the official login", &official_, true, false, "table", false},
           {"official, one session history", &official_, false, true, "via-proxy-unified", false},
           {"official", &official_, false, false, "via-proxy", false},
           {"third party with retry settings", &retries, false, false, "table", false},
           {"third party", &third_, false, false, "table", true},
           {"third party, one session history", &third_, false, true, "table", false}}) {
    SCOPED_TRACE(c.name);
    {
      auto s = settings::write_settings();
      s->codex_proxy_without_official_login = c.without_login;
      s->unify_codex_session_history = c.unify;
    }
    auto planned = codex_direct::plan(*db_, Outgoing::of(&official_), WriteTarget::route(*c.route, url), Prepared{});
    ASSERT_TRUE(planned) << planned.error().to_string();
    const auto& route = planned->patch.route.value;
    std::string form = "other";
    if (const auto* t = std::get_if<live::project::RouteWrite::Custom>(&route)) {
      form = "table";
      EXPECT_FALSE(t->table.contains("requires_openai_auth"));
      EXPECT_EQ(t->table.get("experimental_bearer_token")->as_string() != nullptr, true);
      EXPECT_EQ(t->table.contains("request_max_retries"), c.route == &retries);
    }
    if (const auto* v = std::get_if<live::project::RouteWrite::OfficialViaProxy>(&route)) {
      form = v->unified ? "via-proxy-unified" : "via-proxy";
      EXPECT_EQ(v->base_url, url);
    }
    EXPECT_EQ(form, c.form);
    EXPECT_EQ(planned->openai_route.has_value(), c.openai_route);
  }
}

TEST_F(CodexDirectTest, RouteToAThirdPartyKeepsAChatGptLoginThroughTheProxy) {
  const std::string url = "http://127.0.0.1:15721/v1";
  for (bool logged_in : {true, false}) {
    SCOPED_TRACE(logged_in ? "a ChatGPT login in auth.json" : "no login");
    write(config_path(), kUserConfig);
    fs::remove(auth_path());
    const std::string login = compact(chatgpt_login("user-5"));
    if (logged_in) write(auth_path(), login);
    const WriteTarget w = WriteTarget::route(third_, url);
    auto prepared = codex_direct::prepare(manager_, Outgoing::of(&official_), w);
    ASSERT_TRUE(prepared);
    auto planned = codex_direct::plan(*db_, Outgoing::of(&official_), w, *prepared);
    ASSERT_TRUE(planned);

    ASSERT_TRUE(codex_direct::run(*db_, "enter", *planned, *prepared, PendingTarget{}));

    const std::string config = read_file(config_path()).value();
    if (logged_in) {
      EXPECT_NE(config.find("openai_base_url = \"" + url + "\""), std::string::npos) << config;
      EXPECT_EQ(config.find("model_provider ="), std::string::npos) << config;
      EXPECT_EQ(read_file(auth_path()), login);
    } else {
      EXPECT_NE(config.find("model_provider = \"custom\""), std::string::npos) << config;
      EXPECT_NE(config.find("requires_openai_auth = false"), std::string::npos) << config;
      EXPECT_NE(config.find("experimental_bearer_token = \"PROXY_MANAGED\""), std::string::npos) << config;
      EXPECT_FALSE(fs::exists(auth_path()));
    }
  }
}

TEST_F(CodexDirectTest, SmallPredicates) {
  EXPECT_EQ(codex_direct::configured_proxy_base_url(*db_), "http://127.0.0.1:15721/v1");
  EXPECT_TRUE(codex_direct::is_proxy_base_url("http://127.0.0.1:4321/v1", "127.0.0.1", 0));
  EXPECT_FALSE(codex_direct::is_proxy_base_url("http://127.0.0.1:/v1", "127.0.0.1", 0));
  EXPECT_TRUE(codex_direct::is_proxy_base_url("http://127.0.0.1:15721/v1", "0.0.0.0", 15721));

  Provider a = make_provider("a", R"({"auth": {}, "config": "model = ["})");
  a.name = "A";
  auto refused = codex_direct::check_stack_member(a);
  ASSERT_FALSE(refused);
  const std::string text = refused.error().to_string();
  EXPECT_TRUE(text.starts_with("「A」的配置有问题，不能加入聚合 (The configuration of \"A\" is invalid")) << text;
  EXPECT_TRUE(codex_direct::check_stack_member(third_));
  EXPECT_FALSE(codex_direct::route_owns_catalog(a));
  EXPECT_TRUE(codex_direct::needs_official_rows(official_, true));
  EXPECT_FALSE(codex_direct::needs_official_rows(official_, false));
  EXPECT_FALSE(codex_direct::needs_official_rows(third_, true));
  EXPECT_EQ(codex_direct::row_auth(make_provider("n", R"({"config": ""})")), json::value(json::object()));
  formats::tomldoc::Item t = formats::tomldoc::Item::table();
  t.set("requires_openai_auth", formats::tomldoc::Item::boolean(true));
  t.set("name", formats::tomldoc::Item::string("x"));
  EXPECT_EQ(codex_direct::table_text(t), "[t]\nname = \"x\"\n");
}

TEST_F(CodexDirectTest, OfficialStackUsesTheFetchedRowsOrFallsBack) {
  Provider good = make_provider("p2", R"({"auth": {"OPENAI_API_KEY": "sk-2"}, "config": "model = \"k2\"\n",
      "modelCatalog": {"models": [{"model": "k2", "displayName": "K2"}]}})");
  std::vector<mode::stack::Member> members = {{good, "kimi", {"k2"}, false}};
  const WriteTarget w = WriteTarget::route(official_, "http://127.0.0.1:15721/v1", members);

  Prepared fetched;
  fetched.native_rows = codex_direct::NativeRowsFetch{
      codex_official_models::NativeRows{"ws|sub:x", {parse(R"({"slug": "gpt-5", "priority": 1})")}}};
  auto planned = codex_direct::plan(*db_, Outgoing::of(&third_), w, fetched);
  ASSERT_TRUE(planned) << planned.error().to_string();
  ASSERT_TRUE(planned->catalog);
  std::vector<std::string> slugs;
  const json::value catalog = parse(*planned->catalog);
  for (const auto& row : catalog.at("models").as_array()) slugs.emplace_back(row.at("slug").as_string());
  EXPECT_EQ(slugs, (std::vector<std::string>{"gpt-5", "qrv-kimi/k2"}));
  EXPECT_EQ(planned->catalog_login, std::optional<std::string>("ws|sub:x"));

  // Rows that could not be had, or were never fetched: no stack models, the route's own plan.
  for (const std::optional<codex_direct::NativeRowsFetch>& rows :
       {std::optional<codex_direct::NativeRowsFetch>(codex_direct::NativeRowsFetch{}),
        std::optional<codex_direct::NativeRowsFetch>()}) {
    Prepared p;
    p.native_rows = rows;
    auto fallback = codex_direct::plan(*db_, Outgoing::of(&third_), w, p);
    ASSERT_TRUE(fallback) << fallback.error().to_string();
    EXPECT_FALSE(fallback->catalog) << *fallback->catalog;
    EXPECT_FALSE(fallback->catalog_login);
  }
}

TEST_F(CodexDirectTest, CatalogReadBackPlansToItself) {
  write(config_path(), kUserConfig);
  ASSERT_TRUE(switch_to(nullptr, &third_));
  const auto written = read_file(codex_config::get_codex_model_catalog_path());
  ASSERT_TRUE(written);

  auto simplified = codex_config::read_codex_model_catalog_simplified_from_live();
  ASSERT_TRUE(simplified && *simplified);
  Provider again = third_;
  again.settings_config.as_object()["modelCatalog"] = **simplified;
  auto planned = codex_direct::plan(*db_, Outgoing::of(&third_), WriteTarget::direct(&again), Prepared{});

  ASSERT_TRUE(planned) << planned.error().to_string();
  EXPECT_EQ(planned->catalog, written);
}

TEST_F(CodexDirectTest, LoginPredictions) {
  // auth.json that is not JSON still counts as a login file; an absent one does not.
  struct AuthCase {
    std::optional<std::string> file;
    std::string action;
  };
  for (const auto& c : std::vector<AuthCase>{{"hello", "Remove"}, {std::nullopt, "Keep"}}) {
    SCOPED_TRACE(c.file.value_or("absent"));
    fs::remove(auth_path());
    if (c.file) write(auth_path(), *c.file);
    auto predicted = codex_direct::predicted_auth(*db_, Outgoing::of(&official_), WriteTarget::direct(&third_), {});
    ASSERT_TRUE(predicted);
    const auto& action = predicted->first.auth.value;
    EXPECT_EQ(std::holds_alternative<codex_login::AuthAction::Remove>(action) ? "Remove"
              : std::holds_alternative<codex_login::AuthAction::Keep>(action) ? "Keep"
                                                                              : "Write",
              c.action);
    EXPECT_EQ(predicted->second.has_value(), c.file.has_value());
    if (c.file) {
      EXPECT_TRUE(predicted->second->is_null());
    }
  }

  // The stash file: null seeds like an absent file but keeps its bytes; the old format is upgraded.
  const json::value row_login = chatgpt_login("row-user");
  const std::vector<json::value> rows = {row_login};
  const fs::path dir = home_.path() / "stash-dir";
  struct StashCase {
    std::optional<std::string> file;
    bool has_raw;
    bool persisted;
    std::uint32_t version;
    bool parse_error;
  };
  for (const auto& c : std::vector<StashCase>{{std::nullopt, false, false, 1, false},
                                              {"null", true, false, 1, false},
                                              {R"({"logins": {}})", true, false, 1, false},
                                              {R"({"logins": {}, "version": 1})", true, true, 1, false},
                                              {"{oops", true, true, 0, true}}) {
    SCOPED_TRACE(c.file.value_or("absent"));
    fs::remove_all(dir);
    if (c.file) write(dir / codex_login::kStashFileName, *c.file);
    auto loaded = codex_direct::load_stash(dir, rows, std::nullopt);
    EXPECT_EQ(loaded.raw.has_value(), c.has_raw);
    if (c.has_raw) {
      EXPECT_EQ(loaded.raw, c.file);
    }
    EXPECT_EQ(loaded.stash.persisted, c.persisted);
    EXPECT_EQ(loaded.stash.version, c.version);
    EXPECT_EQ(loaded.parse_error.has_value(), c.parse_error);
  }
  EXPECT_EQ(codex_direct::load_stash(dir, rows, std::nullopt).stash.logins.size(), 0u);
  // A file past the Codex read limit is not read: it counts as damaged, so no write replaces it.
  fs::remove_all(dir);
  write(dir / codex_login::kStashFileName, "{}");
  fs::resize_file(dir / codex_login::kStashFileName, codex_config::kMaxReadBytes + 1);
  auto oversized = codex_direct::load_stash(dir, rows, std::nullopt);
  EXPECT_FALSE(oversized.raw.has_value());
  EXPECT_TRUE(oversized.stash.persisted);
  EXPECT_EQ(oversized.stash.version, 0u);
  EXPECT_TRUE(oversized.parse_error.value_or("").find("超过大小上限 33554432 字节") != std::string::npos)
      << oversized.parse_error.value_or("<none>");
  fs::remove_all(dir);
  EXPECT_EQ(codex_direct::load_stash(dir, rows, std::nullopt).stash.logins.size(), 1u) << "seeded from the rows";

  // file_after.
  const json::value now = chatgpt_login("now");
  codex_login::AuthPlan keep{.auth = {codex_login::AuthAction::Keep{}}};
  EXPECT_EQ(codex_direct::file_after(keep, std::nullopt), std::nullopt);
  EXPECT_EQ(codex_direct::file_after(keep, now), now);
  codex_login::AuthPlan remove{.auth = {codex_login::AuthAction::Remove{}}};
  EXPECT_EQ(codex_direct::file_after(remove, now), std::nullopt);
  codex_login::AuthPlan put{.auth = {codex_login::AuthAction::Write{row_login, std::nullopt}}};
  EXPECT_EQ(codex_direct::file_after(put, now), row_login);

  // The login after the write by credential store and keyring answer read in advance.
  using K = codex_direct::KeyringLogin::Kind;
  using M = codex_config::CodexAuthStoreMode;
  const json::value ring = chatgpt_login("ring");
  struct SignInCase {
    M mode;
    K keyring;
    std::optional<json::value> expected;
  };
  for (const auto& c : std::vector<SignInCase>{{M::File, K::Empty, row_login},
                                               {M::Keyring, K::Empty, std::nullopt},
                                               {M::Keyring, K::Found, ring},
                                               {M::Keyring, K::Failed, std::nullopt},
                                               {M::Auto, K::Empty, row_login},
                                               {M::Auto, K::Found, ring},
                                               {M::Auto, K::Failed, std::nullopt},
                                               {M::Auto, K::NotRead, std::nullopt},
                                               {M::Ephemeral, K::Found, std::nullopt},
                                               {M::Unrecognized, K::Found, std::nullopt}}) {
    SCOPED_TRACE(fmt::format("mode {} keyring {}", static_cast<int>(c.mode), static_cast<int>(c.keyring)));
    codex_direct::KeyringLogin k{c.keyring, c.keyring == K::Found ? ring : json::value()};
    EXPECT_EQ(codex_direct::sign_in_after(put, now, k, c.mode, false), c.expected);
  }
  // Not read in advance: read now when allowed.
  env_->keyring = subscription::KeychainLogin{ring};
  EXPECT_EQ(codex_direct::sign_in_after(put, now, {}, M::Keyring, true), ring);
  env_->keyring = subscription::KeychainNoLogin{};
  EXPECT_EQ(codex_direct::sign_in_after(put, now, {}, M::Auto, true), row_login);

  // predicted_official_login: the keyring store with an empty keyring has no login whatever
  // auth.json holds; "auto" falls back to auth.json after the write.
  write(auth_path(), compact(chatgpt_login("file-user")));
  Prepared empty_ring;
  empty_ring.keyring_login.kind = K::Empty;
  for (const auto& [store, expect_login] : std::vector<std::pair<std::string, bool>>{{"keyring", false}, {"auto", true}}) {
    SCOPED_TRACE(store);
    write(config_path(), fmt::format("cli_auth_credentials_store = \"{}\"\n", store));
    auto login = codex_direct::predicted_official_login(*db_, Outgoing::of(&third_), WriteTarget::direct(&official_),
                                                        empty_ring);
    ASSERT_TRUE(login) << login.error().to_string();
    ASSERT_EQ(login->has_value(), expect_login);
    if (expect_login) {
      EXPECT_EQ((*login)->key, "ws-file-user|sub:file-user");
    } else {
      EXPECT_EQ(login->error(), codex_official_models::OfficialSkip::NoLogin);
    }
  }

  // read_config_text.
  write(config_path(), "model = \"a\xff\"\n");
  EXPECT_EQ(codex_direct::read_config_text(), "model = \"a\xEF\xBF\xBD\"\n");
  fs::remove(config_path());
  EXPECT_EQ(codex_direct::read_config_text(), "");
}

TEST(CodexDirectOffRuntime, RowsComeBackAndAFailedJobIsAnError) {
  ::vevodaz::testing::IoRunner io(1);
  const codex_official_models::NativeRows rows{"ws|sub:x", {parse(R"({"slug": "gpt-5"})")}};
  auto fetched = io.run(codex_direct::off_runtime([rows] { return std::optional(rows); }));
  ASSERT_TRUE(fetched);
  EXPECT_EQ(*fetched, std::optional(rows));
  auto none = io.run(codex_direct::off_runtime([] { return std::optional<codex_official_models::NativeRows>(); }));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto failed = io.run(codex_direct::off_runtime(
      []() -> std::optional<codex_official_models::NativeRows> { throw std::runtime_error("probe crashed"); }));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().to_string().starts_with("后台线程异常退出: ")) << failed.error().to_string();
  EXPECT_NE(failed.error().to_string().find("probe crashed"), std::string::npos);
}

}  // namespace
}  // namespace vevodaz::services::provider
