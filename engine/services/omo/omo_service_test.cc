// The OpenCode plugin writer in a temporary home: where each variant's profile goes, what happens
// to OpenCode's plugin list, and how a failed or faulting step puts every file back.

#include "engine/services/omo/omo_service.h"

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/database/database.h"
#include "engine/formats/json/reader.h"
#include "engine/tools/opencode_config/document.h"
#include "testing/temp_home.h"

namespace vevodaz::services::omo {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ::vevodaz::testing::read_file;

// value() throws on malformed text, so a typo in a fixture stops the test and does not pass as an
// empty value.
json::value parse(std::string_view text) { return formats::json::parse(text).value(); }

Provider profile_provider(std::string id, std::string_view settings, std::string category) {
  Provider p;
  p.id = std::move(id);
  // Copied from the member, because the parameter has already been moved from.
  p.name = p.id;
  p.settings_config = parse(settings);
  p.category = std::move(category);
  return p;
}

// Carries categories on purpose: the same data shows that the standard variant writes them and
// Slim leaves them out.
const ProfileData kAgents{parse(R"({"oracle":{"model":"a/b"}})"), parse(R"({"quick":{"model":"c/d"}})"), std::nullopt};

class OmoServiceTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  fs::path oc_dir() const { return home_.path() / ".config/opencode"; }
  fs::path oc_file() const { return oc_dir() / "opencode.json"; }
  fs::path own(std::string_view name) const { return oc_dir() / name; }
  fs::path unified() const { return home_.path() / ".omo/omo.jsonc"; }
  // The home helper takes a path relative to the home, so the absolute paths built above are
  // converted back here.
  fs::path put(const fs::path& path, std::string_view bytes) {
    return home_.write(fs::relative(path, home_.path()), bytes);
  }
  // A missing "plugin" member comes back as JSON null, which sets it apart from an empty list.
  // Tests compare with json::value() or parsed "null" to say "no member".
  json::value plugins() {
    auto v = opencode_config::read_opencode_config_from_path(oc_file());
    EXPECT_TRUE(v.has_value()) << v.error().to_string();
    const auto* p = v ? v->as_object().if_contains("plugin") : nullptr;
    return p ? *p : json::value();
  }
  // Every file under the home except the engine's own directory: path -> bytes.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(home_.path())) {
      if (e.is_regular_file() && e.path().string().find("/.vantrel/") == std::string::npos) {
        out[e.path().string()] = *read_file(e.path());
      }
    }
    return out;
  }

  // Uses the real edit of OpenCode's configuration. Tests of a failing plugin step build their own
  // service with a substitute editor.
  OmoService service_;
};

TEST_F(OmoServiceTest, AFirstProfileGoesToANewOwnFileAndThePluginIsAdded) {
  // Nothing exists yet, so the search finds no location and the variant's new_file_name is used.
  ASSERT_TRUE(service_.write_profile_config(kOmo, kAgents).has_value());
  EXPECT_EQ(read_file(own("oh-my-openagent.jsonc")),
            "{\n  \"agents\": {\n    \"oracle\": {\n      \"model\": \"a/b\"\n    }\n  },\n"
            "  \"categories\": {\n    \"quick\": {\n      \"model\": \"c/d\"\n    }\n  }\n}");
  EXPECT_EQ(plugins(), parse(R"(["oh-my-openagent@latest"])"));

  // The Slim variant has no categories; its profile drops them, and it takes the plugin's place.
  ASSERT_TRUE(service_.write_profile_config(kOmoSlim, kAgents).has_value());
  // The categories in kAgents are missing here because Slim has has_categories unset.
  EXPECT_EQ(read_file(own("oh-my-opencode-slim.jsonc")),
            "{\n  \"agents\": {\n    \"oracle\": {\n      \"model\": \"a/b\"\n    }\n  }\n}");
  // Enabling Slim strips the whole family from the list, so the standard entry is replaced and not
  // joined.
  EXPECT_EQ(plugins(), parse(R"(["oh-my-opencode-slim@latest"])"));
}

TEST_F(OmoServiceTest, AnExistingOwnFileIsTheOneRewrittenAndDisableDeletesEveryOne) {
  // This is the last name in the search order. Finding it must still win over creating the
  // preferred new file.
  put(own("oh-my-opencode.json"), "{\"old\": true}");
  ASSERT_TRUE(service_.write_profile_config(kOmo, std::nullopt).has_value());
  // An unset profile writes an empty object, and the old member is gone: own files are replaced,
  // not merged.
  EXPECT_EQ(read_file(own("oh-my-opencode.json")), "{}");
  EXPECT_FALSE(fs::exists(own("oh-my-openagent.jsonc")));

  // Two candidates at once show the order: "oh-my-openagent.json" is second in kOmoOwnFiles and
  // "oh-my-opencode.jsonc" third, so only the former is rewritten.
  put(own("oh-my-openagent.json"), "{}");
  put(own("oh-my-opencode.jsonc"), "{}");
  // Removed so that only the two files just created compete.
  fs::remove(own("oh-my-opencode.json"));
  ASSERT_TRUE(service_.write_profile_config(kOmo, kAgents).has_value());
  EXPECT_NE(read_file(own("oh-my-openagent.json")), "{}");
  EXPECT_EQ(read_file(own("oh-my-opencode.jsonc")), "{}");

  // A write touches one own file, but a disable must remove each one present, including the file
  // the write passed over.
  ASSERT_TRUE(service_.delete_config_file(kOmo).has_value());
  EXPECT_FALSE(fs::exists(own("oh-my-openagent.json")));
  EXPECT_FALSE(fs::exists(own("oh-my-opencode.jsonc")));
  EXPECT_EQ(plugins(), json::value());  // a list holding only our entry goes with it
}

TEST_F(OmoServiceTest, TheUnifiedDocumentHoldsTheProfileInItsSection) {
  // The comment and the trailing comma are there to show that the section is edited into the
  // existing text; a plain JSON rewrite would lose both.
  const std::string unified_before = "{\n  // shared\n  \"other\": 1,\n}\n";
  put(unified(), unified_before);
  // A decoy: with a shared document present, a write must not touch this file.
  put(own("oh-my-openagent.json"), "{\"x\": 1}");
  ASSERT_TRUE(service_.write_profile_config(kOmo, kAgents).has_value());
  EXPECT_EQ(read_file(own("oh-my-openagent.json")), "{\"x\": 1}");  // not written
  auto written = read_file(unified());
  ASSERT_TRUE(written.has_value());
  EXPECT_TRUE(written->starts_with("{\n  // shared\n  \"other\": 1,\n  \"[opencode]\": {")) << *written;

  ASSERT_TRUE(service_.delete_config_file(kOmo).has_value());
  const auto after = read_file(unified());
  ASSERT_TRUE(after.has_value());
  // Only the opening text is compared, then the parsed value, so the layout left where the section
  // stood is not pinned down.
  EXPECT_TRUE(after->starts_with("{\n  // shared\n  \"other\": 1,\n")) << *after;
  EXPECT_EQ(formats::json5::JsoncDocument::parse(*after)->value(), parse(R"({"other":1})"));
  // The write ignored this file, yet the disable removes it: own files go whether or not a shared
  // document is in use.
  EXPECT_FALSE(fs::exists(own("oh-my-openagent.json")));

  // The Slim variant never uses it.
  ASSERT_TRUE(service_.write_profile_config(kOmoSlim, kAgents).has_value());
  EXPECT_EQ(read_file(unified()), after);
  EXPECT_TRUE(fs::exists(own("oh-my-opencode-slim.jsonc")));
}

TEST_F(OmoServiceTest, ABrokenUnifiedDocumentBlocksWriteAndDisable) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The second key of the first case is in single quotes and still counts as the same name. In the
  // last case the unexpected closing brace of {"a": } is the seventh character, hence column 7.
  const std::vector<Case> cases = {
      {R"({"[opencode]": {}, '[opencode]': {}})", "配置错误: OMO config contains duplicate [opencode] sections"},
      {R"({"[opencode]": 3})", "配置错误: OMO [opencode] section must be an object: " + unified().string()},
      {R"({"a": })", "配置错误: Failed to parse JSONC config: expected a value at line 1 column 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    put(unified(), c.text);
    // A snapshot of paths and bytes, so the later comparison also catches a file that was newly
    // created, such as an own file used as a fallback.
    const auto before = files();
    auto wrote = service_.write_profile_config(kOmo, kAgents);
    ASSERT_FALSE(wrote.has_value());
    EXPECT_EQ(wrote.error().to_string(), c.message);
    EXPECT_EQ(files(), before);
    // A section holding 3 is valid JSONC and loads; only the write needs it to be an object. The
    // disable would succeed, so its failure checks are skipped.
    if (c.message.find("must be an object") != std::string::npos) continue;  // disable only removes it
    // The document is loaded during the search, before the first removal, which is why no file may
    // differ afterwards.
    auto disabled = service_.delete_config_file(kOmo);
    ASSERT_FALSE(disabled.has_value());
    EXPECT_EQ(disabled.error().to_string(), c.message);
    EXPECT_EQ(files(), before);
  }
}

TEST_F(OmoServiceTest, ThePluginListKeepsOtherPluginsAndOneEntryOfTheVariant) {
  struct Case {
    std::string name;
    const OmoVariant* variant;
    bool enable;
    std::string before;
    std::string after;  // "null": no "plugin" member
  };
  const std::vector<Case> cases = {
      {"enable standard", &kOmo, true,
       R"(["other", "oh-my-opencode@3.1", "oh-my-openagent@latest", 7, "oh-my-openagent@latest"])",
       R"(["other", "oh-my-openagent@latest", 7])"},
      {"enable slim", &kOmoSlim, true, R"(["oh-my-openagent@latest", "x"])", R"(["x", "oh-my-opencode-slim@latest"])"},
      {"enable over a non-list", &kOmo, true, R"("oh-my-openagent")", R"(["oh-my-openagent@latest"])"},
      {"disable slim spares the standard", &kOmoSlim, false, R"(["oh-my-openagent", "oh-my-opencode-slim@latest"])",
       R"(["oh-my-openagent"])"},
      {"disable standard spares slim", &kOmo, false,
       R"(["oh-my-opencode-slim@latest", "oh-my-opencode@1", "oh-my-openagent"])", R"(["oh-my-opencode-slim@latest"])"},
      {"a list of ours only goes", &kOmo, false, R"(["oh-my-openagent@latest"])", "null"},
      {"an empty list stays", &kOmo, false, R"([])", R"([])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts afresh, or own files written by an earlier row would still be there.
    fs::remove_all(oc_dir());
    put(oc_file(), "{\"plugin\": " + c.before + "}");
    auto r = c.enable ? service_.write_profile_config(*c.variant, std::nullopt) : service_.delete_config_file(*c.variant);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    // Parsed "null" equals what plugins() gives for a missing member, so the row for a list of
    // only our entries checks that the member itself is gone.
    EXPECT_EQ(plugins(), parse(c.after));
  }
}

TEST_F(OmoServiceTest, AFailedPluginStepPutsTheProfileFileBack) {
  const std::string existing = "{\n  // mine\n  \"agents\": {}\n}\n";
  struct Case {
    std::string name;
    std::optional<std::string> own_before;   // none: no own file yet
    bool changed_by_someone_else;
  };
  // The rows cover the outcomes of a restore: no earlier text, so the file is removed; earlier
  // text, so it comes back byte for byte with its comment; and text on disk that differs from what
  // was written, so the restore is refused.
  const std::vector<Case> cases = {
      {"new own file removed", std::nullopt, false},
      {"rewritten own file restored", existing, false},
      {"someone else's change stays", existing, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(oc_dir());
    if (c.own_before) put(own("oh-my-openagent.jsonc"), *c.own_before);
    const std::string theirs = "{\"theirs\": true}";
    // This editor runs after the profile has been written, so the file it overwrites already holds
    // the engine's text. That is the moment at which another program's change would matter.
    OmoService failing([&](const opencode_config::ConfigEdit&) -> Result<void> {
      if (c.changed_by_someone_else) put(own("oh-my-openagent.jsonc"), theirs);
      return std::unexpected(AppError::config("plugin step failed"));
    });
    auto r = failing.write_profile_config(kOmo, kAgents);
    ASSERT_FALSE(r.has_value());
    // The refused roll-back in the third row does not hide the cause: the error is still that of
    // the plugin step.
    EXPECT_EQ(r.error().to_string(), "配置错误: plugin step failed");
    const auto now = read_file(own("oh-my-openagent.jsonc"));
    // For the first row both sides are unset, which means the created file is gone again.
    EXPECT_EQ(now, c.changed_by_someone_else ? std::optional<std::string>(theirs) : c.own_before);
  }

  // The real plugin step refusing OpenCode's unreadable file does the same.
  fs::remove_all(oc_dir());
  // Here the failure comes from the real edit, which cannot parse this text, and not from a
  // substitute.
  put(oc_file(), "{not json");
  auto r = service_.write_profile_config(kOmo, kAgents);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().to_string().starts_with("配置错误: Invalid OpenCode config ")) << r.error().to_string();
  EXPECT_FALSE(fs::exists(own("oh-my-openagent.jsonc")));
  // The refused file keeps its own bytes too.
  EXPECT_EQ(read_file(oc_file()), "{not json");
}

TEST_F(OmoServiceTest, AFaultingPluginStepRollsBackThenContinues) {
  const std::string existing = "{\"agents\": {}}";
  put(own("oh-my-openagent.jsonc"), existing);
  // Throws where the editor above returned an error, which sends write_profile_config down its
  // faulted branch.
  OmoService throwing([](const opencode_config::ConfigEdit&) -> Result<void> { throw std::runtime_error("boom"); });
  // The exception must reach the caller; it is neither swallowed nor turned into an error result.
  EXPECT_THROW((void)throwing.write_profile_config(kOmo, kAgents), std::runtime_error);
  EXPECT_EQ(read_file(own("oh-my-openagent.jsonc")), existing);

  // A disable that faults in its plugin step puts back the section and the files it removed.
  const std::string unified_text = "{\n  \"[opencode]\": {\"agents\": {}}, // ours\n  \"keep\": 1\n}\n";
  // With the own file restored above, the disable now has two changes to undo: one edited document
  // and one removed file. The comment shows that the original text comes back, not a new rendering
  // of its value.
  put(unified(), unified_text);
  EXPECT_THROW((void)throwing.delete_config_file(kOmo), std::runtime_error);
  EXPECT_EQ(read_file(unified()), unified_text);
  EXPECT_EQ(read_file(own("oh-my-openagent.jsonc")), existing);
  // The locks were released on the way out: the next operation proceeds.
  ASSERT_TRUE(service_.delete_config_file(kOmo).has_value());
  EXPECT_FALSE(fs::exists(own("oh-my-openagent.jsonc")));
}

TEST_F(OmoServiceTest, AFailedDisableRestoresEveryChangedFileLastFirst) {
  // Three files change before the plugin step: the shared document loses its section and two own
  // files are removed. Each needs its own record to come back.
  const std::string unified_text = "{\n  \"[opencode]\": {}, // ours\n  \"keep\": 1\n}\n";
  put(unified(), unified_text);
  put(own("oh-my-openagent.jsonc"), "{\"a\": 1}");
  put(own("oh-my-opencode.json"), "{\"b\": 2}");
  put(oc_file(), "{\"plugin\": [\"oh-my-openagent@latest\"]}");
  const auto before = files();
  // Fails without touching OpenCode's file, so its plugin entry must also be unchanged in the
  // final comparison.
  OmoService failing([](const opencode_config::ConfigEdit&) -> Result<void> {
    return std::unexpected(AppError::config("plugin step failed"));
  });
  auto r = failing.delete_config_file(kOmo);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "配置错误: plugin step failed");
  // Compares the complete set of paths and bytes, so a file left out, altered or added would show.
  EXPECT_EQ(files(), before);
}

TEST_F(OmoServiceTest, ProfilesComeFromTheCurrentProviderOrAreEmpty) {
  auto db = database::Database::init();
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  // No current provider: an empty profile, and the plugin all the same.
  ASSERT_TRUE(service_.write_config_to_file(**db, kOmo).has_value());
  EXPECT_EQ(read_file(own("oh-my-openagent.jsonc")), "{}");
  EXPECT_EQ(plugins(), parse(R"(["oh-my-openagent@latest"])"));

  // Top-level agents win over otherFields' agents, in the other fields' position.
  Provider p = profile_provider(
      "omo-1", R"({"otherFields":{"z":1,"agents":{"old":{}},"a":2},"agents":{"new":{}},"categories":{"c":{}}})", "omo");
  ASSERT_TRUE((*db)->save_provider(AppType::OpenCode, p).has_value());
  // The lookup goes by category, so the provider is made current for "omo", the category that kOmo
  // asks for.
  ASSERT_TRUE((*db)->set_omo_provider_current(AppType::OpenCode, "omo-1", "omo").has_value());
  ASSERT_TRUE(service_.write_config_to_file(**db, kOmo).has_value());
  // The file has its keys sorted: a, agents, categories, z. The order of the profile object itself
  // is checked separately below.
  EXPECT_EQ(read_file(own("oh-my-openagent.jsonc")),
            "{\n  \"a\": 2,\n  \"agents\": {\n    \"new\": {}\n  },\n  \"categories\": {\n    \"c\": {}\n  },\n  \"z\": 1\n}");
  // Object equality ignores member order, so this proves the contents only: "agents" holds "new"
  // and nothing of "old".
  EXPECT_EQ(OmoService::profile_object(kOmo, OmoService::profile_data_from_provider(p, true)),
            parse(R"({"z":1,"agents":{"new":{}},"a":2,"categories":{"c":{}}})"));
  const json::object ordered = OmoService::profile_object(kOmo, OmoService::profile_data_from_provider(p, true));
  std::vector<std::string> keys;
  // Walks the members to check the order that equality cannot see. "agents" stays second, where
  // the other fields had it, and "categories", which they lacked, comes last.
  for (const auto& m : ordered) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "agents", "a", "categories"}));
}

TEST_F(OmoServiceTest, UnifiedSaveRefusesAFileChangedSinceItsLoad) {
  put(unified(), "{\"a\": 1}");
  auto doc = UnifiedConfigDocument::load(unified());
  ASSERT_TRUE(doc.has_value());
  // apply() must report a change here; otherwise the document would have no edit to save and the
  // refusal would prove little.
  ASSERT_TRUE(doc->document().apply(parse(R"({"a": 2})")).value());
  // Stands in for another program writing between load and save. The disk now holds 3 while the
  // loaded text still says 1.
  put(unified(), "{\"a\": 3}");
  auto saved = UnifiedConfigDocument::save(std::move(*doc));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().to_string(), "配置错误: OMO config changed on disk. Please reload and try again.");
  // The other writer's text survives, and the pending edit to 2 is not written.
  EXPECT_EQ(read_file(unified()), "{\"a\": 3}");
}

}  // namespace
}  // namespace vevodaz::services::omo
