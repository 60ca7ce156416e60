#include "engine/tools/codex_config/catalog_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "engine/formats/json/reader.h"
#include "engine/tools/codex_config/catalog_stack.h"
#include "engine/tools/codex_config/files.h"
#include "testing/temp_home.h"

namespace vevodaz::codex_config {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using Profile = CodexCatalogToolProfile;

json::value parse_read(std::string_view text) {
  auto v = formats::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::value();
}

const CodexOfficialRowsSource kOfficialRead = [] {
  const json::value rows = parse_read(R"([
    {"slug": "gpt-5.5", "display_name": "GPT-5.5", "description": "Official", "base_instructions": "official prompt",
     "apply_patch_tool_type": "freeform", "default_reasoning_level": "xhigh",
     "supported_reasoning_levels": [{"effort": "low", "description": "d"}, {"effort": "xhigh", "description": "d"}],
     "context_window": 272000, "max_context_window": 272000, "input_modalities": ["text", "image"],
     "service_tiers": [{"id": "priority", "name": "Fast", "description": "1.5x speed, increased usage"}],
     "additional_speed_tiers": ["fast"], "supports_reasoning_summaries": true, "supports_parallel_tool_calls": true}
  ])");
  return std::vector<json::value>(rows.as_array().begin(), rows.as_array().end());
};

class CodexCatalogReadTest : public testing::TempHomeTest {
 protected:
  fs::path codex_dir() const { return home_.path() / ".codex"; }
  void write_config(std::string_view text) { home_.write(".codex/config.toml", text); }
  void write_catalog(const json::value& catalog) {
    home_.write(".codex/vantrel-model-catalog.json", json::serialize(catalog));
  }
  std::optional<json::value> read_back() {
    auto out = read_codex_model_catalog_simplified_from_live(kOfficialRead);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().to_string());
    return out ? *out : std::nullopt;
  }
};

// What a provider's settings plan is what reading that catalog back and planning again gives.
TEST_F(CodexCatalogReadTest, CatalogReadBackPlansToItself) {
  struct Case {
    std::string name;
    std::string catalog;  // the provider's "modelCatalog"
    std::string config;   // its catalog input text, also the live config's top level
    Profile profile;
  };
  const std::vector<Case> cases = {
      {"official and template rows on the native profile",
       R"({"models": [{"model": "gpt-5.5", "displayName": "Five", "reasoningLevels": ["low", "high"]},
                      {"model": "glm-4.6", "displayName": "GLM", "contextWindow": 300000,
                       "supportsParallelToolCalls": true, "inputModalities": ["text"]}],
           "autoReviewModel": "glm-4.6", "officialSpeedTiers": true})",
       "model = \"gpt-5.5\"\n", Profile::Native},
      {"the config's window on the classic profile",
       R"({"models": [{"model": "gpt-5.5"}, {"model": "relay-model", "supportsParallelToolCalls": false}]})",
       "model_context_window = 200000\n", Profile::Classic},
      {"classic template rows only",
       R"({"models": [{"model": "m1", "displayName": "M One", "inputModalities": ["image"]}, {"model": "m2"}]})", "",
       Profile::ClassicNoOfficial},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json::value settings = parse_read(R"({"auth": {}, "modelCatalog": )" + c.catalog + "}");
    auto planned = plan_codex_model_catalog(settings, c.config, c.profile, kOfficialRead);
    ASSERT_TRUE(planned && *planned);
    write_config(c.config + "model_catalog_json = \"vantrel-model-catalog.json\"\n");
    write_catalog(**planned);

    const auto simplified = read_back();
    ASSERT_TRUE(simplified.has_value());
    const json::value again_settings = json::object{{"auth", json::object()}, {"modelCatalog", *simplified}};
    auto again = plan_codex_model_catalog(again_settings, c.config, c.profile, kOfficialRead);
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(**again, **planned) << json::serialize(*simplified);
  }
}

TEST_F(CodexCatalogReadTest, OnlyTheEntriesThatCarryInformation) {
  const json::value settings = parse_read(R"({"auth": {}, "modelCatalog": {"models": [
      {"model": "gpt-5.5", "displayName": "Five"}, {"model": "plain"}], "autoReviewModel": "plain"}})");
  auto planned = plan_codex_model_catalog(settings, "model_context_window = 272000\n", Profile::Classic, kOfficialRead);
  ASSERT_TRUE(planned && *planned);
  write_config("model_context_window = 272000\nmodel_catalog_json = \"vantrel-model-catalog.json\"\n");
  write_catalog(**planned);
  const auto simplified = read_back();
  ASSERT_TRUE(simplified.has_value());
  EXPECT_EQ(json::serialize(*simplified),
            R"({"models":[{"model":"gpt-5.5","displayName":"Five"},{"model":"plain","supportsParallelToolCalls":true}],)"
            R"("autoReviewModel":"plain"})");
}

TEST_F(CodexCatalogReadTest, StackCatalogReadsBackOnlyTheCurrentProvidersRows) {
  CodexStackMember m;
  m.member.key = "k";
  m.member.provider.name = "K";
  m.member.provider.settings_config = parse_read(R"({"auth": {}, "modelCatalog": {"models": [{"model": "k2"}]}})");
  const CodexStackRoute route{CodexStackRoute::ProviderRows{
      parse_read(R"({"auth": {}, "modelCatalog": {"models": [{"model": "mine"}]}})"), "", Profile::Classic}};
  auto catalog = plan_codex_stack_catalog(route, {m}, true, kOfficialRead);
  ASSERT_TRUE(catalog.has_value());
  ASSERT_EQ(catalog->at("models").as_array().size(), 2u);
  apply_codex_auto_review_model(*catalog, "mine");
  write_config("model_catalog_json = \"vantrel-model-catalog.json\"\n");
  write_catalog(*catalog);
  const auto simplified = read_back();
  ASSERT_TRUE(simplified.has_value());
  const json::array& entries = simplified->at("models").as_array();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at("model").as_string(), "mine");
  EXPECT_EQ(simplified->at("autoReviewModel").as_string(), "mine");
}

TEST_F(CodexCatalogReadTest, OnlyOurFileInsideTheCodexDirectory) {
  const json::value catalog = parse_read(R"({"models": [{"slug": "x", "display_name": "X"}]})");
  write_catalog(catalog);
  home_.write("elsewhere/vantrel-model-catalog.json", json::serialize(catalog));
  home_.write(".codex/other.json", json::serialize(catalog));
  fs::create_directories(codex_dir() / "sub");
  fs::create_symlink(home_.path() / "elsewhere/vantrel-model-catalog.json", codex_dir() / "sub/vantrel-model-catalog.json");
  const fs::path outside = home_.path() / "elsewhere/vantrel-model-catalog.json";

  struct Case {
    std::string name;
    std::string config;
    std::optional<fs::path> resolved;
    bool read;
  };
  const std::vector<Case> cases = {
      {"relative", "model_catalog_json = \" vantrel-model-catalog.json \"\n",
       fs::canonical(codex_dir() / "vantrel-model-catalog.json"), true},
      {"absolute inside", "model_catalog_json = \"" + (codex_dir() / "vantrel-model-catalog.json").string() + "\"\n",
       fs::canonical(codex_dir() / "vantrel-model-catalog.json"), true},
      {"another file name", "model_catalog_json = \"other.json\"\n", std::nullopt, false},
      {"absolute outside", "model_catalog_json = \"" + outside.string() + "\"\n", std::nullopt, false},
      {"dot-dot outside", "model_catalog_json = \"../elsewhere/vantrel-model-catalog.json\"\n", std::nullopt, false},
      {"a link to outside", "model_catalog_json = \"sub/vantrel-model-catalog.json\"\n", std::nullopt, false},
      {"not written yet", "model_catalog_json = \"later/vantrel-model-catalog.json\"\n",
       codex_dir() / "later/vantrel-model-catalog.json", false},
      {"blank", "model_catalog_json = \"  \"\n", std::nullopt, false},
      {"not TOML", "model_catalog_json = ", std::nullopt, false},
      {"no config", "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_vevodaz_catalog_path(c.config, codex_dir()), c.resolved);
    write_config(c.config);
    EXPECT_EQ(read_back().has_value(), c.read);
  }
}

TEST_F(CodexCatalogReadTest, FilesOverTheLimitAndBrokenCatalogsGiveNothing) {
  write_config("model_catalog_json = \"vantrel-model-catalog.json\"\n");
  for (std::string_view broken : {"not json", R"({"models": {}})", R"({"models": [{"slug": " "}, {"slug": 3}]})",
                                  R"({"models": [{"slug": "qrv-k/m"}]})"}) {
    home_.write(".codex/vantrel-model-catalog.json", broken);
    EXPECT_FALSE(read_back().has_value()) << broken;
  }
  // One byte over 32 MiB, sparse: refused before it is read.
  const fs::path path = codex_dir() / "vantrel-model-catalog.json";
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxReadBytes + 1)), 0);
  ::close(fd);
  EXPECT_FALSE(read_back().has_value());
}

TEST_F(CodexCatalogReadTest, AReviewModelMustBeSharedAndListed) {
  write_config("model_catalog_json = \"vantrel-model-catalog.json\"\n");
  struct Case {
    std::string rows;
    bool named;
  };
  for (const auto& c : std::vector<Case>{
           {R"([{"slug": "a", "auto_review_model_override": "b"}, {"slug": "b", "auto_review_model_override": "b"}])", true},
           {R"([{"slug": "a", "auto_review_model_override": "a"}, {"slug": "b", "auto_review_model_override": "b"}])", false},
           {R"([{"slug": "a", "auto_review_model_override": "z"}, {"slug": "b", "auto_review_model_override": "z"}])", false},
           {R"([{"slug": "a"}, {"slug": "b", "auto_review_model_override": "b"}])", false},
           {R"([{"slug": "qrv-k/x", "auto_review_model_override": "q"}, {"slug": "a", "auto_review_model_override": "a"}])",
            true},
       }) {
    write_catalog(parse_read(R"({"models": )" + c.rows + "}"));
    const auto simplified = read_back();
    ASSERT_TRUE(simplified.has_value()) << c.rows;
    EXPECT_EQ(simplified->as_object().contains("autoReviewModel"), c.named) << c.rows;
  }
}

}  // namespace
}  // namespace vevodaz::codex_config
