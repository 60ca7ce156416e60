#include "engine/proxy/providers/copilot_model_map.h"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/rectifiers/request_rectifiers.h"

namespace vevodaz::proxy::providers::copilot_model_map {
namespace {

using Pref = CopilotTransportPreference;
using Version = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

const std::vector<std::string> kChat = {"/chat/completions"};
const std::vector<std::string> kResponses = {"/responses"};

CopilotModel model(std::string id, std::vector<std::string> endpoints, std::string vendor = "Anthropic") {
  CopilotModel m;
  m.id = std::move(id);
  m.vendor = std::move(vendor);
  m.supported_endpoints = std::move(endpoints);
  return m;
}

TEST(NormalizeToCopilotId, Table) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"claude-sonnet-4-5-20250929", "claude-sonnet-4.5"},
      {"claude-opus-4-1", "claude-opus-4.1"},
      {"Claude-Haiku-4-5", "Claude-Haiku-4.5"},
      {"claude-sonnet-4-5[1m]", "claude-sonnet-4.5-1m"},
      {"claude-opus-4-5-20251101[1m]", "claude-opus-4.5-1m"},
      {"claude-sonnet-4.5[1M]", "claude-sonnet-4.5-1m"},
      {"claude-sonnet-4-5-1m", "claude-sonnet-4.5-1m"},
      {"claude-sonnet-4.5", std::nullopt},
      {"claude-sonnet-4-1m", std::nullopt},
      {"claude-opus-4-20250514", std::nullopt},
      {"claude-3-5-sonnet-20241022", std::nullopt},
      {"claude-", std::nullopt},
      {"gpt-5", std::nullopt},
      {" claude-opus-4-1 ", "claude-opus-4.1"},
      {"\u3000claude-opus-4-1\n", "claude-opus-4.1"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(normalize_to_copilot_id(input), expected) << input;
  }
}

TEST(ExtractMajorMinor, Table) {
  const std::vector<std::pair<std::string, Version>> cases = {
      {"claude-sonnet-4.5", std::pair{4u, 5u}},
      {"claude-opus-4.1-1m", std::pair{4u, 1u}},
      {"claude-sonnet-4", std::pair{4u, 0u}},
      {"claude-sonnet-4-5", std::pair{4u, 0u}},
      {"claude-3-5-sonnet-20241022", std::pair{20241022u, 0u}},
      {"claude-sonnet-+4.+2", std::pair{4u, 2u}},
      {"claude-sonnet-4.5.9", std::pair{4u, 5u}},
      {"claude-sonnet", std::nullopt},
      {"claude-sonnet-x", std::nullopt},
      {"claude-sonnet-4.", std::nullopt},
      {"claude-sonnet-4294967296", std::nullopt},
      {"claude-sonnet-+", std::nullopt},
      {"gpt-5", std::nullopt},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(extract_major_minor(input), expected) << input;
  }
}

TEST(DetectFamily, TestOrderDecidesNotPosition) {
  EXPECT_EQ(detect_family("opus-then-HAIKU"), "haiku");
  EXPECT_EQ(detect_family("claude-sonnet-opus"), "sonnet");
  EXPECT_EQ(detect_family("gpt-5"), std::nullopt);
}

TEST(SplitOneMSuffix, RemovesOneMarker) {
  EXPECT_EQ(split_one_m_suffix("a-1m[1m]"), std::pair(std::string_view("a-1m"), true));
  EXPECT_EQ(split_one_m_suffix("a-1M"), std::pair(std::string_view("a"), true));
  EXPECT_EQ(split_one_m_suffix("-1m"), std::pair(std::string_view(""), true));
  EXPECT_EQ(split_one_m_suffix("1m]"), std::pair(std::string_view("1m]"), false));
}

TEST(TransportFor, Table) {
  struct Case {
    std::vector<std::string> endpoints;
    Pref preference;
    std::optional<CopilotEndpointChoice> expected;
  };
  const std::vector<std::string> both = {"/chat/completions", "/responses"};
  const std::vector<Case> cases = {
      {both, Pref::ResponsesThenChat, CopilotEndpointChoice{"/responses", CopilotTransport::Responses}},
      {both, Pref::ChatOnly, CopilotEndpointChoice{"/chat/completions", CopilotTransport::Chat}},
      {{"/V1/Responses/"}, Pref::ResponsesOnly, CopilotEndpointChoice{"/V1/Responses", CopilotTransport::Responses}},
      {{"/responses?api-version=1"}, Pref::ResponsesThenChat,
       CopilotEndpointChoice{"/responses", CopilotTransport::Responses}},
      {{"/chat/completions"}, Pref::ResponsesThenChat, CopilotEndpointChoice{"/chat/completions", CopilotTransport::Chat}},
      {{"/chat/completions"}, Pref::ResponsesOnly, std::nullopt},
      {{"/v1/chat/completions//"}, Pref::ChatOnly, CopilotEndpointChoice{"/v1/chat/completions", CopilotTransport::Chat}},
      {{"/v1/messages"}, Pref::ResponsesThenChat, std::nullopt},
      {{"/v1/messages"}, Pref::ResponsesOnly, std::nullopt},
      {{"/v1/messages"}, Pref::ChatOnly, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transport_for(c.endpoints, c.preference), c.expected) << c.endpoints.front();
  }
}

TEST(PreferenceForApiFormat, FromTheProviderFormat) {
  EXPECT_EQ(preference_for_api_format("openai_chat"), Pref::ChatOnly);
  EXPECT_EQ(preference_for_api_format("openai_responses"), Pref::ResponsesOnly);
  EXPECT_EQ(preference_for_api_format("anthropic"), Pref::ResponsesThenChat);
  EXPECT_EQ(preference_for_api_format(std::nullopt), Pref::ResponsesThenChat);
}

TEST(MatchCopilotModel, Table) {
  const std::vector<CopilotModel> models = {
      model("claude-sonnet-4", kChat),   model("claude-sonnet-4.5", kChat), model("claude-opus-4.5", kChat),
      model("claude-opus-4.1", kChat),   model("claude-haiku-4.5", kChat),  model("gpt-5", kResponses, "OpenAI"),
  };
  struct Case {
    std::string requested;
    std::optional<std::size_t> chosen;  // index into models
    std::optional<std::string> rewritten;
  };
  const std::vector<Case> cases = {
      {"claude-sonnet-4-5-20250929", 1, "claude-sonnet-4.5"},
      {"CLAUDE-SONNET-4.5", 1, std::nullopt},
      {"claude-opus-4-20250514", 2, "claude-opus-4.5"},
      {"claude-sonnet-4-5[1m]", 1, "claude-sonnet-4.5"},
      {"claude-haiku-3", 4, "claude-haiku-4.5"},
      {"gpt-5", 5, std::nullopt},
      {"gpt-4o", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto match = match_copilot_model(c.requested, models, std::nullopt);
    ASSERT_EQ(match.has_value(), c.chosen.has_value()) << c.requested;
    if (!match) continue;
    EXPECT_EQ(match->model, &models[*c.chosen]) << c.requested;
    EXPECT_EQ(match->rewritten_id, c.rewritten) << c.requested;
  }
}

TEST(MatchCopilotModel, EqualVersionsTakeTheLaterModel) {
  const std::vector<CopilotModel> models = {model("claude-sonnet-4.5", kChat),
                                            model("claude-sonnet-4.5-preview", kChat)};
  auto match = match_copilot_model("claude-sonnet-5", models, std::nullopt);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->model, &models[1]);
  EXPECT_EQ(match->rewritten_id, "claude-sonnet-4.5-preview");
}

TEST(MatchCopilotModel, LargeContextModels) {
  const std::vector<CopilotModel> models = {model("claude-sonnet-4.5", kChat), model("claude-sonnet-4.5-1m", kChat),
                                            model("claude-sonnet-4", kChat)};
  auto exact = match_copilot_model("claude-sonnet-4-5[1m]", models, std::nullopt);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->model, &models[1]);
  EXPECT_EQ(exact->rewritten_id, "claude-sonnet-4.5-1m");
  // No exact large-context sonnet 4: the large-context family comes first, whatever its version.
  auto fallback = match_copilot_model("claude-sonnet-4-1m", models, std::nullopt);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->model, &models[1]);
}

TEST(MatchCopilotModel, MarkerRemovalWhenNoFamilyMatches) {
  const std::vector<CopilotModel> models = {model("gpt-5", kResponses, "OpenAI")};
  auto match = match_copilot_model("GPT-5[1m]", models, std::nullopt);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->model, &models[0]);
  EXPECT_EQ(match->rewritten_id, "gpt-5");
}

TEST(MatchCopilotModel, PreferenceFiltersOnlyTheFamilyFallback) {
  const std::vector<CopilotModel> models = {model("claude-opus-4.1", kChat), model("claude-opus-4.5", kResponses)};
  auto fallback = match_copilot_model("claude-opus-4-20250514", models, Pref::ChatOnly);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->model, &models[0]);
  auto unfiltered = match_copilot_model("claude-opus-4-20250514", models, std::nullopt);
  ASSERT_TRUE(unfiltered);
  EXPECT_EQ(unfiltered->model, &models[1]);

  auto exact = match_copilot_model("claude-opus-4.5", models, Pref::ChatOnly);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->model, &models[1]);
  auto resolved = resolve_model_with_format("claude-opus-4.5", models, Pref::ChatOnly);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->id, "claude-opus-4.5");
  EXPECT_EQ(resolved->endpoint, std::nullopt);
}

TEST(ResolveModelWithFormat, CopiesTheModelAndItsEndpoint) {
  const std::vector<CopilotModel> models = {model("claude-sonnet-4.5", {"/v1/messages", "/chat/completions"}),
                                            model("gpt-5", {"/chat/completions", "/responses"}, "OpenAI")};
  auto claude = resolve_model_with_format("claude-sonnet-4-5-20250929", models, Pref::ResponsesThenChat);
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->id, "claude-sonnet-4.5");
  EXPECT_EQ(claude->vendor, "Anthropic");
  EXPECT_EQ(claude->endpoint, (CopilotEndpointChoice{"/chat/completions", CopilotTransport::Chat}));
  auto gpt = resolve_model_with_format("gpt-5", models, Pref::ResponsesThenChat);
  ASSERT_TRUE(gpt);
  EXPECT_EQ(gpt->endpoint, (CopilotEndpointChoice{"/responses", CopilotTransport::Responses}));
  EXPECT_FALSE(resolve_model_with_format("o3", models, Pref::ResponsesThenChat));
}

TEST(ApplyCopilotModelNormalization, RewritesOnlyAClaudeDashId) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"messages":[],"model":"claude-opus-4-1","stream":true})",
       R"({"messages":[],"model":"claude-opus-4.1","stream":true})"},
      {R"({"messages":[]})", R"({"messages":[]})"},
      {R"({"model":7})", R"({"model":7})"},
      {R"({"model":"claude-sonnet-4.5"})", R"({"model":"claude-sonnet-4.5"})"},
      {R"(["claude-opus-4-1"])", R"(["claude-opus-4-1"])"},
  };
  for (const auto& [input, expected] : cases) {
    auto body = formats::json::parse(input);
    ASSERT_TRUE(body) << input;
    EXPECT_EQ(formats::json::write_compact(apply_copilot_model_normalization(std::move(*body))).value(), expected) << input;
  }
}

TEST(ApplyCopilotModelNormalization, TheInstalledRectifiersRunIt) {
  const RequestRectifiers rectifiers;
  const forwarder::RectifierHooks& hooks = rectifiers;
  boost::json::value body = formats::json::parse(R"({"model":"claude-sonnet-4-5-20250929"})").value();
  hooks.apply_copilot_model_normalization(body);
  EXPECT_EQ(formats::json::write_compact(body).value(), R"({"model":"claude-sonnet-4.5"})");
}

}  // namespace
}  // namespace vevodaz::proxy::providers::copilot_model_map
