/*
 * Runs the configuration operations against a real config.toml in a temporary home and checks the
 * file's text and mode as well as the returned values. Reading tests cover listing, the current
 * provider and key lookup; writing tests cover replacing, creating and leaving a file untouched.
 * The last two tests feed in files that cannot be used and require an error with the contents left
 * as they were. Each test writes its own starting file, or none, before calling an operation.
 */
#include "engine/tools/kimi_config.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "testing/golden.h"
#include "testing/temp_home.h"

namespace vevodaz::kimi_config {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ::vevodaz::testing::file_mode;
using ::vevodaz::testing::read_file;

// Both helpers unwrap without a check, so they are meant for input that is known to be good.
json::value parse(std::string_view text) { return formats::json::parse(text).value(); }
std::string compact(const json::value& v) { return formats::json::write_compact(v).value(); }

// The readers as plain values; none when they failed.
std::optional<std::string> current() {
  // The two outcomes stay distinct: an empty string means the file was read and no provider is
  // current, while nullopt means that reading failed.
  auto r = current_provider();
  return r ? std::optional<std::string>(*r) : std::nullopt;
}
// Here too, false means the key is absent and nullopt means that the lookup failed.
std::optional<bool> has(std::string_view key) {
  auto r = provider_key_exists(key);
  return r ? std::optional<bool>(*r) : std::nullopt;
}

// The gateway of the fixture after an edit in the page: new URL and key, its timeout kept, one
// model changed, one gone and one new.
constexpr const char* kGatewayEdited = R"({
  "provider": {"type": "openai", "base_url": "https://llm2.corp.example/v1", "api_key": "sk-new", "timeout": 30},
  "models": {
    "gw-large": {"provider": "gateway", "model": "large-3", "max_context_size": 262144},
    "gw-xl": {"model": "xl-1", "max_context_size": 1000000, "capabilities": ["thinking"]}
  }
})";

// The path is spelled out here rather than taken from config_path(), so the tests notice if the
// operations start using another place.
class KimiConfigTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  fs::path config() const { return home_.path() / ".kimi-code" / "config.toml"; }
  std::string fixture() const { return read_file("kimi_config/testdata/config.toml").value(); }
  void write_config(std::string_view text) const { home_.write(".kimi-code/config.toml", text); }
};

// An empty KIMI_CODE_HOME counts as unset. Any other value is used untrimmed, which the leading
// space in " /srv/kimi" proves.
TEST_F(KimiConfigTest, DataDirIsKimiCodeHomeAsGiven) {
  EXPECT_EQ(data_dir(), home_.path() / ".kimi-code");
  home_.set_env("KIMI_CODE_HOME", "");
  EXPECT_EQ(data_dir(), home_.path() / ".kimi-code");
  home_.set_env("KIMI_CODE_HOME", " /srv/kimi");
  EXPECT_EQ(config_path(), fs::path(" /srv/kimi/config.toml"));
}

// The fixture mixes several providers with their models, so the test can see that each model is
// listed under the provider it names.
TEST_F(KimiConfigTest, ListingKeepsFileOrderAndGroupsModelsByProvider) {
  write_config(fixture());
  auto listed = get_providers();
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  std::vector<std::string> keys;
  for (const auto& p : *listed) keys.emplace_back(p.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"moonshot", "gateway", "managed:kimi-code"}));
  // Comparing compact text rather than JSON values makes the order of members count, which object
  // equality would ignore.
  EXPECT_EQ(compact(listed->at("gateway")),
            R"({"provider":{"type":"openai","base_url":"https://llm.corp.example/v1","api_key":"sk-old","timeout":30},)"
            R"("models":{"gw-large":{"provider":"gateway","model":"large-2","max_context_size":131072},)"
            R"("gw-small":{"provider":"gateway","model":"small-1","max_context_size":32768}}})");
  EXPECT_EQ(current(), std::optional<std::string>("moonshot"));
  EXPECT_EQ(has("managed:kimi-code"), std::optional<bool>(true));
  EXPECT_EQ(has("absent"), std::optional<bool>(false));

  // default_model naming a missing model, or a model of a missing provider: nothing is current.
  write_config("default_model = \"x\"\n[models.y]\nprovider = \"nobody\"\n");
  // The file names a default model "x" that it does not define. The next write defines the model
  // "y" but not its provider, so the lookup breaks one step later.
  EXPECT_EQ(current(), std::optional<std::string>(""));
  write_config("default_model = \"y\"\n[models.y]\nprovider = \"nobody\"\n");
  EXPECT_EQ(current(), std::optional<std::string>(""));
}

TEST_F(KimiConfigTest, ReplacingOneProviderChangesOnlyItsEntryAndModels) {
  write_config(fixture());
  ::chmod(config().c_str(), 0644);
  // The settings replace the entry as a whole: gw-small is missing from them and must disappear
  // from the file, while gw-xl is new.
  auto r = set_provider("gateway", parse(kGatewayEdited));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // The golden file covers the complete text, including the parts that must not move. The mode was
  // set to 0644 just before, so finding 0600 shows that the write itself restricts it.
  EXPECT_GOLDEN(config(), "kimi_config/testdata/gateway_replaced.toml", 0600);
  // What the file now says about the gateway is exactly the settings given.
  auto listed = get_providers();
  ASSERT_TRUE(listed.has_value());
  json::value expected = parse(kGatewayEdited);
  // The edited settings leave the owner out of gw-xl, and set_provider fills it in. The expected
  // value needs the same addition before the two can be equal.
  expected.at("models").at("gw-xl").as_object()["provider"] = "gateway";
  EXPECT_EQ(listed->at("gateway"), expected);
}

TEST_F(KimiConfigTest, WithoutAFileSetProviderCreatesIt) {
  // A missing file reads as an empty configuration, not as an error.
  auto listed = get_providers();
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(current(), std::optional<std::string>(""));

  ASSERT_TRUE(set_provider("gw", parse(R"({"provider":{"type":"openai","base_url":"https://x.example/v1",
      "api_key":"k","env":{"A":"b"}},"models":{"m1":{"model":"one","max_context_size":8192},
      "m2":{"model":"two","max_context_size":8192}}})"))
                  .has_value());
  // The exact text pins several rules at once: default_model becomes the first model given, the
  // providers come before the models, env is an inline table because it lies at the third level,
  // and the owner is added after each model's own members.
  EXPECT_EQ(read_file(config()),
            "default_model = \"m1\"\n"
            "\n"
            "[providers.gw]\n"
            "type = \"openai\"\n"
            "base_url = \"https://x.example/v1\"\n"
            "api_key = \"k\"\n"
            "env = { A = \"b\" }\n"
            "\n"
            "[models.m1]\n"
            "model = \"one\"\n"
            "max_context_size = 8192\n"
            "provider = \"gw\"\n"
            "\n"
            "[models.m2]\n"
            "model = \"two\"\n"
            "max_context_size = 8192\n"
            "provider = \"gw\"\n");
  EXPECT_EQ(file_mode(config()), 0600u);
  // The provider is current because default_model names m1 and m1 names gw.
  EXPECT_EQ(current(), std::optional<std::string>("gw"));
}

TEST_F(KimiConfigTest, AnUpdateThatChangesNothingDoesNotWrite) {
  write_config(fixture());
  ::chmod(config().c_str(), 0644);
  // The settings passed back are exactly those just read, so the first update has nothing to
  // change. The second gives no settings for a key the file does not have.
  auto listed = get_providers();
  ASSERT_TRUE(listed.has_value());
  ASSERT_TRUE(update(config(), "gateway", listed->at("gateway"), false).has_value());
  ASSERT_TRUE(update(config(), "absent", std::nullopt, false).has_value());
  // Equal text alone could also come from rewriting the same bytes, so the mode is checked as a
  // second sign.
  EXPECT_EQ(read_file(config()), fixture());
  EXPECT_EQ(file_mode(config()), 0644u);  // a write would have made it 0600
}

// Covers three stages of refusal: text that is not TOML, sections of the wrong type, and edits
// that cannot be expressed in the file.
TEST_F(KimiConfigTest, BadFilesAreRefusedWithTheirTextsAndNothingIsWritten) {
  struct Case {
    const char* text;
    std::string message;
  };
  // The last two rows are valid TOML with a number and an array where tables are needed, so they
  // get past the parser and fail on the shape.
  const std::vector<Case> cases = {
      {"[providers\n", "配置错误: Invalid Kimi Code TOML configuration"},
      {"providers = 1\n", "配置错误: Kimi Code providers and models must be objects"},
      {"models = [1]\n", "配置错误: Kimi Code providers and models must be objects"},
  };
  // These settings are valid in themselves, so the error from set_provider has to come from the
  // file.
  const json::value settings = parse(R"({"provider":{"type":"kimi","api_key":"k"},
      "models":{"m":{"model":"m","max_context_size":1}}})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_config(c.text);
    auto listed = get_providers();
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().to_string(), c.message);
    auto r = set_provider("p", settings);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.message);
    // The comparison follows the refused set_provider, so it shows that the attempt left the
    // file's bytes alone.
    EXPECT_EQ(read_file(config()), c.text);
  }
  // A section the edit needs that is not a table.
  write_config("services = \"none\"\n[providers.k]\ntype = \"kimi\"\noauth = { key = \"o\" }\n"
               "[providers.\"managed:kimi-code\"]\ntype = \"kimi\"\noauth = { key = \"m\" }\n");
  // write() takes the configuration before and after an edit. The file holds services as a string,
  // and the edited copy turns it into an object, so the change needs a table where the file has
  // none.
  const json::object before = read(config()).value();
  json::object after = before;
  after["services"] = json::object{{"s", json::object{{"oauth", json::object{{"key", "m"}}}}}};
  auto refused = write(config(), before, after);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "配置错误: Invalid Kimi Code table");
  // A value TOML cannot hold.
  after = before;
  // The copy was reset first, so the services change cannot cause this error. Null has no TOML
  // form, and only the kind of error is checked here, not its wording.
  after["providers"].as_object()["k"].as_object()["base_url"] = nullptr;
  auto null_value = write(config(), before, after);
  ASSERT_FALSE(null_value.has_value());
  EXPECT_TRUE(null_value.error().is<AppError::Config>()) << null_value.error().to_string();
}

// Both obstacles, bytes that are not UTF-8 and a folder in the file's place, must surface as Io
// errors and not be taken for a missing file.
TEST_F(KimiConfigTest, AFileThatCannotBeReadIsNeverRebuiltFromNothing) {
  // A file this reader cannot take as text (not UTF-8): writing must not replace it with only
  // what the engine knows.
  const std::string latin1 = "# caf\xe9\n[providers.mine]\ntype = \"kimi\"\n";
  write_config(latin1);
  // An empty previous state is what a caller would hold if there were no file. write() must still
  // notice the existing one and refuse.
  const json::object previous;
  const json::object updated = parse(R"({"providers":{"p":{"type":"kimi"}}})").as_object();
  auto r = write(config(), previous, updated);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<AppError::Io>()) << r.error().to_string();
  // The comment line and the provider "mine" are what would be lost if the file were rebuilt from
  // `updated` alone.
  EXPECT_EQ(read_file(config()), latin1);

  // The same through a writing operation, and a path that is a folder.
  EXPECT_FALSE(set_provider("p", parse(R"({"provider":{"type":"kimi","api_key":"k"},
      "models":{"m":{"model":"m","max_context_size":1}}})")).has_value());
  EXPECT_EQ(read_file(config()), latin1);
  // The file has to go first, because a directory cannot be created where a regular file exists.
  fs::remove(config());
  fs::create_directories(config());
  auto folder = write(config(), previous, updated);
  ASSERT_FALSE(folder.has_value());
  EXPECT_TRUE(folder.error().is<AppError::Io>()) << folder.error().to_string();
}

}  // namespace
}  // namespace vevodaz::kimi_config
