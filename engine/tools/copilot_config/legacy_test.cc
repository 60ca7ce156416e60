// Older Copilot settings (the CLI's environment variables) read as cards, and the usage reader the
// provider record is handed for Copilot.
#include "engine/tools/copilot_config/legacy.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/provider.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/tools/usage_credentials.h"

namespace vevodaz::copilot_config {
namespace {

// A literal that does not parse records a failure and is read as JSON null, so the calling test
// runs on. EXPECT is used because ASSERT cannot leave a function that returns a value.
boost::json::value doc(std::string_view text) {
  auto v = formats::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(nullptr);
}

// Compares the converter's result as compact text, which pins the order of the members as well as
// their values. The first converted row gives the API version before the type, yet "type" must
// come out first.
TEST(CopilotLegacyTest, Converts) {
  struct Case {
    std::string in;
    // No value means that the converter must return nothing, which is different from returning a
    // card with an empty "models".
    std::optional<std::string> out;
  };
  // In these raw strings "\\n" reaches the converter as a backslash and an n, while "\n" and
  // "\r\n" become real line breaks. In the row that mixes them, "nocolon" and ": x" are dropped,
  // "B:" gives an empty value, and the later "A: 2" wins over "A: 1". A wire model equal to the
  // model id is left out ("m1"), and a different one is kept ("w" beside "mid").
  const std::vector<Case> cases = {
      {R"({"provider":{},"env":{"COPILOT_PROVIDER_BASE_URL":"u"}})", std::nullopt},
      {R"({"env":{"COPILOT_PROVIDER_BASE_URL":"  "}})", std::nullopt},
      {R"({"env":{"COPILOT_PROVIDER_BASE_URL":5}})", std::nullopt},
      {R"({"env":{"COPILOT_MODEL":"m"}})", std::nullopt},
      {R"({"env":[]})", std::nullopt},
      {R"({"models":[]})", std::nullopt},
      {R"("x")", std::nullopt},
      {R"({"env":{"COPILOT_PROVIDER_BASE_URL":" u ","COPILOT_PROVIDER_AZURE_API_VERSION":"v","COPILOT_PROVIDER_TYPE":"azure"}})",
       R"({"provider":{"type":"azure","baseUrl":"u","azure":{"apiVersion":"v"}},"models":[]})"},
      {R"({"provider":"text","env":{"COPILOT_PROVIDER_BASE_URL":"u"}})", R"({"provider":"text","models":[]})"},
      {R"({"env":{"COPILOT_PROVIDER_BASE_URL":"u","COPILOT_MODEL":"m1","COPILOT_PROVIDER_WIRE_MODEL":"m1","COPILOT_PROVIDER_MODEL_ID":"m1-id","COPILOT_PROVIDER_MAX_PROMPT_TOKENS":"+8192 ","COPILOT_PROVIDER_MAX_OUTPUT_TOKENS":"8,192"},"reasoningEffort":"high"})",
       R"({"provider":{"baseUrl":"u"},"models":[{"id":"m1","modelId":"m1-id","maxPromptTokens":8192}],"reasoningEffort":"high"})"},
      {R"({"env":{"COPILOT_PROVIDER_BASE_URL":"u","COPILOT_PROVIDER_WIRE_MODEL":"w","COPILOT_PROVIDER_MAX_PROMPT_TOKENS":"18446744073709551616"}})",
       R"({"provider":{"baseUrl":"u"},"models":[{"id":"w"}]})"},
      {R"({"env":{"COPILOT_PROVIDER_BASE_URL":"u","COPILOT_PROVIDER_MODEL_ID":"mid","COPILOT_PROVIDER_WIRE_MODEL":"w","COPILOT_PROVIDER_MAX_OUTPUT_TOKENS":"18446744073709551615"}})",
       R"({"provider":{"baseUrl":"u"},"models":[{"id":"mid","wireModel":"w","maxOutputTokens":18446744073709551615}]})"},
      {R"({"env":{"COPILOT_PROVIDER_BASE_URL":"u","COPILOT_PROVIDER_MAX_PROMPT_TOKENS":"5"}})",
       R"({"provider":{"baseUrl":"u"},"models":[]})"},
      {R"({"env":{"COPILOT_PROVIDER_BASE_URL":"u","COPILOT_PROVIDER_HEADERS":"A: 1\\nnocolon\\nB:\r\n: x\nA: 2"}})",
       R"({"provider":{"baseUrl":"u","headers":{"A":"2","B":""}},"models":[]})"},
      {R"({"env":{"COPILOT_PROVIDER_BASE_URL":"u","COPILOT_PROVIDER_HEADERS":"nocolon"}})",
       R"({"provider":{"baseUrl":"u"},"models":[]})"},
      {R"({"models":[{"id":"x"}],"env":{"COPILOT_PROVIDER_BASE_URL":"u","COPILOT_MODEL":"m","COPILOT_PROVIDER_API_KEY":" k ","COPILOT_PROVIDER_BEARER_TOKEN":"b","COPILOT_PROVIDER_WIRE_API":"responses","COPILOT_PROVIDER_TRANSPORT":"http","COPILOT_OTHER":"o"}})",
       R"({"provider":{"wireApi":"responses","transport":"http","baseUrl":"u","apiKey":"k","bearerToken":"b"},"models":[{"id":"x"}]})"},
  };
  for (const auto& c : cases) {
    auto out = convert_legacy_settings(doc(c.in));
    // This branch has to end with `continue`, because the lines below read the card through the
    // optional.
    if (!c.out) {
      EXPECT_FALSE(out.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(out.has_value()) << c.in;
    // A failed write turns into an empty text, so it shows as a mismatch with the expected card.
    EXPECT_EQ(formats::json::write_compact(*out).value_or(""), *c.out) << c.in;
  }
}

// Limits are given as text, and one that is no plain whole number is left out instead of failing
// the conversion. The value 18446744073709551616 is 2^64, one more than a 64-bit unsigned number
// holds, so it is dropped; "007" is read as decimal 7.
TEST(CopilotLegacyTest, TokenLimitTexts) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> value;
  };
  const std::vector<Case> cases = {
      {"+8192", 8192}, {"8192 ", 8192}, {"8,192", std::nullopt}, {"-1", std::nullopt}, {"+", std::nullopt},
      {"-", std::nullopt}, {"1.5", std::nullopt}, {"1e3", std::nullopt}, {"18446744073709551616", std::nullopt},
      {"007", 7},
  };
  for (const auto& c : cases) {
    // The text is pasted in without escaping, so a case must not contain a quote or a backslash.
    const std::string in = R"({"env":{"COPILOT_PROVIDER_BASE_URL":"u","COPILOT_MODEL":"m","COPILOT_PROVIDER_MAX_PROMPT_TOKENS":")" +
                           c.text + R"("}})";
    auto out = convert_legacy_settings(doc(in));
    ASSERT_TRUE(out.has_value());
    // COPILOT_MODEL is set in the input so that "models" has an entry 0 to look at. The reference
    // points into `out`.
    const auto& entry = out->at("models").at(0).as_object();
    if (c.value) {
      ASSERT_TRUE(entry.contains("maxPromptTokens")) << c.text;
      // Converts from whichever number kind the entry holds, so the test does not depend on signed
      // or unsigned storage.
      EXPECT_EQ(entry.at("maxPromptTokens").to_number<std::uint64_t>(), *c.value) << c.text;
    } else {
      EXPECT_FALSE(entry.contains("maxPromptTokens")) << c.text;
    }
  }
}

// One input separates the headers with a backslash and an n, the other with a real line break.
TEST(CopilotLegacyTest, HeadersOnOneLineOrManyAgree) {
  auto one = convert_legacy_settings(doc(R"({"env":{"COPILOT_PROVIDER_BASE_URL":"u","COPILOT_PROVIDER_HEADERS":"X-A: 1\\nX-B: two"}})"));
  auto many = convert_legacy_settings(doc(R"({"env":{"COPILOT_PROVIDER_BASE_URL":"u","COPILOT_PROVIDER_HEADERS":"X-A: 1\nX-B: two"}})"));
  ASSERT_TRUE(one && many);
  // Equality of JSON objects ignores the order of their members, so the text comparison below is
  // what pins the header order.
  EXPECT_EQ(*one, *many);
  EXPECT_EQ(formats::json::write_compact(one->at("provider").at("headers")).value(), R"({"X-A":"1","X-B":"two"})");
}

TEST(CopilotUsageCredentialsTest, CardLegacyAndNone) {
  struct Case {
    std::string settings;
    std::string base_url, api_key;
  };
  const std::vector<Case> cases = {
      {R"({"provider":{"baseUrl":"https://cp/","apiKey":"","bearerToken":"bt"}})", "https://cp/", "bt"},
      {R"({"provider":{"baseUrl":"https://cp","apiKey":"ak","bearerToken":"bt"}})", "https://cp", "ak"},
      {R"({"env":{"COPILOT_PROVIDER_BASE_URL":" https://legacy/ ","COPILOT_PROVIDER_API_KEY":"lk"}})", "https://legacy/",
       "lk"},
      {R"({"models":[]})", "", ""},
      {R"({"provider":"text","env":{"COPILOT_PROVIDER_BASE_URL":"u"}})", "", ""},
  };
  for (const auto& c : cases) {
    // The parentheses around the pair keep its comma from splitting the macro's arguments.
    EXPECT_EQ(usage_credentials(doc(c.settings)), (std::pair<std::string, std::string>{c.base_url, c.api_key}))
        << c.settings;
  }
}

TEST(CopilotUsageCredentialsTest, TheProviderRecordAsksTheModule) {
  // Installed here so that the test does not rely on another one having done it.
  tools::install_usage_credential_readers();
  Provider p{.id = "p", .settings_config = doc(R"({"provider":{"baseUrl":"https://cp//","apiKey":"k"}})")};
  EXPECT_EQ(p.resolve_usage_credentials(AppType::Copilot, [](const boost::json::value&) {
    return std::pair<std::string, std::string>();
  }),
            (std::pair<std::string, std::string>{"https://cp", "k"}));
}

}  // namespace
}  // namespace vevodaz::copilot_config
