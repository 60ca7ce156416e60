/*
 * Pins the strings other code depends on: the JSON of each error alternative, the escaping in
 * `debug_list`, and the tools' wire names with their mapping to engine kinds. Expected values are
 * written out as literals, so a changed word, key order or escape fails here.
 */
#include "tool-config/error.h"

#include <string>

#include <gtest/gtest.h>

#include "engine/formats/json/writer.h"

namespace vevodaz::tool_config {
namespace {

// Compares as compact text, so one string check covers the code, the message, any extra key and
// the key order.
std::string wire(const ToolConfigError& e) { return *formats::json::write_compact(e.to_wire()); }

TEST(ToolConfigError, EveryVariantHasItsCodeAndMessage) {
  struct Case {
    ToolConfigError error;
    std::string wire;
  };
  // One row per alternative of the variant; nothing ties the table to the variant, so a new
  // alternative needs its row added by hand. In the conflict row the names appear twice: quoted
  // inside the message, where JSON escapes the quotes again, and plain in "models".
  const Case cases[] = {
      {ToolConfigError::library(AppError::config("坏了")),
       R"({"code":"tool_config_failed","message":"tool library: 配置错误: 坏了"})"},
      {ToolConfigError::did_not("keep the imported provider"),
       R"({"code":"tool_config_failed","message":"the tool library did not keep the imported provider"})"},
      {ToolConfigError::unreadable(Tool::OpenCode, "bad file"),
       R"({"code":"tool_config_unreadable","message":"the tool library could not read OpenCode's config: bad file"})"},
      {ToolConfigError::model_required(Tool::Pi), R"({"code":"model_required","message":"Pi needs a model"})"},
      {ToolConfigError::nothing_to_switch_to(Tool::Gemini),
       R"({"code":"nothing_to_switch_to","message":"Gemini uses this provider and has no other to switch to"})"},
      {ToolConfigError::not_running(Tool::CursorByok),
       R"({"code":"tool_not_running","message":"CursorByok is not running, and only it can take the change"})"},
      {ToolConfigError::invalid_plan("baseUrl"),
       R"({"code":"invalid_plan","message":"the import plan has no usable `baseUrl`"})"},
      {ToolConfigError::unsupported(Tool::ClaudeDesktop),
       R"({"code":"tool_unsupported","message":"ClaudeDesktop has no writer yet"})"},
      {ToolConfigError::route_failed("port taken"),
       R"({"code":"local_route_failed","message":"the local route: port taken"})"},
      {ToolConfigError::failed("just this"), R"({"code":"tool_config_failed","message":"just this"})"},
      {ToolConfigError::conflict(Tool::CursorByok, {"a", "b"}),
       R"({"code":"tool_conflict","message":"CursorByok already has models of these names that vantrel did not write: [\"a\", \"b\"]","models":["a","b"]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire(c.error), c.wire);
}

TEST(ToolConfigError, ConflictListEscapesLikeADebugList) {
  EXPECT_EQ(debug_list({}), "[]");
  EXPECT_EQ(debug_list({"say \"hi\"", "back\\slash", "line\nbreak\ttab\r", std::string("nul\0x", 5), "esc\x1b",
                        "del\x7f", "c1\xc2\x85", "ü-ok", "it's"}),
            R"(["say \"hi\"", "back\\slash", "line\nbreak\ttab\r", "nul\0x", "esc\u{1b}", "del\u{7f}", "c1\u{85}", "ü-ok", "it's"])");
}

TEST(Tool, WireNamesAreExactAndInOrder) {
  // Paired with `kAllTools` by index, so the table needs an entry for each tool in the same order.
  const char* expected[] = {"claude-code", "claude-desktop", "codex",        "gemini",    "grok-build",  "open-code",
                            "open-claw",   "hermes",         "deepseek",     "pi",        "oh-my-pi",    "minimax-code",
                            "kimi-code",   "copilot-cli",    "work-buddy",   "cursor-byok", "vs-code"};
  for (std::size_t i = 0; i < kAllTools.size(); ++i) {
    EXPECT_EQ(wire_name(kAllTools[i]), expected[i]);
    EXPECT_EQ(parse_tool(expected[i]), kAllTools[i]);
  }
  // Parsing takes the whole string exactly: no case folding, no trimming, no prefixes, no
  // underscore for a hyphen.
  for (const char* near_miss : {"Claude-Code", " codex", "codex ", "cursor", "vs_code", "", "agy"}) {
    EXPECT_EQ(parse_tool(near_miss), std::nullopt) << near_miss;
  }
  // Covers two tools whose engine kind has another name, and two that have no engine kind at all.
  EXPECT_EQ(engine_kind(Tool::Deepseek), AppType::Dsh);
  EXPECT_EQ(engine_kind(Tool::OhMyPi), AppType::Omp);
  EXPECT_EQ(engine_kind(Tool::CursorByok), std::nullopt);
  EXPECT_EQ(engine_kind(Tool::VsCode), std::nullopt);
}

}  // namespace
}  // namespace vevodaz::tool_config
