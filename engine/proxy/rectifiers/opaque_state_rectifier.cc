/*
 * Recovers from upstream rejections of state that is bound to its issuer: encrypted reasoning,
 * compaction items, encrypted message parts and item ids. detect_opaque_state_rejection reads the
 * error, and where needed the request, and returns flags. rectify_opaque_state (a Responses body)
 * or rectify_claude_responses_replay (a list of messages) then edits the request by those flags
 * and counts the edits. in_stream_rejection turns an error payload into an upstream error that
 * detection can match. The two carries_ functions judge a request alone, without an error. Phrases
 * are matched case-sensitively.
 */
#include "engine/proxy/rectifiers/opaque_state_rectifier.h"

#include <algorithm>
#include <vector>

#include <boost/json/value.hpp>

#include "engine/core/unicode_text.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/claude_responses/reasoning_bridge.h"
#include "engine/proxy/codex_native/compaction.h"

namespace vevodaz::proxy::opaque_state_rectifier {
namespace {

namespace json = boost::json;
namespace compaction = providers::codex_compaction;
namespace reasoning_bridge = providers::reasoning_bridge;

// Compared word for word with upstream text, so rewording it would stop the match.
constexpr std::string_view kEncryptedFunctionOutput =
    "Encrypted function output content could not be decrypted or decoded.";
constexpr std::string_view kOmitted = "[encrypted content omitted]";
constexpr std::string_view kAgentTaskMessage =
    "子 agent 的任务由主 agent 那家供应商加密，当前供应商解不开（主、子 agent 不在同一家）。可以在 Vevodaz 设置 → 应用配置 → "
    "Codex 里打开「聚合模式下子 agent 用经典工具」后重启 Codex，或让子 agent 用和主 agent 同一家的模型。 (The sub-agent task "
    "was encrypted by the main agent's provider and this provider cannot read it. Turn on \"Classic sub-agent tools in "
    "aggregation\" under Vevodaz Settings > App config > Codex and restart Codex, or give the sub-agent a model from the "
    "main agent's provider.)";

bool has(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

std::string_view type_of(const json::value& item) {
  if (!item.is_object()) return {};
  const json::value* type = item.as_object().if_contains("type");
  return type && type->is_string() ? std::string_view(type->as_string()) : std::string_view();
}

bool has_string_type(const json::value& item) {
  if (!item.is_object()) return false;
  const json::value* type = item.as_object().if_contains("type");
  return type && type->is_string();
}

// These items can stand after the last message without being part of the conversation's content,
// so last_real_item looks past them.
bool is_trigger(const json::value& item) {
  const std::string_view type = type_of(item);
  return has_string_type(item) && (type == "compaction_trigger" || type == "additional_tools");
}

// An empty or non-string "encrypted_content" does not count, so such a part is neither reported
// nor replaced. as_object cannot throw here, because a type was found and so `part` is an object.
bool is_encrypted_part(const json::value& part) {
  if (type_of(part) != "encrypted_content") return false;
  const json::value* content = part.as_object().if_contains("encrypted_content");
  return content && content->is_string() && !content->as_string().empty();
}

// Takes null, so a lookup's result can be passed straight in. A plain string, as in a simple tool
// output, gives false.
bool array_has_encrypted_part(const json::value* value) {
  return value && value->is_array() && std::any_of(value->as_array().begin(), value->as_array().end(), is_encrypted_part);
}

const json::value* member(const json::value& value, std::string_view name) {
  return value.is_object() ? value.as_object().if_contains(name) : nullptr;
}

// Null when "input" is missing or is not an array, such as a plain string; callers treat both as
// having no items.
const json::array* input_of(const json::value& body) {
  const json::value* input = member(body, "input");
  return input && input->is_array() ? &input->as_array() : nullptr;
}

// The index of the last item that is not a trigger; none for an empty or all-trigger list.
std::optional<std::size_t> last_real_item(const json::array& input) {
  // The test comes before the decrement, so `i` runs from size - 1 down to 0 and an empty list is
  // not entered. For a message followed by a compaction_trigger, index 1 is skipped and 0 is
  // returned.
  for (std::size_t i = input.size(); i-- > 0;) {
    if (!is_trigger(input[i])) return i;
  }
  return std::nullopt;
}

const json::value* pointer(const json::value& value, std::string_view first, std::string_view second) {
  const json::value* outer = member(value, first);
  return outer ? member(*outer, second) : nullptr;
}

bool string_is(const json::value* value, std::string_view expected) {
  return value && value->is_string() && value->as_string() == expected;
}

bool any_candidate(std::span<const std::string_view> candidates, auto test) {
  return std::any_of(candidates.begin(), candidates.end(), test);
}

}  // namespace

bool carries_opaque_state(const json::value& body) {
  const json::array* input = input_of(body);
  if (input == nullptr) return false;
  // A reasoning item counts by its type alone, even without encrypted content, since
  // rectify_opaque_state drops it the same way. Agent messages and tool outputs count only when
  // one of their parts is encrypted.
  return std::any_of(input->begin(), input->end(), [](const json::value& item) {
    const std::string_view type = type_of(item);
    if (type == "reasoning") return true;
    if (type == "agent_message") return array_has_encrypted_part(member(item, "content"));
    if (type == "function_call_output" || type == "custom_tool_call_output") {
      return array_has_encrypted_part(member(item, "output"));
    }
    return compaction::is_compaction_item_type(type);
  });
}

bool carries_encrypted_agent_task(const json::value& body) {
  const json::array* input = input_of(body);
  if (input == nullptr) return false;
  const auto last = last_real_item(*input);
  if (!last) return false;
  const json::value& item = (*input)[*last];
  // Looks at the last real item alone: an encrypted agent message there is the task to be done
  // now, and leaving it out would leave nothing to answer. Earlier ones are history, which
  // rectify_opaque_state can replace by a placeholder.
  return type_of(item) == "agent_message" && array_has_encrypted_part(member(item, "content"));
}

std::vector<std::string_view> candidate_messages(const json::value& parsed) {
  std::vector<std::string_view> out;
  // Collects every string found, in this order, not just the first:
  // {"error":{"message":"a"},"detail":"b"} gives "a" and "b". The views point into `parsed`, which
  // has to outlive the result.
  for (const json::value* v : {pointer(parsed, "error", "message"), member(parsed, "message"), member(parsed, "error"),
                               member(parsed, "detail")}) {
    if (v && v->is_string()) out.push_back(v->as_string());
  }
  return out;
}

bool is_encrypted_function_output_rejection(std::string_view text, std::span<const std::string_view> candidates) {
  // A body that is not JSON has no candidates, so the raw text is compared too, but as a whole
  // apart from outer whitespace. A candidate may contain the sentence among other words.
  if (trim_unicode_whitespace(text) == kEncryptedFunctionOutput) return true;
  return any_candidate(candidates, [](std::string_view c) { return has(c, kEncryptedFunctionOutput); });
}

bool is_self_identified_rejection(std::string_view text, std::span<const std::string_view> candidates,
                                  const json::value* parsed, const json::value& request_body) {
  // `parsed` is null when the body is not JSON; then this sentence is the only match possible,
  // because the other tests need a code or a candidate.
  if (is_encrypted_function_output_rejection(text, candidates)) return true;
  if (parsed && string_is(pointer(*parsed, "error", "code"), "invalid_encrypted_content")) return true;
  // In this shape the code stands at the top level and "error" is itself a string, so error.code
  // above finds nothing. The code alone is too general, and the start of the text decides.
  if (parsed && string_is(member(*parsed, "code"), "invalid-argument")) {
    const json::value* error = member(*parsed, "error");
    if (error && error->is_string()) {
      const std::string_view e = error->as_string();
      if (e.starts_with("Could not decode the compaction blob") ||
          e.starts_with("Could not decrypt the provided encrypted_content")) {
        return true;
      }
    }
  }
  if (candidates.empty()) return false;
  // Both halves of a pair must be in the same candidate, since the test sees one at a time. Halves
  // spread over "message" and "detail" do not match.
  if (any_candidate(candidates, [](std::string_view c) {
        return (c.starts_with("The encrypted content") && has(c, "could not be verified")) ||
               (has(c, "was not issued to this caller") && (has(c, "encrypted_content") || has(c, "reasoning"))) ||
               (has(c, "Invalid 'input[") && has(c, "Expected an ID that begins with")) ||
               (has(c, "not found") && has(c, "Items are not persisted when")) ||
               (has(c, "created under a different") && has(c, "resource"));
      })) {
    return true;
  }
  // This wording only says that some item's content must be empty, which is not proof by itself.
  // It counts when the request holds a reasoning item with a non-empty content array; the index in
  // the message is not compared with that item's position.
  const bool too_long = any_candidate(candidates, [](std::string_view c) {
    return has(c, "Invalid 'input[") && has(c, ".content': array too long") && has(c, "maximum length 0");
  });
  if (!too_long) return false;
  const json::array* input = input_of(request_body);
  return input && std::any_of(input->begin(), input->end(), [](const json::value& item) {
           const json::value* content = member(item, "content");
           return type_of(item) == "reasoning" && content && content->is_array() && !content->as_array().empty();
         });
}

std::optional<forwarder::OpaqueStateRejection> detect_opaque_state_rejection(const ProxyError& error,
                                                                            const database::RectifierConfig& config,
                                                                            const json::value& request_body,
                                                                            bool non_official) {
  // With the rectifier switched off, or for an error that did not come from an upstream, the
  // request is left to fail as it did.
  if (!config.enabled || error.kind() != ProxyError::Kind::UpstreamError) return std::nullopt;
  const std::uint16_t status = error.upstream_status();
  if (const auto& body = error.upstream_body()) {
    // Declared outside the `if` because the candidates are views into it and are read until the
    // flags are set.
    std::optional<json::value> parsed;
    if (auto p = formats::json::parse(*body)) parsed = std::move(*p);
    const std::vector<std::string_view> candidates =
        parsed ? candidate_messages(*parsed) : std::vector<std::string_view>{};
    bool matched = false;
    // A 4xx is tested for the full set of phrases, a 502 only for the encrypted function output
    // sentence. Other statuses do not match by text.
    if (status >= 400 && status <= 499) {
      matched = is_self_identified_rejection(*body, candidates, parsed ? &*parsed : nullptr, request_body);
    } else if (status == 502) {
      matched = is_encrypted_function_output_rejection(*body, candidates);
    }
    if (matched) {
      forwarder::OpaqueStateRejection rejection;
      rejection.strip_encrypted_state = true;
      // A non-official upstream gets its compaction items replaced on every match, an official one
      // only if the message speaks of compaction. "Could not decode the compaction blob" as a
      // string "error" is a candidate with that word, so the flag is set for both.
      rejection.replace_compaction_items =
          non_official || any_candidate(candidates, [](std::string_view c) { return has(c, "compaction"); });
      // Repeats one of the pairs from is_self_identified_rejection, because only that message
      // calls for removing ids. If the phrase changes there, it has to change here.
      rejection.strip_foreign_ids = any_candidate(
          candidates, [](std::string_view c) { return has(c, "created under a different") && has(c, "resource"); });
      return rejection;
    }
  }
  // Reached when the text matched nothing or there was no body. The request itself is then the
  // evidence: a non-official upstream answered 400 or 422 to an unrecognized compaction item. Only
  // the compaction flag is set, as nothing points to the other state.
  if (non_official && (status == 400 || status == 422)) {
    const json::array* input = input_of(request_body);
    if (input && std::any_of(input->begin(), input->end(), [](const json::value& item) {
          return compaction::is_compaction_item_type(type_of(item)) && compaction::is_unrecognized_compaction_item(item);
        })) {
      return forwarder::OpaqueStateRejection{.replace_compaction_items = true};
    }
  }
  return std::nullopt;
}

// Each encrypted part is overwritten in its place, so the array keeps its length and the readable
// parts keep their positions. A value that is not an array, such as a string output, gives 0.
std::size_t replace_encrypted_parts(json::value& array) {
  if (!array.is_array()) return 0;
  std::size_t count = 0;
  for (json::value& part : array.as_array()) {
    if (!is_encrypted_part(part)) continue;
    json::object replacement;
    replacement["type"] = "input_text";
    replacement["text"] = kOmitted;
    part = std::move(replacement);
    ++count;
  }
  return count;
}

forwarder::OpaqueRectifyCounts rectify_opaque_state(json::value& body, const forwarder::OpaqueStateRejection& rejection) {
  forwarder::OpaqueRectifyCounts counts;
  if (!body.is_object()) return counts;
  json::value* input = body.as_object().if_contains("input");
  if (input == nullptr || !input->is_array()) return counts;
  json::array& items = input->as_array();
  // Has to be found before the loop, which moves items out of the list one by one.
  const auto last = last_real_item(items);

  // Surviving items are moved here and dropped ones are just not added, which avoids erasing from
  // the list while walking it.
  json::array rebuilt;
  rebuilt.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    json::value& item = items[i];
    const std::string_view type = type_of(item);
    // Dropped as a whole, with no placeholder. Without strip_encrypted_state the item goes on to
    // the steps below.
    if (type == "reasoning" && rejection.strip_encrypted_state) {
      ++counts.reasoning_items;
      continue;
    }
    // Counted whether or not something takes its place: with a replay text a user message stands
    // in at the same position, without one the item disappears.
    if (compaction::is_compaction_item_type(type) && rejection.replace_compaction_items) {
      ++counts.compaction_items;
      if (auto text = compaction::compaction_item_replay_text(item)) rebuilt.push_back(compaction::user_message_item(*text));
      continue;
    }
    if (rejection.strip_encrypted_state && item.is_object()) {
      // An agent message at `last` keeps its encrypted parts, since it is the current task and a
      // placeholder would hide that it cannot be read. carries_encrypted_agent_task recognises
      // that same item.
      if (type == "agent_message" && i != last) {
        if (json::value* content = item.as_object().if_contains("content")) {
          counts.encrypted_parts += replace_encrypted_parts(*content);
        }
      } else if (type == "function_call_output" || type == "custom_tool_call_output") {
        if (json::value* output = item.as_object().if_contains("output")) {
          counts.encrypted_parts += replace_encrypted_parts(*output);
        }
      }
    }
    // An item_reference consists of little more than its id, so it is passed over here; without
    // the id it would refer to nothing.
    if (rejection.strip_foreign_ids && type != "item_reference") {
      if (item.is_object() && item.as_object().contains("id")) {
        // stable_erase keeps the other members in order, whereas erase may move the last one into
        // the gap.
        item.as_object().stable_erase("id");
        ++counts.foreign_ids;
      }
    } else if (rejection.strip_encrypted_state && compaction::strip_mismatched_item_id(item, type)) {
      ++counts.foreign_ids;
    }
    rebuilt.push_back(std::move(item));
  }
  *input = std::move(rebuilt);
  // The list is rebuilt even when nothing is dropped, so the counters decide. One reasoning item
  // and one encrypted part give 1 + 0 + 1 + 0 = 2, hence changed; four zeros mean the same content
  // as before.
  counts.changed = counts.reasoning_items + counts.compaction_items + counts.encrypted_parts + counts.foreign_ids > 0;
  return counts;
}

forwarder::OpaqueRectifyCounts rectify_claude_responses_replay(json::value& messages,
                                                               const forwarder::OpaqueStateRejection& rejection) {
  forwarder::OpaqueRectifyCounts counts;
  if (!messages.is_array()) return counts;
  json::array kept;
  kept.reserve(messages.as_array().size());
  for (json::value& message : messages.as_array()) {
    json::value* content = message.is_object() ? message.as_object().if_contains("content") : nullptr;
    // String content and content that is already empty are kept as they are. An empty `blocks`
    // further down therefore means that this function removed everything in the turn.
    if (content == nullptr || !content->is_array() || content->as_array().empty()) {
      kept.push_back(std::move(message));
      continue;
    }
    json::array blocks;
    for (json::value& block : content->as_array()) {
      const std::string_view type = type_of(block);
      // Only blocks from which the bridge can read an OpenAI reasoning item are dropped; others
      // stay.
      if (rejection.strip_encrypted_state && reasoning_bridge::openai_reasoning_item_from_anthropic_block(block)) {
        ++counts.reasoning_items;
        continue;
      }
      // The two types go together, because a search result names the id of its tool use and would
      // be left without a partner. Each dropped block counts as one foreign id.
      if (rejection.strip_foreign_ids && (type == "server_tool_use" || type == "web_search_tool_result")) {
        ++counts.foreign_ids;
        continue;
      }
      blocks.push_back(std::move(block));
    }
    if (blocks.empty()) continue;  // nothing of the turn is left
    *content = std::move(blocks);
    kept.push_back(std::move(message));
  }
  messages = std::move(kept);
  // Compaction items and encrypted parts are not handled in this function, so their counters stay
  // out of the sum.
  counts.changed = counts.reasoning_items + counts.foreign_ids > 0;
  return counts;
}

// Built locally but shaped like an upstream 400, so it can be handled in the same way as a real
// one. Its code differs from "invalid_encrypted_content", so is_self_identified_rejection does not
// match it.
ProxyError unreadable_agent_task_error() {
  json::object error;
  error["type"] = "invalid_request_error";
  error["code"] = "unreadable_encrypted_agent_task";
  error["message"] = kAgentTaskMessage;
  json::object body;
  body["error"] = std::move(error);
  return ProxyError::upstream(400, *formats::json::write_compact(body));
}

std::optional<ProxyError> in_stream_rejection(const json::value& payload, const json::value* request_body) {
  json::object object;
  // The wrapper gives the payload the shape of an HTTP error body, so the same lookups work:
  // {"code":"invalid_encrypted_content"} is found at error.code, and a plain string becomes a
  // candidate itself.
  object["error"] = payload;
  const json::value wrapper(std::move(object));
  auto text = formats::json::write_compact(wrapper);
  if (!text) return std::nullopt;
  const std::vector<std::string_view> candidates = candidate_messages(wrapper);
  // Stands in for a missing request. It is null and has no "input", so the "array too long"
  // wording cannot be confirmed and does not match, while the other phrases still can.
  static const json::value kNoBody;
  if (!is_self_identified_rejection(*text, candidates, &wrapper, request_body ? *request_body : kNoBody)) {
    return std::nullopt;
  }
  // The status is 400 because detect_opaque_state_rejection applies the full set of phrases to 4xx
  // only. The body is the wrapped text, so parsing it there gives the same candidates again.
  return ProxyError::upstream(400, std::move(*text));
}

}  // namespace vevodaz::proxy::opaque_state_rectifier
