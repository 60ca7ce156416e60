#include "engine/mode/contract.h"

#include <string>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/record.h"
#include "engine/formats/json/writer.h"
#include "engine/live/engine.h"
#include "engine/mode/env_switch.h"

namespace vevodaz::mode::contract {
namespace {

boost::json::object obj(std::string_view text) { return formats::json::parse(text).value().as_object(); }

live::project::ClaudeProjection fixed_form() {
  live::project::ClaudeProjection form;
  form.top = obj(R"({"modelPicker":{"replaceBuiltInOptions":true,"options":[]}})");
  form.env = obj(R"({"ANTHROPIC_MODEL":"glm-4.6","ANTHROPIC_BASE_URL":"http://127.0.0.1:15721",
                     "ANTHROPIC_AUTH_TOKEN":"PROXY_MANAGED"})");
  form.exclusive = obj(R"({"ENABLE_TOOL_SEARCH":true,"CLAUDE_CODE_MAX_CONTEXT_TOKENS":"128000"})");
  return form;
}

TEST(Contract, AFixedClaudeFormHasAFixedKey) {
  Contract c = claude(fixed_form());
  // The hashed document, byte for byte: pair lists sorted by name, "top" last.
  const std::string document =
      R"({"app":"claude","version":1,"env":[["ANTHROPIC_AUTH_TOKEN","PROXY_MANAGED"],)"
      R"(["ANTHROPIC_BASE_URL","http://127.0.0.1:15721"],["ANTHROPIC_MODEL","glm-4.6"]],)"
      R"("exclusive":[["CLAUDE_CODE_MAX_CONTEXT_TOKENS","128000"],["ENABLE_TOOL_SEARCH",true]],)"
      R"("top":[["modelPicker",{"replaceBuiltInOptions":true,"options":[]}]]})";
  EXPECT_EQ(live::sha256_hex(document), c.key);
  EXPECT_EQ(c.key, "dad54d8635b379d158d20e882d69acdf73f56f2e6a1bb4454ae81b85d81cb1c7");
  EXPECT_EQ(c.version, 1u);
  // The exclusive map is a copy in the form's own order, not sorted.
  EXPECT_EQ(formats::json::value_to_compact_text(c.exclusive),
            R"({"ENABLE_TOOL_SEARCH":true,"CLAUDE_CODE_MAX_CONTEXT_TOKENS":"128000"})");
}

TEST(Contract, AFixedGeminiProjectionHasAFixedKey) {
  auto c = gemini(boost::json::value(obj(R"({"env":{"GEMINI_API_KEY":"PROXY_MANAGED"},"authType":"gemini-api-key"})")));
  EXPECT_EQ(c.key, "256493f5f21fdce6903e105684934e89eaa3fbd512f1a0a5e3ce263c8d7cc678");
  EXPECT_TRUE(c.exclusive.empty());
}

TEST(Contract, PairListsAreInByteOrderOfTheName) {
  auto list = sorted(obj(R"({"B":1,"a":2,"A":3,"ab":4,"é":5,"z":6})"));
  EXPECT_EQ(formats::json::value_to_compact_text(list),
            R"([["A",3],["B",1],["a",2],["ab",4],["z",6],["é",5]])");
}

TEST(Contract, TheOrderOfAClaudeProvidersEntriesDoesNotChangeItsKey) {
  auto form = fixed_form();
  auto reordered = form;
  reordered.env = obj(R"({"ANTHROPIC_AUTH_TOKEN":"PROXY_MANAGED","ANTHROPIC_MODEL":"glm-4.6",
                          "ANTHROPIC_BASE_URL":"http://127.0.0.1:15721"})");
  EXPECT_EQ(claude(reordered).key, claude(form).key);
  auto changed = form;
  changed.env["ANTHROPIC_MODEL"] = "glm-4.5";
  EXPECT_NE(claude(changed).key, claude(form).key);
}

TEST(Contract, TopIsHashedOnlyWhenTheFormHasTopLevelKeys) {
  live::project::ClaudeProjection form;
  form.env = obj(R"({"A":"1"})");
  EXPECT_EQ(claude(form).key, key_of(formats::json::parse(R"({"app":"claude","version":1,"env":[["A","1"]],"exclusive":[]})").value()));
  form.top["modelPicker"] = boost::json::object{};
  EXPECT_EQ(claude(form).key, key_of(formats::json::parse(
                                  R"({"app":"claude","version":1,"env":[["A","1"]],"exclusive":[],"top":[["modelPicker",{}]]})")
                                  .value()));
}

TEST(Contract, MemberOrderCountsForDesktopGeminiAndGrok) {
  auto one = boost::json::value(obj(R"({"a":1,"b":{"x":1,"y":2}})"));
  auto other = boost::json::value(obj(R"({"a":1,"b":{"y":2,"x":1}})"));
  EXPECT_NE(claude_desktop(one).key, claude_desktop(other).key);
  EXPECT_NE(gemini(one).key, gemini(other).key);
  EXPECT_NE(grok(one).key, grok(other).key);
  // The tool's name is part of the document.
  EXPECT_NE(gemini(one).key, grok(one).key);
  EXPECT_NE(gemini(one).key, claude_desktop(one).key);
  for (const auto& c : {claude_desktop(one), gemini(one), grok(one)}) {
    EXPECT_EQ(c.version, 1u);
    EXPECT_TRUE(c.exclusive.empty());
    EXPECT_EQ(c.key.size(), 64u);
    EXPECT_EQ(c.key.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

TEST(EnvSwitch, ReadsSwitchesTheWayClaudeCodeDoes) {
  using controller::SwitchValue;
  struct Case {
    const char* json;
    SwitchValue want;
  };
  const Case cases[] = {
      {"true", SwitchValue::On},        {"false", SwitchValue::Off},      {"0", SwitchValue::Off},
      {"0.0", SwitchValue::Off},        {"-0.0", SwitchValue::Off},       {"2", SwitchValue::On},
      {"-1", SwitchValue::On},          {"0.5", SwitchValue::On},         {"\"1\"", SwitchValue::On},
      {"\" Yes \"", SwitchValue::On},   {"\"TRUE\"", SwitchValue::On},    {"\"on\"", SwitchValue::On},
      {"\"0\"", SwitchValue::Off},      {"\"No\"", SwitchValue::Off},     {"\"off\"", SwitchValue::Off},
      {"\"false\"", SwitchValue::Off},  {"\"\"", SwitchValue::Off},       {"\"  \"", SwitchValue::Off},
      {"\"enabled\"", SwitchValue::NotASwitch}, {"\"2\"", SwitchValue::NotASwitch},
      {"null", SwitchValue::NotASwitch}, {"[]", SwitchValue::NotASwitch}, {"{}", SwitchValue::NotASwitch},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(controller::env_switch_on(formats::json::parse(c.json).value()), c.want) << c.json;
  }
}

}  // namespace
}  // namespace vevodaz::mode::contract
