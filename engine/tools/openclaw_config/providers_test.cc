#include "engine/tools/openclaw_config/providers.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/record.h"
#include "engine/formats/json/writer.h"
#include "engine/formats/json5/reader.h"
#include "engine/tools/modules.h"
#include "testing/manual_clock.h"
#include "testing/temp_home.h"

namespace vevodaz::openclaw_config {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ::vevodaz::testing::read_file;

json::value parse_providers(std::string_view text) { return formats::json::parse(text).value(); }
std::string compact(const json::value& v) { return formats::json::write_compact(v).value(); }

class OpenClawProvidersTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  fs::path file() const { return home_.path() / ".openclaw" / "openclaw.json"; }
  fs::path backups() const { return home_.path() / ".vantrel" / "vevodaz" / "backups" / "openclaw"; }
  void write_config(std::string_view text) const { home_.write(".openclaw/openclaw.json", text); }
  // The file as data; objects in file order.
  json::value on_disk() const { return formats::json5::parse(read_file(file()).value_or("null")).value(); }
  std::string providers_order() const {
    std::string out;
    const json::value config = on_disk();
    for (const auto& e : config.at("models").at("providers").as_object()) out += std::string(e.key()) + " ";
    return out;
  }
  bool has_backups() const { return fs::exists(backups()) && !fs::is_empty(backups()); }
  ::vevodaz::testing::ManualClock clock_;
};

TEST_F(OpenClawProvidersTest, SetReplaceAndRemoveKeepTheCatalogsOrder) {
  // A missing file is created with "models" holding "mode" and the one provider.
  ASSERT_TRUE(set_provider("a", parse_providers(R"({"baseUrl":"https://a"})"), clock_).has_value());
  EXPECT_EQ(compact(on_disk()), R"({"models":{"mode":"merge","providers":{"a":{"baseUrl":"https://a"}}}})");
  ASSERT_TRUE(set_provider("b", parse_providers("{}"), clock_).has_value());
  ASSERT_TRUE(set_provider("c", parse_providers("{}"), clock_).has_value());
  EXPECT_EQ(providers_order(), "a b c ");

  // An existing id is replaced where it stands.
  ASSERT_TRUE(set_provider("b", parse_providers(R"({"api":"x"})"), clock_).has_value());
  EXPECT_EQ(providers_order(), "a b c ");
  EXPECT_EQ(compact(on_disk().at("models").at("providers").at("b")), R"({"api":"x"})");
  auto listed = get_providers();
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(compact(*listed), R"({"a":{"baseUrl":"https://a"},"b":{"api":"x"},"c":{}})");

  // Removing the first of three moves the last into its place.
  auto removed = remove_provider("a", clock_);
  ASSERT_TRUE(removed.has_value()) << removed.error().to_string();
  EXPECT_TRUE(removed->backup_path.has_value());
  EXPECT_EQ(providers_order(), "c b ");
}

TEST_F(OpenClawProvidersTest, RemovingWhatIsNotThereWritesNothing) {
  for (const char* text : {"{models: {providers: {a: {}}}}", "{models: {mode: 'merge'}}", "{models: {providers: []}}",
                           "{tools: {}}", "[1]"}) {
    SCOPED_TRACE(text);
    write_config(text);
    struct stat before {};
    ::stat(file().c_str(), &before);
    auto done = remove_provider("zz", clock_);
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    EXPECT_EQ(*done, OpenClawWriteOutcome{});
    struct stat after {};
    ::stat(file().c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(read_file(file()), text);
    EXPECT_FALSE(has_backups());
  }
}

TEST_F(OpenClawProvidersTest, SectionsOfTheWrongKindAreReplacedInPlace) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"{models: 'none', tools: {}}", R"({"models":{"providers":{"p":{}}},"tools":{}})"},
      {"{models: {providers: [1], mode: 'merge'}}", R"({"models":{"providers":{"p":{}},"mode":"merge"}})"},
      {"{tools: {}}", R"({"tools":{},"models":{"mode":"merge","providers":{"p":{}}}})"},
      {"{models: {mode: 'replace'}}", R"({"models":{"mode":"replace","providers":{"p":{}}}})"},
  };
  for (const Case& c : cases) {
    write_config(c.text);
    auto done = set_provider("p", json::object(), clock_);
    ASSERT_TRUE(done.has_value()) << c.text << ": " << done.error().to_string();
    EXPECT_EQ(compact(on_disk()), c.expected) << c.text;
  }
}

TEST_F(OpenClawProvidersTest, RootOfAnotherKindReadsEmptyAndRefusesWrites) {
  write_config("[1, 2]");
  EXPECT_EQ(get_providers().value(), json::object());
  EXPECT_EQ(get_agents_defaults().value(), std::nullopt);
  for (auto done : {set_provider("p", json::object(), clock_), set_agents_defaults(OpenClawAgentsDefaults{}, clock_)}) {
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().to_string(), "配置错误: OpenClaw config root must be a JSON5 object");
  }
  EXPECT_EQ(read_file(file()), "[1, 2]");
  EXPECT_FALSE(has_backups());
}

TEST_F(OpenClawProvidersTest, TypedProviderWritesItsFieldsThenItsExtraKeys) {
  auto typed = formats::json::read_value<OpenClawProviderConfig>(
      parse_providers(R"({"zeta":1,"api":"openai-completions","baseUrl":"https://u","alpha":{"x":true}})"));
  ASSERT_TRUE(typed.has_value());
  EXPECT_TRUE(typed->models.empty());
  ASSERT_TRUE(set_typed_provider("p", *typed, clock_).has_value());
  EXPECT_EQ(compact(on_disk().at("models").at("providers").at("p")),
            R"({"baseUrl":"https://u","api":"openai-completions","zeta":1,"alpha":{"x":true}})");

  auto full = formats::json::read_value<OpenClawProviderConfig>(parse_providers(R"({"models":[{"contextWindow":200000,
      "cost":{"output":2.5,"input":1,"cacheRead":0.1},"id":"m1","reasoning":true}],"headers":{"X-B":"2","X-A":"1"},
      "apiKey":"sk-1"})"));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(compact(formats::json::to_value(*full)),
            R"({"apiKey":"sk-1","models":[{"id":"m1","cost":{"input":1.0,"output":2.5,"cacheRead":0.1},)"
            R"("contextWindow":200000,"reasoning":true}],"headers":{"X-A":"1","X-B":"2"}})");

  // What does not read as the record, with the reader's texts.
  struct Case {
    const char* settings;
    const char* error;
  } bad[] = {
      {R"({"models":[{"name":"no id"}]})", "missing field `id`"},
      {R"({"baseUrl":5})", "invalid type: integer `5`, expected a string"},
      {R"({"models":[{"id":"m","contextWindow":-1}]})", "invalid value: integer `-1`, expected u32"},
      {R"("text")", "invalid type: string \"text\", expected struct OpenClawProviderConfig"},
  };
  for (const auto& c : bad) {
    auto r = formats::json::read_value<OpenClawProviderConfig>(parse_providers(c.settings));
    ASSERT_FALSE(r.has_value()) << c.settings;
    EXPECT_EQ(r.error().to_string(), c.error) << c.settings;
  }
}

TEST_F(OpenClawProvidersTest, AgentDefaultsRoundTripAndDropTheLegacyTimeout) {
  write_config(
      "{\n  models: {mode: 'merge', providers: {}},  // mine\n  agents: {\n    list: [1],\n    defaults: {workspace: '~/w', "
      "timeout: 600, model: {primary: 'a/b', fallbacks: ['c/d']}},\n  },\n}\n");
  auto defaults = get_agents_defaults();
  ASSERT_TRUE(defaults.has_value()) << defaults.error().to_string();
  ASSERT_TRUE(defaults->has_value());
  EXPECT_EQ((*defaults)->model->primary, "a/b");
  EXPECT_EQ(compact(json::value((*defaults)->extra)), R"({"workspace":"~/w","timeout":600})");
  EXPECT_FALSE((*defaults)->models.has_value());

  OpenClawAgentsDefaults edited = **defaults;
  edited.models.emplace();  // present but empty: written as {}
  auto done = set_agents_defaults(edited, clock_);
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  EXPECT_TRUE(done->warnings.empty());  // the legacy key went with the write
  EXPECT_EQ(compact(on_disk().at("agents")),
            R"({"list":[1],"defaults":{"model":{"primary":"a/b","fallbacks":["c/d"]},"models":{},"workspace":"~/w"}})");
  const std::string text = read_file(file()).value();
  EXPECT_TRUE(text.starts_with("{\n  models: {mode: 'merge', providers: {}},  // mine\n  agents: ")) << text;
  EXPECT_TRUE(text.ends_with("\n  },\n}\n")) << text;

  // Missing sections: none; a missing "agents" is added last.
  write_config("{models: {}}");
  EXPECT_EQ(get_agents_defaults().value(), std::nullopt);
  ASSERT_TRUE(set_agents_defaults(OpenClawAgentsDefaults{}, clock_).has_value());
  EXPECT_EQ(compact(on_disk()), R"({"models":{},"agents":{"defaults":{}}})");
}

TEST_F(OpenClawProvidersTest, DefaultsThatDoNotFitTheRecordAreRefused) {
  struct Case {
    const char* defaults;
    const char* error;
  } cases[] = {
      {"'fast'", "invalid type: string \"fast\", expected struct OpenClawAgentsDefaults"},
      {"{model: {fallbacks: []}}", "missing field `primary`"},
      {"{models: {'a/b': 1}}", "invalid type: integer `1`, expected struct OpenClawModelCatalogEntry"},
  };
  for (const Case& c : cases) {
    write_config(std::string("{agents: {defaults: ") + c.defaults + "}}");
    auto read = get_agents_defaults();
    ASSERT_FALSE(read.has_value()) << c.defaults;
    EXPECT_EQ(read.error().to_string(), std::string("配置错误: Failed to parse agents.defaults: ") + c.error);
  }
}

// The tool module the provider service and the commands use: its JSON forms and its refusals.
TEST_F(OpenClawProvidersTest, ModuleServesTheFileThroughItsInterface) {
  const tools::Modules modules = tools::Modules::standard();
  const auto& m = *modules.openclaw;
  EXPECT_EQ(m.typed_provider_error(parse_providers(R"({"baseUrl":"https://u","models":[{"id":"m"}]})")), std::nullopt);
  EXPECT_EQ(m.typed_provider_error(parse_providers(R"({"models":{"m":{}}})")),
            std::optional<std::string>("invalid type: map, expected a sequence"));
  ASSERT_TRUE(m.set_typed_provider("p", parse_providers(R"({"baseUrl":"https://u","x":1})")).has_value());
  ASSERT_TRUE(m.set_provider("q", parse_providers(R"({"models":{"m":{}}})")).has_value());
  EXPECT_EQ(compact(json::value(m.get_providers().value())), R"({"p":{"baseUrl":"https://u","x":1},"q":{"models":{"m":{}}}})");
  ASSERT_TRUE(m.remove_provider("p").has_value());
  EXPECT_EQ(compact(json::value(m.get_providers().value())), R"({"q":{"models":{"m":{}}}})");

  EXPECT_EQ(m.get_agents_defaults().value(), std::nullopt);
  ASSERT_TRUE(m.set_agents_defaults(parse_providers(R"({"workspace":"/w","model":{"primary":"q/m"}})")).has_value());
  EXPECT_EQ(compact(*m.get_agents_defaults().value()), R"({"model":{"primary":"q/m"},"workspace":"/w"})");
  const std::string before = read_file(file()).value();
  auto bad = m.set_agents_defaults(parse_providers(R"({"model":{"fallbacks":["x"]}})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "配置错误: Failed to parse agents.defaults: missing field `primary`");
  EXPECT_EQ(read_file(file()), before);
  EXPECT_EQ(compact(m.read_openclaw_config().value().at("agents")),
            R"({"defaults":{"model":{"primary":"q/m"},"workspace":"/w"}})");
}

}  // namespace
}  // namespace vevodaz::openclaw_config
