/*
 * Turns a list of Responses items into Anthropic messages in one pass. Each item is dispatched on
 * its "type" to a handler that builds blocks, and most blocks go through push_block, which extends
 * the last message when the role matches and otherwise opens a new one. Thinking blocks and tool
 * results are instead placed behind the leading blocks of their own kind, so they stay ahead of
 * text that arrived earlier in the same turn. The conversion also remembers which calls it had to
 * keep as text, so that a later output can be sent to the same message; items must therefore be
 * fed in their original order. The encode and decode functions at the end carry a signed thinking
 * block through an opaque string and back.
 */
#include "engine/proxy/codex_anthropic/input.h"

#include <cstddef>
#include <functional>
#include <map>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "engine/core/log.h"
#include "engine/core/unicode_text.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/formats/text/base64.h"
#include "engine/proxy/claude_responses/transform.h"
#include "engine/proxy/codex_anthropic/media.h"
#include "engine/proxy/codex_chat/tool_history.h"
#include "engine/proxy/codex_native/compaction.h"
#include "engine/proxy/json_canonical.h"

namespace vevodaz::proxy::providers::transform_codex_anthropic {
namespace {

namespace json = boost::json;
using formats::text::Base64Alphabet;
using formats::text::Base64Padding;

// The logger is looked up once, on first use, and the function-local static makes that
// initialization thread-safe.
const auto& logger() {
  static const auto l = log::get("proxy::providers::transform_codex_anthropic");
  return l;
}

// Gives null alike for a value that is not an object, a missing member and a member that is not a
// string, so callers need one test. The pointer refers into `value` and is good only while that
// member is neither moved from nor removed.
const json::string* string_member(const json::value& value, std::string_view key) {
  const json::object* object = value.if_object();
  const json::value* member = object != nullptr ? object->if_contains(key) : nullptr;
  return member != nullptr ? member->if_string() : nullptr;
}

// Trimming the start is enough: nothing is left exactly when the text is empty or all whitespace.
bool is_blank(std::string_view text) { return trim_unicode_whitespace_start(text).empty(); }

bool block_type_is(const json::value& block, std::string_view type) {
  const json::string* own = string_member(block, "type");
  return own != nullptr && *own == type;
}

// Looks at the type alone, signed or not, because it is used to find a position and not to decide
// what may be carried.
bool is_thinking_block(const json::value& block) {
  return block_type_is(block, "thinking") || block_type_is(block, "redacted_thinking");
}

// The two kinds keep their proof in different members. {"type":"thinking","signature":""} is
// refused, as is any other type, since `proof` then stays null.
bool is_signed_thinking_block(const json::value& block) {
  const json::string* type = string_member(block, "type");
  if (type == nullptr) return false;
  const json::string* proof = nullptr;
  if (*type == "thinking") {
    proof = string_member(block, "signature");
  } else if (*type == "redacted_thinking") {
    proof = string_member(block, "data");
  }
  return proof != nullptr && !proof->empty();
}

// "call_id" when a string, else "id" when a string, else empty; untrimmed.
std::string call_id_of(const json::value& item) {
  if (const json::string* id = string_member(item, "call_id")) return std::string(*id);
  if (const json::string* id = string_member(item, "id")) return std::string(*id);
  return {};
}

json::object text_block(json::string text) {
  json::object block;
  block.reserve(2);
  block["type"] = "text";
  block["text"] = std::move(text);
  return block;
}

json::object tool_use_block(std::string id, std::string name, json::value input) {
  json::object block;
  block.reserve(4);
  block["type"] = "tool_use";
  block["id"] = std::move(id);
  block["name"] = std::move(name);
  block["input"] = std::move(input);
  return block;
}

// The last message when its role is `role` and its content a list.
json::array* last_content_of_role(json::array& messages, std::string_view role) {
  // back() on an empty array is undefined, so this test must come first.
  if (messages.empty()) return nullptr;
  const json::string* own = string_member(messages.back(), "role");
  if (own == nullptr || *own != role) return nullptr;
  // as_object() cannot fail here: a "role" string was just found, so the last message is an
  // object.
  json::value* content = messages.back().as_object().if_contains("content");
  return content != nullptr ? content->if_array() : nullptr;
}

// Inserts `block` after the leading run of blocks that `leading` accepts.
template <typename Pred>
void insert_after_leading(json::array& content, json::value block, Pred leading) {
  auto at = content.begin();
  while (at != content.end() && leading(*at)) ++at;
  // Inserting behind the run keeps arrival order within it: with A and B leading, C gives A, B, C
  // and then the rest.
  content.insert(at, std::move(block));
}

// State of one conversion. Call item() for the items in order and then finish() once, since
// finish() moves the messages out. The tool context is held by reference and must outlive the
// object.
class InputConversion {
 public:
  explicit InputConversion(const codex::CodexToolContext& tools) : tools_(tools) {}

  void item(json::value& item) {
    const json::string* type_text = string_member(item, "type");
    const std::string_view type = type_text != nullptr ? std::string_view(*type_text) : std::string_view();
    // An item without a string "type" is treated as a plain message. Unknown types end in the same
    // handler, which ignores them unless they have usable "content".
    if (type_text == nullptr) {
      message(item);
    } else if (type == "reasoning") {
      reasoning(item);
    } else if (type == "input_text") {
      json::value* text = item.as_object().if_contains("text");
      if (text != nullptr && text->is_string() && !is_blank(text->get_string())) {
        push_block(messages_, "user", text_block(std::move(text->get_string())));
      }
    } else if (type == "input_image") {
      if (auto image = image_block_from_input_image(item)) push_block(messages_, "user", std::move(*image));
    } else if (type == "function_call" || type == "custom_tool_call" || type == "tool_search_call") {
      const json::string* status = string_member(item, "status");
      // Tested before any handler runs, so an incomplete call leaves neither a block nor an entry
      // in `invalid_calls_`. An output that answers it still becomes a tool_result.
      if (status != nullptr && *status == "incomplete") {
        logger()->warn("[Codex/Anthropic] Dropping incomplete historical tool call: type={}, call_id={}", type,
                       call_id_of(item));
      } else if (type == "function_call") {
        function_call(item);
      } else if (type == "custom_tool_call") {
        custom_tool_call(item);
      } else {
        tool_search_call(item);
      }
    } else if (type == "function_call_output" || type == "custom_tool_call_output" || type == "tool_search_output") {
      tool_output(item);
    } else if (codex_compaction::is_compaction_item_type(type)) {
      if (auto replay = codex_compaction::compaction_item_replay_text(item)) {
        push_block(messages_, "user", text_block(json::string(*replay)));
      }
    } else if (type == "compaction_trigger") {
      push_block(messages_, "user", text_block(json::string(codex_compaction::kCompactionPrompt)));
    } else {
      message(item);
    }
  }

  json::array finish() {
    // One summary for the whole conversion instead of a warning per call.
    if (preserved_ > 0) {
      logger()->warn("[Codex/Anthropic] Preserved {} malformed historical tool call(s) as text", preserved_);
    }
    return std::move(messages_);
  }

 private:
  void reasoning(const json::value& item) {
    const json::string* carrier = string_member(item, "encrypted_content");
    if (carrier == nullptr) return;
    std::optional<json::value> block = decode_anthropic_thinking_block(*carrier);
    if (!block) return;
    // With an assistant turn open, the block goes behind its existing thinking: [thinking A, text]
    // plus B becomes [thinking A, thinking B, text]. Simply appending would leave thinking after
    // text or tool_use, where the Messages API expects it first.
    if (json::array* content = last_content_of_role(messages_, "assistant")) {
      insert_after_leading(*content, std::move(*block), is_thinking_block);
    } else {
      push_block(messages_, "assistant", std::move(*block));
    }
  }

  void function_call(json::value& item) {
    std::string call_id = call_id_of(item);
    const json::string* name_text = string_member(item, "name");
    const std::string_view name = name_text != nullptr ? std::string_view(*name_text) : std::string_view();
    const json::string* space = string_member(item, "namespace");
    std::string upstream_name = tools_.chat_name_for_response_function(
        name, space != nullptr ? std::optional<std::string_view>(*space) : std::nullopt);
    // Absent or blank arguments leave this empty object, because a tool_use block needs an object
    // as its input.
    json::value input = json::object();
    const json::value* arguments = item.as_object().if_contains("arguments");
    if (arguments != nullptr && arguments->is_string() && !is_blank(arguments->get_string())) {
      auto parsed = formats::json::parse(arguments->get_string());
      // Parsing alone is not enough: "[1]" is valid JSON but not an object, so it goes the same
      // way as text that does not parse.
      if (!parsed || !parsed->is_object()) {
        keep_call_as_text(item, upstream_name, std::move(call_id), arguments);
        return;
      }
      input = std::move(*parsed);
    }
    // The sanitizer gets the name from the item, not the upstream name, which may differ from it.
    input = transform_responses::sanitize_anthropic_tool_use_input(name, std::move(input));
    push_block(messages_, "assistant", tool_use_block(std::move(call_id), std::move(upstream_name), std::move(input)));
  }

  // The call as context text in its assistant turn; the output answering it follows it there.
  void keep_call_as_text(const json::value& item, std::string_view upstream_name, std::string call_id,
                         const json::value* arguments) {
    // `upstream_name` and `call_id` are filled in even when the item lacks them, so the item is
    // asked again here. That lets the context text tell a missing name or id from an empty one.
    const bool named = string_member(item, "name") != nullptr;
    const bool has_id = string_member(item, "call_id") != nullptr || string_member(item, "id") != nullptr;
    std::string text = codex_chat_tool_history::invalid_call_context_text(
        named ? std::optional<std::string_view>(upstream_name) : std::nullopt,
        has_id ? std::optional<std::string_view>(call_id) : std::nullopt, arguments);
    push_block(messages_, "assistant", text_block(json::string(text)));
    // Must follow push_block, because size() - 1 is then the message that received the text,
    // whether new or extended. An index stays valid when `messages_` reallocates, and messages are
    // only appended, so it doesn't shift. A repeated id points to the latest call.
    if (!call_id.empty()) invalid_calls_.insert_or_assign(std::move(call_id), messages_.size() - 1);
    ++preserved_;
  }

  void custom_tool_call(json::value& item) {
    std::string call_id = call_id_of(item);
    const json::string* name = string_member(item, "name");
    std::string upstream_name = tools_.chat_name_for_response_function(
        name != nullptr ? std::string_view(*name) : std::string_view(), std::nullopt);
    // The input of a custom call need not be an object, so it is wrapped in one: "ls" becomes
    // {"input":"ls"}, and a missing input becomes {"input":""}.
    json::object input;
    if (json::value* own = item.as_object().if_contains("input")) {
      input["input"] = std::move(*own);
    } else {
      input["input"] = "";
    }
    push_block(messages_, "assistant", tool_use_block(std::move(call_id), std::move(upstream_name), std::move(input)));
  }

  void tool_search_call(json::value& item) {
    std::string call_id = call_id_of(item);
    json::value input = json::object();
    // Arguments that are not an object are left aside and the input stays {}.
    if (json::value* arguments = item.as_object().if_contains("arguments"); arguments != nullptr && arguments->is_object()) {
      input = std::move(*arguments);
    }
    push_block(messages_, "assistant", tool_use_block(std::move(call_id), "tool_search", std::move(input)));
  }

  void tool_output(json::value& item) {
    // Reads "call_id" alone, without the fallback to "id" that calls have.
    const json::string* id_text = string_member(item, "call_id");
    std::string id = id_text != nullptr ? std::string(*id_text) : std::string();
    json::value* output = item.as_object().if_contains("output");
    if (!invalid_calls_.empty() && !id.empty()) {
      // The call exists only as text, so a tool_result would answer no tool_use. Its output joins
      // the message recorded for the call, even if other turns have followed: a call kept in
      // message 2 gets its output in message 2. The entry stays, so a second output with the same
      // id lands there too.
      if (auto found = invalid_calls_.find(id); found != invalid_calls_.end()) {
        json::array& content = messages_[found->second].as_object()["content"].as_array();
        content.push_back(text_block(json::string(codex_chat_tool_history::invalid_call_result_context_text(id, output))));
        return;
      }
    }
    bool is_error = false;
    json::value content;
    // Without an "output" member the whole item is sent as JSON text, so what its other members
    // hold still reaches the model.
    if (output == nullptr) {
      content = json_canonical::canonical_json_string(item);
    } else if (json::array* parts = output->if_array()) {
      // `is_error` is passed by reference and may be set while the parts are converted, so it is
      // read only after this.
      content = output_parts(*parts, is_error);
    } else if (auto media = alternate_image_tool_result_content(*output)) {
      // Tried before the string and JSON cases, so an output recognised as media is not sent as
      // plain text.
      content = std::move(media->content);
      is_error = media->is_error;
    } else if (json::string* text = output->if_string()) {
      content = std::move(*text);
    } else {
      content = json_canonical::canonical_json_string(*output);
    }
    json::object block;
    block.reserve(4);
    block["type"] = "tool_result";
    block["tool_use_id"] = std::move(id);
    block["content"] = std::move(content);
    if (is_error) block["is_error"] = true;
    // Results must lead a user turn in the Messages API. [result 1, text] plus result 2 becomes
    // [result 1, result 2, text]; appending would put result 2 after the text.
    if (json::array* last = last_content_of_role(messages_, "user")) {
      insert_after_leading(*last, std::move(block), [](const json::value& b) { return block_type_is(b, "tool_result"); });
    } else {
      json::object message;
      message["role"] = "user";
      message["content"] = json::array{std::move(block)};
      messages_.push_back(std::move(message));
    }
  }

  // Converts a list output part by part, in order. Parts that have no native form are kept as JSON
  // text instead of being dropped, unlike in message(). Blank text is kept here as well.
  json::array output_parts(json::array& parts, bool& is_error) {
    json::array content;
    content.reserve(parts.size());
    for (json::value& part : parts) {
      const json::string* type_text = string_member(part, "type");
      const std::string_view type = type_text != nullptr ? std::string_view(*type_text) : std::string_view();
      if (type_text != nullptr && (type == "input_text" || type == "output_text")) {
        json::value* text = part.as_object().if_contains("text");
        if (text == nullptr || !text->is_string()) continue;
        // The marker is a signal and not content: a part whose text equals it exactly sets the
        // flag and leaves no block. Text that merely contains it is passed on unchanged.
        if (text->get_string() == kToolResultErrorMarker) {
          is_error = true;
          continue;
        }
        content.push_back(text_block(std::move(text->get_string())));
      } else if (type_text != nullptr && type == "input_image") {
        if (auto image = image_block_from_input_image(part)) {
          content.push_back(std::move(*image));
        } else {
          content.push_back(text_block(json::string(json_canonical::canonical_json_string(part))));
        }
      } else if (type_text != nullptr && type == "input_file") {
        if (auto document = document_block_from_input_file(part)) {
          content.push_back(std::move(*document));
        } else {
          content.push_back(text_block(json::string(json_canonical::canonical_json_string(part))));
        }
      } else if (auto media = alternate_image_tool_result_content(part)) {
        // One part may yield several blocks, which are spliced into the same flat list.
        for (json::value& block : media->content) content.push_back(std::move(block));
        // Or-ed, so a later part without an error doesn't clear an earlier one.
        is_error = is_error || media->is_error;
      } else {
        content.push_back(text_block(json::string(json_canonical::canonical_json_string(part))));
      }
    }
    return content;
  }

  // Adds the blocks of a message one at a time, so a message whose parts are all skipped adds no
  // turn at all.
  void message(json::value& item) {
    json::object* object = item.if_object();
    if (object == nullptr) return;
    const json::string* role_text = string_member(item, "role");
    // System and developer text is not turned into a user or assistant turn here.
    if (role_text != nullptr && (*role_text == "developer" || *role_text == "system")) return;
    // Any role other than "assistant", and a missing one, counts as user. The view refers to a
    // literal, so it doesn't depend on the item that is being moved from.
    const std::string_view role = role_text != nullptr && *role_text == "assistant" ? "assistant" : "user";
    json::value* content = object->if_contains("content");
    if (content == nullptr) return;
    if (json::string* text = content->if_string()) {
      if (!is_blank(*text)) push_block(messages_, role, text_block(std::move(*text)));
      return;
    }
    json::array* parts = content->if_array();
    if (parts == nullptr) return;
    for (json::value& part : *parts) {
      const json::string* type = string_member(part, "type");
      if (type == nullptr) continue;
      if (*type == "input_text" || *type == "output_text" || *type == "refusal") {
        // A refusal keeps its words under "refusal" instead of "text". `type` points into the
        // part, and moving the text out below leaves it intact.
        json::value* text = part.as_object().if_contains(*type == "refusal" ? "refusal" : "text");
        if (text != nullptr && text->is_string() && !is_blank(text->get_string())) {
          push_block(messages_, role, text_block(std::move(text->get_string())));
        }
      } else if (*type == "input_image") {
        // An image that cannot be converted is skipped here, with no text in its place.
        if (auto image = image_block_from_input_image(part)) push_block(messages_, role, std::move(*image));
      } else if (*type == "input_file") {
        if (auto document = document_block_from_input_file(part)) push_block(messages_, role, std::move(*document));
      }
    }
  }

  const codex::CodexToolContext& tools_;
  json::array messages_;
  // Call id of a call kept as text -> the index of the assistant message holding its text.
  std::map<std::string, std::size_t, std::less<>> invalid_calls_;
  // Counted separately because the map can be smaller: calls without an id are not entered, and a
  // repeated id takes one entry.
  std::size_t preserved_ = 0;
};

}  // namespace

json::array convert_input_to_messages(json::array items, const codex::CodexToolContext& tools) {
  InputConversion conversion(tools);
  for (json::value& item : items) conversion.item(item);
  return conversion.finish();
}

void push_block(json::array& messages, std::string_view role, json::value block) {
  // Joining blocks to an open turn keeps roles alternating: two user texts in a row give one
  // message with two blocks.
  if (json::array* content = last_content_of_role(messages, role)) {
    content->push_back(std::move(block));
    return;
  }
  json::object message;
  message.reserve(2);
  message["role"] = role;
  json::array content;
  content.push_back(std::move(block));
  message["content"] = std::move(content);
  messages.push_back(std::move(message));
}

std::optional<std::string> encode_anthropic_thinking_block(const json::value& block) {
  if (!is_signed_thinking_block(block)) return std::nullopt;
  auto bytes = formats::json::write_compact(block);
  if (!bytes) return std::nullopt;
  std::string carrier(kThinkingCarrierPrefix);
  // Alphabet and missing padding must match what decode_anthropic_thinking_block accepts, or
  // carriers already stored in a history would no longer be read.
  carrier += formats::text::base64_encode(*bytes, Base64Alphabet::kUrlSafe, /*pad=*/false);
  return carrier;
}

std::optional<json::value> decode_anthropic_thinking_block(std::string_view carrier) {
  if (!carrier.starts_with(kThinkingCarrierPrefix)) return std::nullopt;
  carrier.remove_prefix(kThinkingCarrierPrefix.size());
  auto bytes = formats::text::base64_decode(carrier, Base64Alphabet::kUrlSafe, Base64Padding::kForbidden);
  if (!bytes) return std::nullopt;
  auto block = formats::json::parse(*bytes);
  // The same test as on encoding, so a string that has the prefix but holds some other JSON value,
  // or a thinking block with an empty signature, yields nothing.
  if (!block || !is_signed_thinking_block(*block)) return std::nullopt;
  return std::move(*block);
}

}  // namespace vevodaz::proxy::providers::transform_codex_anthropic
