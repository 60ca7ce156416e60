/*
 * Folds the text of an Anthropic SSE stream into the single message object that it describes.
 * anthropic_sse_to_message_value cuts the body into blocks and hands them in order to one Folder,
 * stopping at the first error event. The Folder gathers the message, its content blocks, tool
 * input text, stop reason and usage separately, and result() joins them at the end. Since result()
 * moves that state out, it must be called once, after the last block.
 */
#include "engine/proxy/codex_anthropic/fold.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>
#include <fmt/format.h>

#include "engine/core/log.h"
#include "engine/core/unicode_text.h"
#include "engine/formats/json/reader.h"
#include "engine/proxy/sse.h"

namespace vevodaz::proxy::providers::transform_codex_anthropic {
namespace {

namespace json = boost::json;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("proxy::providers::transform_codex_anthropic");
  return instance;
}

// Accepts both integer kinds of Boost.JSON. A missing, negative or fractional index gives none,
// and the callers then ignore the event.
std::optional<std::uint64_t> index_of(const json::object& event) {
  const json::value* value = event.if_contains("index");
  if (value == nullptr) return std::nullopt;
  if (const std::uint64_t* u = value->if_uint64()) return *u;
  if (const std::int64_t* i = value->if_int64(); i != nullptr && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

const json::string* string_at(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  return value != nullptr ? value->if_string() : nullptr;
}

bool is_positive_integer(const json::value& value) {
  if (const std::uint64_t* u = value.if_uint64()) return *u > 0;
  if (const std::int64_t* i = value.if_int64()) return *i > 0;
  return false;
}

// A double is neither zero here nor positive in the function above, so a usage value of 0.0 gets
// no special treatment in result().
bool is_integer_zero(const json::value& value) {
  if (const std::uint64_t* u = value.if_uint64()) return *u == 0;
  if (const std::int64_t* i = value.if_int64()) return *i == 0;
  return false;
}

class Folder {
 public:
  // An error when the block is an error event; folding stops there.
  std::optional<ProxyError> handle_block(std::string_view block) {
    std::string data;
    bool first = true;
    while (!block.empty()) {
      const std::size_t eol = block.find('\n');
      std::string_view line = block.substr(0, eol);
      // The last line may lack a newline; taking the whole rest then ends the loop.
      block.remove_prefix(eol == std::string_view::npos ? block.size() : eol + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!line.starts_with("data:")) continue;
      line.remove_prefix(5);
      // SSE allows one optional space after the colon, so just one is removed; any further blanks
      // belong to the data.
      if (line.starts_with(' ')) line.remove_prefix(1);
      // Several data lines in one block form a single payload joined by newlines, so it is parsed
      // only after the loop.
      if (!first) data += '\n';
      data += line;
      first = false;
    }
    const std::string_view trimmed = trim_unicode_whitespace(data);
    if (trimmed.empty() || trimmed == "[DONE]") return std::nullopt;
    auto parsed = formats::json::parse(trimmed);
    // A payload that is not a JSON object is skipped without an error, and the fold goes on with
    // the next block.
    if (!parsed || !parsed->is_object()) return std::nullopt;
    json::object& event = parsed->get_object();
    const json::string* type = string_at(event, "type");
    if (type == nullptr) return std::nullopt;

    if (*type == "error") {
      std::string_view text = "upstream anthropic SSE error";
      if (const json::value* error = event.if_contains("error"); error != nullptr && error->is_object()) {
        // `text` now points into `event`, which lives until the message has been formatted.
        if (const json::string* m = string_at(error->get_object(), "message")) text = *m;
      }
      return ProxyError::transform(fmt::format("anthropic SSE error event: {}", text));
    }
    if (*type == "message_start") {
      if (json::value* m = event.if_contains("message"); m != nullptr && m->is_object()) {
        message_ = std::move(m->get_object());
      }
    } else if (*type == "message_delta") {
      if (const json::value* delta = event.if_contains("delta"); delta != nullptr && delta->is_object()) {
        // A null or missing reason leaves an earlier one in place.
        if (const json::string* reason = string_at(delta->get_object(), "stop_reason")) {
          stop_reason_ = std::string(*reason);
        }
      }
      if (json::value* usage = event.if_contains("usage"); usage != nullptr && usage->is_object()) {
        if (!final_usage_) final_usage_.emplace();
        // Merged key by key, so a later delta replaces the counts it names and keeps the others.
        for (auto& member : usage->get_object()) (*final_usage_)[member.key()] = std::move(member.value());
      }
    } else if (*type == "message_stop") {
      stop_seen_ = true;
    } else if (*type == "content_block_start") {
      const auto index = index_of(event);
      if (!index) return std::nullopt;
      json::value* block_value = event.if_contains("content_block");
      if (block_value != nullptr && block_value->is_object()) {
        blocks_[*index] = std::move(block_value->get_object());
      } else {
        if (block_value != nullptr) {
          logger()->warn("Anthropic upstream sent a non-object content_block at index {}; recovering it as a text block",
                         *index);
        }
        // A text block stands in for a missing or non-object one, so the deltas for this index
        // still have a typed block to land in.
        blocks_[*index] = json::object{{"type", "text"}};
      }
      partial_input_.try_emplace(*index);
    } else if (*type == "content_block_delta") {
      const auto index = index_of(event);
      if (!index) return std::nullopt;
      const json::value* delta_value = event.if_contains("delta");
      if (delta_value == nullptr || !delta_value->is_object()) return std::nullopt;
      const json::object& delta = delta_value->get_object();
      const json::string* delta_type = string_at(delta, "type");
      if (delta_type == nullptr) return std::nullopt;
      if (*delta_type == "text_delta") {
        if (const json::string* text = string_at(delta, "text")) append_str_field(blocks_[*index], "text", *text);
      } else if (*delta_type == "thinking_delta") {
        if (const json::string* text = string_at(delta, "thinking")) append_str_field(blocks_[*index], "thinking", *text);
      } else if (*delta_type == "signature_delta") {
        // A signature replaces the previous one, unlike text and thinking, which grow piece by
        // piece.
        if (const json::string* text = string_at(delta, "signature")) blocks_[*index]["signature"] = *text;
      } else if (*delta_type == "input_json_delta") {
        // The pieces are not valid JSON on their own: {"q": and 1} parse only once joined, so
        // parsing waits for the block's stop event.
        if (const json::string* text = string_at(delta, "partial_json")) partial_input_[*index].append(*text);
      }
    } else if (*type == "content_block_stop") {
      const auto index = index_of(event);
      if (!index) return std::nullopt;
      auto partial = partial_input_.find(*index);
      // Without any input text the block keeps the "input" its start event gave.
      if (partial == partial_input_.end() || trim_unicode_whitespace(partial->second).empty()) return std::nullopt;
      auto input = formats::json::parse(partial->second);
      // Uses find, as operator[] would create a block for an index that has none. Input text that
      // does not parse becomes an empty object.
      if (auto block = blocks_.find(*index); block != blocks_.end()) {
        block->second["input"] = input ? std::move(*input) : json::value(json::object());
      }
    }
    return std::nullopt;
  }

  std::expected<json::value, ProxyError> result() {
    if (!message_) return std::unexpected(ProxyError::transform("anthropic SSE aggregation: missing message_start event"));
    // Neither a reason nor message_stop means the stream was cut short. With no blocks that is an
    // error; otherwise the partial content is returned and marked "max_tokens".
    if (!stop_reason_ && !stop_seen_) {
      if (blocks_.empty()) {
        return std::unexpected(ProxyError::transform("anthropic SSE aggregation: stream ended before message_stop"));
      }
      stop_reason_ = "max_tokens";
    }
    json::array content;
    content.reserve(blocks_.size());
    // The map yields blocks by ascending index, not by arrival, and gaps close up: indexes 0 and 2
    // become elements 0 and 1.
    for (auto& [index, block] : blocks_) content.push_back(std::move(block));
    json::object& message = *message_;
    message["content"] = std::move(content);
    if (stop_reason_) message["stop_reason"] = *stop_reason_;
    if (final_usage_) {
      json::value* usage = message.if_contains("usage");
      if (usage == nullptr || !usage->is_object()) {
        message["usage"] = json::object();
        // Looked up again because the earlier pointer may be null, and inserting a key can move
        // the object's members.
        usage = message.if_contains("usage");
      }
      json::object& target = usage->get_object();
      for (auto& member : *final_usage_) {
        json::value* existing = target.if_contains(member.key());
        // A final zero must not erase a count known from message_start: 12 followed by 0 stays 12,
        // while 1 followed by 40 becomes 40.
        if (existing != nullptr && is_integer_zero(member.value()) && is_positive_integer(*existing)) continue;
        target[member.key()] = std::move(member.value());
      }
    }
    return json::value(std::move(message));
  }

 private:
  std::optional<json::object> message_;
  // Keyed by the event's "index"; the order of this map is the order of the final content.
  std::map<std::uint64_t, json::object> blocks_;
  // Raw tool input text per index, parsed only at content_block_stop.
  std::map<std::uint64_t, std::string> partial_input_;
  std::optional<std::string> stop_reason_;
  std::optional<json::object> final_usage_;
  bool stop_seen_ = false;
};

}  // namespace

// operator[] inserts null for a missing key, so the first piece sets the member and later ones
// extend it: "Hel" then "lo" gives "Hello". A member that is not a string is overwritten.
void append_str_field(json::object& object, std::string_view key, std::string_view piece) {
  json::value& member = object[key];
  if (json::string* text = member.if_string()) {
    text->append(piece);
  } else {
    member = piece;
  }
}

std::expected<json::value, ProxyError> anthropic_sse_to_message_value(std::string_view body) {
  Folder folder;
  sse::SseBlocks blocks(body);
  while (auto block = blocks.next()) {
    if (auto error = folder.handle_block(*block)) return std::unexpected(std::move(*error));
  }
  // Text left after the last complete block is folded too, so a final event without its closing
  // blank line is not lost.
  if (const std::string_view rest = blocks.rest(); !trim_unicode_whitespace(rest).empty()) {
    if (auto error = folder.handle_block(rest)) return std::unexpected(std::move(*error));
  }
  return folder.result();
}

}  // namespace vevodaz::proxy::providers::transform_codex_anthropic
