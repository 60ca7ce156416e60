// The three row templates of the Codex model catalog the engine carries.
//
//   boost::json::value row = codex_config::codex_classic_tool_template();   // a fresh copy to change
//   const boost::json::object& native = codex_config::codex_native_responses_template_object();
//   auto rows = codex_config::codex_deepseek_official_catalog().at("models").as_array();
//
// The classic tool template is Codex's own "gpt-5.5" row, taken from the pinned Codex program when
// the engine is built (scripts/codex_templates.py) and embedded; its system prompt's personality
// section is the "{{ personality }}" template with its variables. The native-responses template
// and the DeepSeek official catalog are ours; DeepSeek publishes no catalog, so its two rows carry
// the Codex system prompt with the default (empty) personality in both prompt fields.
//
// Each text is parsed once per process and kept; the accessors hand out copies or const views.
// A fixed text that does not parse is a programming error: the process stops with
// "bundled classic tool template must be valid JSON" (or the native / DeepSeek text).
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace vevodaz::codex_config {

// The JSON texts as embedded.
std::string_view codex_classic_tool_template_text();
std::string_view codex_native_responses_template_text();
// Where the classic tool template came from: "@openai/codex 0.177.3", and its licence "Apache-2.0".
std::string_view codex_classic_template_source();
std::string_view codex_classic_template_license();

// Parsed once, shared, never changed.
const boost::json::object& codex_classic_tool_template_object();
const boost::json::object& codex_native_responses_template_object();
const boost::json::object& codex_deepseek_official_catalog_object();

// Fresh copies to change.
boost::json::value codex_classic_tool_template();
boost::json::value codex_native_responses_template();
// {"models": [the "deepseek-flash" row, the "deepseek-v4-pro" row]}.
boost::json::value codex_deepseek_official_catalog();

// The classic template's instructions template with its personality placeholder replaced by the
// default personality (""): the Codex system prompt without a personality section.
std::string codex_derived_base_instructions();

// The API domain of DeepSeek's own service, which the DeepSeek official catalog is for.
inline constexpr std::string_view kDeepSeekApiDomain = "api.deepseek.com";

}  // namespace vevodaz::codex_config
