/*
 * Builds Responses-shaped JSON from a finished Chat Completions answer, from its usage object and
 * from an upstream error body. The whole-answer conversion unwraps the body, gathers reasoning,
 * message parts and tool calls from the first choice into locals, rejects a turn whose calls were
 * all unusable, and only then assembles the output, calling the usage mapping near the end. The
 * error mapping stands apart and shares just the lookup helpers. Texts are moved out of the answer
 * instead of copied, so the order of steps matters: a string must not be read after the step that
 * takes it. Members are inserted in the order in which they are written out.
 */
#include "engine/proxy/codex_chat/response.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "engine/core/log.h"
#include "engine/core/unicode_text.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/claude_chat/response.h"
#include "engine/proxy/codex_chat/common.h"
#include "engine/proxy/json_canonical.h"
#include "engine/proxy/providers/codex_response_items.h"
#include "engine/proxy/providers/inline_think.h"

namespace vevodaz::proxy::providers::transform_codex_chat {
namespace {

namespace json = boost::json;

// Must stay in lower case: contains_overflow_sentence lowers only the message, so a capital letter
// here would never match.
constexpr std::string_view kOverflowSentence = "input token count exceeds the maximum number of tokens allowed";

// The member `key` of `value` when `value` is an object holding it.
const json::value* member(const json::value* value, std::string_view key) {
  // Null in gives null out, so lookups can be nested without checks between them. A member holding
  // JSON null still gives a non-null pointer, which is how callers tell "present" from "missing".
  if (value == nullptr) return nullptr;
  const json::object* object = value->if_object();
  return object != nullptr ? object->if_contains(key) : nullptr;
}

// The count a value holds: a non-negative integer as the reader keeps one (a number written with
// a fraction or an exponent is a double and never counts).
std::optional<std::uint64_t> count_of(const json::value* value) {
  if (value == nullptr) return std::nullopt;
  if (const std::uint64_t* u = value->if_uint64()) return *u;
  // The sign is checked before the cast, since -2 cast to 64 unsigned bits would become
  // 18446744073709551614.
  if (const std::int64_t* i = value->if_int64(); i != nullptr && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

// Folds a zero into "no count", so that a chain of sources moves on to the next one: 3 stays 3,
// while 0 and a missing count both give nullopt.
std::optional<std::uint64_t> non_zero(std::optional<std::uint64_t> count) {
  return count && *count != 0 ? count : std::nullopt;
}

// `preferred` when the key is present (0 unless it counts), else `fallback`.
std::uint64_t preferred_count(const json::value& usage, std::string_view preferred, std::string_view fallback) {
  if (const json::value* v = member(&usage, preferred)) return count_of(v).value_or(0);
  return count_of(member(&usage, fallback)).value_or(0);
}

// Puts the input details ahead of "output_tokens", unlike the object path of
// chat_usage_to_responses_usage. The two orders are both fixed, so the two builders can't be
// merged without changing the output.
json::object zero_usage() {
  json::object out;
  out["input_tokens"] = 0;
  out["input_tokens_details"] = json::object{{"cached_tokens", 0}};
  out["output_tokens"] = 0;
  out["total_tokens"] = 0;
  out["output_tokens_details"] = json::object{{"reasoning_tokens", 0}};
  return out;
}

// Takes the message by value because it lowers the letters in place; the caller's text keeps its
// own case for the output. Only A to Z change, so the bytes of multi-byte UTF-8 characters stay as
// they are.
bool contains_overflow_sentence(std::string message) {
  for (char& c : message) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return message.find(kOverflowSentence) != std::string::npos;
}

std::string error_message(const json::value& error) {
  const json::value* first = nullptr;
  for (std::string_view key : {"message", "detail", "status_msg"}) {
    // Presence ends the search, whatever the kind: {"message":5,"detail":"d"} stops at the 5 and
    // ends up as the JSON text of the whole error, not as "d".
    if ((first = member(&error, key)) != nullptr) break;
  }
  if (first == nullptr) first = member(member(&error, "base_resp"), "status_msg");
  if (first != nullptr && first->is_string()) return std::string(first->get_string());
  if (error.is_string()) return std::string(error.get_string());
  // Writing can fail, for instance on an infinite double in a value built in code, so a fixed text
  // stands in and the result is a string on each path.
  auto text = formats::json::write_compact(error);
  return text ? std::move(*text) : std::string("Upstream error");
}

// The logger is fetched on the first call and kept for the life of the process; returning a
// reference avoids touching the shared count on later calls.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("proxy::providers::transform_codex_chat");
  return instance;
}

bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

// True when the member is missing, not a string or empty.
bool id_empty(const json::object& call) {
  // A false result is what allows callers to use at("id").get_string() directly, as both steps
  // would throw on a missing or non-string id.
  const json::value* id = call.if_contains("id");
  return id == nullptr || !id->is_string() || id->get_string().empty();
}

// The fallback id of the call at `position`, or, when the answer already uses that, the first
// free "<fallback>_<n>": a made-up id never names another call of the same answer.
std::string free_fallback_call_id(std::string_view response_id, std::size_t position,
                                  std::set<std::string, std::less<>>& taken) {
  const std::string base = fallback_call_id(response_id, position);
  std::string id = base;
  // With base "b" and both "b" and "b_1" taken, the loop tries "b", then "b_1", and stops at
  // "b_2".
  for (std::size_t n = 1; taken.contains(id); ++n) id = fmt::format("{}_{}", base, n);
  // Recording the new id keeps a later entry of the same list from being given it too.
  taken.insert(id);
  return id;
}

// Gives the warnings a size to report in place of the argument text. Arguments that are not a
// string, a JSON object among them, count as 0.
std::size_t argument_bytes(const json::object& function) {
  const json::value* arguments = function.if_contains("arguments");
  return arguments != nullptr && arguments->is_string() ? arguments->get_string().size() : 0;
}

// The empty object is static, so the returned reference stays valid after the call, and lookups
// can go on through a missing or wrongly typed value as if it were {}.
const json::object& object_or_empty(const json::value* value) {
  static const json::object empty;
  return value != nullptr && value->is_object() ? value->get_object() : empty;
}

// The call item of one upstream call with a usable name; none (logged by the caller) otherwise.
std::optional<json::object> call_item(const json::object& function, std::string call_id,
                                      std::optional<std::string_view> reasoning, const codex::CodexToolContext& tools) {
  const json::value* name_value = function.if_contains("name");
  const std::string_view name =
      name_value != nullptr && name_value->is_string() ? std::string_view(name_value->get_string()) : "";
  // Checked before the arguments are touched. A name made only of whitespace is as unusable as a
  // missing one, and nullopt tells the caller to count the call as dropped.
  if (is_blank(name)) return std::nullopt;
  const std::string arguments = json_canonical::canonicalize_tool_arguments(function.if_contains("arguments"));
  const std::string item_id = response_tool_call_item_id_from_chat_name(call_id, name, tools);
  return response_tool_call_item_from_chat_name(item_id, "completed", call_id, name, arguments, reasoning, tools);
}

json::object output_text_part(json::string text) {
  json::object part;
  part["type"] = "output_text";
  part["text"] = std::move(text);
  part["annotations"] = json::array{};
  return part;
}

json::object refusal_part(json::string text) {
  json::object part;
  part["type"] = "refusal";
  part["refusal"] = std::move(text);
  return part;
}

// A non-empty string member, taken out of `object`.
std::optional<json::string> take_non_empty_string(json::object& object, std::string_view key) {
  json::value* value = object.if_contains(key);
  if (value == nullptr || !value->is_string() || value->get_string().empty()) return std::nullopt;
  // The key stays in the object, but its text is gone, so each member may be taken only once.
  // Empty strings were refused above, which keeps empty parts out of the answer.
  return std::move(value->get_string());
}

}  // namespace

json::object chat_usage_to_responses_usage(const json::value* usage) {
  if (usage == nullptr || !usage->is_object()) return zero_usage();
  const json::value& u = *usage;

  const std::uint64_t input = preferred_count(u, "prompt_tokens", "input_tokens");
  const std::uint64_t output = preferred_count(u, "completion_tokens", "output_tokens");
  std::uint64_t total = input + output;
  // Unsigned addition wraps, and a wrapped sum is smaller than either operand:
  // 18446744073709551615 + 1 gives 0, which is below the input and becomes UINT64_MAX.
  if (total < input) total = UINT64_MAX;  // counts this large are nonsense; never wrap to small
  // A given total is taken even when it disagrees with the sum: 10 and 5 with a total of 100
  // report 100, and a given 0 stays 0.
  if (auto given = count_of(member(&u, "total_tokens"))) total = *given;

  const json::value* prompt_details = member(&u, "prompt_tokens_details");
  const json::value* input_details = member(&u, "input_tokens_details");

  // Kept apart from `cached` because it has a second use: only a count from this member is written
  // back at the top level below.
  const std::optional<std::uint64_t> cache_read = non_zero(count_of(member(&u, "cache_read_input_tokens")));
  std::uint64_t cached = 0;
  if (cache_read) {
    cached = *cache_read;
  } else if (auto c = non_zero(count_of(member(prompt_details, "cached_tokens")))) {
    cached = *c;
  } else if (auto c2 = non_zero(count_of(member(input_details, "cached_tokens")))) {
    cached = *c2;
  } else {
    cached = count_of(member(&u, "prompt_cache_hit_tokens")).value_or(0);
  }

  // Presence picks the member, and only then is it asked for a count. With "x" in the prompt
  // details, 5 in the input details and 8 in "cache_creation_input_tokens", the "x" shuts out the
  // 5, does not count, and the result is 8. A 0 in place of "x" would count and give 0.
  const json::value* write_source = member(prompt_details, "cache_write_tokens");
  if (write_source == nullptr) write_source = member(input_details, "cache_write_tokens");
  std::optional<std::uint64_t> cache_write = count_of(write_source);
  if (!cache_write) cache_write = count_of(member(&u, "cache_creation_input_tokens"));
  const std::uint64_t written = cache_write.value_or(0);

  json::object input_tokens_details;
  input_tokens_details["cached_tokens"] = cached;
  // A cached count of 3 without writes gives "cache_write_tokens":0 beside it; when both are zero
  // the member is left out.
  if (cached != 0 || written != 0) input_tokens_details["cache_write_tokens"] = written;

  json::object output_tokens_details;
  if (const json::value* details = member(&u, "completion_tokens_details"); details != nullptr && details->is_object()) {
    output_tokens_details = details->get_object();
  }
  // Tests presence only, so a "reasoning_tokens" the upstream sent is kept whatever its kind.
  if (!output_tokens_details.contains("reasoning_tokens")) output_tokens_details["reasoning_tokens"] = 0;

  json::object out;
  out["input_tokens"] = input;
  out["output_tokens"] = output;
  out["total_tokens"] = total;
  out["input_tokens_details"] = std::move(input_tokens_details);
  out["output_tokens_details"] = std::move(output_tokens_details);
  if (cache_read) out["cache_read_input_tokens"] = *cache_read;
  if (written != 0) out["cache_creation_input_tokens"] = written;
  return out;
}

json::object chat_error_to_response_error(const json::value* body) {
  json::object error_out;
  // A null pointer means there was no body. A body that is JSON null passes this check and gets
  // the message "null" from its JSON text.
  if (body == nullptr) {
    error_out["message"] = "Upstream returned an empty error response";
    error_out["type"] = "upstream_error";
    error_out["code"] = nullptr;
    error_out["param"] = nullptr;
    json::object out;
    out["error"] = std::move(error_out);
    return out;
  }
  const json::value* nested = member(body, "error");
  // An "error" member of JSON null is still present and wins over the body:
  // {"error":null,"message":"outer"} gives the message "null".
  const json::value& error = nested != nullptr ? *nested : *body;

  std::string message = error_message(error);

  const json::value* type = member(&error, "type");
  const bool type_is_text = type != nullptr && type->is_string();

  json::value code = nullptr;
  if (const json::value* c = member(&error, "code")) {
    code = *c;
  } else if (const json::value* status = member(member(&error, "base_resp"), "status_code")) {
    code = *status;
  }
  // Runs after the code was chosen, so it replaces an upstream code such as 400, and before
  // `message` is moved into the result. It also sees a message that is the JSON text of the error.
  if (contains_overflow_sentence(message)) code = "context_length_exceeded";

  const json::value* param = member(&error, "param");

  error_out["message"] = std::move(message);
  error_out["type"] = type_is_text ? type->get_string() : json::string("upstream_error");
  error_out["code"] = std::move(code);
  error_out["param"] = param != nullptr ? *param : json::value(nullptr);
  json::object out;
  out["error"] = std::move(error_out);
  return out;
}

std::expected<json::value, ProxyError> chat_completion_to_response_with_context(json::value body,
                                                                              const codex::CodexToolContext& tools) {
  if (!body.is_object()) return std::unexpected(ProxyError::transform("No choices in chat response"));
  json::object chat = transform::unwrap_chat_completion_envelope(std::move(body.get_object()));

  json::value* choices = chat.if_contains("choices");
  if (choices == nullptr || !choices->is_array()) {
    return std::unexpected(ProxyError::transform("No choices in chat response"));
  }
  if (choices->get_array().empty()) return std::unexpected(ProxyError::transform("Empty choices in chat response"));
  json::value& choice = choices->get_array().front();
  json::value* message_value = choice.is_object() ? choice.get_object().if_contains("message") : nullptr;
  if (message_value == nullptr) return std::unexpected(ProxyError::transform("No message in chat choice"));
  json::object no_message;
  // A "message" that is not an object, null for example, is read as an empty message and does not
  // fail; only a missing one is an error.
  json::object& message = message_value->is_object() ? message_value->get_object() : no_message;

  const json::value* id = chat.if_contains("id");
  const std::string response_id = response_id_from_chat_id(
      id != nullptr && id->is_string() ? std::optional<std::string_view>(id->get_string()) : std::nullopt);
  // `choice` is an object here, since otherwise message_value would have been null and the
  // function would have returned.
  const json::value* finish_value = choice.get_object().if_contains("finish_reason");
  const bool cut_by_length = finish_value != nullptr && finish_value->is_string() && finish_value->get_string() == "length";

  // Reasoning: the message's own fields first (the common "reasoning_content" moved, not copied),
  // else a leading think block of the text.
  std::optional<json::string> reasoning = take_non_empty_string(message, "reasoning_content");
  if (!reasoning) {
    if (auto text = codex_chat_common::extract_reasoning_field_text(message)) reasoning = json::string(*text);
  }
  std::optional<json::string> text;
  if (json::value* content = message.if_contains("content"); content != nullptr && content->is_string()) {
    if (auto split = inline_think::split_leading_think_block(content->get_string())) {
      // The block becomes the reasoning only when the message's own fields gave none. With the
      // field "x", a block "a" and a remaining text "b", the reasoning stays "x", the text is "b"
      // and "a" is dropped.
      if (!reasoning && !split->first.empty()) reasoning = json::string(split->first);
      text = json::string(split->second);
    } else {
      text = std::move(content->get_string());
    }
  }

  json::array parts;
  if (text && !text->empty()) parts.push_back(output_text_part(std::move(*text)));
  // After the string case "content" is still a string, though its text may be moved out, so the
  // text comes from one form or the other and is never added twice. Elements of other types are
  // skipped without an error.
  if (json::value* content = message.if_contains("content"); content != nullptr && content->is_array()) {
    for (json::value& element : content->get_array()) {
      json::object* part = element.if_object();
      const json::value* type = part != nullptr ? part->if_contains("type") : nullptr;
      if (type == nullptr || !type->is_string()) continue;
      if (type->get_string() == "refusal") {
        if (auto refusal = take_non_empty_string(*part, "refusal")) parts.push_back(refusal_part(std::move(*refusal)));
      } else if (type->get_string() == "text" || type->get_string() == "output_text") {
        if (auto t = take_non_empty_string(*part, "text")) parts.push_back(output_text_part(std::move(*t)));
      }
    }
  }
  if (auto refusal = take_non_empty_string(message, "refusal")) parts.push_back(refusal_part(std::move(*refusal)));

  std::optional<std::string_view> call_reasoning;
  // This is a view into `reasoning`, so that string must stay in place until the call items are
  // built; it is moved into its own item only further down.
  if (reasoning) call_reasoning = std::string_view(*reasoning);
  std::vector<json::object> calls;
  std::size_t dropped = 0;
  const json::value* tool_calls = message.if_contains("tool_calls");
  if (tool_calls != nullptr && tool_calls->is_array()) {
    const json::array& list = tool_calls->get_array();
    std::set<std::string, std::less<>> taken;
    // Ids sent by the upstream are collected before one is made up, because a later entry may
    // already use the fallback of an earlier one. If entry 0 has no id and entry 1 carries entry
    // 0's fallback "b", entry 0 becomes "b_1".
    for (const json::value& call : list) {
      if (!id_empty(object_or_empty(&call))) taken.emplace(object_or_empty(&call).at("id").get_string());
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
      const json::object& entry = object_or_empty(&list[i]);
      const json::object& function = object_or_empty(entry.if_contains("function"));
      // The fallback is made from the position in the upstream list, dropped entries included, so
      // dropping one call does not shift the ids of those after it.
      std::string call_id =
          id_empty(entry) ? free_fallback_call_id(response_id, i, taken) : std::string(entry.at("id").get_string());
      auto item = call_item(function, std::move(call_id), call_reasoning, tools);
      if (!item) {
        logger()->warn("[Codex] dropped tool call: index={} call_id_empty={} args_bytes={} tools_total={}", i,
                       id_empty(entry), argument_bytes(function), list.size());
        ++dropped;
        continue;
      }
      json::value extra = std::move(*item);
      codex_chat_common::copy_tool_call_extra_content(extra, list[i]);
      calls.push_back(std::move(extra.get_object()));
    }
  } else if (const json::value* legacy = message.if_contains("function_call"); legacy != nullptr && !legacy->is_null()) {
    const json::object& function = object_or_empty(legacy);
    std::string call_id = id_empty(function) ? fallback_call_id(response_id, 0) : std::string(function.at("id").get_string());
    auto item = call_item(function, std::move(call_id), call_reasoning, tools);
    if (item) {
      calls.push_back(std::move(*item));
    } else {
      logger()->warn("[Codex] dropped legacy function_call: call_id={} args_bytes={}",
                     id_empty(function) ? std::string_view() : std::string_view(function.at("id").get_string()),
                     argument_bytes(function));
      ++dropped;
    }
  }
  // Text or reasoning beside the dropped calls does not prevent the error, but one usable call
  // does. An answer cut by length may end in the middle of a call, so it is returned as incomplete
  // instead.
  if (!cut_by_length && dropped != 0 && calls.empty()) {
    return std::unexpected(ProxyError::transform(fmt::format(
        "Upstream returned {} tool call(s) without a function name, leaving no usable tool call in this turn", dropped)));
  }

  json::array output;
  output.reserve(2 + calls.size());
  if (reasoning) {
    json::object summary;
    summary["type"] = "summary_text";
    // The call items are finished, so the text can be moved now; call_reasoning must not be used
    // from here on.
    summary["text"] = std::move(*reasoning);
    json::object item;
    item["id"] = response_reasoning_item_id(response_id);
    item["type"] = "reasoning";
    item["summary"] = json::array{std::move(summary)};
    output.push_back(std::move(item));
  }
  if (!parts.empty()) {
    json::object item;
    item["id"] = response_message_item_id(response_id);
    item["type"] = "message";
    item["status"] = "completed";
    item["role"] = "assistant";
    item["content"] = std::move(parts);
    output.push_back(std::move(item));
  }
  for (json::object& call : calls) output.push_back(std::move(call));

  json::object response;
  response["id"] = response_id;
  response["object"] = "response";
  const json::value* created = chat.if_contains("created");
  response["created_at"] = count_of(created).value_or(0);
  // Only the response tells of the cut: the message item above says "completed" even when the
  // answer ended by length.
  response["status"] = cut_by_length ? "incomplete" : "completed";
  const json::value* model = chat.if_contains("model");
  response["model"] = model != nullptr && model->is_string() ? model->get_string() : json::string();
  response["output"] = std::move(output);
  // Without a "usage" member this passes null and gets the all-zero usage, so the answer has a
  // usage object either way.
  response["usage"] = chat_usage_to_responses_usage(chat.if_contains("usage"));
  if (cut_by_length) response["incomplete_details"] = json::object{{"reason", "max_output_tokens"}};
  return json::value(std::move(response));
}

}  // namespace vevodaz::proxy::providers::transform_codex_chat
