#include "engine/live/project/grok.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "engine/formats/json/writer.h"
#include "testing/temp_home.h"

namespace vevodaz::live::project {
namespace {

namespace json = boost::json;
using formats::tomldoc::Document;

constexpr std::string_view kPlaceholder = "PLACEHOLDER_KEY";

json::value grok_settings(std::string_view config) {
  json::object o;
  o["config"] = config;
  return o;
}

// A complete model table under `name`.
std::string table(std::string_view name, std::string_view extra = "") {
  return "[model." + std::string(name) + "]\nmodel = \"" + std::string(name) +
         "-m\"\nbase_url = \"https://api.example.com/v1\"\nname = \"" + std::string(name) +
         "\"\napi_backend = \"chat\"\ncontext_window = 128000\napi_key = \"sk-" + std::string(name) + "\"\n" +
         std::string(extra);
}

std::string applied(const GrokConfigPatch& patch, std::string_view live) {
  auto doc = Document::parse(live);
  EXPECT_TRUE(doc.has_value());
  auto r = patch.apply_to("config.toml", *doc);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return doc->render();
}

TEST(GrokProjectionTest, ChoosesTheDefaultTableOrTheOnlyOne) {
  auto p = GrokProjection::of(grok_settings("[models]\ndefault = \"fast\"\n" + table("fast") + "[model.slow]\nx = 1\n"), false);
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  EXPECT_EQ(p->name, "fast");
  EXPECT_EQ(p->written_tables(), std::vector<std::string>{"fast"});

  auto only = GrokProjection::of(grok_settings("[models]\ndefault = \"   \"\n" + table("only")), false);
  ASSERT_TRUE(only.has_value()) << only.error().to_string();
  EXPECT_EQ(only->name, "only");
}

TEST(GrokProjectionTest, Refusals) {
  struct Case {
    json::value settings;
    std::string key;
    std::string text;
  };
  const std::vector<Case> cases = {
      {json::object{{"other", 1}}, "provider.grokbuild.config.missing",
       "Grok Build 配置缺少 config 字段 (Grok Build configuration is missing the config field)"},
      {grok_settings("[models]\ndefault = \"none\"\n" + table("fast") + table("slow")),
       "provider.grokbuild.default_model.ambiguous",
       "Grok Build 配置的 models.default 指不到模型表，而行里有多张表（fast、slow），请在编辑器里把 models.default "
       "设成要用的那张 (models.default in this Grok Build configuration does not name a model table and there are "
       "several (fast, slow); set models.default to the one to use in the editor)"},
      {grok_settings("model = \"x\"\n"), "provider.grokbuild.model.missing",
       "Grok Build 配置缺少 [model.<name>] (Grok Build configuration is missing [model.<name>])"},
      {grok_settings("[model.a]\nmodel = \"m\"\nbase_url = \"u\"\nname = \"n\"\napi_key = \"k\"\napi_backend = \"r\"\n"),
       "provider.grokbuild.context_window.invalid",
       "Grok Build context_window 必须是正整数 (Grok Build context_window must be a positive integer)"},
      {grok_settings("[model"), "provider.grokbuild.config.invalid_toml", ""},
  };
  for (const auto& c : cases) {
    auto p = GrokProjection::of(c.settings, false);
    ASSERT_FALSE(p.has_value()) << c.key;
    EXPECT_EQ(p.error().key(), c.key);
    if (!c.text.empty()) {
      EXPECT_EQ(p.error().to_string(), c.text);
    }
  }
}

TEST(GrokProjectionTest, OnlyTheChosenTableIsValidated) {
  auto p = GrokProjection::of(grok_settings("[models]\ndefault = \"a\"\n" + table("a") + "[model.b]\nbroken = true\n"), false);
  EXPECT_TRUE(p.has_value());
}

TEST(GrokProjectionTest, OfficialHasNoTableAndCannotBeRouted) {
  auto p = GrokProjection::of(json::value(nullptr), true);
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->table.has_value());
  EXPECT_TRUE(p->written_tables().empty());
  EXPECT_TRUE(p->to_value().is_null());
  auto routed = p->proxy_contract("http://p", "K");
  ASSERT_FALSE(routed.has_value());
  EXPECT_EQ(routed.error().key(), "provider.grokbuild.proxy.official");
}

TEST(GrokProjectionTest, ProxyContractChangesThreeValuesAndKeepsOrder) {
  auto p = GrokProjection::of(grok_settings("[models]\ndefault = \"a\"\n[model.a] # mine\nmodel = \"m\"\n"
                                       "base_url = \"https://x\"\napi_backend = \"chat\"\nenv_key = \"XAI\"\n"
                                       "name = \"A\"\ncontext_window = 5\n"),
                              false);
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  auto routed = p->proxy_contract("http://127.0.0.1:9/grokbuild/v1", "KEY");
  ASSERT_TRUE(routed.has_value());
  auto value = routed->to_value();
  EXPECT_EQ(formats::json::write_compact(value).value(),
            R"({"table":"a","toml":"[models]\ndefault = \"a\"\n\n[model.a]\nmodel = \"m\"\n)"
            R"(base_url = \"http://127.0.0.1:9/grokbuild/v1\"\napi_backend = \"responses\"\nenv_key = \"XAI\"\n)"
            R"(name = \"A\"\ncontext_window = 5\napi_key = \"KEY\"\n"})");
  // Equal tables, however they were written, give the same record.
  auto again = GrokProjection::of(grok_settings("[model.a]\n  model='m'  # c\n base_url=\"https://x\"\napi_backend=\"chat\"\n"
                                           "env_key=\"XAI\"\nname=\"A\"\ncontext_window=5\n"),
                                  false);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(grok::normalized_text("a", *again->table).find("#"), std::string::npos);
}

TEST(GrokConfigPatchTest, DirectWriteRetiresAndKeepsHandMadeTables) {
  auto p = GrokProjection::of(grok_settings("[models]\ndefault = \"b\"\n" + table("b")), false);
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  const auto patch = GrokConfigPatch::direct(*p, {"a"}, std::string(kPlaceholder));
  const std::string live =
      "# my config\n"
      "[models]\n"
      "default = \"a\" # in use\n"
      "session_summary = \"a\"\n"
      "\n" +
      table("a") +
      "\n[model.c]\nmodel = \"c\"\napi_key = \"PLACEHOLDER_KEY\"\n"
      "\n# hand made\n[model.d]\nmodel = \"d\"   # keep me\n";
  EXPECT_EQ(applied(patch, live),
            "# my config\n"
            "[models]\n"
            "default = \"b\" # in use\n"
            "session_summary = \"b\"\n"
            "\n"
            "# hand made\n[model.d]\nmodel = \"d\"   # keep me\n"
            "\n" +
                table("b"));
}

TEST(GrokConfigPatchTest, SessionSummaryOfAnotherTableStays) {
  auto p = GrokProjection::of(grok_settings(table("b")), false);
  ASSERT_TRUE(p.has_value());
  const auto patch = GrokConfigPatch::direct(*p, {"a"}, std::string(kPlaceholder));
  const std::string out = applied(patch, "[models]\ndefault = \"a\"\nsession_summary = \"d\"\n[model.d]\nx = 1\n");
  EXPECT_NE(out.find("session_summary = \"d\""), std::string::npos) << out;
}

TEST(GrokConfigPatchTest, RewrittenTableKeepsItsCommentAndPlace) {
  auto p = GrokProjection::of(grok_settings(table("b")), false);
  ASSERT_TRUE(p.has_value());
  const auto patch = GrokConfigPatch::direct(*p, {"b"}, std::string(kPlaceholder));
  const std::string live = "[models]\ndefault = \"b\"\n\n# the one\n[model.b]\nmodel = \"old\"\n\n[model.z]\nq = 1\n";
  const std::string out = applied(patch, live);
  EXPECT_EQ(out, "[models]\ndefault = \"b\"\nsession_summary = \"b\"\n\n# the one\n" + table("b") +
                     "\n[model.z]\nq = 1\n");
}

TEST(GrokConfigPatchTest, OfficialDeselectsAndDropsEmptyTables) {
  auto p = GrokProjection::of(json::value(nullptr), true);
  const auto patch = GrokConfigPatch::direct(*p, {"a"}, std::string(kPlaceholder));
  EXPECT_EQ(applied(patch, "top = 1\n[models]\ndefault = \"a\"\nsession_summary = \"a\"\n" + table("a")), "top = 1\n");
  EXPECT_EQ(applied(patch, "[models]\ndefault = \"a\"\nsession_summary = \"x\"\n" + table("x")),
            "[models]\nsession_summary = \"x\"\n" + table("x"));
}

TEST(GrokConfigPatchTest, NonTableModelsIsAShapeError) {
  auto p = GrokProjection::of(grok_settings(table("b")), false);
  const auto patch = GrokConfigPatch::direct(*p, {}, std::string(kPlaceholder));
  for (std::string_view live : {"models = [1, 2]\n", "model = \"x\"\n"}) {
    auto doc = Document::parse(live);
    ASSERT_TRUE(doc.has_value());
    auto r = patch.apply_to("/h/.grok/config.toml", *doc);
    ASSERT_FALSE(r.has_value()) << live;
    const auto* shape = r.error().as<LiveWriteError::Shape>();
    ASSERT_NE(shape, nullptr);
    EXPECT_EQ(shape->expected, "表");
    EXPECT_EQ(shape->key.to_string(), std::string(live.substr(0, live.find(' '))));
  }
}

}  // namespace
}  // namespace vevodaz::live::project
