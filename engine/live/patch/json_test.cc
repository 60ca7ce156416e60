#include "engine/live/patch/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "testing/golden.h"
#include "testing/temp_home.h"

namespace vevodaz::live {
namespace {

namespace fj = ::vevodaz::formats::json;
const std::filesystem::path kJsonPath = "/home/u/.claude/settings.json";

bool anthropic_key(std::string_view k) { return k.starts_with("ANTHROPIC_"); }
bool any_key(std::string_view) { return true; }
bool is_number(const boost::json::value& v) { return v.is_number(); }

// A provider switch as the projections build it: clear the provider's keys, write the new ones.
JsonPatch switch_patch() {
  JsonPatch p;
  p.clear.push_back({KeyPath{"env"}, &anthropic_key});
  p.set.push_back({KeyPath{"env", "ANTHROPIC_BASE_URL"}, "https://new.example"});
  p.set.push_back({KeyPath{"env", "ANTHROPIC_AUTH_TOKEN"}, "sk-test"});
  p.remove.push_back(KeyPath{"model"});
  p.set_default.push_back({KeyPath{"statusLine"}, boost::json::object()});
  return p;
}

boost::json::value parse_value(std::string_view text) { return fj::parse(text).value(); }
std::string compact(const boost::json::value& v) { return fj::write_compact(v).value(); }

TEST(JsonPatchTest, KeepsLayoutGolden) {
  for (std::string name : {"bom_tabs_crlf", "four_spaces", "mixed_indent", "bom_blank"}) {
    SCOPED_TRACE(name);
    auto in = vevodaz::testing::read_file("testdata/json/" + name + ".in.json");
    ASSERT_TRUE(in.has_value());
    auto out = switch_patch().apply(kJsonPath, *in);
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_GOLDEN_TEXT(*out, "testdata/json/" + name + ".out.json");
    // Without tombstones the patch is idempotent: its own output comes back byte for byte.
    auto again = switch_patch().apply(kJsonPath, *out);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *out);
  }
}

TEST(JsonPatchTest, AbsentFileGolden) {
  JsonPatch p;
  p.set.push_back({KeyPath{"env", "GEMINI_API_KEY"}, "k"});
  auto out = p.apply(kJsonPath, std::nullopt);
  ASSERT_TRUE(out.has_value());
  EXPECT_GOLDEN_TEXT(*out, "testdata/json/absent_env.out.json");
}

TEST(JsonPatchTest, EditSemantics) {
  struct Case {
    std::string name;
    std::string before;
    JsonPatch patch;
    std::string after;
  };
  auto make = [](auto fill) {
    JsonPatch p;
    fill(p);
    return p;
  };
  const Case cases[] = {
      {"set wins over remove and keeps its place", R"({"env":{"A":"1","B":"2"}})",
       make([](JsonPatch& p) {
         p.remove.push_back(KeyPath{"env", "A"});
         p.set.push_back({KeyPath{"env", "A"}, "new"});
       }),
       R"({"env":{"A":"new","B":"2"}})"},
      {"clear spares the written key", R"({"env":{"ANTHROPIC_X":"1","OTHER":"o","ANTHROPIC_MODEL":"m"}})",
       make([](JsonPatch& p) {
         p.clear.push_back({KeyPath{"env"}, &anthropic_key});
         p.set.push_back({KeyPath{"env", "ANTHROPIC_MODEL"}, "m2"});
       }),
       R"({"env":{"OTHER":"o","ANTHROPIC_MODEL":"m2"}})"},
      {"clear of an absent object", R"({"a":1})",
       make([](JsonPatch& p) { p.clear.push_back({KeyPath{"env"}, &any_key}); }), R"({"a":1})"},
      {"clear at the root", R"({"ANTHROPIC_A":1,"b":2})",
       make([](JsonPatch& p) { p.clear.push_back({KeyPath{}, &anthropic_key}); }), R"({"b":2})"},
      {"tombstones blank live values and drop dead ones",
       R"({"env":{"S":"x","N":5,"B":false,"E":"","W":" \u3000","Z":null,"K":"keep"}})",
       make([](JsonPatch& p) {
         p.clear.push_back({KeyPath{"env"}, [](std::string_view k) { return k != "K"; }});
         p.tombstone.push_back({KeyPath{"env"}, &any_key});
       }),
       R"({"env":{"S":"","N":"","B":"","K":"keep"}})"},
      {"remove_if_equals compares JSON values", R"({"a":"","b":"0","c":null,"d":1,"e":1.0})",
       make([](JsonPatch& p) {
         for (auto k : {"a", "b", "c"}) p.remove_if_equals.push_back({KeyPath{k}, {"", nullptr}});
         p.remove_if_equals.push_back({KeyPath{"d"}, {1.0}});  // 1 is not 1.0
         p.remove_if_equals.push_back({KeyPath{"e"}, {1.0}});
       }),
       R"({"b":"0","d":1})"},
      {"remove_if_equals with a tombstone blanks", R"({"env":{"A":"old"}})",
       make([](JsonPatch& p) {
         p.remove_if_equals.push_back({KeyPath{"env", "A"}, {"old"}});
         p.tombstone.push_back({KeyPath{"env"}, &any_key});
       }),
       R"({"env":{"A":""}})"},
      {"remove_if and set_default", R"({"n":3,"s":"x","d":"kept"})",
       make([](JsonPatch& p) {
         p.remove_if.push_back({KeyPath{"n"}, &is_number});
         p.remove_if.push_back({KeyPath{"s"}, &is_number});
         p.set_default.push_back({KeyPath{"d"}, "new"});
         p.set_default.push_back({KeyPath{"e", "f"}, true});
       }),
       R"({"s":"x","d":"kept","e":{"f":true}})"},
      {"removals under absent objects change nothing", R"({"a":1})",
       make([](JsonPatch& p) {
         p.remove.push_back(KeyPath{"env", "X"});
         p.remove_if_equals.push_back({KeyPath{"env", "X"}, {"1"}});
       }),
       R"({"a":1})"},
      {"removal keeps the order of the others", R"({"a":1,"b":2,"c":3,"d":4})",
       make([](JsonPatch& p) { p.remove.push_back(KeyPath{"b"}); }), R"({"a":1,"c":3,"d":4})"},
  };
  for (const auto& c : cases) {
    auto root = parse_value(c.before);
    auto r = c.patch.apply_to(kJsonPath, root);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(compact(root), c.after) << c.name;
  }
}

TEST(JsonPatchTest, SecondRunRemovesWhatTombstonesBlanked) {
  JsonPatch p;
  p.clear.push_back({KeyPath{"env"}, &anthropic_key});
  p.tombstone.push_back({KeyPath{"env"}, &anthropic_key});
  auto first = p.apply(kJsonPath, std::string(R"({"env": {"ANTHROPIC_MODEL": "m", "X": 1}})"));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "{\n  \"env\": {\n    \"ANTHROPIC_MODEL\": \"\",\n    \"X\": 1\n  }\n}");
  auto second = p.apply(kJsonPath, *first);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, "{\n  \"env\": {\n    \"X\": 1\n  }\n}");
}

TEST(JsonPatchTest, RefusesBadInput) {
  JsonPatch set_env;
  set_env.set.push_back({KeyPath{"env", "X"}, "1"});
  JsonPatch remove_env;
  remove_env.remove.push_back(KeyPath{"env", "X"});
  JsonPatch deep;
  deep.set.push_back({KeyPath{"a", "b", "c"}, 1});
  JsonPatch root_set;
  root_set.set.push_back({KeyPath{}, 1});
  JsonPatch nan;
  nan.set.push_back({KeyPath{"x"}, std::numeric_limits<double>::quiet_NaN()});

  struct Case {
    std::string name;
    const JsonPatch* patch;
    std::string current;
    std::string error;  // the user message
  };
  const Case cases[] = {
      {"not UTF-8", &set_env, "{\n  \"a\": \"\xFF\"\n}",
       "无法解析 /home/u/.claude/settings.json（第 2 行第 9 列）：不是 UTF-8 "
       "文本。为避免覆盖你的配置，本次没有写入任何文件 (Cannot parse /home/u/.claude/settings.json (line 2, column 9): "
       "不是 UTF-8 文本. Nothing was written, so your configuration is unchanged)"},
      {"not JSON", &set_env, "{\"a\": 1,}",
       "无法解析 /home/u/.claude/settings.json（第 1 行第 9 列）：trailing comma at line 1 column "
       "9。为避免覆盖你的配置，本次没有写入任何文件 (Cannot parse /home/u/.claude/settings.json (line 1, column 9): "
       "trailing comma at line 1 column 9. Nothing was written, so your configuration is unchanged)"},
      {"array root", &set_env, "[1]",
       "/home/u/.claude/settings.json 里的 <root> 不是对象。为避免覆盖你的配置，本次没有写入任何文件 (<root> in "
       "/home/u/.claude/settings.json is not an object. Nothing was written, so your configuration is unchanged)"},
      {"set under a string", &set_env, R"({"env": "x"})",
       "/home/u/.claude/settings.json 里的 env 不是对象。为避免覆盖你的配置，本次没有写入任何文件 (env in "
       "/home/u/.claude/settings.json is not an object. Nothing was written, so your configuration is unchanged)"},
      {"remove under a string", &remove_env, R"({"env": "x"})",
       "/home/u/.claude/settings.json 里的 env 不是对象。为避免覆盖你的配置，本次没有写入任何文件 (env in "
       "/home/u/.claude/settings.json is not an object. Nothing was written, so your configuration is unchanged)"},
      {"deep non-object", &deep, R"({"a": {"b": 2}})",
       "/home/u/.claude/settings.json 里的 a.b 不是对象。为避免覆盖你的配置，本次没有写入任何文件 (a.b in "
       "/home/u/.claude/settings.json is not an object. Nothing was written, so your configuration is unchanged)"},
      {"root path", &root_set, "{}",
       "IO 错误: /home/u/.claude/settings.json: patch paths must name a key, not the document root"},
      {"unrenderable", &nan, "{}", ""},
  };
  for (const auto& c : cases) {
    auto r = c.patch->apply(kJsonPath, c.current);
    ASSERT_FALSE(r.has_value()) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(r.error().is<LiveWriteError::Io>()) << c.name;
    } else {
      EXPECT_EQ(r.error().to_app_error().to_string(), c.error) << c.name;
    }
  }
}

TEST(JsonPatchTest, ParseRecordsLayout) {
  struct Case {
    std::optional<std::string> bytes;
    json::JsonLayout layout;
  };
  const Case cases[] = {
      {std::nullopt, {"  ", false, false, false}},
      {"", {"  ", false, false, false}},
      {"{}\n", {"  ", true, false, false}},
      {"{\r\n\t\"a\": 1\r\n}", {"\t", false, true, false}},
      {"\xEF\xBB\xBF{\n        \"a\": 1}\n", {"        ", true, false, true}},
      {"{\"a\": 1,\n\"b\": 2}", {"  ", false, false, false}},  // nothing indented
      {"{\n\n  \n\t\t\"a\": 1}", {"\t\t", false, false, false}},  // blank lines skipped
  };
  for (const auto& c : cases) {
    auto r = json::parse(kJsonPath, c.bytes);
    ASSERT_TRUE(r.has_value()) << c.bytes.value_or("<absent>");
    EXPECT_EQ(r->layout, c.layout) << c.bytes.value_or("<absent>");
    EXPECT_TRUE(r->value.is_object());
  }
}

}  // namespace
}  // namespace vevodaz::live
