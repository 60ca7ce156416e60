#include "engine/mode/stack.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/database/database.h"
#include "engine/formats/json/reader.h"
#include "engine/mode/state.h"
#include "testing/log_capture.h"
#include "testing/temp_home.h"

namespace vevodaz::mode::stack {
namespace {

namespace fs = std::filesystem;
using ::vevodaz::testing::LogCapture;

boost::json::value json(std::string_view text) { return formats::json::parse(text).value(); }

Provider provider(std::string id, std::string name, std::string_view settings = "{}") {
  Provider p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.settings_config = json(settings);
  return p;
}

// Desktop routes and Codex slugs by provider id.
class FakeCatalogs final : public ToolCatalogs {
 public:
  std::map<std::string, std::vector<ResolvedModelRoute>> routes;
  std::map<std::string, std::vector<std::string>> slugs;  // by the settings' "id" entry
  std::vector<std::string> config_texts;                  // what codex_slugs was given

  Result<std::vector<ResolvedModelRoute>> desktop_routes(const Provider& p) const override {
    auto it = routes.find(p.id);
    if (it == routes.end()) return std::unexpected(AppError::message("no routes"));
    return it->second;
  }
  std::vector<std::string> codex_slugs(const boost::json::value& settings, std::string_view config) const override {
    const_cast<FakeCatalogs*>(this)->config_texts.emplace_back(config);
    auto it = slugs.find(std::string(settings.as_object().at("id").as_string()));
    return it == slugs.end() ? std::vector<std::string>{} : it->second;
  }
};

// ---- Keys and identifiers ----

TEST(StackKeys, Slug) {
  const std::pair<std::string, std::string> cases[] = {
      {"Zhipu GLM (国内)", "zhipu-glm"},
      {"Moonshot Kimi 2.5", "moonshot-kimi-2-5"},
      {"--My__Provider--", "my-provider"},
      {"Über Café", "ber-caf"},
      {"OpenRouter Anthropic Claude Proxy", "openrouter-anthropic-cla"},
      {"深度求索", ""},
      {std::string(23, 'a') + " bbbb", std::string(23, 'a')},
      {std::string(30, 'x'), std::string(24, 'x')},
      {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(slug(text), want) << text;
}

TEST(StackKeys, AllocateKey) {
  StackState stack;
  auto zhipu1 = provider("z1", "Zhipu GLM (国内)");
  auto zhipu2 = provider("z2", "Zhipu GLM (国内)");
  auto zhipu3 = provider("z3", "Zhipu GLM (国内)");
  EXPECT_EQ(allocate_key(stack, zhipu1), "zhipu-glm");
  EXPECT_EQ(allocate_key(stack, zhipu2), "zhipu-glm-2");
  EXPECT_EQ(allocate_key(stack, zhipu3), "zhipu-glm-3");
  EXPECT_EQ(allocate_key(stack, zhipu2), "zhipu-glm-2");  // an existing key is given again
  EXPECT_EQ(stack.keys.size(), 3u);

  auto inline_icon = provider("k", "Kimi");
  inline_icon.icon = "data:image/png;base64,xyz";
  auto named_icon = provider("d", "Whatever Name");
  named_icon.icon = "deepseek";
  auto four_letters = provider("f", "Four");
  four_letters.icon = "data";
  auto han = provider("3f2a9c71-88d0", "深度求索");
  StackState fresh;
  EXPECT_EQ(allocate_key(fresh, inline_icon), "kimi");
  EXPECT_EQ(allocate_key(fresh, named_icon), "deepseek");
  EXPECT_EQ(allocate_key(fresh, four_letters), "data");
  EXPECT_EQ(allocate_key(fresh, han), "p3f2a9c");

  // Two keys for one provider: the smaller wins and nothing is added.
  StackState twice;
  twice.keys = {{"b", "p"}, {"a", "p"}};
  EXPECT_EQ(allocate_key(twice, provider("p", "Other")), "a");
  EXPECT_EQ(twice.keys.size(), 2u);
}

TEST(StackIds, Encode) {
  EXPECT_EQ(encode(AppType::ClaudeDesktop, "kimi", "glm-4.6", false), "claude-fable-qrv-007124");
  EXPECT_EQ(encode(AppType::ClaudeDesktop, "zhipu", "glm-4.6", true), "claude-fable-qrv-472810");
  EXPECT_EQ(encode(AppType::Claude, "zhipu", "glm-4.6", true), "qrv-claude-zhipu--glm-4.6[1m]");
  EXPECT_EQ(encode(AppType::Claude, "zhipu", "glm-4.6", false), "qrv-claude-zhipu--glm-4.6");
  EXPECT_EQ(encode(AppType::Codex, "zhipu", "glm-4.6", true), "qrv-zhipu/glm-4.6");
}

TEST(StackIds, Decode) {
  using K = DecodedId::Kind;
  struct Case {
    AppType app;
    std::string text;
    K kind;
    std::string key, model;
    bool one_m = false;
    std::string digits = {};
  };
  const Case cases[] = {
      {AppType::Codex, "qrv-gpt-5", K::NotStacked, "", ""},
      {AppType::Codex, "qrv-/gpt", K::Malformed, "", ""},
      {AppType::Codex, "qrv-k/", K::Malformed, "", ""},
      {AppType::Codex, "qrv-k/openai/gpt-5", K::Keyed, "k", "openai/gpt-5"},
      {AppType::Codex, "qrv-k/m[1m]", K::Keyed, "k", "m[1m]"},
      {AppType::Codex, "gpt-5", K::NotStacked, "", ""},
      {AppType::Claude, "qrv-claude-k--m--x", K::Keyed, "k", "m--x"},
      {AppType::Claude, "qrv-claude-k--m[1M] ", K::Keyed, "k", "m", true},
      {AppType::Claude, "qrv-claude-", K::Malformed, "", ""},
      {AppType::Claude, "qrv-claude-k", K::Malformed, "", ""},
      {AppType::Claude, "qrv-claude---m", K::Malformed, "", ""},
      {AppType::Claude, "qrv-claude-k--", K::Malformed, "", ""},
      {AppType::Claude, "QRV-claude-k--m", K::NotStacked, "", ""},
      {AppType::Claude, "qrv-k/m", K::NotStacked, "", ""},
      {AppType::ClaudeDesktop, "claude-fable-qrv-00712", K::Malformed, "", ""},
      {AppType::ClaudeDesktop, "claude-fable-qrv-00712a", K::Malformed, "", ""},
      {AppType::ClaudeDesktop, "claude-fable-qrv-007124[1m]", K::Hashed, "", "", false, "007124"},
      {AppType::ClaudeDesktop, "claude-fable-qrv-007124", K::Hashed, "", "", false, "007124"},
      {AppType::ClaudeDesktop, "claude-sonnet-4", K::NotStacked, "", ""},
      {AppType::Gemini, "qrv-claude-k--m", K::NotStacked, "", ""},
      {AppType::GrokBuild, "qrv-k/m", K::NotStacked, "", ""},
  };
  for (const auto& c : cases) {
    auto d = decode(c.app, c.text);
    EXPECT_EQ(d.kind, c.kind) << c.text;
    EXPECT_EQ(d.key, c.key) << c.text;
    EXPECT_EQ(d.model, c.model) << c.text;
    EXPECT_EQ(d.one_m, c.one_m) << c.text;
    EXPECT_EQ(d.digits, c.digits) << c.text;
  }
}

TEST(StackIds, EncodedIdsDecodeBack) {
  for (auto [key, model] : {std::pair{"zhipu-glm-2", "glm-4.6"}, std::pair{"p3f2a9c", "openai/gpt-5--x"}}) {
    std::string claude_id = encode(AppType::Claude, key, model, true);
    std::string codex_id = encode(AppType::Codex, key, model, false);
    auto claude = decode(AppType::Claude, claude_id);
    EXPECT_EQ(claude.key, key);
    EXPECT_EQ(claude.model, model);
    EXPECT_TRUE(claude.one_m);
    auto codex = decode(AppType::Codex, codex_id);
    EXPECT_EQ(codex.key, key);
    EXPECT_EQ(codex.model, model);
  }
}

// ---- Descriptions ----

TEST(StackDescriptions, SizesAndProviderNames) {
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "glm-4.6"},           {200000, "glm-4.6 · 200K"}, {262144, "glm-4.6 · 262K"},
      {999999, "glm-4.6 · 1000K"}, {1000000, "glm-4.6 · 1M"},  {1500000, "glm-4.6 · 1500K"},
      {512, "glm-4.6 · 512"},   {2000000, "glm-4.6 · 2M"},  {1499, "glm-4.6 · 1K"},
      {1500, "glm-4.6 · 2K"},
  };
  for (const auto& [window, want] : cases) EXPECT_EQ(model_description("glm-4.6", window), want) << window;
  EXPECT_EQ(provider_model_description("Zhipu", "glm-4.6", 200000), "Zhipu · glm-4.6 · 200K");
  EXPECT_EQ(provider_model_description(" Zhipu ", "glm-4.6", 0), "Zhipu · glm-4.6");
  EXPECT_EQ(provider_model_description("  ", "glm-4.6", 200000), "glm-4.6 · 200K");
}

// ---- What members publish ----

TEST(StackModels, ClaudeMembersPublishTheirEnvModelsOnceEach) {
  auto p = provider("p", "Zhipu", R"({"env":{
    "ANTHROPIC_MODEL":"glm-4.6",
    "ANTHROPIC_DEFAULT_OPUS_MODEL":" glm-4.6[1m] ",
    "ANTHROPIC_DEFAULT_OPUS_MODEL_NAME":"GLM Max",
    "ANTHROPIC_DEFAULT_SONNET_MODEL":"glm-4.5",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL":"  ",
    "ANTHROPIC_DEFAULT_FABLE_MODEL":7,
    "CLAUDE_CODE_MAX_CONTEXT_TOKENS":" 128000 "
  }})");
  auto models = claude_models("zhipu", p);
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].id, "qrv-claude-zhipu--glm-4.6[1m]");
  EXPECT_EQ(models[0].model, "glm-4.6[1m]");
  EXPECT_EQ(models[0].label, "GLM Max");
  EXPECT_EQ(models[0].display_name, "GLM Max（Zhipu）");
  EXPECT_EQ(models[0].description, "Zhipu · glm-4.6 · 1M");
  EXPECT_EQ(models[0].context_window, 128000u);
  EXPECT_TRUE(models[0].one_m);
  EXPECT_EQ(models[1].id, "qrv-claude-zhipu--glm-4.5");
  EXPECT_EQ(models[1].label, "glm-4.5");
  EXPECT_EQ(models[1].description, "Zhipu · glm-4.5 · 128K");
  EXPECT_FALSE(models[1].one_m);
}

TEST(StackModels, StackModelsReplaceTheEnvEvenWhenEmpty) {
  auto p = provider("p", "Kimi", R"({"env":{"ANTHROPIC_MODEL":"kimi-k2"}})");
  p.meta = ProviderMeta{};
  p.meta->stack_models = std::vector<ClaudeStackModel>{};
  EXPECT_TRUE(claude_models("kimi", p).empty());
  p.meta->stack_models = std::vector<ClaudeStackModel>{
      {.model = " kimi-k2 ", .display_name = " K2 ", .one_m = false},
      {.model = "kimi-k2", .display_name = std::nullopt, .one_m = true},
      {.model = "kimi-long [1M]", .display_name = "  ", .one_m = false},
  };
  auto models = claude_models("kimi", p);
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].model, "kimi-k2[1m]");  // the marked entry wins the merge
  EXPECT_EQ(models[0].label, "K2");           // the first description stays
  EXPECT_EQ(models[0].id, "qrv-claude-kimi--kimi-k2[1m]");
  EXPECT_EQ(models[1].model, "kimi-long[1m]");
  EXPECT_EQ(models[1].label, "kimi-long");
}

TEST(StackModels, ContextWindowReading) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {R"(" 128000 ")", 128000}, {R"("+64000")", 64000}, {"64000", 64000},    {R"("-5")", 200000},
      {R"("0")", 200000},        {R"("12.5")", 200000},  {"0", 200000},       {"-5", 200000},
      {"1.5e5", 200000},         {"true", 200000},       {R"("")", 200000},
      {R"("99999999999999999999999")", 200000},
  };
  for (const auto& [value, want] : cases) {
    auto p = provider("p", "P", std::string(R"({"env":{"ANTHROPIC_MODEL":"m","CLAUDE_CODE_MAX_CONTEXT_TOKENS":)") +
                                     value + "}}");
    auto models = claude_models("k", p);
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(models[0].context_window, want) << value;
  }
}

TEST(StackModels, DesktopMembersPublishOneModelPerUpstreamModel) {
  FakeCatalogs catalogs;
  catalogs.routes["d"] = {{"claude-a", "glm-4.6", "GLM", false}, {"claude-b", "glm-4.6", std::nullopt, true},
                          {"claude-c", "kimi-k2", std::nullopt, false}};
  auto models = desktop_models("zhipu", provider("d", "Zhipu"), catalogs);
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0], (DesktopStackModel{"claude-fable-qrv-472810", "glm-4.6", "Zhipu / GLM", "Zhipu", true}));
  EXPECT_EQ(models[1].display_name, "Zhipu / kimi-k2");
  EXPECT_FALSE(models[1].supports_1m);
  // Routes that cannot be resolved publish nothing.
  EXPECT_TRUE(desktop_models("x", provider("unknown", "U"), catalogs).empty());
}

TEST(StackModels, IdsOfEachKindOfMember) {
  FakeCatalogs catalogs;
  catalogs.routes["p"] = {{"claude-a", "glm-4.6", std::nullopt, false}};
  catalogs.slugs["p"] = {"gpt-5", "o3"};
  auto p = provider("p", "P", R"({"id":"p","env":{"ANTHROPIC_MODEL":"m"},"config":"model = \"gpt-5\""})");
  EXPECT_EQ(model_ids_of(AppType::Claude, "k", p, true, catalogs), std::vector<std::string>{"qrv-claude-k--m"});
  EXPECT_EQ(model_ids_of(AppType::ClaudeDesktop, "zhipu", p, false, catalogs),
            std::vector<std::string>{"claude-fable-qrv-472810"});
  EXPECT_TRUE(model_ids_of(AppType::ClaudeDesktop, "zhipu", p, true, catalogs).empty());
  EXPECT_EQ(model_ids_of(AppType::Codex, "k", p, false, catalogs), (std::vector<std::string>{"qrv-k/gpt-5", "qrv-k/o3"}));
  EXPECT_EQ(catalogs.config_texts, std::vector<std::string>{"model = \"gpt-5\""});
  EXPECT_TRUE(model_ids_of(AppType::Codex, "k", p, true, catalogs).empty());
  EXPECT_TRUE(model_ids_of(AppType::Gemini, "k", p, false, catalogs).empty());
  // Without installed catalogs, Desktop and Codex members publish nothing.
  EXPECT_TRUE(model_ids_of(AppType::Codex, "k", p, false).empty());
}

// ---- Members, published lists, live queries and resolution (database and live-state file) ----

class StackDbTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  void SetUp() override {
    auto db = database::Database::init();
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    db_ = *db;
  }
  void save(AppType app, const Provider& p) { ASSERT_TRUE(db_->save_provider(app, p).has_value()); }
  void put(std::string_view text) { home_.write(".vantrel/vevodaz/live-state.json", text); }
  Result<StackResolution> resolve_now(AppType app, std::string_view text) {
    return resolve(*db_, dir_, app, text, catalogs_);
  }
  std::string target_of(AppType app, std::string_view text) {
    auto r = resolve_now(app, text);
    EXPECT_TRUE(r.has_value());
    if (!r || r->kind != StackResolution::Kind::Target) return "<not a target>";
    EXPECT_EQ(r->target->requested, text);
    return r->target->provider.id + " " + r->target->model;
  }
  std::optional<StackRefusal> refusal_of(AppType app, std::string_view text) {
    auto r = resolve_now(app, text);
    EXPECT_TRUE(r.has_value());
    if (!r || r->kind != StackResolution::Kind::Refused) return std::nullopt;
    return r->refusal;
  }

  fs::path dir_ = state::engine_dir();
  std::shared_ptr<database::Database> db_;
  FakeCatalogs catalogs_;
};

TEST_F(StackDbTest, MembersSkipWhatCannotBeReadAndMarkTheRoute) {
  save(AppType::Claude, provider("a", "A", R"({"env":{"ANTHROPIC_MODEL":"ma"}})"));
  save(AppType::Claude, provider("b", "B", R"({"env":{}})"));
  save(AppType::Claude, provider("bad", "Bad", "{}"));
  {
    auto conn = database::lock_recovering(*db_);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE((*conn)->execute("UPDATE providers SET settings_config = 'not json' WHERE id = ?1", "bad").has_value());
  }
  StackState stack;
  stack.enabled = true;
  stack.members = {"a", "nokey", "gone", "bad", "b"};
  stack.keys = {{"a", "a"}, {"g", "gone"}, {"x", "bad"}, {"b", "b"}};
  LogCapture logs;
  auto ms = members(*db_, AppType::Claude, stack, std::string("b"), catalogs_);
  ASSERT_TRUE(ms.has_value()) << ms.error().to_string();
  ASSERT_EQ(ms->size(), 2u);
  EXPECT_EQ((*ms)[0].provider.id, "a");
  EXPECT_EQ((*ms)[0].ids, std::vector<std::string>{"qrv-claude-a--ma"});
  EXPECT_FALSE((*ms)[0].is_route);
  EXPECT_TRUE((*ms)[1].is_route);
  EXPECT_EQ(logs.count("mode::stack", spdlog::level::warn, "claude 的 Stack 模型成员 nokey 没有登记 key，跳过"), 1);
  auto records = logs.records();
  ASSERT_EQ(records.size(), 2u);  // the missing row is skipped silently
  EXPECT_TRUE(records[1].message.starts_with("claude 的 Stack 成员 bad 读不出来，跳过: ")) << records[1].message;

  // Published: the routed member without ids is dropped; a disabled stack publishes nothing.
  auto pub = published_members(*db_, AppType::Claude, stack, std::string("b"), catalogs_);
  ASSERT_TRUE(pub.has_value());
  ASSERT_EQ(pub->size(), 1u);
  EXPECT_EQ(pub->front().provider.id, "a");
  stack.enabled = false;
  EXPECT_TRUE(published_members(*db_, AppType::Claude, stack, std::nullopt, catalogs_)->empty());
  stack.enabled = true;
  EXPECT_TRUE(published_members(*db_, AppType::Gemini, stack, std::nullopt, catalogs_)->empty());
}

TEST_F(StackDbTest, PublishedListsAndTheRouteDefault) {
  auto a = provider("a", "A", R"({"env":{"ANTHROPIC_MODEL":"ma","ANTHROPIC_DEFAULT_SONNET_MODEL":"mb"}})");
  auto r = provider("r", "R", R"({"env":{"ANTHROPIC_MODEL":"mr"}})");
  std::vector<Member> ms = {{a, "a", {}, false}, {r, "r", {}, true}};
  auto all = claude_published(ms);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].id, "qrv-claude-r--mr");  // the routed member publishes to Claude Code too
  auto def = claude_route_default(ms);
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ(def->id, "qrv-claude-r--mr");
  EXPECT_FALSE(claude_route_default({{a, "a", {}, false}}).has_value());

  // Claude Desktop: routed members are left out; a repeated id is published once.
  catalogs_.routes["k599"] = {{"x", "m", std::nullopt, false}};
  catalogs_.routes["k3006"] = {{"x", "m", std::nullopt, false}, {"y", "n", std::nullopt, false}};
  catalogs_.routes["route"] = {{"x", "z", std::nullopt, false}};
  std::vector<Member> desk = {{provider("k599", "One"), "k599", {}, false},
                              {provider("k3006", "Two"), "k3006", {}, false},
                              {provider("route", "Route"), "route", {}, true}};
  LogCapture logs;
  auto pub = desktop_published(desk, catalogs_);
  ASSERT_EQ(pub.size(), 2u);
  EXPECT_EQ(pub[0].provider_name, "One");
  EXPECT_EQ(pub[1].model, "n");
  EXPECT_EQ(logs.count("mode::stack", spdlog::level::warn,
                       "Claude Desktop 聚合模型 m 的 id claude-fable-qrv-398272 与前面的模型重复，不发布"),
            1);
}

TEST_F(StackDbTest, PublishedNowFollowsTheLiveStateFile) {
  save(AppType::Claude, provider("a", "A", R"({"env":{"ANTHROPIC_MODEL":"ma"}})"));
  save(AppType::Claude, provider("r", "R", R"({"env":{}})"));
  put(R"({"apps":{"claude":{"mode":"direct","stack":{"enabled":true,"members":["a"],"keys":{"a":"a"}}}}})");
  EXPECT_TRUE(claude_published_now(*db_)->empty());
  put(R"({"apps":{"claude":{"mode":"proxy","stack":{"members":["a"],"keys":{"a":"a"}}}}})");
  EXPECT_TRUE(claude_published_now(*db_)->empty());
  put(R"({"apps":{"claude":{"mode":"proxy","proxy_route":"r",
          "stack":{"enabled":true,"members":["a","r"],"keys":{"a":"a","r":"r"}}}}})");
  auto now = claude_published_now(*db_);
  ASSERT_TRUE(now.has_value());
  ASSERT_EQ(now->size(), 1u);
  EXPECT_EQ(now->front().id, "qrv-claude-a--ma");
  // A file that cannot be read is an error here.
  fs::remove(dir_ / "live-state.json");
  fs::create_directories(dir_ / "live-state.json");
  EXPECT_FALSE(claude_published_now(*db_).has_value());
}

TEST_F(StackDbTest, LiveQueries) {
  put(R"({"apps":{
    "claude":{"mode":"proxy","stack":{"enabled":true,"members":["a"]}},
    "codex":{"mode":"proxy","stack":{"members":["c"]}},
    "gemini":{"mode":"proxy","stack":{"enabled":true,"members":["g"]}}
  }})");
  EXPECT_TRUE(stack_mode_now(AppType::Claude));
  EXPECT_FALSE(stack_mode_now(AppType::Codex));
  EXPECT_FALSE(stack_mode_now(AppType::Gemini));
  EXPECT_TRUE(is_member(AppType::Codex, "c").value());  // enabled or not
  EXPECT_FALSE(is_member(AppType::Codex, "C").value());
  EXPECT_FALSE(is_member(AppType::Gemini, "g").value());
  fs::remove(dir_ / "live-state.json");
  fs::create_directories(dir_ / "live-state.json");
  LogCapture logs;
  EXPECT_FALSE(stack_mode_now(AppType::Claude));
  EXPECT_EQ(logs.count("mode::stack", spdlog::level::warn,
                       "读取 claude 的 Stack 模式失败，按不在处理: IO 错误: " + (dir_ / "live-state.json").string() +
                           ": Is a directory"),
            1);
  EXPECT_FALSE(is_member(AppType::Claude, "a").has_value());
}

TEST_F(StackDbTest, ResolveKeyedIdentifiers) {
  save(AppType::Claude, provider("m1", "Member", R"({"env":{"ANTHROPIC_MODEL":"glm-4.6","ANTHROPIC_DEFAULT_OPUS_MODEL":"big[1m]"}})"));
  save(AppType::Claude, provider("left", "Left", "{}"));
  save(AppType::Codex, provider("c1", "Codex member", "{}"));
  put(R"({"apps":{
    "claude":{"mode":"proxy","stack":{"enabled":true,"members":["m1"],"keys":{"k":"m1","old":"left","gone":"deleted"}}},
    "codex":{"mode":"proxy","stack":{"enabled":true,"members":["c1"],"keys":{"c":"c1"}}}
  }})");
  EXPECT_EQ(target_of(AppType::Claude, "qrv-claude-k--glm-4.6"), "m1 glm-4.6");
  EXPECT_EQ(target_of(AppType::Claude, "qrv-claude-k--glm-4.6[1m]"), "m1 glm-4.6");  // as the member configures it
  EXPECT_EQ(target_of(AppType::Claude, "qrv-claude-k--big"), "m1 big[1m]");
  EXPECT_EQ(target_of(AppType::Claude, "qrv-claude-k--other[1m]"), "m1 other[1m]");
  EXPECT_EQ(target_of(AppType::Codex, "qrv-c/gpt-5"), "c1 gpt-5");
  EXPECT_EQ(refusal_of(AppType::Claude, "qrv-claude-nokey--m"), StackRefusal::NotFound);
  EXPECT_EQ(refusal_of(AppType::Claude, "qrv-claude-old--m"), StackRefusal::Removed);
  EXPECT_EQ(refusal_of(AppType::Claude, "qrv-claude-gone--m"), StackRefusal::ProviderGone);
  EXPECT_EQ(refusal_of(AppType::Claude, "qrv-claude-k"), StackRefusal::NotFound);
  EXPECT_EQ(resolve_now(AppType::Claude, "claude-sonnet-4")->kind, StackResolution::Kind::NotStacked);
  EXPECT_EQ(resolve_now(AppType::Codex, "qrv-gpt-5")->kind, StackResolution::Kind::NotStacked);

  put(R"({"apps":{"claude":{"mode":"direct","stack":{"enabled":true,"members":["m1"],"keys":{"k":"m1"}}}}})");
  EXPECT_EQ(refusal_of(AppType::Claude, "qrv-claude-k--glm-4.6"), StackRefusal::StackOff);
  EXPECT_EQ(refusal_of(AppType::Claude, "qrv-claude-"), StackRefusal::NotFound);  // malformed, mode or not
}

TEST_F(StackDbTest, ResolveHashedIdentifiers) {
  catalogs_.routes["m1"] = {{"x", "glm-4.6", std::nullopt, false}};
  catalogs_.routes["route"] = {{"x", "kimi-k2", std::nullopt, false}};
  catalogs_.routes["former"] = {{"x", "old-model", std::nullopt, false}};
  for (auto id : {"m1", "route", "former"}) save(AppType::ClaudeDesktop, provider(id, id));
  put(R"({"apps":{"claude-desktop":{"mode":"proxy","proxy_route":"route",
          "stack":{"enabled":true,"members":["m1","route"],"keys":{"zhipu":"m1","r":"route","f":"former"}}}}})");
  std::string member_id = encode(AppType::ClaudeDesktop, "zhipu", "glm-4.6", false);
  EXPECT_EQ(target_of(AppType::ClaudeDesktop, member_id), "m1 glm-4.6");
  EXPECT_EQ(target_of(AppType::ClaudeDesktop, member_id + " [1m]"), "m1 glm-4.6");
  EXPECT_EQ(target_of(AppType::ClaudeDesktop, encode(AppType::ClaudeDesktop, "r", "kimi-k2", false)), "route kimi-k2");
  EXPECT_EQ(refusal_of(AppType::ClaudeDesktop, encode(AppType::ClaudeDesktop, "f", "old-model", false)),
            StackRefusal::Removed);
  EXPECT_EQ(refusal_of(AppType::ClaudeDesktop, encode(AppType::ClaudeDesktop, "zhipu", "unknown", false)),
            StackRefusal::NotFound);
  EXPECT_EQ(refusal_of(AppType::ClaudeDesktop, "claude-fable-qrv-12"), StackRefusal::NotFound);
  EXPECT_EQ(resolve_now(AppType::ClaudeDesktop, "claude-sonnet-4")->kind, StackResolution::Kind::NotStacked);
}

TEST(StackRefusals, TextsNameTheRequestedIdentifierTwice) {
  EXPECT_EQ(refusal_message(StackRefusal::StackOff, "qrv-x/m"),
            "聚合的模型 qrv-x/m 只能在聚合模式下使用，当前没有开启聚合模式，请在模型列表里重新选择 (Aggregated model "
            "qrv-x/m only works in Stack mode, which is off; pick a model from the model list again)");
  EXPECT_EQ(refusal_message(StackRefusal::NotFound, "qrv-x/m"),
            "聚合的模型 qrv-x/m 在 Vevodaz 里不存在，请在模型列表里重新选择 (Aggregated model qrv-x/m is unknown to "
            "Vevodaz; pick a model from the model list again)");
  EXPECT_EQ(refusal_message(StackRefusal::Removed, "qrv-x/m"),
            "聚合的模型 qrv-x/m 已从 Vevodaz 移除，请在模型列表里重新选择 (Aggregated model qrv-x/m was removed from "
            "Vevodaz; pick a model from the model list again)");
  EXPECT_EQ(refusal_message(StackRefusal::ProviderGone, "qrv-x/m"),
            "聚合的模型 qrv-x/m 对应的供应商已删除，请在模型列表里重新选择 (The provider of aggregated model qrv-x/m was "
            "deleted; pick a model from the model list again)");
}

}  // namespace
}  // namespace vevodaz::mode::stack
