/*
 * Recognises upstream errors about thinking signatures and strips from a request what can cause
 * them. The repair makes two passes: the first removes thinking blocks and stray signatures from
 * every message, the second may drop the top-level "thinking" setting, depending on the last
 * assistant turn. The counters cover the first pass, while `applied` is set by either one.
 */
#include "engine/proxy/rectifiers/thinking_rectifier.h"

#include <string>

#include <boost/json/value.hpp>

#include "engine/core/unicode_text.h"

namespace vevodaz::proxy::thinking_rectifier {
namespace {

namespace json = boost::json;

bool has(const std::string& text, std::string_view word) { return text.find(word) != std::string::npos; }

// The view points into `block` and is valid only while that value is unchanged. A missing or
// non-string type gives an empty view, which equals none of the names compared here.
std::string_view type_of(const json::value& block) {
  if (!block.is_object()) return {};
  const json::value* type = block.as_object().if_contains("type");
  return type && type->is_string() ? std::string_view(type->as_string()) : std::string_view();
}

}  // namespace

bool should_rectify_thinking_signature(std::optional<std::string_view> error_message,
                                       const database::RectifierConfig& config) {
  if (!error_message || !config.enabled || !config.request_thinking_signature) return false;
  const std::string t = unicode_lower(*error_message);
  // Any one alternative is enough, and words within one may come in any order. "Expected
  // `thinking`, but found `tool_use`" matches through the fourth. Phrases must be lower case,
  // because the text has been lower-cased.
  return (has(t, "invalid") && has(t, "signature") && has(t, "thinking") && has(t, "block")) ||
         (has(t, "thought signature") && (has(t, "not valid") || has(t, "invalid"))) ||
         has(t, "must start with a thinking block") ||
         (has(t, "expected") && has(t, "thinking") && has(t, "found") && has(t, "tool_use")) ||
         (has(t, "signature") && has(t, "field required")) ||
         (has(t, "signature") && has(t, "extra inputs are not permitted")) ||
         (has(t, "thinking") && has(t, "cannot be modified")) ||
         has(t, "非法请求") || has(t, "illegal request") || has(t, "invalid request");
}

forwarder::SignatureRectifyResult rectify_anthropic_request(json::value& body) {
  forwarder::SignatureRectifyResult result;
  if (!body.is_object()) return result;
  json::object& root = body.as_object();
  json::value* messages = root.if_contains("messages");
  if (messages == nullptr || !messages->is_array()) return result;

  for (json::value& message : messages->as_array()) {
    if (!message.is_object()) continue;
    json::value* content = message.as_object().if_contains("content");
    if (content == nullptr || !content->is_array()) continue;
    // The surviving blocks are collected apart, so nothing is erased from the array being walked,
    // and a message without a hit keeps its original content.
    json::array kept;
    bool changed = false;
    for (json::value& block : content->as_array()) {
      const std::string_view type = type_of(block);
      if (type == "redacted_thinking") {
        ++result.redacted_thinking_blocks;
        changed = true;
      } else if (type == "thinking") {
        // A signature inside a removed block is not counted in `signature_fields`.
        ++result.thinking_blocks;
        changed = true;
      } else if (block.is_object() && block.as_object().contains("signature")) {
        // Blocks of other types lose only the field: a "tool_use" keeps its id, name and input.
        json::value copy = block;
        copy.as_object().stable_erase("signature");
        kept.push_back(std::move(copy));
        ++result.signature_fields;
        changed = true;
      } else {
        kept.push_back(block);
      }
    }
    if (changed) {
      *content = std::move(kept);
      result.applied = true;
    }
  }

  const json::value* thinking = root.if_contains("thinking");
  // The first pass has taken the thinking blocks out, so a last assistant turn with a tool call
  // can no longer start with one, as an upstream may demand while thinking is enabled. Other
  // types, such as "adaptive", are left alone.
  if (thinking && type_of(*thinking) == "enabled" && !messages->as_array().empty()) {
    const json::array& list = messages->as_array();
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      if (!it->is_object()) continue;
      const json::value* role = it->as_object().if_contains("role");
      if (!role || !role->is_string() || role->as_string() != "assistant") continue;
      const json::value* content = it->as_object().if_contains("content");
      if (content && content->is_array() && !content->as_array().empty()) {
        for (const json::value& block : content->as_array()) {
          if (type_of(block) == "tool_use") {
            // Erasing can shift the members of `root`, so `messages` and `list` must not be used
            // afterwards; the two breaks leave both loops at once.
            root.stable_erase("thinking");
            result.applied = true;
            break;
          }
        }
      }
      // Stops even if that turn has plain string content or no tool call, so an earlier turn with
      // "tool_use" does not remove the setting.
      break;  // only the last assistant turn counts
    }
  }
  return result;
}

}  // namespace vevodaz::proxy::thinking_rectifier
