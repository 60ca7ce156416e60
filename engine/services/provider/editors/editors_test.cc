/*
 * Checks the extra-edit rules from the bottom up: first one change against one value, then the
 * policies over a list of edits, then whole .env and settings.json texts passed through EnvWrite
 * and SettingsWrite. The inputs are literals and the writes return text, so no file is needed;
 * names such as "config.toml" only fill the path argument. The last tests cover the two checks
 * that tell an official sign-in provider from an ordinary one. GeminiEdits is borrowed by the
 * writes, so each test keeps its edits alive until the last apply.
 */
#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/live/floor.h"
#include "engine/live/project/gemini.h"
#include "engine/services/provider/copilot_direct.h"
#include "engine/services/provider/editors/claude.h"
#include "engine/services/provider/editors/gemini.h"
#include "engine/services/provider/editors/toml.h"
#include "engine/services/provider/gemini/auth.h"

namespace vevodaz::services::provider {
namespace {

namespace json = boost::json;
using formats::tomldoc::Document;
using formats::tomldoc::Item;
using live::KeyPath;

// value() throws on text that does not parse, so a mistyped fixture fails its test at once instead
// of comparing something else.
json::value parse(std::string_view text) { return formats::json::parse(text).value(); }
std::string compact(const json::value& v) { return formats::json::write_compact(v).value(); }
// Empty text means an absent key. A present JSON null has to be spelled null, and a present empty
// string as two quotes.
std::optional<json::value> opt(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return parse(text);
}

// Each row is judged by change_fits: the current value must equal `before` or `after`, where
// absent equals only absent. The third row fits because both current and `after` are absent; the
// fourth conflicts because absent is neither "A" nor "C".
TEST(JsonChangeTest, ConflictRule) {
  struct Case {
    std::string before, current, after;  // "" is absent
    bool conflict;
  };
  const std::vector<Case> cases = {
      {"", "", "\"B\"", false},          // expected absent, is absent
      {"\"A\"", "\"B\"", "\"B\"", false},  // already applied
      {"\"A\"", "", "", false},          // already removed
      {"\"A\"", "", "\"C\"", true},      // expected a key the user removed
      {"\"A\"", "\"B\"", "\"C\"", true},  // changed by the user
      {"{\"x\":1,\"y\":2}", "{\"y\":2,\"x\":1}", "1", false},  // member order does not matter
      {"1", "1.0", "2", true},           // 1 and 1.0 differ
  };
  for (const auto& c : cases) {
    JsonChange change{KeyPath{"a", "b"}, opt(c.before), opt(c.after)};
    auto result = change.conflicts_with(opt(c.current));
    EXPECT_EQ(result.has_value(), c.conflict) << c.before << " " << c.current << " " << c.after;
    if (result) {
      // The key is reported in its dotted text form, which the writers put in the conflict error.
      EXPECT_EQ(*result, "a.b");
    }
  }
}

// The two changes land in separate lists of the patch: "old" goes, "keep" stays where it was, and
// the missing "ui" object is created to hold the theme.
TEST(JsonChangeTest, PatchRemovesAndSetsInOrder) {
  JsonChange set{KeyPath{"ui", "theme"}, std::nullopt, parse("\"dark\"")};
  JsonChange drop{KeyPath{"old"}, parse("1"), std::nullopt};
  // patch copies paths and values out of the changes, so the pointers need to be valid only during
  // this call.
  auto patch = JsonChange::patch({&set, &drop});
  json::value doc = parse(R"({"old":1,"keep":2})");
  ASSERT_TRUE(patch.apply_to("settings.json", doc).has_value());
  EXPECT_EQ(compact(doc), R"({"keep":2,"ui":{"theme":"dark"}})");
}

// The two texts differ in comments, blank lines, indentation and the spaces around the equals
// sign. Conflicts are decided on rendered text, so without this a reformatted file would look
// changed by the user.
TEST(EditorTomlTest, RenderIgnoresCommentsAndSpacing) {
  auto a = Document::parse("[t]\na = 1 # one\nb = 'lit'\n");
  auto b = Document::parse("\n\n[t]\n  a=1\nb =   'lit'   # two\n");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(editor_toml::render(*a->get({"t"})), editor_toml::render(*b->get({"t"})));
  // The item is rendered under the fixed key v, whatever its own key is. The expected text of a
  // TOML edit must therefore come from render too, never from the file's own line.
  EXPECT_EQ(editor_toml::render(*a->get({"t", "a"})), "v = 1");
}

TEST(EditorTomlTest, ResolveUnderEachPolicy) {
  auto doc = Document::parse("a = 1\nb = 2\ns = \"x\"\n");
  ASSERT_TRUE(doc.has_value());
  // The expected text "v = 1" is shared by four of the edits, which then differ only in what the
  // document holds at their paths.
  auto r1 = editor_toml::render(Item::integer(1));
  std::vector<editor_toml::Change> edits = {
      {{"a"}, Item::integer(10), r1},                  // fits
      {{"b"}, Item::integer(20), r1},                  // conflicts: b is 2
      {{"s", "deep"}, Item::integer(1), std::nullopt},  // through a non-table: absent, fits
      {{"c"}, std::nullopt, r1},                       // removal of an absent key: fits
      {{"a", "x"}, Item::integer(1), r1},              // a is not a table: absent, conflicts
  };
  auto refuse = claude_editor::resolve(ConflictPolicy::Refuse, "config.toml", edits, *doc);
  ASSERT_FALSE(refuse.has_value());
  const auto* conflict = refuse.error().as<live::LiveWriteError::Conflict>();
  ASSERT_NE(conflict, nullptr);
  // Keys come in the order of the edits. The path a.x is blocked by the integer a, so its current
  // item is absent, which matches neither the expected 1 nor the new 1.
  EXPECT_EQ(conflict->keys, (std::vector<std::string>{"b", "a.x"}));
  auto skip = claude_editor::resolve(ConflictPolicy::Skip, "config.toml", edits, *doc);
  ASSERT_TRUE(skip.has_value());
  // Two of the five edits conflict, so a, s.deep and c remain.
  EXPECT_EQ(skip->size(), 3u);
  auto overwrite = claude_editor::resolve(ConflictPolicy::Overwrite, "config.toml", edits, *doc);
  ASSERT_TRUE(overwrite.has_value());
  // Overwrite returns all five, the two conflicting ones included.
  EXPECT_EQ(overwrite->size(), 5u);
}

TEST(EditorTomlTest, ApplyKeepsCommentsAndCreatesParents) {
  auto doc = Document::parse("model = \"a\" # chosen\nflag = 1\n[x]\ny = 2\n");
  ASSERT_TRUE(doc.has_value());
  editor_toml::TomlEdits edits;
  // Needed here because some edits do not fit: model expects an absent key but finds "a", and x.y
  // finds 2 where both its expected and its new state are absent.
  edits.policy = ConflictPolicy::Overwrite;
  edits.changes = {
      {{"model"}, Item::string("b"), std::nullopt},
      {{"new", "inner", "k"}, Item::boolean(true), std::nullopt},
      {{"flag", "sub"}, Item::integer(3), std::nullopt},  // a value in the way becomes a table
      {{"gone", "k"}, std::nullopt, std::nullopt},          // missing parent: nothing happens
      {{"x", "y"}, std::nullopt, std::nullopt},
  };
  ASSERT_TRUE(edits.apply_to("config.toml", *doc).has_value());
  const std::string out = doc->render();
  // Only the value is replaced; the comment behind it stays on the line.
  EXPECT_NE(out.find("model = \"b\" # chosen\n"), std::string::npos) << out;
  // The result is parsed again, so the checks below show that the rendered text is valid TOML and
  // not just that the document in memory has the items.
  auto reparsed = Document::parse(out);
  ASSERT_TRUE(reparsed.has_value()) << out;
  EXPECT_EQ(reparsed->get({"new", "inner", "k"})->as_bool(), true);
  EXPECT_EQ(reparsed->get({"flag", "sub"})->as_integer(), 3);
  EXPECT_EQ(reparsed->get({"x", "y"}), nullptr);
}

// Rows with an empty `seen` are those where hiding the owned key leaves nothing, so an extra edit
// sees the key as absent. The path below model.name is longer than the owned key, is no prefix of
// it, and comes back unchanged.
TEST(GeminiEditorTest, StripFloor) {
  struct Case {
    KeyPath path;
    std::string value;
    std::string seen;  // "" is absent
  };
  const std::vector<Case> cases = {
      {KeyPath{}, R"({"model":{"name":"m"}})", ""},
      {KeyPath{}, R"({"model":{"name":"m","x":1}})", R"({"model":{"x":1}})"},
      {KeyPath{"security"}, R"({"auth":{"selectedType":"t"}})", ""},
      {KeyPath{"security"}, R"({"auth":{"selectedType":"t","k":1}})", R"({"auth":{"k":1}})"},
      {KeyPath{"model", "name"}, R"("anything")", ""},
      {KeyPath{"model", "name", "deeper"}, R"({"a":1})", R"({"a":1})"},
      {KeyPath{"ui"}, R"({"theme":"x"})", R"({"theme":"x"})"},
  };
  for (const auto& c : cases) {
    auto seen = gemini_editor::strip_floor(c.path, parse(c.value));
    // No JSON value is written as an empty text, so "" can stand for none without hiding a wrong
    // result.
    EXPECT_EQ(seen ? compact(*seen) : "", c.seen) << c.path.to_string() << " " << c.value;
  }
}

TEST(GeminiEditorTest, RemovePruning) {
  json::value with_k3 = parse(R"({"K1":{"K2":1},"K3":2})");
  // Taking K2 out empties K1, which goes too, but K3 keeps the root filled: the result is false
  // although something was removed.
  EXPECT_FALSE(gemini_editor::remove_pruning(with_k3, {"K1", "K2"}));
  EXPECT_EQ(compact(with_k3), R"({"K3":2})");
  json::value alone = parse(R"({"K1":{"K2":1}})");
  // The root itself is never erased, only emptied; true tells the caller that nothing is left in
  // it.
  EXPECT_TRUE(gemini_editor::remove_pruning(alone, {"K1", "K2"}));
  EXPECT_EQ(compact(alone), "{}");
  json::value missing = parse(R"({"K1":{"K9":1}})");
  // K1 exists but has no K2, so nothing is removed and no parent is pruned.
  EXPECT_FALSE(gemini_editor::remove_pruning(missing, {"K1", "K2"}));
  EXPECT_EQ(compact(missing), R"({"K1":{"K9":1}})");
}

TEST(GeminiEditorTest, WritesWithoutEditsAreTheirBasePatches) {
  live::DotenvPatch env_base;
  env_base.set = {{"GEMINI_API_KEY", "k2"}};
  env_base.clear = &live::floor::gemini_floor_env;
  EnvWrite env(env_base, nullptr);
  const std::string current = "# mine\nexport GEMINI_API_KEY=k1\nGOOGLE_API_KEY=g\nUSER=1\n";
  // With no extra edits the write must give exactly the base patch's text.
  EXPECT_EQ(env.apply(".env", current).value(), env_base.apply(".env", current).value());
  // No base, no edits and no file give an empty text, not an error.
  EXPECT_EQ(EnvWrite().apply(".env", std::nullopt).value(), "");

  auto projection = live::project::GeminiProjection::of(parse(R"({"config":{"model":{"name":"m"}}})"), false);
  SettingsWrite settings(projection.settings_patch(), nullptr);
  // The file is indented with tabs and ends in a line feed, and the added objects must follow
  // both.
  EXPECT_EQ(settings.apply("settings.json", "{\n\t\"ui\": 1\n}\n").value(),
            "{\n\t\"ui\": 1,\n\t\"security\": {\n\t\t\"auth\": {\n\t\t\t\"selectedType\": \"gemini-api-key\"\n\t\t}\n"
            "\t},\n\t\"model\": {\n\t\t\"name\": \"m\"\n\t}\n}\n");
}

// Gemini CLI strips comments before reading settings.json as JSON: such a file is edited in place,
// its comments and layout kept; what is still not JSON once they are stripped is refused where it is.
TEST(GeminiEditorTest, SettingsWithCommentsKeepThem) {
  auto projection = live::project::GeminiProjection::of(parse(R"({"config":{"model":{"name":"m"}}})"), false);
  SettingsWrite settings(projection.settings_patch(), nullptr);
  // Mixes CRLF line ends with both comment styles. The new "model" value must land between the
  // comments, and the added "security" object must take over the two-space indent and CRLF.
  const std::string current =
      "// my Gemini settings\r\n{\r\n  \"ui\": {\"theme\": \"dark\"}, /* liked */\r\n"
      "  // the model I had\r\n  \"model\": {\"name\": \"old\"}\r\n}\r\n";
  auto out = settings.apply("settings.json", current);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(*out,
            "// my Gemini settings\r\n{\r\n  \"ui\": {\"theme\": \"dark\"}, /* liked */\r\n"
            "  // the model I had\r\n  \"model\": {\"name\": \"m\"},\r\n"
            "  \"security\": {\r\n    \"auth\": {\r\n      \"selectedType\": \"gemini-api-key\"\r\n    }\r\n  }\r\n}\r\n");
  // A second write over its own result finds everything in place and must not change a byte.
  EXPECT_EQ(settings.apply("settings.json", *out).value(), *out);

  auto refused = settings.apply("settings.json", "// mine\n{\"ui\": 1,}\n");
  ASSERT_FALSE(refused.has_value());
  const auto* parse_error = refused.error().as<live::LiveWriteError::Parse>();
  ASSERT_NE(parse_error, nullptr) << refused.error().to_string();
  EXPECT_EQ(parse_error->line, 2u);
  EXPECT_EQ(parse_error->column, 10u);
}

TEST(GeminiEditorTest, ExtraEnvEditsFollowThePolicyAndStayOneLine) {
  GeminiEdits edits;
  // A holds the expected 1 and fits. B holds "changed", which is neither x nor y. C should be
  // absent before and after, yet the file has it.
  edits.env = {{"A", "1", "2"}, {"B", "x", "y"}, {"C", std::nullopt, std::nullopt}};
  const std::string current = "A=1\nB=changed\nC=3\n";
  edits.policy = ConflictPolicy::Refuse;
  auto refused = EnvWrite(std::nullopt, &edits).apply(".env", current);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().as<live::LiveWriteError::Conflict>()->keys, (std::vector<std::string>{"B", "C"}));
  edits.policy = ConflictPolicy::Skip;
  EXPECT_EQ(EnvWrite(std::nullopt, &edits).apply(".env", current).value(), "A=2\nB=changed\nC=3\n");
  edits.policy = ConflictPolicy::Overwrite;
  // Overwrite applies the conflicting edits too: B is set and C, having no `after`, is removed.
  EXPECT_EQ(EnvWrite(std::nullopt, &edits).apply(".env", current).value(), "A=2\nB=y\n");

  GeminiEdits injected;
  injected.policy = ConflictPolicy::Overwrite;
  // The line feed would turn one value into a second variable. Overwrite waives the conflict
  // check, not the check on the value itself.
  injected.env = {{"A", std::nullopt, "1\nGEMINI_API_KEY=stolen"}};
  auto unsafe = EnvWrite(std::nullopt, &injected).apply(".env", "");
  ASSERT_FALSE(unsafe.has_value());
  EXPECT_TRUE(unsafe.error().is<live::LiveWriteError::UnsafeEntry>());
}

TEST(GeminiEditorTest, ExtraSettingsEditsNeverTouchProviderKeys) {
  GeminiEdits edits;
  edits.policy = ConflictPolicy::Refuse;
  // The file's "model" object as the edit sees it holds only "x": the provider's name is hidden.
  edits.settings = {{KeyPath{"model"}, parse(R"({"x":1})"), std::nullopt},
                    {KeyPath{"ui", "theme"}, std::nullopt, parse("\"dark\"")}};
  SettingsWrite write(std::nullopt, &edits);
  auto out = write.apply("settings.json", R"({"model":{"name":"m","x":1}})");
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  // Removing "model" takes the name along; it is then put back into a fresh "model" object, which
  // is why "model" now stands after "ui".
  EXPECT_EQ(compact(parse(*out)), R"({"ui":{"theme":"dark"},"model":{"name":"m"}})");

  // `write` holds a pointer to `edits`, so the next apply sees the new list without being rebuilt.
  edits.settings = {{KeyPath{"ui"}, parse("1"), parse("2")}};
  auto conflict = write.apply("settings.json", R"({"ui":3})");
  ASSERT_FALSE(conflict.has_value());
  // The file's 3 is neither the expected 1 nor the new 2.
  EXPECT_EQ(conflict.error().as<live::LiveWriteError::Conflict>()->keys, std::vector<std::string>{"ui"});
}

// Without a promotion key `meta` stays unset, so the check also meets providers that have none.
Provider named(std::string name, std::optional<std::string> promotion = std::nullopt) {
  Provider p;
  p.id = "p";
  p.name = std::move(name);
  if (promotion) {
    p.meta.emplace();
    p.meta->partner_promotion_key = promotion;
  }
  return p;
}

// The name counts when it is "google" in any letter case or starts with that word and a space, so
// "Googler" does not. The promotion key can settle it either way, whatever the name; the key
// "other" leaves it to the name.
TEST(GeminiAuthTest, GoogleOfficialSignIn) {
  struct Case {
    Provider provider;
    bool official;
  };
  const std::vector<Case> cases = {
      {named("Google"), true},
      {named("GOOGLE Gemini"), true},
      {named("Googler"), false},
      {named("google"), true},
      {named("Google", "PackyCode"), false},
      {named("Relay", "Google-Official"), true},
      {named("Google x", "other"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(gemini_auth::is_google_official_gemini(c.provider), c.official) << c.provider.name;
}

// The category alone is enough, even beside a "provider" object. Once it is reset the settings
// decide: an object means not official, while a text under "provider" counts the same as no key.
TEST(CopilotDirectTest, IsOfficial) {
  Provider p;
  p.category = "official";
  p.settings_config = parse(R"({"provider":{"baseUrl":"x"}})");
  EXPECT_TRUE(copilot_direct::is_official(p));
  p.category.reset();
  EXPECT_FALSE(copilot_direct::is_official(p));
  p.settings_config = parse(R"({"provider":"text"})");
  EXPECT_TRUE(copilot_direct::is_official(p));
  p.settings_config = parse(R"({})");
  EXPECT_TRUE(copilot_direct::is_official(p));
}

}  // namespace
}  // namespace vevodaz::services::provider
