/*
 * Table tests for id normalisation, id matching and the two settings lookups. The settings table
 * runs each document through both lookups and holds a separate expectation for each, which pins
 * down where they disagree, such as an entry with an image flag of false: no image support, yet
 * not text only. Documents go through the engine's own JSON reader first.
 */
#include "engine/core/model_capabilities.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/formats/json/reader.h"

namespace vevodaz::model_capabilities {
namespace {

// A text that does not parse fails the test but does not stop it: the null value returned matches
// no model, so the later expectations still run.
boost::json::value doc(std::string_view text) {
  auto v = formats::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(nullptr);
}

TEST(ModelCapabilitiesTest, NormalizeAndConfirmedList) {
  struct Case {
    std::string_view id;
    std::string normalized;
    bool confirmed;
  };
  // The confirmed column takes the raw id, so it also checks that the list lookup normalises
  // first: "models/models/ DeepSeek-Chat [1M] " loses two prefixes, the blanks and the suffix
  // before it is found.
  const std::vector<Case> cases = {
      {"  Models/GLM-5.1  ", "models/glm-5.1", true},  // "Models/" is not the exact prefix
      {"models/models/ DeepSeek-Chat [1M] ", "deepseek-chat", true},
      {"vendor/deepseek-chat", "vendor/deepseek-chat", true},
      {"KAT-Coder-Pro V1", "kat-coder-pro v1", true},
      {"kat-coder-pro_v1", "kat-coder-pro_v1", false},
      {"\u3000qwen3-coder-plus\u00a0", "qwen3-coder-plus", true},
      {"claude-sonnet-5[1m]", "claude-sonnet-5", false},
      {"", "", false},
      {"   ", "", false},
      {"models/", "", false},
      {"gpt-5", "gpt-5", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_model_id(c.id), c.normalized) << c.id;
    EXPECT_EQ(is_confirmed_text_only_model(c.id), c.confirmed) << c.id;
  }
}

TEST(ModelCapabilitiesTest, IdsMatch) {
  struct Case {
    std::string_view a, b;
    bool match;
  };
  // Vendors are ignored once the last segments agree, so "a/gpt-5" matches "B/GPT-5"; blank ids
  // match nothing, not even each other.
  const std::vector<Case> cases = {
      {"openai/GPT-5", "gpt-5", true},  {"gpt-5", "other/gpt-5", true}, {"a/gpt-5", "B/GPT-5", true},
      {"models/gpt-5", "gpt-5", true},  {"gpt-5", "gpt-5.1", false},    {"", "", false},
      {" ", "x", false},                {"x/", "x/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(model_ids_match(c.a, c.b), c.match) << c.a << " vs " << c.b;
}

TEST(ModelCapabilitiesTest, SettingsDecide) {
  using I = ImageInputCapability;
  struct Case {
    std::string settings;
    std::string_view model;
    bool use_list;
    bool text_only;
    I image;
  };
  // `use_list` matters just where no entry decides: "deepseek-chat" with {} goes from Undecided to
  // Unsupported, while a catalog entry listing "image" keeps it Supported with the list on.
  const std::vector<Case> cases = {
      {R"({"models":{"m1":{"input":["text"]}}})", "vendor/M1", false, true, I::Unsupported},
      {R"({"models":{"m1":{"input":["text"," IMAGE "]}}})", "m1", false, false, I::Supported},
      {R"({"models":{"m1":{"input":[]}}})", "m1", false, false, I::Unsupported},
      {R"({"models":{"m1":{"input":["text",1]}}})", "m1", false, false, I::Unsupported},
      {R"({"models":[{"id":"m1","supportsImage":false}]})", "m1", false, false, I::Unsupported},
      {R"({"models":[{"id":"m1","supportsImage":true}]})", "m1", false, false, I::Supported},
      {R"({"models":[{"id":"m1","supportsImage":"no","inputModalities":["image"]}]})", "m1", false, false, I::Supported},
      {R"({"models":[{"id":"m1","vision":"yes"}]})", "m1", false, false, I::Undecided},
      // The flag wins for image support; the modalities win for text-only.
      {R"({"models":[{"name":"m1","supports_image":true,"input_modalities":["text"]}]})", "m1", false, true, I::Supported},
      {R"({"models":[{"model":"m1","modalities":{"input":["text"]},"input":"text"}]})", "m1", false, true, I::Unsupported},
      // A matching entry that does not decide lets the next one decide.
      {R"({"models":[{"id":"m1"},{"id":"m1","input":["image"]}]})", "m1", false, false, I::Supported},
      {R"({"modelCatalog":{"models":[{"model":"deepseek-chat","input":["text","image"]}]}})", "deepseek-chat", true,
       false, I::Supported},
      // The catalog's own list comes before "models".
      {R"({"models":[{"id":"m1","input":["text"]}],"modelCatalog":[{"id":"m1","input":["image"]}]})", "m1", false,
       false, I::Supported},
      {R"({"models":{"m1":{"input":["text"]}},"modelCatalog":{"m1":{"input":["text","image"]}}})", "m1", false, false,
       I::Supported},
      {"{}", "deepseek-chat", false, false, I::Undecided},
      {"{}", "deepseek-chat", true, true, I::Unsupported},
      {"{}", "gpt-5", true, false, I::Undecided},
      {R"({"models":[{"id":"","input":["text"]}]})", "", true, false, I::Undecided},
      {R"({"models":"m1"})", "m1", false, false, I::Undecided},
      {"[1,2]", "m1", false, false, I::Undecided},
  };
  // The number printed on failure is the row's place in the table, counted from zero; both lookups
  // are checked even if the first fails.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto settings = doc(c.settings);
    EXPECT_EQ(is_text_only_model_from_settings(settings, c.model, c.use_list), c.text_only) << "case " << i;
    EXPECT_EQ(image_input_capability_from_settings(settings, c.model, c.use_list), c.image) << "case " << i;
  }
}

}  // namespace
}  // namespace vevodaz::model_capabilities
