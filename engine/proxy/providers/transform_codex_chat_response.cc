/*
 * Converts the usage counts and the error body of a Chat Completions answer into the objects used
 * in a Responses answer. The two entry points are independent functions over borrowed JSON and
 * share no state. Both look fields up through member(), whose null result can be passed straight
 * back in, so a nested path needs no checks between its steps. Usage is rebuilt field by field,
 * because the same count may arrive under several names; an error is reduced to message, type,
 * code and param under one "error" key.
 */
#include "engine/proxy/providers/transform_codex_chat_response.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/formats/json/writer.h"

namespace vevodaz::proxy::providers::transform_codex_chat {
namespace {

namespace json = boost::json;

// Kept in lower case because the message is lowered before the search; a capital letter here would
// never match.
constexpr std::string_view kOverflowSentence = "input token count exceeds the maximum number of tokens allowed";

// The member `key` of `value` when `value` is an object holding it.
const json::value* member(const json::value* value, std::string_view key) {
  if (value == nullptr) return nullptr;
  const json::object* object = value->if_object();
  return object != nullptr ? object->if_contains(key) : nullptr;
}

// The count a value holds: a non-negative integer as the reader keeps one (a number written with
// a fraction or an exponent is a double and never counts).
std::optional<std::uint64_t> count_of(const json::value* value) {
  // A missing field arrives as null and gives nothing, so callers choose their own default with
  // value_or.
  if (value == nullptr) return std::nullopt;
  if (const std::uint64_t* u = value->if_uint64()) return *u;
  // Boost.JSON keeps signed and unsigned integers as separate kinds and these accessors do not
  // convert, so both are tried. A signed 12 counts as 12, while -1 gives nothing.
  if (const std::int64_t* i = value->if_int64(); i != nullptr && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

// Treats a zero count like a missing one, so that a zero in one field does not end the search for
// cached tokens in the next.
std::optional<std::uint64_t> non_zero(std::optional<std::uint64_t> count) {
  return count && *count != 0 ? count : std::nullopt;
}

// `preferred` when the key is present (0 unless it counts), else `fallback`.
std::uint64_t preferred_count(const json::value& usage, std::string_view preferred, std::string_view fallback) {
  // Presence decides, not validity: {"prompt_tokens": null, "input_tokens": 9} gives 0, not 9.
  if (const json::value* v = member(&usage, preferred)) return count_of(v).value_or(0);
  return count_of(member(&usage, fallback)).value_or(0);
}

// Carries the same basic fields that the full conversion writes, so a client finds them even when
// the upstream sent no usage object.
json::object zero_usage() {
  json::object out;
  out["input_tokens"] = 0;
  out["input_tokens_details"] = json::object{{"cached_tokens", 0}};
  out["output_tokens"] = 0;
  out["total_tokens"] = 0;
  out["output_tokens_details"] = json::object{{"reasoning_tokens", 0}};
  return out;
}

// Takes the message by value because it is lowered in place; the caller's text keeps its case.
bool contains_overflow_sentence(std::string message) {
  for (char& c : message) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return message.find(kOverflowSentence) != std::string::npos;
}

std::string error_message(const json::value& error) {
  const json::value* first = nullptr;
  for (std::string_view key : {"message", "detail", "status_msg"}) {
    // The first key present wins even when its value is not a string. {"message": null, "detail":
    // "x"} therefore skips "detail" and ends as the whole error written as JSON.
    if ((first = member(&error, key)) != nullptr) break;
  }
  if (first == nullptr) first = member(member(&error, "base_resp"), "status_msg");
  if (first != nullptr && first->is_string()) return std::string(first->get_string());
  if (error.is_string()) return std::string(error.get_string());
  auto text = formats::json::write_compact(error);
  return text ? std::move(*text) : std::string("Upstream error");
}

}  // namespace

json::object chat_usage_to_responses_usage(const json::value* usage) {
  if (usage == nullptr || !usage->is_object()) return zero_usage();
  const json::value& u = *usage;

  const std::uint64_t input = preferred_count(u, "prompt_tokens", "input_tokens");
  const std::uint64_t output = preferred_count(u, "completion_tokens", "output_tokens");
  std::uint64_t total = input + output;
  if (total < input) total = UINT64_MAX;  // counts this large are nonsense; never wrap to small
  // The upstream's own total wins over the sum: 10 in, 5 out and a given total of 20 yields 20.
  if (auto given = count_of(member(&u, "total_tokens"))) total = *given;

  const json::value* prompt_details = member(&u, "prompt_tokens_details");
  const json::value* input_details = member(&u, "input_tokens_details");

  // Stays optional because it is used twice: as the first choice for the cached count, and to
  // decide whether the field is repeated in the output.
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

  const json::value* write_source = member(prompt_details, "cache_write_tokens");
  if (write_source == nullptr) write_source = member(input_details, "cache_write_tokens");
  std::optional<std::uint64_t> cache_write = count_of(write_source);
  // Reached when the chosen details field is missing or not a count. Unlike the cached count, a
  // zero found there is final.
  if (!cache_write) cache_write = count_of(member(&u, "cache_creation_input_tokens"));
  const std::uint64_t written = cache_write.value_or(0);

  json::object input_tokens_details;
  input_tokens_details["cached_tokens"] = cached;
  // A cached count of 30 with nothing written still yields an explicit 0 here; the field is left
  // out only when both are zero.
  if (cached != 0 || written != 0) input_tokens_details["cache_write_tokens"] = written;

  json::object output_tokens_details;
  if (const json::value* details = member(&u, "completion_tokens_details"); details != nullptr && details->is_object()) {
    // The details are copied whole, so members other than "reasoning_tokens" survive.
    output_tokens_details = details->get_object();
  }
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
  // Without an "error" member the body itself is read as the error, which also covers a body that
  // is a plain string.
  const json::value& error = nested != nullptr ? *nested : *body;

  std::string message = error_message(error);

  const json::value* type = member(&error, "type");
  const bool type_is_text = type != nullptr && type->is_string();

  json::value code = nullptr;
  // A "code" that is present is copied with its JSON type, and even a null one keeps "base_resp"
  // from being consulted.
  if (const json::value* c = member(&error, "code")) {
    code = *c;
  } else if (const json::value* status = member(member(&error, "base_resp"), "status_code")) {
    code = *status;
  }
  // Replaces whatever code was found above, and has to run before the message is moved out below.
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

}  // namespace vevodaz::proxy::providers::transform_codex_chat
