#include "engine/proxy/claude_responses/transform.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/core/log.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"

namespace vevodaz::proxy::providers::transform_responses {
namespace {

namespace json = boost::json;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("proxy::providers::transform_responses");
  return instance;
}

// A token count: a non-negative integer.
std::optional<std::uint64_t> count(const json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

std::optional<std::uint64_t> nested_count(const json::object& usage, std::string_view outer, std::string_view inner) {
  const json::value* details = usage.if_contains(outer);
  if (details == nullptr || !details->is_object()) return std::nullopt;
  return count(details->get_object().if_contains(inner));
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

json::object build_anthropic_usage_from_responses(const json::value* usage) {
  json::object result;
  if (usage == nullptr || !usage->is_object()) {
    result["input_tokens"] = 0;
    result["output_tokens"] = 0;
    return result;
  }
  const json::object& u = usage->get_object();
  if (u.empty()) {
    logger()->warn("[Responses] Empty usage object received, using defaults");
    result["input_tokens"] = 0;
    result["output_tokens"] = 0;
    return result;
  }

  std::uint64_t input = 0;
  if (auto v = count(u.if_contains("input_tokens"))) {
    input = *v;
  } else if (auto p = count(u.if_contains("prompt_tokens"))) {
    logger()->debug("[Responses] Using OpenAI field name fallback 'prompt_tokens' for input_tokens");
    input = *p;
  }
  std::uint64_t output = 0;
  if (auto v = count(u.if_contains("output_tokens"))) {
    output = *v;
  } else if (auto c = count(u.if_contains("completion_tokens"))) {
    logger()->debug("[Responses] Using OpenAI field name fallback 'completion_tokens' for output_tokens");
    output = *c;
  }
  if ((input == 0) != (output == 0)) {
    logger()->debug("[Responses] Partial usage object: {}", formats::json::write_compact(*usage).value_or("?"));
  }
  result["input_tokens"] = input;
  result["output_tokens"] = output;

  auto cached = nested_count(u, "input_tokens_details", "cached_tokens");
  if (!cached) cached = nested_count(u, "prompt_tokens_details", "cached_tokens");
  if (cached) result["cache_read_input_tokens"] = *cached;
  auto written = nested_count(u, "input_tokens_details", "cache_write_tokens");
  if (!written) written = nested_count(u, "prompt_tokens_details", "cache_write_tokens");
  if (written) result["cache_creation_input_tokens"] = *written;

  for (std::string_view key : {"cache_read_input_tokens", "cache_creation_input_tokens", "cache_creation"}) {
    if (const json::value* v = u.if_contains(key)) result[key] = *v;
  }

  const std::uint64_t read = count(result.if_contains("cache_read_input_tokens")).value_or(0);
  const std::uint64_t write = count(result.if_contains("cache_creation_input_tokens")).value_or(0);
  if (read != 0 || write != 0) result["input_tokens"] = saturating_sub(saturating_sub(input, read), write);
  return result;
}

// ---- Tool-use input sent to Anthropic ----

json::value sanitize_anthropic_tool_use_input(std::string_view tool_name, json::value input) {
  if (tool_name != "Read") return input;
  if (json::object* object = input.if_object()) {
    const json::value* pages = object->if_contains("pages");
    if (pages != nullptr && pages->is_string() && pages->get_string().empty()) object->erase("pages");
  }
  return input;
}

std::string sanitize_anthropic_tool_use_input_json(std::string_view tool_name, std::string_view arguments) {
  if (tool_name != "Read" || arguments.empty()) return std::string(arguments);
  auto parsed = formats::json::parse(arguments);
  if (!parsed) return std::string(arguments);
  auto written = formats::json::write_compact(sanitize_anthropic_tool_use_input(tool_name, std::move(*parsed)));
  return written ? std::move(*written) : std::string(arguments);
}

}  // namespace vevodaz::proxy::providers::transform_responses
