// The way back from Gemini: one whole generateContent answer as an Anthropic message, with the
// argument repair and usage mapping that the stream converter shares.
#include <algorithm>
#include <cstdint>
#include <utility>

#include <boost/json/string.hpp>
#include <spdlog/spdlog.h>

#include "engine/core/log.h"
#include "engine/core/uuid.h"
#include "engine/proxy/claude_gemini/request.h"

namespace vevodaz::proxy::providers::transform_gemini {
namespace {

namespace json = boost::json;

std::shared_ptr<spdlog::logger> logger() {
  static const auto l = log::get("proxy::providers::transform_gemini");
  return l;
}

constexpr std::string_view kBlockedPrefix = "Request blocked by Gemini safety filters: ";

// A non-negative integer member as a count; anything else counts as 0.
std::int64_t count_of(const json::object& usage, std::string_view key) {
  const json::value* v = usage.if_contains(key);
  if (v == nullptr) return 0;
  if (const std::int64_t* i = v->if_int64()) return *i > 0 ? *i : 0;
  if (const std::uint64_t* u = v->if_uint64()) return static_cast<std::int64_t>(std::min<std::uint64_t>(*u, INT64_MAX));
  return 0;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

void rectify_args(std::string_view tool, json::object& args, const transform::AnthropicToolSchemaHint& hint) {
  bool changed = false;
  // A skill tool called with the skill under "name".
  if (contains(hint.properties, "skill") && !args.contains("skill") && args.contains("name")) {
    json::value moved = std::move(args["name"]);
    args.erase("name");
    args["skill"] = std::move(moved);
    changed = true;
  }
  // Arguments nested one level down under "parameters".
  if (!contains(hint.properties, "parameters")) {
    if (json::value* nested_value = args.if_contains("parameters"); nested_value && nested_value->is_object()) {
      json::object nested = nested_value->get_object();
      bool copied = false;
      for (const std::string& property : hint.properties) {
        if (args.contains(property)) continue;
        json::value* found = nested.if_contains(property);
        if (found == nullptr) continue;
        json::value value = *found;
        if (json::array* one = value.if_array(); one != nullptr && one->size() == 1) value = json::value((*one)[0]);
        args[property] = std::move(value);
        copied = true;
      }
      if (copied) {
        args.erase("parameters");
        changed = true;
      }
    }
  }
  // One undeclared key standing in for the first missing required one.
  bool moved_required = false;
  auto missing = std::find_if(hint.required.begin(), hint.required.end(),
                              [&](const std::string& name) { return !args.contains(name); });
  if (missing != hint.required.end()) {
    const json::key_value_pair* stray = nullptr;
    std::size_t strays = 0;
    for (const auto& member : args) {
      if (!contains(hint.properties, member.key())) {
        ++strays;
        stray = &member;
      }
    }
    if (strays == 1) {
      std::string key(stray->key());
      json::value moved = std::move(args[key]);
      args.erase(key);
      args[*missing] = std::move(moved);
      moved_required = true;
    }
  }
  if (moved_required || (missing == hint.required.end() && changed)) {
    logger()->info("[Claude/Gemini] Rectified tool args for `{}`", tool);
  }
}

// The part's thought signature: "thoughtSignature", or "thought_signature" only when that is
// absent; a value that is not a text gives none.
std::optional<std::string> part_signature(const json::object& part) {
  const json::value* v = part.if_contains("thoughtSignature");
  if (v == nullptr) v = part.if_contains("thought_signature");
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

std::string_view nonempty_text(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  return v != nullptr && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

json::object message(std::string_view id, json::array content, std::string_view model, std::string_view stop_reason,
                     const json::object& body) {
  json::object out;
  out["id"] = id;
  out["type"] = "message";
  out["role"] = "assistant";
  out["content"] = std::move(content);
  out["model"] = model;
  out["stop_reason"] = stop_reason;
  out["stop_sequence"] = nullptr;
  out["usage"] = build_anthropic_usage(body.if_contains("usageMetadata"));
  return out;
}

std::string_view stop_reason_for(const json::value* finish, bool has_tool_use) {
  const std::string_view fallback = has_tool_use ? "tool_use" : "end_turn";
  if (finish == nullptr || !finish->is_string()) return fallback;
  std::string_view reason = finish->get_string();
  if (reason == "STOP" || reason == "FINISH_REASON_UNSPECIFIED") return fallback;
  if (reason == "MAX_TOKENS") return "max_tokens";
  if (reason == "SAFETY" || reason == "RECITATION" || reason == "SPII" || reason == "BLOCKLIST" ||
      reason == "PROHIBITED_CONTENT") {
    return "refusal";
  }
  logger()->warn("[Claude/Gemini] Unknown Gemini finishReason `{}`, using end_turn", reason);
  return "end_turn";
}

}  // namespace

std::string new_synthetic_call_id() {
  std::string uuid = new_uuid_v4();
  std::string id(kSyntheticCallIdPrefix);
  id.reserve(kSyntheticCallIdPrefix.size() + 32);
  for (char c : uuid) {
    if (c != '-') id.push_back(c);
  }
  return id;
}

void rectify_tool_call_parts(json::array& parts, const transform::ToolSchemaHints* hints) {
  if (hints == nullptr || hints->empty()) return;
  for (json::value& part : parts) {
    json::object* object = part.if_object();
    if (object == nullptr) continue;
    json::value* call_value = object->if_contains("functionCall");
    json::object* call = call_value ? call_value->if_object() : nullptr;
    if (call == nullptr) continue;
    const json::value* name = call->if_contains("name");
    if (name == nullptr || !name->is_string()) continue;
    auto hint = hints->find(std::string_view(name->get_string()));
    if (hint == hints->end() || hint->second.properties.empty()) continue;
    json::value* args = call->if_contains("args");
    if (args == nullptr || !args->is_object() || args->get_object().empty()) continue;
    rectify_args(name->get_string(), args->get_object(), hint->second);
  }
}

json::object build_anthropic_usage(const json::value* usage_metadata) {
  json::object usage;
  const json::object* meta = usage_metadata ? usage_metadata->if_object() : nullptr;
  if (meta == nullptr) {
    usage["input_tokens"] = 0;
    usage["output_tokens"] = 0;
    return usage;
  }
  const std::int64_t prompt = count_of(*meta, "promptTokenCount");
  const std::int64_t total = count_of(*meta, "totalTokenCount");
  const std::int64_t cached = count_of(*meta, "cachedContentTokenCount");
  usage["input_tokens"] = std::max<std::int64_t>(prompt - cached, 0);
  usage["output_tokens"] = std::max<std::int64_t>(total - prompt, 0);
  if (cached > 0) usage["cache_read_input_tokens"] = cached;
  return usage;
}

std::expected<json::value, ProxyError> gemini_to_anthropic_with_shadow_and_hints(
    const json::value& body_value, GeminiShadowStore* store, std::optional<std::string_view> provider_id,
    std::optional<std::string_view> session_id, const transform::ToolSchemaHints* hints) {
  static const json::object kEmpty;
  const json::object& body = body_value.is_object() ? body_value.get_object() : kEmpty;
  const std::string_view id = nonempty_text(body, "responseId");
  const std::string_view model = nonempty_text(body, "modelVersion");

  if (const json::value* feedback = body.if_contains("promptFeedback"); feedback && feedback->is_object()) {
    if (const json::value* reason = feedback->get_object().if_contains("blockReason"); reason && reason->is_string()) {
      json::object block;
      block["type"] = "text";
      block["text"] = std::string(kBlockedPrefix) + std::string(reason->get_string());
      json::array content;
      content.push_back(std::move(block));
      return json::value(message(id, std::move(content), model, "refusal", body));
    }
  }

  const json::value* candidates = body.if_contains("candidates");
  if (candidates == nullptr || !candidates->is_array() || candidates->get_array().empty()) {
    return std::unexpected(ProxyError::transform("No candidates in Gemini response"));
  }
  const json::value& first = candidates->get_array()[0];
  static const json::object kNoCandidate;
  const json::object& candidate = first.is_object() ? first.get_object() : kNoCandidate;
  const json::value* content_value = candidate.if_contains("content");

  json::array parts;
  if (content_value != nullptr && content_value->is_object()) {
    if (const json::value* p = content_value->get_object().if_contains("parts"); p && p->is_array()) {
      parts = p->get_array();
    }
  }
  rectify_tool_call_parts(parts, hints);
  for (json::value& part : parts) {
    json::object* object = part.if_object();
    json::value* call = object ? object->if_contains("functionCall") : nullptr;
    if (call == nullptr || !call->is_object()) continue;
    json::value* call_id = call->get_object().if_contains("id");
    if (call_id == nullptr || !call_id->is_string() || call_id->get_string().empty()) {
      call->get_object()["id"] = new_synthetic_call_id();
    }
  }

  json::array blocks;
  std::vector<GeminiToolCallMeta> calls;
  bool has_tool_use = false;
  for (const json::value& part : parts) {
    const json::object* object = part.if_object();
    if (object == nullptr) continue;
    const json::value* thought = object->if_contains("thought");
    const bool is_thought = thought != nullptr && thought->is_bool() && thought->get_bool();
    const json::value* text = object->if_contains("text");
    const json::value* call_value = object->if_contains("functionCall");
    std::string call_id;
    if (call_value != nullptr) {
      // Every part with a call is recorded, thought or not, so that the replay has all of them.
      static const json::object kNoCall;
      const json::object& call = call_value->is_object() ? call_value->get_object() : kNoCall;
      call_id = nonempty_text(call, "id");
      if (call_id.empty()) call_id = new_synthetic_call_id();
      const json::value* args = call.if_contains("args");
      calls.emplace_back(call_id, nonempty_text(call, "name"), args ? *args : json::value(json::object()),
                         part_signature(*object));
    }
    if (is_thought) continue;
    if (text != nullptr && text->is_string()) {
      if (text->get_string().empty()) continue;
      json::object block;
      block["type"] = "text";
      block["text"] = text->get_string();
      blocks.push_back(std::move(block));
    } else if (call_value != nullptr) {
      const GeminiToolCallMeta& record = calls.back();
      json::object block;
      block["type"] = "tool_use";
      block["id"] = call_id;
      block["name"] = record.name;
      block["input"] = record.args;
      blocks.push_back(std::move(block));
      has_tool_use = true;
    }
  }

  const std::string_view stop_reason = stop_reason_for(candidate.if_contains("finishReason"), has_tool_use);
  json::object out = message(id, std::move(blocks), model, stop_reason, body);

  if (store != nullptr && provider_id && session_id && content_value != nullptr) {
    json::value recorded = *content_value;
    if (json::object* object = recorded.if_object(); object != nullptr && object->contains("parts")) {
      (*object)["parts"] = std::move(parts);
    }
    store->record_assistant_turn(*provider_id, *session_id, std::move(recorded), std::move(calls));
  }
  return json::value(std::move(out));
}

}  // namespace vevodaz::proxy::providers::transform_gemini
