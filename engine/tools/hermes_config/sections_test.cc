// The sections the engine keeps in Hermes' "config.yaml": the provider catalog, the default model,
// the title-generation model and the MCP servers.

#include "engine/tools/hermes_config/sections.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/config.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/tools/hermes_config/file.h"
#include "testing/golden.h"
#include "testing/log_capture.h"
#include "testing/temp_home.h"

namespace vevodaz::hermes_config {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ::vevodaz::testing::read_file;

json::value parse_sections(std::string_view text) {
  auto v = formats::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::value();
}
std::string compact(const json::value& v) { return *formats::json::write_compact(v); }

class HermesSectionsTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  void TearDown() override { set_after_read_hook({}); }

  fs::path config() const { return home_.path() / ".hermes" / "config.yaml"; }
  fs::path backups() const { return config::get_app_config_dir() / "backups" / "hermes"; }
  void write_config(std::string_view text) const { home_.write(".hermes/config.yaml", text); }
  std::string text() const { return read_file(config()).value_or("<missing>"); }
  std::size_t backup_count() const {
    if (!fs::exists(backups())) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(backups()), fs::directory_iterator()));
  }
};

TEST_F(HermesSectionsTest, SetProviderWritesSnakeCaseKeysModelsAndFirstModel) {
  auto written = set_provider(
      "p1", parse_sections(R"({"name":"My P","baseUrl":"u","models":[{"id":" m1 ","context_length":5},{"id":""},7]})"));
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  EXPECT_EQ(*written, std::nullopt);  // a new file: no backup
  // Removing "baseUrl" moved "models" into its place; "base_url" and "model" were appended.
  EXPECT_EQ(text(),
            "custom_providers:\n"
            "  - name: p1\n"
            "    models:\n"
            "      m1:\n"
            "        context_length: 5\n"
            "    base_url: u\n"
            "    model: m1\n");
}

TEST_F(HermesSectionsTest, SetProviderOverAnEntryKeepsTheKeysTheSettingsLack) {
  write_config(
      "# mine\n"
      "custom_providers:\n"
      "  - name: other\n"
      "  - name: p1\n"
      "    api_key: old\n"
      "    model: keep\n"
      "    models: {keep: {}}\n"
      "  - name: p1\n"
      "    note: second of the name\n"
      "model: {default: keep}\n");
  auto written = set_provider("p1", parse_sections(R"({"baseUrl":"u2","api":"x","_qv_source":"custom_providers"})"));
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  EXPECT_TRUE(written->has_value());
  EXPECT_EQ(text(),
            "# mine\n"
            "custom_providers:\n"
            "  - name: other\n"
            "  - base_url: u2\n"
            "    name: p1\n"
            "    api_key: old\n"
            "    model: keep\n"
            "    models:\n"
            "      keep: {}\n"
            "  - name: p1\n"
            "    note: second of the name\n"
            "model: {default: keep}\n");

  // A "custom_providers" that is not a list is replaced by a list of the new entry.
  write_config("custom_providers:\n  p9: {}\n");
  ASSERT_TRUE(set_provider("p1", parse_sections(R"({"models":[]})")).has_value());
  EXPECT_EQ(text(), "custom_providers:\n  - models: {}\n    name: p1\n");
}

TEST_F(HermesSectionsTest, HermesOwnProvidersAreRefused) {
  const std::string own =
      "providers:\n"
      "  hp:\n"
      "    base_url: x\n"
      "  k2:\n"
      "    name: Named\n";
  struct Case {
    std::string name;
    std::function<Result<std::optional<std::string>>()> call;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"edit by key", [] { return set_provider("hp", parse_sections("{}")); },
       "配置错误: Provider 'hp' is managed by Hermes' 'providers:' dict — edit via Hermes Web UI"},
      {"edit by name", [] { return set_provider("Named", parse_sections("{}")); },
       "配置错误: Provider 'Named' is managed by Hermes' 'providers:' dict — edit via Hermes Web UI"},
      {"remove", [] { return remove_provider("hp"); },
       "配置错误: Provider 'hp' is managed by Hermes' 'providers:' dict — remove via Hermes Web UI"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_config(own);
    auto r = c.call();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.message);
    EXPECT_EQ(text(), own);
    EXPECT_EQ(backup_count(), 0u);
  }

  // A name in both catalogs is ours: the engine's list is written.
  write_config(own + "custom_providers:\n  - name: hp\n");
  ASSERT_TRUE(set_provider("hp", parse_sections(R"({"base_url":"https://y"})")).has_value());
  EXPECT_EQ(text(), own + "custom_providers:\n  - base_url: https://y\n    name: hp\n");
}

TEST_F(HermesSectionsTest, RemoveProviderWritesOnlyWhenAnEntryGoes) {
  const std::string before = "custom_providers:\n  - name: a\n  - name: b\n  - name: a\n    x: 1\n# end\n";
  write_config(before);
  auto absent = remove_provider("zz");
  ASSERT_TRUE(absent.has_value()) << absent.error().to_string();
  EXPECT_EQ(*absent, std::nullopt);
  EXPECT_EQ(text(), before);
  EXPECT_EQ(backup_count(), 0u);

  auto removed = remove_provider("a");  // both entries of the name go
  ASSERT_TRUE(removed.has_value()) << removed.error().to_string();
  ASSERT_TRUE(removed->has_value());
  EXPECT_EQ(read_file(fs::path(**removed)), before);
  EXPECT_EQ(text(), "custom_providers:\n  - name: b\n");
}

TEST_F(HermesSectionsTest, CatalogReadsBothListsOnceEach) {
  ::vevodaz::testing::LogCapture logs;
  write_config(
      "custom_providers:\n"
      "  - name: a\n"
      "    base_url: first\n"
      "  - name: b\n"
      "    apiKey: sk\n"
      "    models:\n"
      "      m1:\n"
      "      m2: {context_length: 5}\n"
      "      m3: 7\n"
      "  - name: a\n"
      "    base_url: second\n"
      "  - base_url: nameless\n"
      "providers:\n"
      "  a:\n"
      "    base_url: theirs\n"
      "  ' k ':\n"
      "    baseUrl: kept\n"
      "    models: {x: null}\n"
      "  bad: 3\n");
  auto catalog = get_providers();
  ASSERT_TRUE(catalog.has_value()) << catalog.error().to_string();
  EXPECT_EQ(compact(json::value(*catalog)),
            R"({"a":{"name":"a","base_url":"second","_qv_source":"custom_providers"},)"
            R"("b":{"name":"b","models":[{"id":"m1"},{"context_length":5,"id":"m2"}],"api_key":"sk","_qv_source":"custom_providers"},)"
            R"("k":{"baseUrl":"kept","models":[{"id":"x"}],"name":"k","provider_key":"k","_qv_source":"providers_dict"}})");
  EXPECT_EQ(logs.count("hermes_config", spdlog::level::warn, "Unexpected Hermes model entry for 'm3': 7, skipping"), 1);

  auto one = get_provider("k");
  ASSERT_TRUE(one.has_value());
  ASSERT_TRUE(one->has_value());
  EXPECT_EQ((**one).at("provider_key"), "k");
  EXPECT_EQ(*get_provider("nameless"), std::nullopt);
}

TEST_F(HermesSectionsTest, ModelSectionReadsAsARecord) {
  EXPECT_EQ(*get_model_config(), std::nullopt);  // no file, no section
  struct Case {
    std::string file;
    std::string error;  // empty: reads
  };
  const std::vector<Case> cases = {
      {"model: gpt-x\n", "invalid type: string \"gpt-x\", expected a mapping"},
      {"model:\n", "invalid type: null, expected a mapping"},
      {"model: {max_tokens: -1}\n", "invalid type: integer `-1`, expected a non-negative integer for `max_tokens`"},
      {"model: {default: 5}\n", "invalid type: integer `5`, expected a string for `default`"},
      {"model: {default: m, provider: null, context_length: 200000, extra: [1]}\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    write_config(c.file);
    auto r = get_model_config();
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), "配置错误: Failed to parse Hermes model config: " + c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(compact(json::value(model_config_to_json(**r))), R"({"default":"m","context_length":200000,"extra":[1]})");
  }

  // Written: the five fields in order, then the others.
  HermesModelConfig record;
  record.other["zeta"] = 1;
  record.max_tokens = 8;
  record.provider = "p";
  write_config("# top\nmodel: gpt-x\nz: 1\n");
  ASSERT_TRUE(set_model_config(record).has_value());
  EXPECT_EQ(text(), "# top\nmodel:\n  provider: p\n  max_tokens: 8\n  zeta: 1\nz: 1\n");
}

TEST_F(HermesSectionsTest, SwitchDefaultsPointTheModelSectionAtTheProvider) {
  const std::string before = "# top\nmodel:\n  default: old\n  base_url: b\n  extra: 1\nz: 1\n";
  struct Case {
    std::string settings;
    std::string model_section;
  };
  const std::vector<Case> cases = {
      {R"({})", "model:\n  default: old\n  provider: p1\n  base_url: b\n  extra: 1\n"},
      // Only the first model is looked at.
      {R"({"models":[{"name":"x"},{"id":"m2"}]})", "model:\n  default: old\n  provider: p1\n  base_url: b\n  extra: 1\n"},
      {R"({"models":[{"id":" m1 "}]})", "model:\n  default: m1\n  provider: p1\n  base_url: b\n  extra: 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    write_config(before);
    auto r = apply_switch_defaults("p1", parse_sections(c.settings));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_TRUE(r->has_value());
    EXPECT_EQ(text(), "# top\n" + c.model_section + "z: 1\n");
  }

  // With no section, one is created; a declared title model lands in "auxiliary".
  write_config("z: 1\n");
  ASSERT_TRUE(apply_switch_defaults("p2", parse_sections(R"({"title_generation_model":" tm "})")).has_value());
  EXPECT_EQ(text(), "z: 1\nmodel:\n  provider: p2\nauxiliary:\n  title_generation:\n    model: tm\n");
}

// Every read-modify-write holds the write lock from its first read: a fault at that read leaves the
// lock poisoned, which only happens to a lock that was held.
TEST_F(HermesSectionsTest, ReadModifyWritesHoldTheLockFromTheirFirstRead) {
  struct Case {
    std::string name;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"apply_switch_defaults", [] { (void)apply_switch_defaults("p1", parse_sections(R"({"models":[{"id":"m"}]})")); }},
      {"set_provider", [] { (void)set_provider("p1", parse_sections("{}")); }},
      {"update_mcp_servers_yaml", [] { (void)update_mcp_servers_yaml("s", parse_sections(R"({"command":"x"})")); }},
      {"remove_mcp_server_yaml", [] { (void)remove_mcp_server_yaml("s"); }},
  };
  const std::string before = "model: {default: a}\nmcp_servers: {s: {command: y}}\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_config(before);
    set_after_read_hook([] { throw std::runtime_error("injected read fault"); });
    EXPECT_THROW(c.call(), std::runtime_error);
    set_after_read_hook({});
    EXPECT_TRUE(hermes_write_lock().is_poisoned());
    EXPECT_EQ(text(), before);
    ::vevodaz::testing::LogCapture logs;
    ASSERT_TRUE(write_yaml_section_to_config("other", formats::yaml::Value(1)).has_value());  // recovers
    EXPECT_FALSE(hermes_write_lock().is_poisoned());
    EXPECT_EQ(logs.count("sync_utils", spdlog::level::warn, "Recovered file operation lock after a panic"), 1);
  }
}

TEST_F(HermesSectionsTest, TitleModelFollowsOnlyWhatTheEngineManages) {
  struct Case {
    std::string name;
    std::string title;  // the lines under "title_generation:"
    std::optional<std::string> desired;
    std::optional<std::string> previous;
    std::optional<std::string> after;  // the new auxiliary section; none: the file is unchanged
  };
  const std::vector<Case> cases = {
      {"auto with blanks is managed", "    provider: ' auto '\n    model: old\n", "new", "old",
       "auxiliary:\n  other: 1\n  title_generation:\n    provider: \" auto \"\n    model: new\n"},
      {"another provider is the user's", "    provider: AUTO\n    model: old\n", "new", "old", std::nullopt},
      {"a base url is the user's", "    base_url: https://t\n    model: old\n", "new", "old", std::nullopt},
      {"an unknown model is the user's", "    model: mine\n", "new", "old", std::nullopt},
      {"a catalog provider's model is ours", "    model: cat\n", "new", std::nullopt,
       "auxiliary:\n  other: 1\n  title_generation:\n    model: new\n"},
      {"the same model needs nothing", "    model: new\n", "new", "old", std::nullopt},
      {"released with nothing desired", "    model: old\n", std::nullopt, "old", "auxiliary:\n  other: 1\n"},
      {"set when unset", "    provider: auto\n", "new", std::nullopt,
       "auxiliary:\n  other: 1\n  title_generation:\n    provider: auto\n    model: new\n"},
      {"nothing to set", "    provider: auto\n", std::nullopt, std::nullopt, std::nullopt},
  };
  const std::string catalog = "custom_providers:\n  - name: c\n    title_generation_model: ' cat '\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string aux = "auxiliary:\n  other: 1\n  title_generation:\n" + c.title;
    write_config(catalog + aux);
    std::optional<std::string_view> desired, previous;
    if (c.desired) desired = *c.desired;
    if (c.previous) previous = *c.previous;
    auto r = sync_title_generation_model(desired, previous);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(text(), catalog + c.after.value_or(aux));
  }

  // Removing a provider releases the title model it declared for the current provider's own.
  write_config(
      "custom_providers:\n"
      "  - name: gone\n"
      "    title_generation_model: tg-gone\n"
      "  - name: cur\n"
      "    title_generation_model: tg-cur\n"
      "model:\n  provider: cur\n"
      "auxiliary:\n  title_generation:\n    model: tg-gone\n");
  ASSERT_TRUE(remove_provider("gone").has_value());
  EXPECT_EQ(text(),
            "custom_providers:\n  - name: cur\n    title_generation_model: tg-cur\n"
            "model:\n  provider: cur\n"
            "auxiliary:\n  title_generation:\n    model: tg-cur\n");
}

TEST_F(HermesSectionsTest, McpServersMergeAndRemove) {
  write_config(
      "# servers\n"
      "mcp_servers:\n"
      "  files:\n"
      "    command: old\n"
      "    description: d\n"
      "    timeout: 60\n"
      "    enabled: false\n"
      "    tools:\n"
      "      include: [a]\n"
      "z: 1\n");
  ASSERT_TRUE(update_mcp_servers_yaml("files", parse_sections(R"({"command":"new","enabled":true})")).has_value());
  ASSERT_TRUE(update_mcp_servers_yaml("web", parse_sections(R"({"url":"U","enabled":true})")).has_value());
  EXPECT_EQ(text(),
            "# servers\n"
            "mcp_servers:\n"
            "  files:\n"
            "    enabled: false\n"
            "    timeout: 60\n"
            "    tools:\n"
            "      include:\n"
            "        - a\n"
            "    command: new\n"
            "  web:\n"
            "    url: U\n"
            "    enabled: true\n"
            "z: 1\n");

  // Removal moves the last server into the gap.
  write_config("mcp_servers:\n  a: {}\n  b: {}\n  c: {}\n  d: {}\n");
  ASSERT_TRUE(remove_mcp_server_yaml("b").has_value());
  EXPECT_EQ(text(), "mcp_servers:\n  a: {}\n  d: {}\n  c: {}\n");

  // Removing a server that is not there leaves the section, comments and all, untouched.
  const std::string commented = "mcp_servers:\n  # my servers\n  a: {}   # first\nz: 1\n";
  write_config(commented);
  fs::remove_all(backups());
  ASSERT_TRUE(remove_mcp_server_yaml("nope").has_value());
  EXPECT_EQ(text(), commented);
  EXPECT_EQ(backup_count(), 0u);
  write_config("z: 1\n");
  ASSERT_TRUE(remove_mcp_server_yaml("nope").has_value());
  EXPECT_EQ(text(), "z: 1\n");
}

// A lived-in file: every section the engine does not own keeps its bytes through a provider
// write, a switch and an MCP merge.
TEST_F(HermesSectionsTest, LivedInFileKeepsEverythingButOurSections) {
  write_config(*read_file("hermes_config/testdata/lived_in.yaml"));
  ASSERT_TRUE(set_provider("vantrel", parse_sections(R"({"baseUrl":"https://api.vantrel.example/v1","apiKey":"sk-v",)"
                                            R"("api_mode":"chat_completions","models":[{"id":"v-large"},{"id":"v-small"}]})"))
                  .has_value());
  ASSERT_TRUE(apply_switch_defaults("vantrel", parse_sections(R"({"models":[{"id":"v-large"}]})")).has_value());
  ASSERT_TRUE(update_mcp_servers_yaml("files", parse_sections(R"({"command":"npx","args":["-y","files"]})")).has_value());
  EXPECT_GOLDEN(config(), "hermes_config/testdata/lived_in_after.yaml", std::nullopt);
}

}  // namespace
}  // namespace vevodaz::hermes_config
