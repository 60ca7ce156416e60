/*
 * Holds the bundled model templates and hands them out as raw text, as shared parsed objects or as
 * copies. Each object is parsed on first use and kept until the process ends. The DeepSeek catalog
 * also depends on the classic template, whose prompt is derived and written into each of its rows.
 * The JSON is built into the program, so a parse failure counts as a programming error and ends
 * the process instead of reaching the caller.
 */
#include "engine/tools/codex_config/templates.h"

#include <cstdio>
#include <cstdlib>

#include "engine/formats/json/reader.h"

namespace vevodaz::codex_config {

namespace generated {
// Defined in the source file the build generates from the pinned Codex program.
extern const std::string_view kClassicTemplateSource;
extern const std::string_view kClassicTemplateLicense;
// The names need extern here because a const at namespace scope is otherwise local to its own
// source file, and the definitions are in the generated one.
extern const std::string_view kClassicToolTemplate;
}  // namespace generated

namespace {

namespace json = boost::json;

// Searched for literally, inner spaces included, so a template that writes the marker with other
// spacing would keep it in the prompt.
constexpr std::string_view kPersonalityPlaceholder = "{{ personality }}";

// Ours: the smallest row Codex accepts for a model that speaks the Responses API natively.
constexpr std::string_view kNativeResponsesTemplate = R"({
  "slug": "native-responses-template",
  "display_name": "native-responses-template",
  "description": "native-responses-template",
  "base_instructions": "You are Codex, a coding agent in the user's terminal: read their code, use the tools you are given, finish the task.",
  "default_reasoning_level": "high",
  "supported_reasoning_levels": [
    {"effort": "none", "description": "Disable Thinking"},
    {"effort": "high", "description": "Enabled Thinking"}
  ],
  "shell_type": "shell_command",
  "visibility": "list",
  "supported_in_api": true,
  "priority": 0,
  "supports_reasoning_summaries": true,
  "default_reasoning_summary": "none",
  "support_verbosity": false,
  "truncation_policy": {"mode": "bytes", "limit": 10000},
  "supports_parallel_tool_calls": false,
  "supports_image_detail_original": false,
  "context_window": 262144,
  "max_context_window": 262144,
  "effective_context_window_percent": 95,
  "experimental_supported_tools": [],
  "input_modalities": ["text", "image"],
  "supports_search_tool": false
})";

// Ours as well: DeepSeek's two models as Codex rows. The prompt fields are filled from the classic
// template when the catalog is first parsed.
constexpr std::string_view kDeepSeekOfficialCatalog = R"({"models": [
  {
    "slug": "deepseek-flash",
    "display_name": "DeepSeek-Flash",
    "description": "DeepSeek's fast model for everyday coding",
    "default_reasoning_level": "high",
    "supported_reasoning_levels": [
      {"effort": "low", "description": "Fast responses with lighter reasoning"},
      {"effort": "high", "description": "Extra high reasoning depth for complex problems"},
      {"effort": "max", "description": "Maximum reasoning depth for the hardest problems"}
    ],
    "shell_type": "shell_command",
    "visibility": "list",
    "minimal_client_version": "0.144.0",
    "supported_in_api": true,
    "priority": 1,
    "additional_speed_tiers": [],
    "service_tiers": [],
    "default_service_tier": null,
    "availability_nux": null,
    "upgrade": null,
    "base_instructions": "",
    "model_messages": {
      "instructions_template": "",
      "instructions_variables": {"personality_default": "", "personality_friendly": "", "personality_pragmatic": ""},
      "approvals": null
    },
    "supports_reasoning_summaries": true,
    "reasoning_summary_format": "experimental",
    "default_reasoning_summary": "none",
    "support_verbosity": true,
    "default_verbosity": "low",
    "apply_patch_tool_type": "freeform",
    "web_search_tool_type": "text",
    "truncation_policy": {"mode": "tokens", "limit": 10000},
    "supports_parallel_tool_calls": true,
    "supports_image_detail_original": true,
    "context_window": 1048576,
    "max_context_window": 1048576,
    "effective_context_window_percent": 95,
    "auto_compact_token_limit": null,
    "experimental_supported_tools": [],
    "input_modalities": ["text", "image"],
    "supports_search_tool": false,
    "include_skills_usage_instructions": false,
    "include_plugin_usage_instructions": false,
    "prefer_websockets": false,
    "use_responses_lite": false,
    "auto_review_model_override": null,
    "comp_hash": "3000",
    "tool_mode": null,
    "multi_agent_version": "v2"
  },
  {
    "slug": "deepseek-v4-pro",
    "display_name": "DeepSeek-V4-Pro",
    "description": "DeepSeek's strongest model for hard, long tasks",
    "default_reasoning_level": "high",
    "supported_reasoning_levels": [
      {"effort": "low", "description": "Fast responses with lighter reasoning"},
      {"effort": "high", "description": "Extra high reasoning depth for complex problems"},
      {"effort": "max", "description": "Maximum reasoning depth for the hardest problems"}
    ],
    "shell_type": "shell_command",
    "visibility": "list",
    "minimal_client_version": "0.144.0",
    "supported_in_api": true,
    "priority": 2,
    "additional_speed_tiers": [],
    "service_tiers": [],
    "default_service_tier": null,
    "availability_nux": null,
    "upgrade": null,
    "base_instructions": "",
    "model_messages": {
      "instructions_template": "",
      "instructions_variables": {"personality_default": "", "personality_friendly": "", "personality_pragmatic": ""},
      "approvals": null
    },
    "supports_reasoning_summaries": true,
    "reasoning_summary_format": "experimental",
    "default_reasoning_summary": "none",
    "support_verbosity": true,
    "default_verbosity": "low",
    "apply_patch_tool_type": "freeform",
    "web_search_tool_type": "text",
    "truncation_policy": {"mode": "tokens", "limit": 10000},
    "supports_parallel_tool_calls": true,
    "supports_image_detail_original": false,
    "context_window": 1048576,
    "max_context_window": 1048576,
    "effective_context_window_percent": 95,
    "auto_compact_token_limit": null,
    "experimental_supported_tools": [],
    "input_modalities": ["text"],
    "supports_search_tool": false,
    "include_skills_usage_instructions": false,
    "include_plugin_usage_instructions": false,
    "prefer_websockets": false,
    "use_responses_lite": false,
    "auto_review_model_override": null,
    "comp_hash": "3000",
    "tool_mode": null,
    "multi_agent_version": "v2"
  }
]})";

// Writes the reason to stderr before aborting, so that the crash says which bundled text was at
// fault. Being noreturn lets parse_fixed go on to use its result without a further check.
[[noreturn]] void programming_error(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// For bundled text only, since any failure ends the process; input from a user must not come
// through here. The text must also be an object at the top level, so a valid JSON array is refused
// too. The object is moved out of the local parse result, which saves copying a large template.
json::object parse_fixed(std::string_view text, const char* what) {
  auto parsed = formats::json::parse(text);
  if (!parsed || !parsed->is_object()) programming_error(what);
  return std::move(parsed->as_object());
}

// Takes instructions_template from model_messages and puts the default personality where the
// placeholder stands. With "Hi. {{ personality }} Go." and the default "Be brief.", the result is
// "Hi. Be brief. Go." A template that is missing or not a string gives an empty prompt, not an
// error.
std::string derive_base_instructions(const json::object& classic) {
  const json::value* messages = classic.if_contains("model_messages");
  const json::value* tpl = messages && messages->is_object() ? messages->as_object().if_contains("instructions_template")
                                                             : nullptr;
  if (!tpl || !tpl->is_string()) return {};
  std::string text(tpl->get_string());
  const json::value* variables = messages->as_object().if_contains("instructions_variables");
  // Stays empty when the variables or the default are missing or of another type, in which case
  // the placeholder is simply deleted.
  std::string personality;
  if (variables && variables->is_object()) {
    const json::value* d = variables->as_object().if_contains("personality_default");
    if (d && d->is_string()) personality = std::string(d->get_string());
  }
  // Only the first placeholder is replaced, and a template without one is returned as it is. The
  // inserted text is not searched again.
  if (auto at = text.find(kPersonalityPlaceholder); at != std::string::npos) {
    text.replace(at, kPersonalityPlaceholder.size(), personality);
  }
  return text;
}

}  // namespace

std::string_view codex_classic_tool_template_text() { return generated::kClassicToolTemplate; }
std::string_view codex_native_responses_template_text() { return kNativeResponsesTemplate; }
std::string_view codex_classic_template_source() { return generated::kClassicTemplateSource; }
std::string_view codex_classic_template_license() { return generated::kClassicTemplateLicense; }

const json::object& codex_classic_tool_template_object() {
  // Initialising a function-local static is thread-safe, so concurrent first callers still parse
  // once. The object is allocated and never deleted, which keeps returned references valid even
  // while other statics are being destroyed at exit.
  static const json::object* parsed =
      new json::object(parse_fixed(generated::kClassicToolTemplate, "bundled classic tool template must be valid JSON"));
  return *parsed;
}

const json::object& codex_native_responses_template_object() {
  // Kept for the life of the process in the same way as the classic template, but parsed from the
  // text in this file and independent of the generated one.
  static const json::object* parsed = new json::object(
      parse_fixed(kNativeResponsesTemplate, "bundled codex native responses template must be valid JSON"));
  return *parsed;
}

const json::object& codex_deepseek_official_catalog_object() {
  // The lambda lets the rows be completed before the pointer is stored, so no caller can see a
  // catalog with empty prompts. After that the object is shared and const.
  static const json::object* parsed = [] {
    auto* catalog =
        new json::object(parse_fixed(kDeepSeekOfficialCatalog, "bundled DeepSeek official catalog must be valid JSON"));
    // This call parses the classic template if nothing has done so yet. The dependency must stay
    // one-way: if the classic template ever needed this catalog, the static would be entered again
    // during its own initialisation.
    const std::string prompt = codex_derived_base_instructions();
    // Both prompt fields of a row get the same finished text, with the personality already filled
    // in, in place of the empty strings in the literal. Rows added there need a model_messages
    // object, because it is accessed as one without a check.
    for (json::value& row : catalog->at("models").as_array()) {
      row.as_object()["base_instructions"] = prompt;
      row.as_object()["model_messages"].as_object()["instructions_template"] = prompt;
    }
    return catalog;
  }();
  return *parsed;
}

// These three return a deep copy that the caller may change freely. Code that only reads can use
// the _object variants and avoid copying the prompts.
json::value codex_classic_tool_template() { return codex_classic_tool_template_object(); }
json::value codex_native_responses_template() { return codex_native_responses_template_object(); }
json::value codex_deepseek_official_catalog() { return codex_deepseek_official_catalog_object(); }

// Derived anew on each call from the parsed template that is kept, so the caller owns the string.
std::string codex_derived_base_instructions() { return derive_base_instructions(codex_classic_tool_template_object()); }

}  // namespace vevodaz::codex_config
