/*
 * Tests the config.toml patch from stored provider settings through to the edited text. The
 * helpers build a settings object, project it and choose a route, so most cases state a provider's
 * config and a live file instead of a hand-made patch. The tables of cases then check layout
 * against golden files or exact strings, meaning by comparing parsed data, and refusals by the
 * error they carry. Where a test applies the patch a second time to its own output, the text must
 * not change. Further tests cover the catalog path and the matching of retired tables.
 */
#include "engine/live/project/codex_config_patch.h"

#include <functional>

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "testing/golden.h"
#include "testing/temp_home.h"

namespace vevodaz::live::project {
namespace {

namespace json = boost::json;
using formats::tomldoc::Document;
using formats::tomldoc::Item;

// No server is needed, since the patch only copies this text. The expected documents below spell
// the URL out, so a change here has to be made there as well.
constexpr std::string_view kProxyUrl = "http://127.0.0.1:15721/v1";
// The patch takes the file's contents as a separate argument and uses this path for errors and for
// the catalog's location. Being absolute, it makes the catalog key a full path.
const std::filesystem::path kConfigPath = "/home/u/.codex/config.toml";

// Builds the stored form of a provider: an "auth" object and the config.toml text under "config".
// An empty `key` leaves OPENAI_API_KEY out altogether instead of storing a blank one.
json::value settings(std::string_view config, std::string_view key = "") {
  json::object auth;
  if (!key.empty()) auth["OPENAI_API_KEY"] = key;
  json::object o;
  o["auth"] = std::move(auth);
  o["config"] = config;
  return o;
}

CodexProjection project(std::string_view config, std::string_view key = "", bool official = false) {
  const json::value s = settings(config, key);
  auto p = CodexProjection::of(CodexRow{s, official, false});
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().to_string());
  // A failed projection has already been recorded by the EXPECT above; the empty one returned here
  // lets the test go on without dereferencing an error.
  return p ? *p : CodexProjection{};
}

// Runs the real projection and the real route choice, so these cases also fail when either of them
// changes its mind about a config. The fields that `from` does not fill are left for the case to
// set.
CodexConfigPatch direct(std::string_view config, std::string_view key = "", bool official = false,
                        bool unify = false) {
  const CodexProjection p = project(config, key, official);
  return CodexConfigPatch::from(p, choose_direct_route(p.route, unify, std::string(kProxyUrl)));
}

// Parses a value by giving it the key "v", so cases can write items as TOML. Text that does not
// parse is recorded as a failure and gives a default Item.
Item value_of(std::string_view toml_value) {
  auto doc = Document::parse("v = " + std::string(toml_value) + "\n");
  EXPECT_TRUE(doc.has_value()) << toml_value;
  return doc ? *doc->get({"v"}) : Item();
}

std::string read_text(const std::filesystem::path& path) {
  auto text = testing::read_file(path);
  EXPECT_TRUE(text.has_value()) << path;
  return text.value_or("");
}

// `patch` is a function and not a finished patch, so that it is built inside the loop, after
// SCOPED_TRACE, and a failure while building carries the case's name.
struct GoldenCase {
  std::string name;                 // testdata/codex_config_patch/<name>.before.toml -> .after.toml
  std::function<CodexConfigPatch()> patch;
  std::filesystem::path config_path;
  std::string intended;             // the whole data the result must hold
};

// Each edge case against a lived-in file: the bytes (user keys, comments and layout kept) are the
// golden, the data read back is exactly what was meant, and a second run changes nothing.
TEST(CodexConfigPatchTest, EdgeCasesKeepTheUsersFileAndMeanExactlyTheRoute) {
  const std::vector<GoldenCase> cases = {
      {"stale_keys",
       [] {
         // The provider's table is stored as "zhipu" but is expected under "custom", with the key
         // from auth as its bearer token and "zhipu" kept as the name.
         CodexConfigPatch patch = direct(
             "model = \"glm-4.6\"\nmodel_provider = \"zhipu\"\n[model_providers.zhipu]\n"
             "base_url = \"https://open.bigmodel.cn/api/coding/paas/v4\"\n",
             "sk-z");
         // Two sides of one rule. model_context_window is absent from the expected data, while
         // model_verbosity is expected as "low": it differs from the "high" written earlier, so it
         // counts as the user's.
         patch.outgoing_values = {{"model_context_window", value_of("128000")},
                                  {"model_verbosity", value_of("\"high\"")}};
         // The retired id "old" must be missing from the result, while the user's "mine" table
         // stays.
         patch.retired_tables = {{"old", "https://old.example/v1"}};
         return patch;
       },
       kConfigPath,
       "model = \"glm-4.6\"\nmodel_verbosity = \"low\"\napproval_policy = \"on-request\"\nmodel_provider = \"custom\"\n"
       "[model_providers.mine]\nname = \"Mine\"\nbase_url = \"https://mine.example/v1\"\n"
       "[model_providers.custom]\nbase_url = \"https://open.bigmodel.cn/api/coding/paas/v4\"\nname = \"zhipu\"\n"
       "experimental_bearer_token = \"sk-z\"\n[tui]\nnotifications = true\n"},
      {"own_catalog",
       [] {
         // An official route has no id, so the expected data has no model_provider; the catalog
         // key is the full path beside the config file.
         CodexConfigPatch patch = direct("model = \"gpt-5.5\"\n", "", /*official=*/true);
         patch.own_catalog = true;
         return patch;
       },
       kConfigPath,
       "model = \"gpt-5.5\"\nmodel_catalog_json = \"/home/u/.codex/vantrel-model-catalog.json\"\n"
       "[features]\nweb_search_request = true\n"},
      {"reserved_ids",
       [] {
         // "vantrel" is taken, so the displaced Gateway table is expected as "vantrel-2". "keepme"
         // holds the placeholder token and would be swept, but the "legacy" profile selects it.
         // The active "work" profile names "custom", which agrees with the route.
         return direct(
             "model_provider = \"relay\"\n[model_providers.relay]\nname = \"Relay\"\nbase_url = \"https://relay.example/v1\"\n",
             "sk-r");
       },
       kConfigPath,
       "profile = \"work\"\nmodel_provider = \"custom\"\n"
       "[model_providers.vantrel]\nname = \"Taken\"\nbase_url = \"https://taken.example/v1\"\n"
       "[model_providers.vantrel-2]\nname = \"Gateway\"\nbase_url = \"https://gateway.example/v1\"\n"
       "[model_providers.keepme]\nname = \"named by a profile\"\nbase_url = \"http://127.0.0.1:15721/v1\"\n"
       "experimental_bearer_token = \"PROXY_MANAGED\"\n"
       "[model_providers.custom]\nbase_url = \"https://relay.example/v1\"\nname = \"Relay\"\n"
       "experimental_bearer_token = \"sk-r\"\n"
       "[profiles.work]\nmodel_provider = \"custom\"\n[profiles.legacy]\nmodel_provider = \"keepme\"\n"},
      {"inline_providers",
       [] {
         // model_providers is an inline table in the expected data, and the new "custom" entry has
         // to be written inside it while "mine" stays.
         return direct(
             "model = \"new-model\"\nmodel_provider = \"acme\"\n[model_providers.acme]\nname = \"Acme\"\n"
             "base_url = \"https://acme.example/v1\"\n",
             "sk-a");
       },
       kConfigPath,
       "model = \"new-model\"\nmodel_provider = \"custom\"\n"
       "model_providers = { custom = { base_url = \"https://acme.example/v1\", name = \"Acme\", "
       "experimental_bearer_token = \"sk-a\" }, mine = { name = \"Mine\", base_url = \"https://mine.example\" } }\n"},
      {"official_over_custom", [] { return direct("model = \"gpt-5.5\"\n", "", /*official=*/true); }, kConfigPath,
       "model = \"gpt-5.5\"\n[model_providers.custom]\nname = \"custom\"\nbase_url = \"http://127.0.0.1:15721/v1\"\n"
       "wire_api = \"responses\"\nexperimental_bearer_token = \"PROXY_MANAGED\"\n"},
      {"last_stale_entry", [] { return direct(""); }, kConfigPath, "[history]\npersistence = \"save-all\"\n"},
      {"nested_keys",
       [] {
         // Sets two of the four managed nested keys; the other two must not appear in the result.
         // `enabled` under memories is the user's and shows that the parent table itself is not
         // replaced.
         return direct(
             "model = \"m2\"\n[agents]\ndefault_subagent_model = \"sub-model\"\n[memories]\nextract_model = \"new-extract\"\n");
       },
       kConfigPath,
       "model = \"m2\"\n[memories]\nextract_model = \"new-extract\"\nenabled = true\n"
       "[agents]\ndefault_subagent_model = \"sub-model\"\n"},
      {"unified_official",
       [] {
         // Combines the mirrored official table with the catalog. The config path for this case is
         // the bare "config.toml", so the catalog is expected as a bare file name too. Websocket
         // support is true here because no proxy stands between.
         CodexConfigPatch patch = direct("model = \"gpt-5.5\"\n", "", /*official=*/true, /*unify=*/true);
         patch.own_catalog = true;
         return patch;
       },
       "config.toml",
       "approval_policy = \"never\"\nmodel_provider = \"custom\"\nmodel = \"gpt-5.5\"\n"
       "model_catalog_json = \"vantrel-model-catalog.json\"\n"
       "[model_providers.custom]\nname = \"OpenAI\"\nrequires_openai_auth = true\nsupports_websockets = true\n"
       "wire_api = \"responses\"\n"},
      {"official_via_proxy",
       [] {
         // Without unification the proxy is reached through openai_base_url alone: the expected
         // data has neither model_provider nor a provider table.
         const CodexProjection p = project("model = \"gpt-5.5\"\n", "", /*official=*/true);
         return CodexConfigPatch::from(p, choose_proxy_route(true, std::string(kProxyUrl), false, false));
       },
       kConfigPath, "model = \"gpt-5.5\"\nopenai_base_url = \"http://127.0.0.1:15721/v1\"\n"},
  };
  // An ASSERT in this loop leaves the whole test, so the cases after a failing one do not run; an
  // EXPECT lets them go on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = "testdata/codex_config_patch/";
    const std::string before = read_text(dir + c.name + ".before.toml");
    const CodexConfigPatch patch = c.patch();
    auto after = patch.apply(c.config_path, before);
    ASSERT_TRUE(after.has_value()) << after.error().to_string();
    // Pins the exact bytes, including comments and spacing that the data comparison below cannot
    // see.
    EXPECT_GOLDEN_TEXT(*after, dir + c.name + ".after.toml");

    auto written = Document::parse(*after);
    auto intended = Document::parse(c.intended);
    ASSERT_TRUE(written.has_value() && intended.has_value());
    // The expected data is written out by hand in the case, so it checks the meaning independently
    // of the golden file. Layout and key order do not count here.
    EXPECT_TRUE(formats::tomldoc::same_data(written->root(), intended->root())) << *after;

    // Feeds the result back in. This catches steps that would act again on their own output, such
    // as a table renamed a second time or a key removed and added at another place.
    auto again = patch.apply(c.config_path, *after);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *after);
  }
}

TEST(CodexConfigPatchTest, RefusalsWriteNothing) {
  // A case fills either `shape_key` or `profile_key`; the loop uses an empty `shape_key` to tell
  // that a profile override is expected.
  struct Case {
    std::string name;
    std::string before;
    std::function<CodexConfigPatch()> patch;
    std::string app_key;       // the user's error key
    std::string shape_key;     // for Shape: the key path
    std::string profile_key;   // for a profile override: the key it overrides
  };
  // A provider with its own URL and a key, so its route is "custom" and a table has to be written.
  // That makes the malformed model_providers in the first two cases matter.
  const auto relay = [] {
    return direct("model_provider = \"r\"\n[model_providers.r]\nbase_url = \"https://r.example/v1\"\n", "sk");
  };
  // The profile cases cover both checks in turn. An empty config gives a route without an id, so
  // "openai" is expected and a profile naming "custom" is refused. The other two name no provider
  // and fail on the extra key. The profile written as " p " also checks that the name is trimmed
  // before the lookup.
  const std::vector<Case> cases = {
      {"model_providers is a string", "model_providers = \"nope\"\n", relay, "live.shape_error", "model_providers", ""},
      {"model_providers is an array of tables", "[[model_providers]]\nname = \"x\"\n", relay, "live.shape_error",
       "model_providers", ""},
      {"a nested key's parent is a string", "agents = \"x\"\n",
       [] { return direct("[agents]\ndefault_subagent_model = \"m\"\n"); }, "live.shape_error", "agents", ""},
      {"the active profile selects another provider",
       "profile = \"p\"\n[profiles.p]\nmodel_provider = \"custom\"\n", [] { return direct(""); },
       "provider.codex.config.profile_overrides_route", "", "model_provider"},
      {"the active profile sets a base URL", "profile = \" p \"\n[profiles.p]\nopenai_base_url = \"https://x\"\n", relay,
       "provider.codex.config.profile_overrides_route", "", "openai_base_url"},
      {"the active profile carries a token", "profile = \"p\"\n[profiles.p]\nexperimental_bearer_token = \"t\"\n", relay,
       "provider.codex.config.profile_overrides_route", "", "experimental_bearer_token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = c.patch().apply(kConfigPath, c.before);
    ASSERT_FALSE(out.has_value());
    // Checks the key that reaches the user as well as the typed error, since several causes can
    // share one key.
    EXPECT_EQ(out.error().to_app_error().key(), c.app_key);
    if (!c.shape_key.empty()) {
      const auto* shape = out.error().as<LiveWriteError::Shape>();
      ASSERT_NE(shape, nullptr);
      // The path is the part that has the wrong shape and not the whole key: for
      // agents.default_subagent_model it is just "agents".
      EXPECT_EQ(shape->key.to_string(), c.shape_key);
      // The expected kind is the literal word that the error carries, so changing that wording
      // breaks this line.
      EXPECT_EQ(shape->expected, "表");
    } else {
      const auto* over = out.error().as<LiveWriteError::CodexProfileOverride>();
      ASSERT_NE(over, nullptr);
      // Holds for the case written as " p " too, because the error carries the trimmed name.
      EXPECT_EQ(over->profile, "p");
      EXPECT_EQ(over->key, c.profile_key);
    }
  }
}

TEST(CodexConfigPatchTest, ProfilesThatAgreeWithTheRoutePass) {
  const std::string custom_profile = "profile = \"p\"\n[profiles.p]\nmodel_provider = \"custom\"\n";
  // The route id "custom" is what the profile names.
  EXPECT_TRUE(direct("model_provider = \"r\"\n[model_providers.r]\nbase_url = \"https://r\"\n", "sk")
                  .apply(kConfigPath, custom_profile)
                  .has_value());
  // A profile the file does not define, and one naming "openai" for an official route.
  EXPECT_TRUE(direct("").apply(kConfigPath, "profile = \"missing\"\n").has_value());
  // The official route has no id, and "openai" stands in for it in the comparison.
  EXPECT_TRUE(direct("model = \"gpt-5.5\"\n", "", true)
                  .apply(kConfigPath, "profile = \"p\"\n[profiles.p]\nmodel_provider = \"openai\"\n")
                  .has_value());
}

TEST(CodexConfigPatchTest, RouteVariantsWriteTheirKeys) {
  // Takes a ready `RouteWrite`, so variants can be tested without finding a stored config that
  // leads to them.
  struct Case {
    std::string name;
    RouteWrite route;
    std::string before;
    std::string intended;
  };
  // A table with a single key of its own, to show that a built-in route's table is written
  // unchanged under the given id.
  const Item bedrock = [] {
    Item t = Item::table();
    t.set("region", Item::string("us-east-1"));
    return t;
  }();
  // Several cases are about what must not happen. Official with no "custom" entry adds none,
  // though it still clears the old model_provider and openai_base_url. The placeholder under
  // "custom" costs the entry its token, not its place. The proxy URL ending in "/v1//" is expected
  // as "/v1", and the mirrored table turns websockets off when it goes through the proxy.
  const std::vector<Case> cases = {
      {"built-in without a table strips the token of an existing custom entry",
       RouteWrite{RouteWrite::BuiltIn{std::nullopt, "ollama"}},
       "[model_providers.custom]\nname = \"c\"\nbase_url = \"https://c\"\nexperimental_bearer_token = \"sk\"\n",
       "model_provider = \"ollama\"\n[model_providers.custom]\nname = \"c\"\nbase_url = \"https://c\"\n"},
      {"built-in with a table writes it under its id", RouteWrite{RouteWrite::BuiltIn{bedrock, "amazon-bedrock"}}, "",
       "model_provider = \"amazon-bedrock\"\n[model_providers.amazon-bedrock]\nregion = \"us-east-1\"\n"},
      {"official leaves model_providers without custom alone",
       RouteWrite{RouteWrite::Official{std::string(kProxyUrl)}},
       "model_provider = \"mine\"\nopenai_base_url = \"https://x\"\n[model_providers.mine]\nbase_url = \"https://m\"\n",
       "[model_providers.mine]\nbase_url = \"https://m\"\n"},
      {"a custom entry holding the placeholder is never stale", RouteWrite{RouteWrite::NoProvider{}},
       "[model_providers.custom]\nbase_url = \"http://127.0.0.1:1/v1\"\nexperimental_bearer_token = \"PROXY_MANAGED\"\n",
       "[model_providers.custom]\nbase_url = \"http://127.0.0.1:1/v1\"\n"},
      {"a profile keeps the old official route entry", RouteWrite{RouteWrite::NoProvider{}},
       "[model_providers.vevodaz-official]\nname = \"OpenAI\"\n[profiles.o]\nmodel_provider = \"vevodaz-official\"\n",
       "[model_providers.vevodaz-official]\nname = \"OpenAI\"\n[profiles.o]\nmodel_provider = \"vevodaz-official\"\n"},
      {"a value under custom gives way to the table",
       choose_proxy_route(false, "http://127.0.0.1:9/v1", false, false), "model_providers = { custom = \"x\" }\n",
       "model_provider = \"custom\"\nmodel_providers = { custom = { name = \"custom\", base_url = "
       "\"http://127.0.0.1:9/v1\", wire_api = \"responses\", experimental_bearer_token = \"PROXY_MANAGED\" } }\n"},
      {"unified official through the proxy mirrors the official provider with the proxy URL",
       choose_proxy_route(true, "http://127.0.0.1:9/v1//", true, false), "",
       "model_provider = \"custom\"\n[model_providers.custom]\nname = \"OpenAI\"\nrequires_openai_auth = true\n"
       "supports_websockets = false\nwire_api = \"responses\"\nbase_url = \"http://127.0.0.1:9/v1\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the route is set. With no model or tuning keys in the patch, every other change in the
    // result comes from the route or from clearing old keys.
    CodexConfigPatch patch;
    patch.route = c.route;
    auto out = patch.apply(kConfigPath, c.before);
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    auto written = Document::parse(*out);
    auto intended = Document::parse(c.intended);
    ASSERT_TRUE(written.has_value() && intended.has_value());
    // Compares data only, so these cases do not pin where a table lands or whether it is inline.
    EXPECT_TRUE(formats::tomldoc::same_data(written->root(), intended->root())) << *out;
  }
}

// A provider whose config names its own table, complete as written, gets it back under its own id:
// the table keeps the user's bytes (left alone where the file still holds it, comments and all),
// and "custom", the engine's route table, goes unless the config has a "custom" table of its own.
TEST(CodexConfigPatchTest, TheUsersOwnTableStaysTheirs) {
  // Complete without a key from auth.json, because `env_key` says where to find it. This is what
  // lets the table go back under its own id.
  const std::string mine =
      "[model_providers.mine]\nname = \"Mine\"\nbase_url = \"https://mine.example/v1\"\nenv_key = \"MINE_KEY\"\n";
  // Stands for the table that an earlier provider left under "custom". Its token is a real one and
  // not the placeholder, so it goes because of the route and not because of the sweep.
  const std::string ours =
      "[model_providers.custom]\nname = \"vantrel\"\nbase_url = \"https://api.vantrel.example/v1\"\n"
      "wire_api = \"responses\"\nexperimental_bearer_token = \"sk-vantrel\"\n";
  // Shares the id "custom" with the engine's table; only the stored config tells the two apart.
  const std::string theirs_custom = "[model_providers.custom]\nname = \"Theirs\"\nbase_url = \"https://theirs.example\"\n";
  struct Case {
    std::string name;
    std::string config;  // the provider's stored config.toml
    bool unify;
    std::string before;  // the live file
    std::string after;
  };
  // In the second case the live table has its keys in another order and carries comments. It still
  // means the same as the stored one, so it must come through untouched, while the stored order
  // would show if it were rewritten. In the fourth, unification drops the own table and the same
  // data goes under "custom".
  const std::vector<Case> cases = {
      {"taken out earlier: written back after the user's keys, ours gone",
       "model_provider = \"mine\"\n" + mine, false,
       "# mine\nmodel_provider = \"custom\"\napproval_policy = \"never\"\n\n" + ours,
       "# mine\nmodel_provider = \"mine\"\napproval_policy = \"never\"\n\n" + mine},
      {"still in the file: left byte for byte",
       "model_provider = \"mine\"\n" + mine, false,
       "model_provider = \"custom\"\n\n[model_providers.mine]  # my relay\nbase_url = \"https://mine.example/v1\"\n"
       "name = \"Mine\"\nenv_key = \"MINE_KEY\"  # exported in .profile\n\n" + ours,
       "model_provider = \"mine\"\n\n[model_providers.mine]  # my relay\nbase_url = \"https://mine.example/v1\"\n"
       "name = \"Mine\"\nenv_key = \"MINE_KEY\"  # exported in .profile\n"},
      {"their own custom table comes back in place of ours",
       "model_provider = \"mine\"\n" + mine + theirs_custom, false, "model_provider = \"custom\"\n\n" + mine + ours,
       "model_provider = \"mine\"\n\n" + mine + theirs_custom},
      {"one session history for all: the table goes under custom as before",
       "model_provider = \"mine\"\n" + mine, true, "model_provider = \"custom\"\n\n" + ours,
       "model_provider = \"custom\"\n\n[model_providers.custom]\nbase_url = \"https://mine.example/v1\"\n"
       "env_key = \"MINE_KEY\"\nname = \"Mine\"\n"},
      {"a table that needs the key from auth.json goes under custom as before",
       "model_provider = \"relay\"\n[model_providers.relay]\nname = \"Relay\"\nbase_url = \"https://relay.example\"\n",
       false, "model_provider = \"custom\"\n\n" + ours,
       "model_provider = \"custom\"\n\n[model_providers.custom]\nbase_url = \"https://relay.example\"\n"
       "name = \"Relay\"\nexperimental_bearer_token = \"sk-r\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the last case needs a key, and it is recognised by its stored config. The words "my
    // relay" in the second case are in the live file and are not searched.
    const std::string_view key = c.config.find("relay") != std::string::npos ? "sk-r" : "";
    const CodexConfigPatch patch = direct(c.config, key, /*official=*/false, c.unify);
    auto after = patch.apply(kConfigPath, c.before);
    ASSERT_TRUE(after.has_value()) << after.error().to_string();
    // Exact text, not data: the point is that the user's comments, order and blank lines survive.
    EXPECT_EQ(*after, c.after);
    // The second run finds the table already equal and "custom" already settled, so nothing should
    // move.
    auto again = patch.apply(kConfigPath, *after);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *after);
  }
}

TEST(CodexConfigPatchTest, CatalogKeyFollowsTheSetting) {
  const std::string before = "model_catalog_json = \"/elsewhere/models.json\"\n";
  // Off, and the provider names no catalog of its own: the key goes.
  auto off = direct("").apply(kConfigPath, before);
  ASSERT_TRUE(off.has_value());
  // The key was the only content, so nothing at all is left, not even a blank line.
  EXPECT_EQ(*off, "");
  // A provider with a foreign catalog keeps it even with our catalog on.
  CodexConfigPatch foreign = direct("model_catalog_json = \"/theirs/list.json\"\n");
  // Both sources are present now: the provider's own key is written in step 7, and step 9 then
  // stands back although the flag is set.
  foreign.own_catalog = true;
  auto kept = foreign.apply(kConfigPath, before);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, "model_catalog_json = \"/theirs/list.json\"\n");

  struct PathCase {
    std::filesystem::path config;
    std::string text;
  };
  // The last row has a directory byte that is not valid UTF-8. It comes out as the replacement
  // character U+FFFD, written here as its three bytes, because TOML text must be UTF-8. The three
  // rows before it all fall back to the bare name: no directory, a relative one, and a network
  // path.
  for (const auto& c : std::vector<PathCase>{{"/home/u/.codex/config.toml", "/home/u/.codex/vantrel-model-catalog.json"},
                                             {"config.toml", "vantrel-model-catalog.json"},
                                             {"rel/config.toml", "vantrel-model-catalog.json"},
                                             {"//server/codex/config.toml", "vantrel-model-catalog.json"},
                                             {"/home/u/\xff/config.toml", "/home/u/\xEF\xBF\xBD/vantrel-model-catalog.json"}}) {
    EXPECT_EQ(codex::own_catalog_path_text(c.config), c.text) << c.config;
  }
}

TEST(CodexConfigPatchTest, RetiredTablesMatchByIdAndTrimmedBaseUrl) {
  // One entry is enough, since a match needs both the id and the URL; the rows below break one
  // condition at a time.
  const std::vector<KnownTable> retired = {{"custom", "https://a.example/v1"}};
  struct Case {
    std::string id;
    std::string entry;  // TOML value
    bool retired;
  };
  // Spaces around the URL are ignored but a trailing slash is not. A blank URL never matches, and
  // neither does a plain string, even when its text is the retired URL.
  for (const auto& c : std::vector<Case>{
           {"custom", "{ base_url = \"  https://a.example/v1 \" }", true},
           {"other", "{ base_url = \"https://a.example/v1\" }", false},
           {"custom", "{ base_url = \"https://a.example/v1/\" }", false},
           {"custom", "{ base_url = \"   \" }", false},
           {"custom", "\"https://a.example/v1\"", false},
       }) {
    EXPECT_EQ(CodexConfigPatch::is_retired(retired, c.id, value_of(c.entry)), c.retired) << c.id << " " << c.entry;
  }
}

}  // namespace
}  // namespace vevodaz::live::project
