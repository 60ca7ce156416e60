// The checks of a Copilot CLI provider and of providers.json: one row per message (key and both
// texts exactly), then the edge cases of each rule.
#include "engine/tools/copilot_config/validation.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/tools/copilot_config/messages.h"

namespace vevodaz::copilot_config {
namespace {

namespace json = boost::json;

// Turns test text into a JSON value and fails the test if the text does not parse, so a typo in a
// case shows up as a parse failure and not as a puzzling validation error. A check that returns a
// value cannot use ASSERT_TRUE, which needs a void function, so the failure here is non-fatal and
// the caller carries on.
json::value parse_validation(std::string_view text) {
  auto v = formats::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  // After a failed parse the caller gets JSON null, which keeps the check callable; the test is
  // already marked as failed by then.
  return v.value_or(nullptr);
}

// Card-form settings of a valid provider with `provider_extra` appended to the card and
// `model_extra` to its one model.
std::string card(std::string_view provider_extra = "", std::string_view model_extra = "") {
  return std::string(R"({"provider":{"baseUrl":"https://api.example/v1")") + std::string(provider_extra) +
         R"(},"models":[{"id":"gpt-x")" + std::string(model_extra) + "}]}";
}

// A document with a card "main" and a card "side", `extra` appended to "main"'s model entry.
std::string document(std::string_view main_model_extra = "", std::string_view side_model_extra = "") {
  // The extras follow the "provider" member of a model and must start with a comma as well. The
  // main model is models[0] with the label "main/gpt-x", and the side model is models[1]. Cases
  // use the side one to show which rules stay quiet about a card that is not being saved.
  return std::string(R"({"providers":[{"name":"main","baseUrl":"https://a"},{"name":"side","baseUrl":"https://b"}],)") +
         R"("models":[{"id":"gpt-x","provider":"main")" + std::string(main_model_extra) +
         R"(},{"id":"s","provider":"side")" + std::string(side_model_extra) + "}]}";
}

// One expected failure. The texts are compared in full, so a change of wording, spacing or
// quotation marks in a message must be made here too.
struct Row {
  std::string name;
  // Held as a callable so that the check runs inside the loop, under the trace of its own row, and
  // not while the table is being built.
  std::function<Result<void>()> check;
  std::string key;
  std::string zh;
  std::string en;
};

// The settings decide which form is tested: a "provider" member, even a null one, leads to the
// card rules, anything else to the env rules. The default id "main" is why the expected labels
// read provider "main".
Result<void> validate_one(std::string settings, std::string id = "main") { return validate_provider(id, parse_validation(settings)); }
// Leaving out the id runs only the rules that hold for every card in the document; giving one adds
// the stricter rules for that card and its models. A case about unknown fields, token limits or
// system messages therefore has to pass an id, or the check would succeed.
Result<void> validate_doc(std::string text, std::optional<std::string> id = std::nullopt) {
  // The view points into the parameter `id`, which lives until the call has returned. The optional
  // is spelled out so that both branches of the conditional have a common type.
  return validate_document(parse_validation(text), id ? std::optional<std::string_view>(*id) : std::nullopt);
}

// Each row triggers one message. V rows cover the settings and the env form, C rows the card form,
// D rows the document, H rows the shared checks, S rows the system message and G rows the
// default-model guard. Because a check stops at the first rule that fails, some rows also fix the
// order: D5 has an empty name and no baseUrl, and the missing name is what gets reported.
TEST(CopilotValidationTable, EveryMessageRow) {
  // The D, H and S rows all share this key, so only their texts tell one failed rule from another.
  const std::string inv = "copilot.providers.invalid";
  // The values sit right at the edge of their rules where they can. D14 sets window and output
  // both to 8, and since the output must be strictly smaller, equality is refused. D9 and D10 use
  // a single space, which counts as missing just as an empty text would. V2 writes "Low" with a
  // capital, which shows that the effort is matched by case.
  const std::vector<Row> rows = {
      {"V1", [] { return validate_one("[]"); }, "copilot.validation.not_object", "GitHub Copilot CLI 配置必须是 JSON 对象",
       "GitHub Copilot CLI configuration must be a JSON object"},
      {"V2", [] { return validate_one(R"({"reasoningEffort":"Low"})"); }, "copilot.validation.invalid_reasoning_effort",
       "推理强度只能是 none / minimal / low / medium / high / xhigh / max",
       "Reasoning effort must be one of none / minimal / low / medium / high / xhigh / max"},
      {"V3", [] { return validate_one(R"({"env":[]})"); }, "copilot.validation.env_not_object",
       "GitHub Copilot CLI 的 env 必须是对象", "GitHub Copilot CLI env must be an object"},
      {"V4", [] { return validate_one(R"({"env":{"COPILOT_MODEL":"a\nb"}})"); }, "copilot.validation.env_multiline",
       "GitHub Copilot CLI 环境变量 COPILOT_MODEL 不能包含控制字符",
       "GitHub Copilot CLI environment variable COPILOT_MODEL must not contain control characters"},
      {"V5", [] { return validate_one(R"({"env":{"COPILOT_MODEL":3}})"); }, "copilot.validation.env_not_string",
       "GitHub Copilot CLI 环境变量 COPILOT_MODEL 必须是字符串",
       "GitHub Copilot CLI environment variable COPILOT_MODEL must be a string"},
      {"C1", [] { return validate_one(card(), "a b"); }, "copilot.validation.invalid_provider_id",
       "供应商 ID「a b」不可用：不能为空，不能含 / 、空白或控制字符，最多 64 个字符",
       "Provider ID \"a b\" is invalid: it must be non-empty, without /, whitespace or control characters, and at most "
       "64 characters"},
      {"C2", [] { return validate_one(R"({"provider":null})"); }, "copilot.validation.provider_not_object",
       "自带模型的 provider 必须是对象", "The bring-your-own-model provider must be an object"},
      {"C3", [] { return validate_one(R"({"provider":{"baseUrl":"ftp://x"},"models":[{"id":"m"}]})"); },
       "copilot.validation.invalid_base_url", "接口地址不是有效的 http(s) 地址: ftp://x",
       "The endpoint is not a valid http(s) URL: ftp://x"},
      {"C4", [] { return validate_one(R"({"provider":{"baseUrl":"https://a"},"models":[]})"); },
       "copilot.validation.missing_model", "自带模型至少要有一个模型",
       "Bring-your-own-model providers need at least one model"},
      {"C5", [] { return validate_one(card(R"(,"headers":{"X-Team":"a\nb"})")); }, "copilot.validation.control_chars",
       "providers[0].headers.X-Team 不能包含换行等控制字符",
       "providers[0].headers.X-Team must not contain control characters such as line breaks"},
      {"D1", [] { return validate_doc("[]"); }, inv, "providers.json 必须是 JSON 对象", "providers.json must be a JSON object"},
      {"D2", [] { return validate_doc(R"({"providers":{}})"); }, inv, "providers.json 的 providers 必须是数组",
       "providers in providers.json must be an array"},
      {"D3", [] { return validate_doc(R"({"models":"x"})"); }, inv, "providers.json 的 models 必须是数组",
       "models in providers.json must be an array"},
      {"D4", [] { return validate_doc(R"({"providers":[{"name":"a","baseUrl":"u"},3]})"); }, inv, "providers[1] 必须是对象",
       "providers[1] must be an object"},
      {"D5", [] { return validate_doc(R"({"providers":[{"name":""}]})"); }, inv, "providers[0] 缺少 name",
       "providers[0] is missing name"},
      {"D6", [] { return validate_doc(R"({"providers":[{"name":"a/b","baseUrl":"u"}]})"); }, inv, "供应商「a/b」 的名字不能含 /",
       "The name of provider \"a/b\" must not contain /"},
      {"D7", [] { return validate_doc(R"({"providers":[{"name":"a","baseUrl":"u"},{"name":"a","baseUrl":"u"}]})"); }, inv,
       "供应商「a」 重名", "Duplicate provider \"a\""},
      {"D8", [] { return validate_doc(R"({"providers":[{"name":"a","baseUrl":"u","transport":"websockets"}]})"); }, inv,
       "供应商「a」 用 websockets 时 wireApi 必须是 responses",
       "provider \"a\" uses websockets, which needs wireApi \"responses\""},
      {"D9", [] { return validate_doc(R"({"providers":[{"name":"a","baseUrl":" "}]})"); }, inv, "供应商「a」 缺少 baseUrl",
       "provider \"a\" is missing baseUrl"},
      {"D10", [] { return validate_doc(R"({"models":[{"id":" ","provider":"a"}]})"); }, inv, "models[0] 缺少 id",
       "models[0] is missing id"},
      {"D11", [] { return validate_doc(R"({"models":[{"id":"m"}]})"); }, inv, "模型「m」缺少 provider",
       "Model \"m\" is missing provider"},
      {"D12", [] { return validate_doc(R"({"models":[{"id":"m","provider":"a"}]})"); }, inv,
       "模型「m」引用了不存在的供应商「a」", "Model \"m\" refers to a provider that does not exist: \"a\""},
      {"D13", [] { return validate_doc(R"({"providers":[{"name":"a","baseUrl":"u"}],"models":[{"id":"m","provider":"a"},{"id":"m","provider":"a"}]})"); },
       inv, "供应商「a」下的模型「m」重复", "Duplicate model \"m\" under provider \"a\""},
      {"D14", [] { return validate_doc(document(R"(,"maxContextWindowTokens":8,"maxOutputTokens":8)"), "main"); }, inv,
       "model \"main/gpt-x\" 的最大输出必须小于上下文窗口，才能为输入留出空间",
       "maxOutputTokens of model \"main/gpt-x\" must be smaller than maxContextWindowTokens to leave room for input"},
      {"H1", [] { return validate_doc(R"({"providers":[{"name":"main","baseUrl":"u","type":"bedrock"}]})"); }, inv,
       "provider \"main\" 的 type 只能是 openai / azure / anthropic",
       "type of provider \"main\" must be one of openai / azure / anthropic"},
      {"H2", [] { return validate_doc(R"({"providers":[{"name":"main","baseUrl":"u","headers":{"a":1}}]})"); }, inv,
       "provider \"main\" 的 headers 必须是an object of strings", "headers of provider \"main\" must be an object of strings"},
      {"H3", [] { return validate_doc(R"({"providers":[{"name":"main","baseUrl":"u","extra":1}]})", "main"); }, inv,
       "供应商「main」 有 Copilot 不认的字段「extra」（会导致 Copilot 无法启动）",
       "供应商「main」 has a field Copilot does not accept: \"extra\" (Copilot would fail to start)"},
      {"S1", [] { return validate_doc(document(R"(,"systemMessage":{"mode":"prepend"})"), "main"); }, inv,
       "model \"main/gpt-x\".systemMessage.mode 必须是 append、replace 或 customize",
       "model \"main/gpt-x\".systemMessage.mode must be append, replace, or customize"},
      {"S2", [] { return validate_doc(document(R"(,"systemMessage":{"mode":"replace"})"), "main"); }, inv,
       "model \"main/gpt-x\".systemMessage.content 在 replace 模式下必须是字符串",
       "model \"main/gpt-x\".systemMessage.content must be a string in replace mode"},
      {"S3", [] { return validate_doc(document(R"(,"systemMessage":{"mode":"customize","sections":[]})"), "main"); }, inv,
       "model \"main/gpt-x\".systemMessage.sections 必须是对象",
       "model \"main/gpt-x\".systemMessage.sections must be an object"},
      {"S4", [] { return validate_doc(document(R"(,"systemMessage":{"mode":"customize","sections":{"tone":{"content":"x"}}})"), "main"); },
       inv, "model \"main/gpt-x\".systemMessage.sections.tone 缺少 action",
       "model \"main/gpt-x\".systemMessage.sections.tone is missing action"},
      {"G1", [] { return check_default("main/gpt-x", parse_validation(document()), "main", std::nullopt); },
       "copilot.provider.default_cannot_remove",
       "「main」是 GitHub Copilot CLI 当前的默认模型，先在 Copilot 里用 /model 换一个再移除",
       "\"main\" is GitHub Copilot CLI's current default model. Select another model with /model in Copilot before "
       "removing it"},
      {"G2", [] { return check_default("main/gpt-x", parse_validation(document()), "main", parse_validation(R"({"provider":{"baseUrl":"https://a"},"models":[{"id":"gpt-y"}]})")); },
       "copilot.provider.default_model_cannot_drop",
       "「main/gpt-x」是 GitHub Copilot CLI 当前的默认模型，不能从这张卡里去掉；先在 Copilot 里用 /model 换一个再改",
       "\"main/gpt-x\" is GitHub Copilot CLI's current default model and cannot be dropped from this card. Select "
       "another model with /model in Copilot first"},
  };
  for (const Row& row : rows) {
    // Adds the row name to any failure below, since all rows share the same source lines.
    SCOPED_TRACE(row.name);
    auto result = row.check();
    // Fatal, because a check that passed has no error to read in the lines that follow. It ends
    // the whole test, so rows after the first one that wrongly passes are not run.
    ASSERT_FALSE(result.has_value());
    const auto* localized_error = result.error().as<AppError::Localized>();
    // Guards the dereferences below: the pointer is null when the error is of another kind than a
    // localized one. The streamed text then shows what came back instead.
    ASSERT_NE(localized_error, nullptr) << result.error().to_string();
    // These three are non-fatal, so one run reports every part of the message that differs.
    EXPECT_EQ(localized_error->key, row.key);
    EXPECT_EQ(localized_error->zh, row.zh);
    EXPECT_EQ(localized_error->en, row.en);
  }
}

// Ties the order of the table to the values of the text enum: the row at position n must carry the
// value n. A repeated, swapped or skipped row puts the two out of step and fails at that position.
TEST(CopilotValidationTable, EveryTextOnceInTheTable) {
  std::size_t i = 0;
  for (const TextRow& row : text_table()) {
    // The counter moves on inside the comparison, once per row; the first row has to be the enum
    // value 0.
    EXPECT_EQ(static_cast<std::size_t>(row.text), i++);
    EXPECT_TRUE(row.key.starts_with("copilot.")) << row.key;
    EXPECT_FALSE(row.zh.empty());
    EXPECT_FALSE(row.en.empty());
  }
}

// Edge cases of each rule: "" means the check passes, otherwise the error's English text.
struct Edge {
  std::string name;
  // May capture locals of the test by reference, because the list is run to its end within the
  // statement that builds it.
  std::function<Result<void>()> check;
  // Only the English text is compared here; the key and the Chinese text are covered by the table
  // test above.
  std::string en;
};

// Runs the cases in order. The fatal assertions need a void function and return from this helper
// only: the remaining cases of the list are skipped, while the calling test goes on after the
// call.
void expect_edges(const std::vector<Edge>& edges) {
  for (const Edge& e : edges) {
    SCOPED_TRACE(e.name);
    auto result = e.check();
    if (e.en.empty()) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a result that holds no error.
      EXPECT_TRUE(result.has_value()) << result.error().to_string();
    } else {
      ASSERT_FALSE(result.has_value());
      const auto* l = result.error().as<AppError::Localized>();
      ASSERT_NE(l, nullptr) << result.error().to_string();
      EXPECT_EQ(l->en, e.en);
    }
  }
}

// The id rules work on characters and not on bytes: the no-break space, the ideographic space and
// U+0085 each take several bytes in UTF-8 and are still refused. For the base URL, the message
// repeats the text as it was given, with its outer spaces, and an absent one appears as nothing
// after the colon. The last case has both an empty model list and an unknown field "bogus"; the
// model error wins because the card rules run before the document rules.
TEST(CopilotValidationEdges, ProviderIdsAndBaseUrls) {
  const std::string c1 = "Provider ID \"{}\" is invalid: it must be non-empty, without /, whitespace or control "
                         "characters, and at most 64 characters";
  // Works on a copy of the template and puts the id in place of the two characters "{}", so "a/b"
  // gives: Provider ID "a/b" is invalid, and so on. It is called while the list is being built, so
  // the cases hold finished texts.
  auto id_error = [&](std::string id) { return std::string(c1).replace(c1.find("{}"), 2, id); };
  std::string chinese64;
  // This character takes three bytes in UTF-8, so the id is 64 characters but 192 bytes long. A
  // limit counted in bytes would refuse it.
  for (int i = 0; i < 64; ++i) chinese64 += "模";
  expect_edges({
      {"64 characters", [] { return validate_one(card(), std::string(64, 'a')); }, ""},
      {"65 characters", [] { return validate_one(card(), std::string(65, 'a')); }, id_error(std::string(65, 'a'))},
      {"64 Chinese characters", [&] { return validate_one(card(), chinese64); }, ""},
      {"a slash", [] { return validate_one(card(), "a/b"); }, id_error("a/b")},
      {"a no-break space", [] { return validate_one(card(), "a\u00a0b"); }, id_error("a\u00a0b")},
      {"an ideographic space", [] { return validate_one(card(), "a\u3000b"); }, id_error("a\u3000b")},
      {"a C1 control", [] { return validate_one(card(), "a\u0085b"); }, id_error("a\u0085b")},
      {"empty", [] { return validate_one(card(), ""); }, id_error("")},
      {"HTTPS in capitals", [] { return validate_one(R"({"provider":{"baseUrl":"HTTPS://API.example"},"models":[{"id":"m"}]})"); },
       ""},
      {"ftp", [] { return validate_one(R"({"provider":{"baseUrl":"ftp://a"},"models":[{"id":"m"}]})"); },
       "The endpoint is not a valid http(s) URL: ftp://a"},
      {"no scheme", [] { return validate_one(R"({"provider":{"baseUrl":"api.example.com"},"models":[{"id":"m"}]})"); },
       "The endpoint is not a valid http(s) URL: api.example.com"},
      {"absent", [] { return validate_one(R"({"provider":{},"models":[{"id":"m"}]})"); },
       "The endpoint is not a valid http(s) URL: "},
      {"untrimmed in the message", [] { return validate_one(R"({"provider":{"baseUrl":" mailto:x "},"models":[{"id":"m"}]})"); },
       "The endpoint is not a valid http(s) URL:  mailto:x "},
      {"no model before any document",
       [] { return validate_one(R"({"provider":{"baseUrl":"https://a","bogus":1},"models":[]})"); },
       "Bring-your-own-model providers need at least one model"},
  });
}

// The effort is trimmed before it is compared, so " xhigh " passes, and blank or null counts as
// not set; the number 3 gets the same message as a wrong word. In the env form a tab is refused
// even in the headers variable, where CR and LF pass. The control character in a model key turns
// up again in the reported path, which is why the expected text holds a raw \a. In the last case
// the null provider picks the card form, so the env member beside it does not matter.
TEST(CopilotValidationEdges, SettingsAndEnvForm) {
  expect_edges({
      {"header with a line feed on the card", [] { return validate_one(card(R"(,"headers":{"X-Team":"a\nb"})")); },
       "providers[0].headers.X-Team must not contain control characters such as line breaks"},
      {"control char in a model key", [] { return validate_one(card("", ",\"a\\u0007\":1")); },
       "models[0].a\a must not contain control characters such as line breaks"},
      {"header variable with line breaks", [] { return validate_one(R"({"env":{"COPILOT_PROVIDER_HEADERS":"A: 1\r\nB: 2"}})"); },
       ""},
      {"header variable with a tab", [] { return validate_one(R"({"env":{"COPILOT_PROVIDER_HEADERS":"A:\t1"}})"); },
       "GitHub Copilot CLI environment variable COPILOT_PROVIDER_HEADERS must not contain control characters"},
      {"reasoning effort blank", [] { return validate_one(R"({"reasoningEffort":"  "})"); }, ""},
      {"reasoning effort null", [] { return validate_one(R"({"reasoningEffort":null})"); }, ""},
      {"reasoning effort trimmed", [] { return validate_one(R"({"reasoningEffort":" xhigh "})"); }, ""},
      {"reasoning effort number", [] { return validate_one(R"({"reasoningEffort":3})"); },
       "Reasoning effort must be one of none / minimal / low / medium / high / xhigh / max"},
      {"no env", [] { return validate_one("{}"); }, ""},
      {"null env member", [] { return validate_one(R"({"env":{"COPILOT_MODEL":null}})"); }, ""},
      {"number env member", [] { return validate_one(R"({"env":{"COPILOT_MODEL":1}})"); },
       "GitHub Copilot CLI environment variable COPILOT_MODEL must be a string"},
      {"null provider is the card form", [] { return validate_one(R"({"provider":null,"env":{}})"); },
       "The bring-your-own-model provider must be an object"},
  });
}

// Cases built with card() go through the provider check and so get the strict rules for "main";
// those with document() get them only when an id is passed. Token counts are checked for type and
// range on any card: 4294967295 is the largest value of 32 bits and passes, one more fails, and
// 2.0 passes as a whole number while 1.5 does not. Null is not treated alike everywhere: a null
// "type" is refused, a null "mode" in a system message is accepted. For the id "a/b", the unknown
// field is reported before the slash in the name.
TEST(CopilotValidationEdges, DocumentRules) {
  expect_edges({
      {"websockets without wireApi", [] { return validate_one(card(R"(,"transport":"websockets")")); },
       "provider \"main\" uses websockets, which needs wireApi \"responses\""},
      {"websockets with responses", [] { return validate_one(card(R"(,"transport":"websockets","wireApi":"responses")")); },
       ""},
      {"type null", [] { return validate_one(card(R"(,"type":null)")); },
       "type of provider \"main\" must be one of openai / azure / anthropic"},
      {"header value a number", [] { return validate_one(card(R"(,"headers":{"a":1})")); },
       "headers of provider \"main\" must be an object of strings"},
      {"a boolean flag", [] { return validate_one(card(R"(,"hasBearerTokenProvider":"yes")")); },
       "hasBearerTokenProvider of provider \"main\" must be a boolean"},
      {"unknown key on the saved card", [] { return validate_one(card(R"(,"region":"eu")")); },
       "供应商「main」 has a field Copilot does not accept: \"region\" (Copilot would fail to start)"},
      {"unknown key on the saved card's model", [] { return validate_one(card("", R"(,"vendor":"x")")); },
       "models[0] has a field Copilot does not accept: \"vendor\" (Copilot would fail to start)"},
      {"unknown keys on another provider",
       [] {
         // The unknown fields "region" and "vendor" belong to "side" while "main" is the card
         // being saved, so neither is reported.
         return validate_doc(R"({"providers":[{"name":"main","baseUrl":"u"},{"name":"side","baseUrl":"u","region":1}],)"
                    R"("models":[{"id":"s","provider":"side","vendor":2}]})",
                    "main");
       },
       ""},
      {"unknown key before the slash",
       [] { return validate_doc(R"({"providers":[{"name":"a/b","baseUrl":"u","x":1}]})", "a/b"); },
       "供应商「a/b」 has a field Copilot does not accept: \"x\" (Copilot would fail to start)"},
      {"one id under two providers",
       [] {
         // A model is identified by its provider together with its id: a/m and b/m are two models,
         // whereas row D13 repeats a/m and is refused.
         return validate_doc(R"({"providers":[{"name":"a","baseUrl":"u"},{"name":"b","baseUrl":"u"}],)"
                    R"("models":[{"id":"m","provider":"a"},{"id":"m","provider":"b"}]})");
       },
       ""},
      {"maxPromptTokens 4294967295", [] { return validate_doc(document(R"(,"maxPromptTokens":4294967295)")); }, ""},
      {"maxPromptTokens 2.0", [] { return validate_doc(document(R"(,"maxPromptTokens":2.0)")); }, ""},
      {"maxPromptTokens 4294967296", [] { return validate_doc(document(R"(,"maxPromptTokens":4294967296)")); },
       "maxPromptTokens of model \"main/gpt-x\" must be a whole number from 0 to 4294967295"},
      {"maxPromptTokens 1.5", [] { return validate_doc(document(R"(,"maxPromptTokens":1.5)")); },
       "maxPromptTokens of model \"main/gpt-x\" must be a whole number from 0 to 4294967295"},
      {"maxPromptTokens -1", [] { return validate_doc(document(R"(,"maxPromptTokens":-1)")); },
       "maxPromptTokens of model \"main/gpt-x\" must be a whole number from 0 to 4294967295"},
      {"output equal to window on another card",
       [] { return validate_doc(document("", R"(,"maxContextWindowTokens":8,"maxOutputTokens":8)"), "main"); }, ""},
      {"output below window", [] { return validate_doc(document(R"(,"maxContextWindowTokens":8,"maxOutputTokens":7)"), "main"); },
       ""},
      {"only the window", [] { return validate_doc(document(R"(,"maxContextWindowTokens":8)"), "main"); }, ""},
      {"sections in append mode", [] { return validate_doc(document(R"(,"systemMessage":{"mode":"append","sections":{}})"), "main"); },
       "model \"main/gpt-x\".systemMessage has a field Copilot does not accept: \"sections\" (Copilot would fail to start)"},
      {"an action outside the four",
       [] { return validate_doc(document(R"(,"systemMessage":{"mode":"customize","sections":{"tone":{"action":"merge"}}})"), "main"); },
       "action of model \"main/gpt-x\".systemMessage.sections.tone must be one of append / prepend / replace / remove"},
      {"a section that is not an object",
       [] { return validate_doc(document(R"(,"systemMessage":{"mode":"customize","sections":{"tone":1}})"), "main"); },
       "model \"main/gpt-x\".systemMessage.sections.tone must be an object"},
      {"content that is not text", [] { return validate_doc(document(R"(,"systemMessage":{"content":1})"), "main"); },
       "content of model \"main/gpt-x\".systemMessage must be a string"},
      {"null mode, null content, null sections",
       [] { return validate_doc(document(R"(,"systemMessage":{"mode":null,"content":null})"), "main"); }, ""},
      {"system message of another card", [] { return validate_doc(document("", R"(,"systemMessage":{"mode":"x"})"), "main"); },
       ""},
  });
}

// The guard acts only when the part before the slash names the card being changed. "main" has no
// slash and "/main" has an empty card name, so neither blocks the removal, although both contain
// the name of an existing card.
TEST(CopilotValidationEdges, DefaultModelGuard) {
  const json::value d = parse_validation(document());
  // The new settings that still list gpt-x, so saving them keeps the selection "main/gpt-x" valid.
  const auto with = parse_validation(card());
  auto without = parse_validation(card());
  // Renames the one model to gpt-y. The card itself stays, but the selected id is gone from it,
  // which calls for the "cannot be dropped" message and not the one about removal.
  without.at("models").at(0).as_object()["id"] = "gpt-y";
  expect_edges({
      {"remove the selected card", [&] { return check_default("main/gpt-x", d, "main", std::nullopt); },
       "\"main\" is GitHub Copilot CLI's current default model. Select another model with /model in Copilot before "
       "removing it"},
      {"drop the selected model", [&] { return check_default("main/gpt-x", d, "main", without); },
       "\"main/gpt-x\" is GitHub Copilot CLI's current default model and cannot be dropped from this card. Select "
       "another model with /model in Copilot first"},
      {"keep the selected model", [&] { return check_default("main/gpt-x", d, "main", with); }, ""},
      {"another card", [&] { return check_default("main/gpt-x", d, "side", std::nullopt); }, ""},
      {"no slash", [&] { return check_default("main", d, "main", std::nullopt); }, ""},
      {"empty owner", [&] { return check_default("/main", d, "main", std::nullopt); }, ""},
      {"nothing selected", [&] { return check_default(std::nullopt, d, "main", std::nullopt); }, ""},
  });
}

TEST(CopilotValidationEdges, FirstControlCharacterPaths) {
  // U+007F is the first character of the upper control range. The clean text in a[0] is passed
  // over, and the index in the path counts from zero.
  EXPECT_EQ(first_control_char(parse_validation(R"({"a":[{"b":"ok"},{"c":"x\u007f"}]})")), "a[1].c");
  // The line feed under "b" is not reached, or the path would go on with ".b"; the key is reported
  // by itself.
  EXPECT_EQ(first_control_char(parse_validation(R"({"a\u0001":{"b":"\n"}})")), "a\x01");
  // U+009F is the last character of the range. With an array at the root, the path starts with the
  // index and has no name or dot before it.
  EXPECT_EQ(first_control_char(parse_validation(R"(["\u009f"])")), "[0]");
  // U+00A0 comes right after the range and passes, which fixes its upper end. Numbers and null
  // hold no text to look at.
  EXPECT_EQ(first_control_char(parse_validation(R"({"a":"\u00a0","b":1,"c":null})")), std::nullopt);
}

}  // namespace
}  // namespace vevodaz::copilot_config
