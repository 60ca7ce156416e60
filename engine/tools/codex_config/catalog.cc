#include "engine/tools/codex_config/catalog.h"

#include <array>
#include <charconv>
#include <locale>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "engine/core/model_capabilities.h"
#include "engine/core/unicode_text.h"
#include "engine/tools/codex_config/config_values.h"
#include "engine/tools/codex_config/templates.h"

namespace vevodaz::codex_config {
namespace {

namespace json = boost::json;

constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kReasoningLevels = {{
    {"none", "Disable Thinking"},
    {"minimal", "Minimal reasoning"},
    {"low", "Fast responses with lighter reasoning"},
    {"medium", "Balances speed and reasoning depth for everyday tasks"},
    {"high", "Greater reasoning depth for complex problems"},
    {"xhigh", "Extra high reasoning depth for complex problems"},
    {"max", "Maximum reasoning depth for the hardest problems"},
    {"ultra", "Ultra reasoning depth"},
}};

// The camelCase member, else (only when that is absent) its snake_case twin.
const json::value* field(const json::object& entry, std::string_view camel, std::string_view snake) {
  if (const json::value* v = entry.if_contains(camel)) return v;
  return entry.if_contains(snake);
}

std::optional<std::string> trimmed_text(const json::value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  std::string_view text = trim_unicode_whitespace(std::string_view(v->get_string()));
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// A non-negative integer, or a text of decimal digits (optional "+") that fits 64 bits.
std::optional<std::uint64_t> window_value(const json::value* v) {
  if (!v) return std::nullopt;
  std::optional<std::uint64_t> n;
  if (v->is_uint64()) {
    n = v->get_uint64();
  } else if (v->is_int64()) {
    if (v->get_int64() >= 0) n = static_cast<std::uint64_t>(v->get_int64());
  } else if (v->is_string()) {
    std::string_view text = trim_unicode_whitespace(std::string_view(v->get_string()));
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t parsed = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    n = parsed;
  }
  if (!n || *n == 0) return std::nullopt;
  return n;
}

std::optional<std::vector<std::string>> string_elements(const json::value* v, bool trim) {
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const json::value& e : v->get_array()) {
    if (!e.is_string()) continue;
    if (!trim) {
      out.emplace_back(e.get_string());
      continue;
    }
    std::string_view text = trim_unicode_whitespace(std::string_view(e.get_string()));
    if (!text.empty()) out.emplace_back(text);
  }
  return out;
}

std::optional<CodexCatalogModelSpec> read_spec(const json::object& entry) {
  CodexCatalogModelSpec spec;
  auto model = trimmed_text(entry.if_contains("model"));
  if (!model) return std::nullopt;
  spec.model = std::move(*model);
  spec.display_name = trimmed_text(field(entry, "displayName", "display_name"));
  spec.context_window = window_value(field(entry, "contextWindow", "context_window"));
  if (const json::value* v = field(entry, "supportsParallelToolCalls", "supports_parallel_tool_calls");
      v && v->is_bool()) {
    spec.supports_parallel_tool_calls = v->get_bool();
  }
  spec.input_modalities = string_elements(field(entry, "inputModalities", "input_modalities"), false);
  spec.base_instructions = trimmed_text(field(entry, "baseInstructions", "base_instructions"));
  spec.reasoning_levels = string_elements(field(entry, "reasoningLevels", "reasoning_levels"), true);
  spec.default_reasoning_level = trimmed_text(field(entry, "defaultReasoningLevel", "default_reasoning_level"));
  return spec;
}

}  // namespace

CodexWindowOverrides codex_window_overrides(std::string_view text) {
  return {extract_codex_top_level_u64(text, "model_context_window"),
          extract_codex_top_level_u64(text, "model_auto_compact_token_limit")};
}

std::vector<CodexCatalogModelSpec> codex_catalog_model_specs(const json::value& settings) {
  std::vector<CodexCatalogModelSpec> specs;
  const json::object* root = settings.if_object();
  const json::value* catalog = root ? root->if_contains("modelCatalog") : nullptr;
  const json::value* models = catalog && catalog->is_object() ? catalog->get_object().if_contains("models") : nullptr;
  if (!models || !models->is_array()) return specs;
  for (const json::value& entry : models->get_array()) {
    if (!entry.is_object()) continue;
    auto spec = read_spec(entry.get_object());
    if (!spec) continue;
    bool repeated = false;
    for (const auto& earlier : specs) repeated = repeated || earlier.model == spec->model;
    if (!repeated) specs.push_back(std::move(*spec));
  }
  return specs;
}

std::vector<CodexCatalogModelSpec> codex_published_specs(const json::value& settings, std::string_view config_text) {
  auto specs = codex_catalog_model_specs(settings);
  if (!specs.empty()) return specs;
  if (auto model = codex_top_level_model(config_text)) {
    CodexCatalogModelSpec spec;
    spec.model = std::move(*model);
    specs.push_back(std::move(spec));
  }
  return specs;
}

std::vector<std::string> codex_published_slugs(const json::value& settings, std::string_view config_text) {
  std::vector<std::string> slugs;
  for (auto& spec : codex_published_specs(settings, config_text)) slugs.push_back(std::move(spec.model));
  return slugs;
}

std::vector<std::string> codex_catalog_input_modalities(std::string_view model,
                                                        const std::optional<std::vector<std::string>>& list) {
  bool image = false;
  if (list) {
    for (const auto& entry : *list) {
      image = image || boost::algorithm::iequals(trim_unicode_whitespace(entry), "image", std::locale::classic());
    }
  } else {
    image = !model_capabilities::is_confirmed_text_only_model(model);
  }
  if (image) return {"text", "image"};
  return {"text"};
}

std::optional<std::string_view> codex_reasoning_level_description(std::string_view effort) {
  for (const auto& [name, description] : kReasoningLevels) {
    if (name == effort) return description;
  }
  return std::nullopt;
}

bool apply_codex_reasoning_level_override(json::value& row, const std::optional<std::string>& fallback_default,
                                          const CodexCatalogModelSpec& spec) {
  if (!spec.reasoning_levels) return false;
  std::vector<std::string_view> levels;
  for (const auto& [name, description] : kReasoningLevels) {
    for (const auto& wanted : *spec.reasoning_levels) {
      if (wanted == name) {
        levels.push_back(name);
        break;
      }
    }
  }
  if (levels.empty() || !row.is_object()) return false;
  auto listed = [&](const std::optional<std::string>& name) {
    if (!name) return false;
    for (auto level : levels) {
      if (level == *name) return true;
    }
    return false;
  };
  json::array supported;
  for (auto level : levels) {
    json::object o;
    o["effort"] = level;
    o["description"] = *codex_reasoning_level_description(level);
    supported.emplace_back(std::move(o));
  }
  json::object& o = row.get_object();
  o["supported_reasoning_levels"] = std::move(supported);
  std::string_view chosen = levels.back();
  if (listed(spec.default_reasoning_level)) {
    chosen = *spec.default_reasoning_level;
  } else if (listed(fallback_default)) {
    chosen = *fallback_default;
  }
  o["default_reasoning_level"] = chosen;
  return true;
}

void sink_row_windows(json::value& row, const CodexWindowOverrides& overrides, bool derive) {
  json::object* o = row.if_object();
  if (!o) return;
  if (overrides.context_window) {
    (*o)["context_window"] = *overrides.context_window;
    (*o)["max_context_window"] = *overrides.context_window;
  }
  if (overrides.auto_compact_token_limit) {
    (*o)["auto_compact_token_limit"] = *overrides.auto_compact_token_limit;
    return;
  }
  if (!derive) return;
  const json::value* window = o->if_contains("context_window");
  std::optional<std::uint64_t> c;
  if (window && window->is_uint64()) c = window->get_uint64();
  if (window && window->is_int64() && window->get_int64() > 0) c = static_cast<std::uint64_t>(window->get_int64());
  if (!c || *c == 0) return;
  // c / 10 * 9 + (c % 10) * 9 / 10 == floor(c * 9 / 10) without overflowing 64 bits.
  (*o)["auto_compact_token_limit"] = *c / 10 * 9 + (*c % 10) * 9 / 10;
}

bool codex_native_row_is_valid(const json::value& row) {
  const json::object* o = row.if_object();
  if (!o) return false;
  const json::value* slug = o->if_contains("slug");
  if (!slug || !slug->is_string() || trim_unicode_whitespace(std::string_view(slug->get_string())).empty()) {
    return false;
  }
  if (!o->contains("supports_reasoning_summaries") || !o->contains("supports_parallel_tool_calls")) return false;
  if (const json::value* b = o->if_contains("base_instructions"); b && b->is_string()) return true;
  const json::value* messages = o->if_contains("model_messages");
  const json::value* tpl = messages && messages->is_object() ? messages->get_object().if_contains("instructions_template")
                                                             : nullptr;
  return tpl && tpl->is_string();
}

void fill_template_fields_from_static(json::value& row) {
  json::object* o = row.if_object();
  if (!o) return;
  const json::object& classic = codex_classic_tool_template_object();
  for (std::string_view key : {"supports_reasoning_summaries", "supports_parallel_tool_calls"}) {
    if (o->contains(key)) continue;
    if (const json::value* v = classic.if_contains(key)) (*o)[key] = *v;
  }
}

void backfill_codex_base_instructions(json::value& row) {
  json::object* o = row.if_object();
  if (!o) return;
  if (const json::value* b = o->if_contains("base_instructions"); b && b->is_string()) return;
  const json::value* messages = o->if_contains("model_messages");
  const json::value* tpl = messages && messages->is_object() ? messages->get_object().if_contains("instructions_template")
                                                             : nullptr;
  if (!tpl || !tpl->is_string()) return;
  json::value copy = *tpl;
  (*o)["base_instructions"] = std::move(copy);
}

}  // namespace vevodaz::codex_config
