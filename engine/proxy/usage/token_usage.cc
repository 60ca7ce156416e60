/*
 * Turns parsed JSON from Claude, OpenAI, Codex and Gemini responses into one TokenUsage record.
 * The file-local helpers look up keys and read values, answering null or nullopt for anything
 * missing or of the wrong kind, so the parsers can chain lookups without checking each step.
 * Whole-body parsers give up when a required count is missing. Stream parsers either fold the
 * events in order or search for the one event that carries the usage; the OpenAI and Codex ones
 * then hand that object to a whole-body parser. Streams must be in arrival order, because first
 * and last occurrences are treated differently.
 */
#include "engine/proxy/usage/token_usage.h"

#include <charconv>
#include <string>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "engine/core/log.h"
#include "engine/core/unicode_text.h"
#include "engine/core/uuid.h"

namespace vevodaz::proxy::usage {
namespace {

namespace json = boost::json;

// The static is set up on the first call and then reused, so later calls skip the lookup by name.
// Returning a reference avoids copying the shared_ptr for each message.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("proxy::usage::parser");
  return instance;
}

// Accepting null is what lets lookups nest: member(member(usage, "input_tokens_details"),
// "cached_tokens") gives null when the outer key is missing or is not an object. The result points
// into the caller's JSON and must not outlive it.
const json::value* member(const json::value* v, std::string_view key) {
  if (v == nullptr) return nullptr;
  const auto* object = v->if_object();
  return object == nullptr ? nullptr : object->if_contains(key);
}
const json::value* member(const json::value& v, std::string_view key) { return member(&v, key); }

// A JSON value can hold an integer as signed or unsigned, so both kinds are tried; a double
// matches neither and counts as missing. Narrowing keeps the value modulo 2^32.
std::optional<std::uint32_t> count(const json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (const auto* i = v->if_int64()) {
    if (*i < 0) return std::nullopt;
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(*i));
  }
  if (const auto* u = v->if_uint64()) return static_cast<std::uint32_t>(*u);
  return std::nullopt;
}

// An empty string is a value here, so in the streams an empty model already counts as found and a
// later event does not replace it.
std::optional<std::string> string_of(const json::value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}
// Treating an empty id as absent lets a later event supply one, and lets dedup_request_id fall
// back to a UUID instead of giving all such records the same key.
std::optional<std::string> non_empty_string_of(const json::value* v) {
  if (v == nullptr || !v->is_string() || v->get_string().empty()) return std::nullopt;
  return std::string(v->get_string());
}

bool has_choices(const json::value& v) {
  const auto* choices = member(v, "choices");
  return choices != nullptr && choices->is_array();
}

// The Chat Completions object of a body: the body itself, or the "data" object of an envelope
// that holds the "choices" array.
const json::value& chat_completion_body(const json::value& body) {
  // The outer body wins if both levels have a "choices" array. If neither has one, the body comes
  // back unchanged, so a plain {"usage":...} still parses. Applying the function to its own result
  // changes nothing, which is why from_codex_response_auto may unwrap before calling
  // from_openai_response.
  if (has_choices(body)) return body;
  if (const auto* data = member(body, "data"); data != nullptr && has_choices(*data)) return *data;
  return body;
}

// Lists key names without their values for a debug message: {"id":1,"model":"m"} gives ["id",
// "model"], an empty object gives [], and a non-object gives none.
std::string keys_of(const json::value& body) {
  const auto* object = body.if_object();
  if (object == nullptr) return "none";
  std::string out = "[";
  bool first = true;
  for (const auto& entry : *object) {
    if (!first) out += ", ";
    first = false;
    out += '"';
    out.append(entry.key());
    out += '"';
  }
  return out + "]";
}

bool has_type(const json::value& event, std::string_view type) {
  const auto* t = member(event, "type");
  return t != nullptr && t->is_string() && t->get_string() == type;
}

}  // namespace

std::optional<std::string> response_id(const json::value& body) { return non_empty_string_of(member(body, "id")); }

// Returns the full 64 bits; the Gemini parsers narrow the value themselves.
std::optional<std::uint64_t> gemini_token_count(const json::value* value) {
  if (value == nullptr) return std::nullopt;
  if (const auto* i = value->if_int64()) {
    if (*i < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*i);
  }
  if (const auto* u = value->if_uint64()) return *u;
  if (const auto* s = value->if_string()) {
    std::string_view text = trim_unicode_whitespace(std::string_view(s->data(), s->size()));
    // One sign at most is dropped, so "++4" still starts with "+" and fails the digit check. The
    // text may be empty afterwards, which is why emptiness is tested again below.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t out = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // Only digits get this far, so the failure left to catch is overflow: 18446744073709551616 is
    // 2^64 and yields nullopt, not a clamped value.
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::uint32_t openai_cache_read_tokens(const json::value& usage) {
  const json::value* places[] = {
      member(usage, "cache_read_input_tokens"),
      member(member(usage, "input_tokens_details"), "cached_tokens"),
      member(member(usage, "prompt_tokens_details"), "cached_tokens"),
  };
  for (const json::value* place : places) {
    // A zero does not end the search: with cache_read_input_tokens 0 and
    // prompt_tokens_details.cached_tokens 30 the result is 30.
    if (auto n = count(place); n && *n != 0) return *n;
  }
  return count(member(usage, "prompt_cache_hit_tokens")).value_or(0);
}

std::uint32_t openai_cache_write_tokens(const json::value& usage) {
  const json::value* places[] = {
      member(usage, "cache_creation_input_tokens"),
      member(member(usage, "input_tokens_details"), "cache_write_tokens"),
      member(member(usage, "prompt_tokens_details"), "cache_write_tokens"),
  };
  for (const json::value* place : places) {
    // Unlike the read count, presence alone decides here, even for null or 0: a null
    // cache_creation_input_tokens followed by a nested cache_write_tokens of 5 gives 0.
    if (place != nullptr) return count(place).value_or(0);
  }
  return 0;
}

std::uint32_t claude_cache_creation_1h_tokens(const json::value& usage) {
  return count(member(member(usage, "cache_creation"), "ephemeral_1h_input_tokens")).value_or(0);
}

std::optional<TokenUsage> TokenUsage::from_claude_response(const json::value& body) {
  const auto* usage = member(body, "usage");
  if (usage == nullptr) return std::nullopt;
  auto input = count(member(usage, "input_tokens"));
  auto output = count(member(usage, "output_tokens"));
  // The optionals are tested, not their values, so a body reporting 0 and 0 still yields a record.
  // The stream parser below, in contrast, rejects an all-zero result.
  if (!input || !output) return std::nullopt;
  TokenUsage out;
  out.model = string_of(member(body, "model"));
  out.message_id = non_empty_string_of(member(body, "id"));
  out.input_tokens = *input;
  out.output_tokens = *output;
  out.cache_read_tokens = count(member(usage, "cache_read_input_tokens")).value_or(0);
  out.cache_creation_tokens = count(member(usage, "cache_creation_input_tokens")).value_or(0);
  out.cache_creation_1h_tokens = claude_cache_creation_1h_tokens(*usage);
  return out;
}

std::optional<TokenUsage> TokenUsage::from_openai_response(const json::value& raw) {
  // From here on everything is read from the unwrapped object, so the model and id come from the
  // same level as the usage.
  const json::value& body = chat_completion_body(raw);
  const auto* usage = member(body, "usage");
  if (usage == nullptr) return std::nullopt;
  auto input = count(member(usage, "prompt_tokens"));
  auto output = count(member(usage, "completion_tokens"));
  if (!input || !output) return std::nullopt;
  TokenUsage out;
  out.model = string_of(member(body, "model"));
  out.message_id = response_id(body);
  out.input_tokens = *input;
  out.output_tokens = *output;
  out.cache_read_tokens = openai_cache_read_tokens(*usage);
  // The one-hour count is left at 0, as neither this parser nor the Codex one reads a value for
  // it.
  out.cache_creation_tokens = openai_cache_write_tokens(*usage);
  return out;
}

// Does no envelope unwrapping itself; from_codex_response_auto does that before calling it. The
// two debug messages tell a missing usage object from one with unusable counts.
std::optional<TokenUsage> TokenUsage::from_codex_response(const json::value& body) {
  const auto* usage = member(body, "usage");
  if (usage == nullptr) {
    logger()->debug("[Codex] 响应中没有 usage 字段，body keys: {}", keys_of(body));
    return std::nullopt;
  }
  auto input = count(member(usage, "input_tokens"));
  auto output = count(member(usage, "output_tokens"));
  if (!input || !output) {
    logger()->debug("[Codex] usage 字段缺少 input_tokens 或 output_tokens，usage: {}", json::serialize(*usage));
    return std::nullopt;
  }
  TokenUsage out;
  out.model = string_of(member(body, "model"));
  out.message_id = response_id(body);
  out.input_tokens = *input;
  out.output_tokens = *output;
  out.cache_read_tokens = openai_cache_read_tokens(*usage);
  out.cache_creation_tokens = openai_cache_write_tokens(*usage);
  return out;
}

std::optional<TokenUsage> TokenUsage::from_codex_response_auto(const json::value& raw) {
  const json::value& body = chat_completion_body(raw);
  const auto* usage = member(body, "usage");
  if (usage == nullptr) return std::nullopt;
  // Tests presence, not a readable count. A usage with "prompt_tokens" null and valid
  // "input_tokens" therefore takes the OpenAI path and ends as nullopt.
  if (member(usage, "prompt_tokens") != nullptr) {
    logger()->debug("[Codex] 检测到 OpenAI 格式 (prompt_tokens)");
    return from_openai_response(body);
  }
  if (member(usage, "input_tokens") != nullptr) {
    logger()->debug("[Codex] 检测到 Codex 格式 (input_tokens)");
    return from_codex_response(body);
  }
  logger()->debug("[Codex] 无法识别响应格式，usage: {}", json::serialize(*usage));
  return std::nullopt;
}

std::optional<TokenUsage> TokenUsage::from_gemini_response(const json::value& body) {
  const auto* meta = member(body, "usageMetadata");
  if (meta == nullptr) return std::nullopt;
  auto prompt = gemini_token_count(member(meta, "promptTokenCount"));
  auto total = gemini_token_count(member(meta, "totalTokenCount"));
  // The total is required as well, because the output count is derived from it.
  if (!prompt || !total) return std::nullopt;
  const auto p = static_cast<std::uint32_t>(*prompt);
  const auto t = static_cast<std::uint32_t>(*total);
  TokenUsage out;
  out.model = string_of(member(body, "modelVersion"));
  out.message_id = non_empty_string_of(member(body, "responseId"));
  out.input_tokens = p;
  // Output is whatever the total holds beyond the prompt: 50 - 42 = 8. The comparison guards the
  // unsigned subtraction; with total 100 and prompt 120 it would wrap to 4294967276 instead of
  // giving 0.
  out.output_tokens = t >= p ? t - p : 0;
  out.cache_read_tokens =
      static_cast<std::uint32_t>(gemini_token_count(member(meta, "cachedContentTokenCount")).value_or(0));
  return out;
}

std::optional<TokenUsage> TokenUsage::from_claude_stream_events(Events events) {
  if (events.empty()) return std::nullopt;
  TokenUsage out;
  // Set once a delta has replaced the input and never cleared, so a later delta repeating the same
  // input may still refresh the cache counts.
  bool overridden = false;
  for (const json::value& event : events) {
    const auto* type = member(event, "type");
    if (type == nullptr || !type->is_string()) continue;
    if (type->get_string() == "message_start") {
      const auto* message = member(event, "message");
      if (message == nullptr) continue;
      // The first usable model and id are kept, while the usage of a further message_start would
      // overwrite the counts below.
      if (!out.model) out.model = string_of(member(message, "model"));
      if (!out.message_id) out.message_id = non_empty_string_of(member(message, "id"));
      if (const auto* usage = member(message, "usage")) {
        if (auto n = count(member(usage, "input_tokens"))) out.input_tokens = *n;
        // A missing cache key resets its count to 0 here, whereas a missing input count leaves the
        // earlier value alone.
        out.cache_read_tokens = count(member(usage, "cache_read_input_tokens")).value_or(0);
        out.cache_creation_tokens = count(member(usage, "cache_creation_input_tokens")).value_or(0);
        out.cache_creation_1h_tokens = claude_cache_creation_1h_tokens(*usage);
      }
    } else if (type->get_string() == "message_delta") {
      const auto* usage = member(event, "usage");
      if (usage == nullptr) continue;
      if (auto n = count(member(usage, "output_tokens"))) out.output_tokens = *n;
      const auto d_in = count(member(usage, "input_tokens"));
      const auto d_read = count(member(usage, "cache_read_input_tokens"));
      const auto d_write = count(member(usage, "cache_creation_input_tokens"));
      // A delta's input is taken only if positive and if the current input is 0, is larger, or
      // equals it after an earlier replacement. A start of 1500 gives way to 1200, but a start of
      // 1200 is not raised to 1500.
      const bool replace = d_in && *d_in > 0 &&
                           (out.input_tokens == 0 || *d_in < out.input_tokens || (overridden && *d_in == out.input_tokens));
      if (replace) {
        overridden = true;
        out.input_tokens = *d_in;
        if (d_read) out.cache_read_tokens = *d_read;
        // The one-hour count is updated only together with the cache creation total, so both come
        // from the same usage object.
        if (d_write) {
          out.cache_creation_tokens = *d_write;
          out.cache_creation_1h_tokens = claude_cache_creation_1h_tokens(*usage);
        }
      } else {
        // Without a replacement, cache counts only fill zeros: a delta with 6 cache reads sets 6
        // after a start without any, but leaves a non-zero count as it was.
        if (d_read && out.cache_read_tokens == 0) out.cache_read_tokens = *d_read;
        if (d_write && out.cache_creation_tokens == 0) {
          out.cache_creation_tokens = *d_write;
          out.cache_creation_1h_tokens = claude_cache_creation_1h_tokens(*usage);
        }
      }
    }
  }
  // The one-hour count is not consulted, so it cannot make a record on its own.
  if (out.input_tokens == 0 && out.output_tokens == 0 && out.cache_read_tokens == 0 && out.cache_creation_tokens == 0) {
    return std::nullopt;
  }
  return out;
}

// The ordinary Claude fold runs first and supplies model, id and cache creation counts; if it
// finds no usage, the override is not attempted.
std::optional<TokenUsage> TokenUsage::from_converted_claude_stream_events(Events events) {
  auto out = from_claude_stream_events(events);
  if (!out) return std::nullopt;
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (!has_type(*it, "message_delta")) continue;
    const auto* usage = member(*it, "usage");
    const auto input = count(member(usage, "input_tokens"));
    if (!input) continue;
    // No comparison with the earlier input is made, so a reported 0 replaces 100. A missing cache
    // read also becomes 0, but a missing output keeps the folded value.
    out->input_tokens = *input;
    out->cache_read_tokens = count(member(usage, "cache_read_input_tokens")).value_or(0);
    if (auto n = count(member(usage, "output_tokens"))) out->output_tokens = *n;
    break;
  }
  // Checked again because the override can turn a non-zero record into an all-zero one.
  if (out->input_tokens == 0 && out->output_tokens == 0 && out->cache_read_tokens == 0 &&
      out->cache_creation_tokens == 0) {
    return std::nullopt;
  }
  return out;
}

std::optional<TokenUsage> TokenUsage::from_openai_stream_events(Events events) {
  logger()->debug("[Codex] 解析 OpenAI 流式事件，共 {} 个事件", events.size());
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    const auto* usage = member(*it, "usage");
    // A null usage is present as far as member is concerned, so it needs its own test to let the
    // search go on to earlier chunks.
    if (usage == nullptr || usage->is_null()) continue;
    logger()->debug("[Codex] 找到 usage: {}", json::serialize(*usage));
    auto out = from_openai_response(*it);
    // The last non-null usage decides; if its counts are unusable, earlier chunks are not tried.
    if (!out) return std::nullopt;
    if (!out->message_id) {
      // The chunk with the usage may lack an id, so the first non-empty one from the start of the
      // stream is borrowed. The model is not filled in this way.
      for (const json::value& event : events) {
        if (auto id = non_empty_string_of(member(event, "id"))) {
          out->message_id = std::move(id);
          break;
        }
      }
    }
    return out;
  }
  logger()->debug("[Codex] 未找到 usage 信息");
  return std::nullopt;
}

std::optional<TokenUsage> TokenUsage::from_codex_stream_events_auto(Events events) {
  logger()->debug("[Codex] 智能解析流式事件，共 {} 个事件", events.size());
  for (const json::value& event : events) {
    if (!has_type(event, "response.completed")) continue;
    const auto* response = member(event, "response");
    if (response == nullptr) continue;
    logger()->debug("[Codex] 找到 response.completed 事件");
    // The first completed event with a response settles the result, even when that is nullopt; the
    // fallbacks below are then not reached.
    return from_codex_response_auto(*response);
  }
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (member(member(*it, "usage"), "input_tokens") == nullptr) continue;
    // Here a failed parse moves on to the next earlier event instead of ending the search.
    if (auto out = from_codex_response(*it)) {
      logger()->debug("[Codex] 找到顶层 usage.input_tokens 事件");
      return out;
    }
  }
  logger()->debug("[Codex] 尝试 OpenAI 流式格式");
  return from_openai_stream_events(events);
}

std::optional<TokenUsage> TokenUsage::from_gemini_stream_chunks(Events chunks) {
  if (chunks.empty()) return std::nullopt;
  std::uint64_t prompt = 0;
  std::uint64_t total = 0;
  std::uint64_t cached = 0;
  TokenUsage out;
  for (const json::value& chunk : chunks) {
    if (const auto* meta = member(chunk, "usageMetadata")) {
      // Each metadata object replaces all three counts together, and a key it lacks becomes 0
      // instead of keeping the older value.
      prompt = gemini_token_count(member(meta, "promptTokenCount")).value_or(0);
      total = gemini_token_count(member(meta, "totalTokenCount")).value_or(0);
      cached = gemini_token_count(member(meta, "cachedContentTokenCount")).value_or(0);
    }
    if (!out.model) out.model = string_of(member(chunk, "modelVersion"));
    if (!out.message_id) out.message_id = non_empty_string_of(member(chunk, "responseId"));
  }
  // Either count is enough, unlike in from_gemini_response, which needs both. Cached tokens alone
  // do not make a record.
  if (prompt == 0 && total == 0) return std::nullopt;
  const auto p = static_cast<std::uint32_t>(prompt);
  const auto t = static_cast<std::uint32_t>(total);
  out.input_tokens = p;
  out.output_tokens = t >= p ? t - p : 0;
  out.cache_read_tokens = static_cast<std::uint32_t>(cached);
  return out;
}

std::string TokenUsage::dedup_request_id(const TokenUsage& usage, std::optional<UsageContext> context) {
  // Each call draws a new UUID, so asking twice for a record without an id gives two different
  // keys.
  if (!usage.message_id) return new_uuid_v4();
  std::string out = "session:";
  // Adding the app and provider keeps equal message ids from different providers apart.
  if (context) {
    out.append(context->app_type).append(":").append(context->provider_id).append(":");
  }
  return out + *usage.message_id;
}

}  // namespace vevodaz::proxy::usage
