#include "engine/proxy/converter_checks/stream_promises.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "engine/core/unicode_text.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/formats/text/utf8.h"
#include "engine/proxy/sse.h"
#include "engine/proxy/privacy_filter/filter.h"
#include "engine/proxy/providers/codex_chat_common.h"
#include "engine/proxy/providers/codex_compaction.h"
#include "engine/proxy/providers/codex_responses_arguments.h"
#include "engine/proxy/providers/codex_tool_context.h"
#include "engine/proxy/providers/copilot_responses.h"
#include "engine/proxy/providers/markdown_link_context.h"
#include "engine/proxy/providers/responses_late_arguments.h"
#include "engine/proxy/providers/streaming.h"
#include "engine/proxy/providers/streaming_codex_anthropic.h"
#include "engine/proxy/providers/streaming_codex_chat.h"
#include "engine/proxy/providers/streaming_gemini.h"
#include "engine/proxy/providers/streaming_responses_driver.h"
#include "engine/proxy/providers/streaming_responses_whole.h"
#include "engine/core/provider.h"
#include "engine/proxy/providers/claude_reasoning.h"
#include "engine/proxy/providers/transform_chat_request.h"
#include "engine/proxy/providers/transform_chat_response.h"
#include "engine/proxy/providers/transform_codex_anthropic_response.h"
#include "engine/proxy/providers/transform_codex_chat_response.h"
#include "engine/proxy/providers/transform_codex_anthropic.h"
#include "engine/proxy/providers/transform_codex_chat_moonshot_schema.h"
#include "engine/proxy/providers/transform_codex_chat_request.h"
#include "engine/proxy/providers/transform_codex_responses_kimi_history.h"
#include "engine/proxy/providers/transform_codex_responses_namespace.h"
#include "engine/proxy/providers/transform_codex_responses_xai_sanitize.h"
#include "engine/proxy/providers/transform_gemini.h"
#include "engine/proxy/providers/transform_responses.h"

namespace vevodaz::proxy::converter_checks {
namespace {

namespace json = boost::json;
namespace providers = vevodaz::proxy::providers;

struct Event {
  std::string name;
  json::value data;
};

// One frame as an event, or what is wrong with it.
std::optional<std::string> read_frame(const std::string& frame, std::size_t at, Event& event) {
  const auto wrong = [&](std::string_view what) { return fmt::format("frame {}: {}: {}", at, what, frame); };
  if (!frame.starts_with("event: ") || !frame.ends_with("\n\n")) return wrong("not one event frame");
  const std::size_t line_end = frame.find('\n');
  event.name = frame.substr(7, line_end - 7);
  const std::string_view rest = std::string_view(frame).substr(line_end + 1);
  if (!rest.starts_with("data: ")) return wrong("no data line");
  const std::string_view data = rest.substr(6, rest.size() - 8);
  if (data.find('\n') != std::string_view::npos) return wrong("more than one data line");
  auto parsed = formats::json::parse(data);
  if (!parsed) return wrong("data is not JSON");
  event.data = std::move(*parsed);
  const json::object* object = event.data.if_object();
  const json::value* type = object != nullptr ? object->if_contains("type") : nullptr;
  if (type == nullptr || !type->is_string() || type->get_string() != event.name) {
    return wrong("data's type is not the event's name");
  }
  return std::nullopt;
}

std::optional<std::uint64_t> index_of(const json::value& data) {
  const json::value* index = data.as_object().if_contains("index");
  if (index == nullptr) return std::nullopt;
  if (const std::uint64_t* u = index->if_uint64()) return *u;
  if (const std::int64_t* i = index->if_int64(); i != nullptr && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

std::string joined(const std::vector<std::string>& frames) {
  std::string text;
  for (const std::string& f : frames) text += f;
  return text;
}

template <class Parser>
std::vector<std::string> run(Parser parser, const std::vector<std::string_view>& chunks, bool* read_error) {
  std::vector<std::string> out;
  for (std::string_view chunk : chunks) {
    for (auto& f : parser.feed(chunk)) out.push_back(std::move(f));
  }
  for (auto& f : parser.finish()) out.push_back(std::move(f));
  if constexpr (requires(Parser& p) { p.take_error(); }) {
    if (read_error != nullptr) *read_error = parser.take_error().has_value();
  }
  return out;
}

constexpr std::string_view kFixedResponseId = "resp_fixed";

providers::codex::CodexToolContext codex_tools() {
  static const json::value body = formats::json::parse(
      R"({"tools":[{"type":"function","name":"shell","parameters":{}},{"type":"custom","name":"apply_patch"},)"
      R"({"type":"function","name":"Read","parameters":{}}]})").value();
  return providers::codex::build_codex_tool_context_from_request(body);
}

std::vector<std::string> convert(StreamConverter converter, const std::vector<std::string_view>& chunks,
                                 bool* read_error) {
  switch (converter) {
    case StreamConverter::ChatToAnthropic:
      return run(providers::streaming::ChatToAnthropicConverter(), chunks, read_error);
    case StreamConverter::ResponsesToAnthropic:
      return run(providers::streaming_responses::ResponsesToAnthropicConverter(std::nullopt, std::nullopt), chunks,
                 read_error);
    case StreamConverter::GeminiToAnthropic:
      return run(providers::streaming_gemini::GeminiToAnthropicConverter(nullptr, std::nullopt, std::nullopt,
                                                                         std::nullopt),
                 chunks, read_error);
    case StreamConverter::AnthropicToResponses:
      return run(providers::streaming_codex_anthropic::AnthropicToResponsesState(codex_tools(),
                                                                                 std::string(kFixedResponseId)),
                 chunks, read_error);
    case StreamConverter::ChatToResponses:
      return run(providers::streaming_codex_chat::ChatToResponsesState(codex_tools(), std::string(kFixedResponseId)),
                 chunks, read_error);
  }
  return {};
}

std::vector<std::string_view> pieces(std::string_view body, std::size_t size) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at < body.size(); at += size) out.push_back(body.substr(at, size));
  return out;
}

}  // namespace

std::optional<std::string> check_anthropic_stream(const std::vector<std::string>& frames,
                                                  AnthropicAllowances allowances) {
  bool started = false;
  bool ended = false;
  std::set<std::uint64_t> open;
  std::set<std::uint64_t> stopped;
  for (std::size_t at = 0; at < frames.size(); ++at) {
    Event event;
    if (auto wrong = read_frame(frames[at], at, event)) return wrong;
    const auto broken = [&](std::string_view what) { return fmt::format("frame {}: {}: {}", at, what, frames[at]); };
    const std::string& name = event.name;
    if (ended) return broken("a frame after the end");
    if (name == "ping") continue;
    if (name == "error") {
      ended = true;
      continue;
    }
    if (name == "message_stop") {
      if (!started && !(allowances.lone_message_stop && frames.size() == 1)) return broken("message_stop before message_start");
      ended = true;
      continue;
    }
    if (name == "message_start") {
      if (started) return broken("a second message_start");
      started = true;
      continue;
    }
    if (!started) return broken("before message_start");
    if (name == "message_delta") continue;
    const std::optional<std::uint64_t> index = index_of(event.data);
    if (name == "content_block_start") {
      if (!index) return broken("a block start without an index");
      if (open.contains(*index) || stopped.contains(*index)) return broken("a block index started again");
      open.insert(*index);
    } else if (name == "content_block_delta" || name == "content_block_stop") {
      if (!index) return broken("without an index");
      const bool late = stopped.contains(*index);
      if (!open.contains(*index) && !(late && allowances.delta_after_stop && name == "content_block_delta")) {
        return broken(late ? "after its block's stop" : "before its block's start");
      }
      if (name == "content_block_stop") {
        open.erase(*index);
        stopped.insert(*index);
      }
    } else {
      return broken("an unknown event");
    }
  }
  if (!frames.empty() && !ended) return std::string("the stream ends without message_stop or error");
  if (frames.empty()) return std::string("no frame at all");
  return std::nullopt;
}

std::optional<std::string> check_responses_stream(const std::vector<std::string>& frames) {
  if (frames.empty()) return std::string("no frame at all");
  for (std::size_t at = 0; at < frames.size(); ++at) {
    Event event;
    if (auto wrong = read_frame(frames[at], at, event)) return wrong;
    const bool terminal = event.name == "response.completed" || event.name == "response.incomplete" ||
                          event.name == "response.failed";
    if (terminal != (at + 1 == frames.size())) {
      return fmt::format("frame {}: {}: {}", at, terminal ? "a terminal event before the end" : "the last event is not terminal",
                         frames[at]);
    }
  }
  return std::nullopt;
}

std::string mask_made_up_ids(std::string_view text) {
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  // The length of the UUID or the run of 32 or more hexadecimal digits at `at`, or 0.
  const auto made_up_at = [&](std::size_t at) -> std::size_t {
    static constexpr std::size_t kGroups[] = {8, 4, 4, 4, 12};
    std::size_t pos = at;
    for (std::size_t g = 0; g < std::size(kGroups); ++g) {
      if (g > 0) {
        if (pos >= text.size() || text[pos] != '-') break;
        ++pos;
      }
      std::size_t n = 0;
      while (n < kGroups[g] && pos < text.size() && hex(text[pos])) ++n, ++pos;
      if (n != kGroups[g]) break;
      if (g + 1 == std::size(kGroups)) return pos - at;
    }
    std::size_t run = 0;
    while (at + run < text.size() && hex(text[at + run])) ++run;
    return run >= 32 ? run : 0;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    if (at == 0 || !hex(text[at - 1])) {
      if (const std::size_t n = made_up_at(at); n > 0) {
        out += '*';
        at += n;
        continue;
      }
    }
    out += text[at++];
  }
  return out;
}

const char* stream_converter_name(StreamConverter converter) {
  switch (converter) {
    case StreamConverter::ChatToAnthropic: return "Chat to Anthropic";
    case StreamConverter::ResponsesToAnthropic: return "Responses to Anthropic";
    case StreamConverter::GeminiToAnthropic: return "Gemini to Anthropic";
    case StreamConverter::AnthropicToResponses: return "Anthropic to Responses";
    case StreamConverter::ChatToResponses: return "Chat to Responses";
  }
  return "?";
}

std::optional<std::string> check_stream_input(std::string_view input) {
  if (input.size() < 2) return std::nullopt;
  const auto converter = static_cast<StreamConverter>(static_cast<unsigned char>(input[0]) % kStreamConverterCount);
  const std::string_view body = input.substr(2);
  const std::size_t cut = body.size() * static_cast<unsigned char>(input[1]) / 256;
  const auto named = [&](const std::string& what) { return fmt::format("{}: {}", stream_converter_name(converter), what); };

  bool read_error = false;
  const std::vector<std::string> whole = convert(converter, {body}, &read_error);
  std::optional<std::string> broken;
  if (converter == StreamConverter::AnthropicToResponses || converter == StreamConverter::ChatToResponses) {
    broken = check_responses_stream(whole);
  } else if (!read_error) {
    broken = check_anthropic_stream(whole, {.lone_message_stop = converter == StreamConverter::ChatToAnthropic,
                                            .delta_after_stop = converter == StreamConverter::ChatToAnthropic});
  }
  if (broken) return named(*broken);

  const std::string expected = mask_made_up_ids(joined(whole));
  const std::vector<std::vector<std::string_view>> cuts = {{body.substr(0, cut), body.substr(cut)}, pieces(body, 7)};
  for (const auto& chunks : cuts) {
    const std::string got = mask_made_up_ids(joined(convert(converter, chunks, nullptr)));
    if (got != expected) {
      return named(fmt::format("other frames when the body comes in {} pieces (first cut at {}):\n{}\nwhole:\n{}",
                               chunks.size(), chunks.front().size(), got, expected));
    }
  }
  return std::nullopt;
}

namespace {

std::vector<std::string> filter(unsigned char pick, const std::vector<std::string_view>& chunks) {
  switch (pick % 4) {
    case 0:
      return run(providers::responses_late_arguments::LateArgumentsRepair(), chunks, nullptr);
    case 1: {
      static const json::value body = formats::json::parse(
          R"({"tools":[{"type":"namespace","name":"mcp","tools":[{"type":"function","name":"search"}]}]})").value();
      return run(providers::transform_codex_responses_xai_sanitize::XaiNativeStreamRewrite(
                     providers::transform_codex_responses_namespace::namespace_restore_map(body)),
                 chunks, nullptr);
    }
    case 2:
      return run(providers::copilot_responses::StableItemIdFilter(), chunks, nullptr);
    default:
      return run(providers::codex_compaction::NativeCompactionFilter(), chunks, nullptr);
  }
}

const char* filter_name(unsigned char pick) {
  static constexpr const char* kNames[] = {"late arguments", "xAI rewrite", "Copilot item ids", "compaction"};
  return kNames[pick % 4];
}

}  // namespace

std::optional<std::string> check_filter_input(std::string_view input) {
  if (input.size() < 2) return std::nullopt;
  const auto pick = static_cast<unsigned char>(input[0]);
  const std::string_view body = input.substr(2);
  const std::size_t cut = body.size() * static_cast<unsigned char>(input[1]) / 256;
  const auto named = [&](const std::string& what) { return fmt::format("{}: {}", filter_name(pick), what); };

  // The blocks that came in: every non-blank block of the text, and its unterminated rest.
  const std::string text = formats::text::lossy_utf8(body);
  std::size_t blocks_in = 0;
  sse::SseBlocks blocks(text);
  while (auto block = blocks.next()) {
    if (!trim_unicode_whitespace(*block).empty()) ++blocks_in;
  }
  if (!trim_unicode_whitespace(blocks.rest()).empty()) ++blocks_in;

  const std::vector<std::string> whole = filter(pick, {body});
  for (std::size_t at = 0; at < whole.size(); ++at) {
    const std::string& frame = whole[at];
    // A blank line inside the block would end it early (a block that itself ends with LF CR
    // meets its closing blank line in a separator of its own: the same lines either way).
    const std::string_view block = std::string_view(frame).substr(0, frame.size() >= 2 ? frame.size() - 2 : 0);
    if (!frame.ends_with("\n\n") || block.find("\n\n") != std::string_view::npos ||
        block.find("\n\r\n") != std::string_view::npos) {
      return named(fmt::format("frame {} is not one block closed by its blank line: {}", at, frame));
    }
  }
  // The compaction filter adds the turn's compaction item, as an item of its own.
  std::size_t added = 0;
  if (pick % 4 == 3) {
    const auto compaction_item = [](std::string_view block) {
      return block.starts_with("event: response.output_item.done") &&
             block.find(R"("item":{"type":"compaction")") != std::string_view::npos;
    };
    std::size_t given = 0;
    sse::SseBlocks again(text);
    while (auto block = again.next()) given += compaction_item(*block);
    given += compaction_item(again.rest());
    for (const std::string& frame : whole) added += compaction_item(frame);
    added = added > given ? added - given : 0;
  }
  if (whole.size() != blocks_in + added) {
    return named(fmt::format("{} blocks came in, {} went out:\n{}", blocks_in, whole.size(), joined(whole)));
  }
  const std::string expected = mask_made_up_ids(joined(whole));
  for (const auto& chunks : {std::vector<std::string_view>{body.substr(0, cut), body.substr(cut)}, pieces(body, 7)}) {
    const std::string got = mask_made_up_ids(joined(filter(pick, chunks)));
    if (got != expected) {
      return named(fmt::format("other blocks when the body comes in {} pieces:\n{}\nwhole:\n{}", chunks.size(), got,
                               expected));
    }
  }
  return std::nullopt;
}

namespace {

// How often each id stands on the output items of a Responses answer (as an item's "id" or
// "call_id", counted once per item).
std::map<std::string, std::size_t> upstream_ids(const json::value& answer) {
  std::map<std::string, std::size_t> counts;
  const json::object* object = answer.if_object();
  const json::value* output = object != nullptr ? object->if_contains("output") : nullptr;
  if (output == nullptr || !output->is_array()) return counts;
  for (const json::value& item : output->get_array()) {
    const json::object* i = item.if_object();
    if (i == nullptr) continue;
    std::set<std::string> own;
    for (const std::string_view key : {std::string_view("id"), std::string_view("call_id")}) {
      const json::value* id = i->if_contains(key);
      if (id != nullptr && id->is_string()) own.emplace(id->get_string());
    }
    for (const std::string& id : own) ++counts[id];
  }
  return counts;
}

// The tool ids of one Anthropic message: no id stands on more calls ("tool_use",
// "server_tool_use") than the upstream gave it (an id made up for a call is one the answer does
// not use), and a web-search result answers the server call right before it.
std::optional<std::string> check_message_tool_ids(const json::value& message,
                                                  const std::map<std::string, std::size_t>& given) {
  const json::object* object = message.if_object();
  const json::value* content = object != nullptr ? object->if_contains("content") : nullptr;
  if (content == nullptr || !content->is_array()) return std::string("a message without a content list");
  std::map<std::string, std::size_t> ids;
  std::optional<std::string> last_server_call;
  for (const json::value& block : content->get_array()) {
    const json::object* b = block.if_object();
    if (b == nullptr) return std::string("a content block that is not an object");
    const json::value* type = b->if_contains("type");
    const std::string_view kind = type != nullptr && type->is_string() ? std::string_view(type->get_string()) : "";
    if (kind == "tool_use" || kind == "server_tool_use") {
      const json::value* id = b->if_contains("id");
      if (id == nullptr || !id->is_string()) return fmt::format("a {} block without an id", kind);
      const std::string text(id->get_string());
      // An upstream may leave a function call's id empty; an empty id is not one id shared.
      const auto upstream = given.find(text);
      if (!text.empty() && ++ids[text] > std::max<std::size_t>(upstream == given.end() ? 0 : upstream->second, 1)) {
        return fmt::format("two calls share the id \"{}\"", text);
      }
      last_server_call = kind == "server_tool_use" ? std::optional<std::string>(text) : std::nullopt;
    } else if (kind == "web_search_tool_result") {
      const json::value* id = b->if_contains("tool_use_id");
      if (id == nullptr || !id->is_string() || !last_server_call || *last_server_call != id->get_string()) {
        return std::string("a web-search result that does not answer the call before it");
      }
      last_server_call.reset();
    } else {
      last_server_call.reset();
    }
  }
  return std::nullopt;
}

}  // namespace

namespace {

const json::value* member(const json::value& value, std::string_view key) {
  const json::object* object = value.if_object();
  return object != nullptr ? object->if_contains(key) : nullptr;
}

std::string_view string_member(const json::value& value, std::string_view key) {
  const json::value* v = member(value, key);
  return v != nullptr && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

bool count(const json::value* v) { return v != nullptr && (v->is_uint64() || (v->is_int64() && v->get_int64() >= 0)); }

// JSON stays JSON: the value is written and reads back as itself.
std::optional<std::string> json_fault(const json::value& value) {
  auto text = formats::json::write_compact(value);
  if (!text) return std::string("the answer is not JSON");
  auto again = formats::json::parse(*text);
  if (!again || *again != value) return fmt::format("the answer does not read back as itself: {}", *text);
  return std::nullopt;
}

// The shape of an Anthropic message: its members, content blocks of the kinds a converter writes
// (text, thinking, tool_use), each with its fields, a known stop reason, and counted usage.
std::optional<std::string> anthropic_message_fault(const json::value& message) {
  if (auto fault = json_fault(message)) return fault;
  if (string_member(message, "type") != "message" || string_member(message, "role") != "assistant") {
    return std::string("not an assistant message");
  }
  for (const std::string_view key : {std::string_view("id"), std::string_view("model")}) {
    const json::value* v = member(message, key);
    if (v == nullptr || !v->is_string()) return fmt::format("a message without a text \"{}\"", key);
  }
  const json::value* content = member(message, "content");
  if (content == nullptr || !content->is_array()) return std::string("a message without a content list");
  for (const json::value& block : content->get_array()) {
    const std::string_view type = string_member(block, "type");
    const auto text_field = [&](std::string_view key) {
      const json::value* v = member(block, key);
      return v != nullptr && v->is_string();
    };
    if (type == "text" ? !text_field("text")
        : type == "thinking" ? !text_field("thinking")
        : type == "tool_use" ? !text_field("id") || !text_field("name") || member(block, "input") == nullptr
                             : true) {
      return fmt::format("a content block that is not a well-formed text, thinking or tool_use block: {}",
                         formats::json::write_compact(block).value_or("?"));
    }
  }
  const json::value* stop = member(message, "stop_reason");
  static constexpr std::string_view kStops[] = {"end_turn", "max_tokens", "tool_use", "stop_sequence", "refusal"};
  if (stop == nullptr || !(stop->is_null() || (stop->is_string() && std::find(std::begin(kStops), std::end(kStops),
                                                                              stop->get_string()) != std::end(kStops)))) {
    return std::string("a message without a known stop reason");
  }
  if (member(message, "stop_sequence") == nullptr) return std::string("a message without a stop sequence");
  const json::value* usage = member(message, "usage");
  if (usage == nullptr || !count(member(*usage, "input_tokens")) || !count(member(*usage, "output_tokens"))) {
    return std::string("a message without counted usage");
  }
  return std::nullopt;
}

struct Piece {
  std::string_view kind;  // "text", "thinking", "tool_use"
  std::string_view text;
};

std::vector<Piece> message_pieces(const json::value& message) {
  std::vector<Piece> out;
  for (const json::value& block : member(message, "content")->get_array()) {
    const std::string_view type = string_member(block, "type");
    out.push_back({type, type == "tool_use" ? std::string_view() : string_member(block, type == "text" ? "text" : "thinking")});
  }
  return out;
}

// Whether `piece` is what an answer's first text gives when a leading think block may have been
// split off it: the text itself, or (when it closes a think tag) a part of it.
bool from_first_text(std::string_view text, std::string_view piece, bool whole) {
  if (whole) return piece == text;
  return text.find("</think") != std::string_view::npos && piece.size() < text.size() &&
         text.find(piece) != std::string_view::npos;
}

// The texts of a Chat answer's first choice, in the order the converters carry them: the
// reasoning, the answer text (a leading think block may come apart), the content parts and the
// refusal. `first_split` marks the one text whose think block may be split off.
struct ChatText {
  std::string_view kind;  // "reasoning", "text", "refusal"
  std::string_view text;
  bool first_split = false;
};

std::vector<ChatText> chat_texts(const json::value& message, bool content_parts_split) {
  std::vector<ChatText> out;
  if (const std::string_view r = string_member(message, "reasoning_content"); !r.empty()) out.push_back({"reasoning", r});
  bool first = true;
  if (const json::value* content = member(message, "content"); content != nullptr) {
    if (content->is_string() && !content->get_string().empty()) {
      out.push_back({"text", content->get_string(), true});
      first = false;
    } else if (content->is_array()) {
      for (const json::value& part : content->get_array()) {
        const std::string_view type = string_member(part, "type");
        if ((type == "text" || type == "output_text") && !string_member(part, "text").empty()) {
          out.push_back({"text", string_member(part, "text"), first && content_parts_split});
          first = false;
        } else if (type == "refusal" && !string_member(part, "refusal").empty()) {
          out.push_back({"refusal", string_member(part, "refusal")});
        }
      }
    }
  }
  if (const std::string_view r = string_member(message, "refusal"); !r.empty()) out.push_back({"refusal", r});
  return out;
}

// How often each tool call id of a Chat answer's first choice stands on a call.
std::map<std::string, std::size_t> chat_call_ids(const json::value& message) {
  std::map<std::string, std::size_t> counts;
  const json::value* calls = member(message, "tool_calls");
  if (calls == nullptr || !calls->is_array()) return counts;
  for (const json::value& call : calls->get_array()) {
    if (const std::string_view id = string_member(call, "id"); !id.empty()) ++counts[std::string(id)];
  }
  return counts;
}

// A whole Chat answer as an Anthropic message: the message's shape, every text of the answer in its
// block and order, one tool_use block per tool call, and its tool ids its own.
std::optional<std::string> check_chat_to_anthropic(json::value answer) {
  const json::value chat = providers::transform::chat_completion_body(answer).get();
  auto message = providers::transform::openai_to_anthropic(std::move(answer));
  if (!message) return std::nullopt;
  if (auto fault = anthropic_message_fault(*message)) return fault;
  const json::value* choices = member(chat, "choices");
  const json::value& chat_message = *member(choices->get_array().front(), "message");
  const std::vector<Piece> pieces = message_pieces(*message);
  std::size_t at = 0;
  for (const ChatText& text : chat_texts(chat_message, true)) {
    if (text.kind == "reasoning" || text.kind == "refusal") {
      const std::string_view kind = text.kind == "reasoning" ? "thinking" : "text";
      if (at >= pieces.size() || pieces[at].kind != kind || pieces[at].text != text.text) {
        return fmt::format("the {} \"{}\" is not carried as its own {} block", text.kind, text.text, kind);
      }
      ++at;
    } else if (!text.first_split || (at < pieces.size() && pieces[at].kind == "text" && pieces[at].text == text.text)) {
      if (at >= pieces.size() || pieces[at].kind != "text" || pieces[at].text != text.text) {
        return fmt::format("the text \"{}\" is not carried as its own block", text.text);
      }
      ++at;
    } else {
      const std::size_t before = at;
      if (at < pieces.size() && pieces[at].kind == "thinking" && from_first_text(text.text, pieces[at].text, false)) ++at;
      if (at < pieces.size() && pieces[at].kind == "text" && from_first_text(text.text, pieces[at].text, false)) ++at;
      if (at == before && text.text.find("</think") == std::string_view::npos) {
        return fmt::format("the text \"{}\" is lost", text.text);
      }
    }
  }
  std::size_t tool_blocks = 0;
  for (; at < pieces.size(); ++at) {
    if (pieces[at].kind != "tool_use") return fmt::format("a {} block the answer has no text for", pieces[at].kind);
    ++tool_blocks;
  }
  const json::value* calls = member(chat_message, "tool_calls");
  if (calls != nullptr && calls->is_array() && !calls->get_array().empty() && tool_blocks != calls->get_array().size()) {
    return fmt::format("{} tool calls gave {} tool_use blocks", calls->get_array().size(), tool_blocks);
  }
  return check_message_tool_ids(*message, chat_call_ids(chat_message));
}

// A whole Gemini answer as an Anthropic message: the message's shape, every text of the first
// candidate's parts (thoughts aside) in its own block and order, and every call with an id of its
// own.
std::optional<std::string> check_gemini_to_anthropic(const json::value& answer) {
  auto message = providers::transform_gemini::gemini_to_anthropic_with_shadow_and_hints(answer, nullptr, std::nullopt,
                                                                                        std::nullopt, nullptr);
  if (!message) return std::nullopt;
  if (auto fault = anthropic_message_fault(*message)) return fault;
  std::vector<std::string> texts;
  std::map<std::string, std::size_t> given;
  std::size_t calls = 0;
  const json::value* feedback = member(answer, "promptFeedback");
  const json::value* blocked = feedback != nullptr ? member(*feedback, "blockReason") : nullptr;
  if (blocked != nullptr && blocked->is_string()) {
    texts.push_back("Request blocked by Gemini safety filters: " + std::string(blocked->get_string()));
  } else {
    const json::value& candidate = member(answer, "candidates")->get_array().front();
    const json::value* content = member(candidate, "content");
    const json::value* parts = content != nullptr ? member(*content, "parts") : nullptr;
    if (parts != nullptr && parts->is_array()) {
      for (const json::value& part : parts->get_array()) {
        const json::value* thought = member(part, "thought");
        if (thought != nullptr && thought->is_bool() && thought->get_bool()) continue;
        const json::value* text = member(part, "text");
        if (text != nullptr && text->is_string()) {
          if (!text->get_string().empty()) texts.emplace_back(text->get_string());
        } else if (const json::value* call = member(part, "functionCall"); call != nullptr && call->is_object()) {
          ++calls;
          if (const std::string_view id = string_member(*call, "id"); !id.empty()) ++given[std::string(id)];
        }
      }
    }
  }
  std::vector<std::string> got;
  std::size_t tool_blocks = 0;
  for (const Piece& piece : message_pieces(*message)) {
    if (piece.kind == "text") got.emplace_back(piece.text);
    if (piece.kind == "tool_use") ++tool_blocks;
  }
  if (got != texts) return fmt::format("the answer's {} texts came out as {} text blocks, or changed", texts.size(), got.size());
  if (tool_blocks != calls) return fmt::format("{} function calls gave {} tool_use blocks", calls, tool_blocks);
  return check_message_tool_ids(*message, given);
}

// The shape of a Responses answer object: its members, output items of a known type, message
// items whose parts are texts or refusals, and no call id on more items than the upstream gave it
// (an id made up for a call is one the answer does not use).
std::optional<std::string> responses_object_fault(const json::value& response,
                                                  const std::map<std::string, std::size_t>& given) {
  if (auto fault = json_fault(response)) return fault;
  if (!string_member(response, "id").starts_with("resp_") || string_member(response, "object") != "response") {
    return std::string("not a response object with a response id");
  }
  const std::string_view status = string_member(response, "status");
  if (status != "completed" && status != "incomplete") return fmt::format("status \"{}\"", status);
  const json::value* output = member(response, "output");
  if (output == nullptr || !output->is_array()) return std::string("no output list");
  static constexpr std::string_view kItems[] = {"message", "reasoning", "function_call", "custom_tool_call",
                                                "tool_search_call"};
  std::map<std::string, std::size_t> ids;
  for (const json::value& item : output->get_array()) {
    const std::string_view type = string_member(item, "type");
    if (std::find(std::begin(kItems), std::end(kItems), type) == std::end(kItems)) {
      return fmt::format("an output item of type \"{}\"", type);
    }
    if (type == "message") {
      const json::value* content = member(item, "content");
      if (content == nullptr || !content->is_array()) return std::string("a message item without content");
      for (const json::value& part : content->get_array()) {
        const std::string_view kind = string_member(part, "type");
        const json::value* text = member(part, kind == "refusal" ? "refusal" : "text");
        if ((kind != "output_text" && kind != "refusal") || text == nullptr || !text->is_string()) {
          return std::string("a message part that is neither a text nor a refusal");
        }
      }
    } else if (type != "reasoning") {
      const json::value* call_id = member(item, "call_id");
      if (call_id == nullptr || !call_id->is_string()) return fmt::format("a {} item without a call id", type);
      const std::string id(call_id->get_string());
      const auto upstream = given.find(id);
      if (!id.empty() && ++ids[id] > std::max<std::size_t>(upstream == given.end() ? 0 : upstream->second, 1)) {
        return fmt::format("two calls share the id \"{}\"", id);
      }
    }
  }
  const json::value* usage = member(response, "usage");
  if (usage == nullptr || !count(member(*usage, "input_tokens")) || !count(member(*usage, "output_tokens"))) {
    return std::string("a response without counted usage");
  }
  return std::nullopt;
}

// The parts of a Responses answer's message items, in order, as (type, text).
std::vector<std::pair<std::string_view, std::string_view>> response_parts(const json::value& response) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  for (const json::value& item : member(response, "output")->get_array()) {
    if (string_member(item, "type") != "message") continue;
    for (const json::value& part : member(item, "content")->get_array()) {
      const std::string_view kind = string_member(part, "type");
      out.emplace_back(kind, string_member(part, kind == "refusal" ? "refusal" : "text"));
    }
  }
  return out;
}

// A whole Chat answer as Codex's Responses answer: the object's shape, every text and refusal of
// the answer in its part and order (a leading think block of a text content taken off), and call
// ids of its own.
std::optional<std::string> check_chat_to_responses(json::value answer) {
  const json::value chat = providers::transform::chat_completion_body(answer).get();
  auto response = providers::transform_codex_chat::chat_completion_to_response_with_context(std::move(answer),
                                                                                           codex_tools());
  if (!response) return std::nullopt;
  const json::value* choices = member(chat, "choices");
  const json::value* message = member(choices->get_array().front(), "message");
  static const json::value kNoMessage = json::object();
  const json::value& chat_message = message != nullptr && message->is_object() ? *message : kNoMessage;
  if (auto fault = responses_object_fault(*response, chat_call_ids(chat_message))) return fault;
  const auto parts = response_parts(*response);
  std::size_t at = 0;
  for (const ChatText& text : chat_texts(chat_message, false)) {
    if (text.kind == "reasoning") continue;
    const std::string_view kind = text.kind == "refusal" ? "refusal" : "output_text";
    if (text.first_split) {
      if (at < parts.size() && parts[at].first == kind &&
          (parts[at].second == text.text || from_first_text(text.text, parts[at].second, false))) {
        ++at;
      } else if (text.text.find("</think") == std::string_view::npos) {
        return fmt::format("the text \"{}\" is lost", text.text);
      }
      continue;
    }
    if (at >= parts.size() || parts[at].first != kind || parts[at].second != text.text) {
      return fmt::format("the {} \"{}\" is not carried as its own part", text.kind, text.text);
    }
    ++at;
  }
  if (at != parts.size()) return std::string("a message part the answer has no text for");
  return std::nullopt;
}

// A whole Anthropic message as Codex's Responses answer: the object's shape, the text blocks'
// texts as the output_text parts, in order, and the calls' ids as the upstream gave them.
std::optional<std::string> check_anthropic_to_responses(json::value message) {
  std::vector<std::string> texts;
  std::map<std::string, std::size_t> given;
  if (const json::value* content = member(message, "content"); content != nullptr && content->is_array()) {
    for (const json::value& block : content->get_array()) {
      const std::string_view type = string_member(block, "type");
      const json::value* text = member(block, "text");
      if (type == "text" && text != nullptr && text->is_string()) texts.emplace_back(text->get_string());
      if (type == "tool_use") ++given[std::string(string_member(block, "id"))];
    }
  }
  auto response = providers::transform_codex_anthropic::anthropic_response_to_responses_with_context(std::move(message),
                                                                                                    codex_tools());
  if (!response) return std::nullopt;
  if (auto fault = responses_object_fault(*response, given)) return fault;
  std::vector<std::string> got;
  for (const auto& [kind, text] : response_parts(*response)) {
    if (kind != "output_text") return std::string("a refusal part from a message without one");
    got.emplace_back(text);
  }
  if (got != texts) return fmt::format("{} text blocks came out as {} output_text parts, or changed", texts.size(), got.size());
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_whole_answer_input(std::string_view input) {
  if (input.size() < 2) return std::nullopt;
  const unsigned char pick = static_cast<unsigned char>(input[0]) % 6;
  const unsigned char limit = static_cast<unsigned char>(input[1]);
  const std::optional<std::uint64_t> max_uses = limit < 8 ? std::optional<std::uint64_t>(limit) : std::nullopt;
  auto answer = formats::json::parse(input.substr(2));
  if (!answer) return std::nullopt;
  const auto named = [](std::string_view what, std::optional<std::string> broken) {
    return broken ? std::optional<std::string>(fmt::format("{}: {}", what, *broken)) : std::nullopt;
  };
  switch (pick) {
    case 0: {
      const std::map<std::string, std::size_t> given = upstream_ids(*answer);
      auto message = providers::transform_responses::responses_to_anthropic_with_web_search_options(
          *answer, std::nullopt, max_uses);
      if (message) {
        if (!formats::json::write_compact(*message)) return std::string("Responses answer: the message is not JSON");
        if (auto broken = check_message_tool_ids(*message, given)) return "Responses answer: " + *broken;
      }
      const std::vector<std::string> frames =
          providers::streaming_responses::responses_json_to_anthropic_sse(std::move(*answer), std::nullopt, max_uses);
      return named("Responses answer replayed", check_anthropic_stream(frames));
    }
    case 1:
      return named("Anthropic message replayed",
                   check_responses_stream(providers::streaming_codex_anthropic::responses_sse_events_from_anthropic_message(
                       *answer, codex_tools())));
    case 2:
      return named("Chat answer to Anthropic", check_chat_to_anthropic(std::move(*answer)));
    case 3:
      return named("Gemini answer to Anthropic", check_gemini_to_anthropic(*answer));
    case 4:
      return named("Chat answer to Responses", check_chat_to_responses(std::move(*answer)));
    default:
      return named("Anthropic message to Responses", check_anthropic_to_responses(std::move(*answer)));
  }
}

std::optional<std::string> check_sse_split_input(std::string_view input) {
  if (input.empty()) return std::nullopt;
  const std::string_view bytes = input.substr(1);
  const std::size_t cut = bytes.size() * static_cast<unsigned char>(input[0]) / 256;
  const auto split = [](const std::vector<std::string_view>& chunks) {
    sse::SseBuffer buffer;
    std::string out;
    for (std::string_view chunk : chunks) {
      buffer.push_bytes(chunk);
      while (auto block = buffer.next_block()) out += "[" + std::string(*block) + "]";
    }
    return out + "tail:" + buffer.take_tail();
  };
  const std::string whole = split({bytes});
  const std::string text = formats::text::lossy_utf8(bytes);
  sse::SseBlocks blocks(text);
  std::string read_at_once;
  while (auto block = blocks.next()) read_at_once += "[" + std::string(*block) + "]";
  read_at_once += "tail:" + std::string(blocks.rest());
  if (whole != read_at_once) return fmt::format("the buffer's blocks\n{}\nare not the text's\n{}", whole, read_at_once);
  for (const auto& chunks : {std::vector<std::string_view>{bytes.substr(0, cut), bytes.substr(cut)}, pieces(bytes, 7),
                             pieces(bytes, 1)}) {
    if (split(chunks) != whole) return fmt::format("other blocks when the bytes come in {} pieces", chunks.size());
  }
  return std::nullopt;
}

namespace {

std::optional<std::string> check_markdown_context(std::string_view text) {
  namespace md = providers::markdown_link_context;
  const md::MarkdownLinkContext context = md::scan_markdown_link_context(text);
  const std::size_t n = text.size();
  if (context.code_mask.size() != n || context.link_mask.size() != n || context.brackets.close_of_open.size() != n ||
      context.brackets.open_of_close.size() != n) {
    return std::string("markdown: a table is not as long as the text");
  }
  for (const auto& d : context.definitions) {
    if (d.line_start > d.line_end || d.line_end > n) return std::string("markdown: a definition outside the text");
  }
  for (const auto& u : context.uses) {
    if (u.start >= u.end || u.end > n) return std::string("markdown: a reference use outside the text");
  }
  for (std::size_t open = 0; open < n; ++open) {
    const std::uint32_t close = context.brackets.close_of_open[open];
    if (close == md::MarkdownBracketPairs::kNone) continue;
    if (close <= open || close >= n || context.brackets.open_of_close[close].offset != open) {
      return fmt::format("markdown: the bracket at {} is not paired both ways", open);
    }
  }
  return std::nullopt;
}

// A Claude request made fit for its provider as the forwarder does before it translates: for an
// Anthropic upstream the reasoning vendors' repairs (run twice: the second changes nothing), for
// the others the default adaptive thinking made explicit. Byte `pick` picks the format and the
// provider's base URL; the result is the body the forwarder then translates (or sends). A repair
// that changes its own result is `broken`.
std::expected<json::value, ProxyError> fit_claude_request(json::value request, unsigned char pick,
                                                          std::optional<std::string>& broken) {
  static constexpr std::string_view kFormats[] = {"anthropic", "openai_chat", "openai_responses", "gemini_native"};
  static constexpr std::string_view kBaseUrls[] = {"https://api.deepseek.com/anthropic/", "https://relay.example/v1",
                                                   "https://api.xiaomimimo.com/anthropic"};
  const std::string_view format = kFormats[pick % std::size(kFormats)];
  Provider provider;
  provider.id = "p";
  provider.settings_config = json::object{
      {"env", json::object{{"ANTHROPIC_BASE_URL", kBaseUrls[pick / std::size(kFormats) % std::size(kBaseUrls)]}}}};
  if (format == "anthropic") {
    providers::claude::normalize_anthropic_messages_for_provider(request, provider, format);
    json::value again = request;
    if (providers::claude::normalize_anthropic_messages_for_provider(again, provider, format) || again != request) {
      broken = "a second repair changes the request again";
    }
    return request;
  }
  const json::value* model = request.is_object() ? request.as_object().if_contains("model") : nullptr;
  providers::transform::make_default_adaptive_thinking_explicit(
      request, model != nullptr && model->is_string() ? std::optional<std::string_view>(model->get_string())
                                                      : std::nullopt);
  if (format == "openai_chat") return providers::transform::anthropic_to_openai_with_reasoning_content(request, true);
  if (format == "openai_responses") {
    return providers::transform_responses::anthropic_to_responses(std::move(request), std::nullopt, false, false);
  }
  return providers::transform_gemini::anthropic_to_gemini_with_shadow(std::move(request), nullptr, std::nullopt,
                                                                    std::nullopt);
}

// A Codex request through the forwarder's Codex steps: to a Chat upstream translated, then the
// Gemini thought-signature placeholders filled and the Moonshot schema rewrite applied; to a
// native Responses upstream the compaction rewrite, the tool-history repair (for the upstreams
// that need it) and the merge of repeated argument keys. Byte `pick` picks the route and the base
// URL. Each repair is done again on its own result and must change nothing; one that does is
// `broken`.
std::expected<json::value, ProxyError> codex_request_steps(json::value request, unsigned char pick,
                                                           std::optional<std::string>& broken) {
  namespace tx = providers::transform_codex_chat;
  static constexpr std::string_view kBaseUrls[] = {"https://api.moonshot.cn/v1", "https://api.deepseek.com",
                                                   "https://relay.example/v1"};
  const std::string_view base_url = kBaseUrls[pick / 2 % std::size(kBaseUrls)];
  const auto again = [&](std::string_view what, const json::value& body, auto&& repair) {
    json::value twice = body;
    if (repair(twice) || twice != body) broken = fmt::format("a second {} changes the request again", what);
  };
  if (pick % 2 == 0) {
    auto chat = tx::responses_to_chat_completions_with_reasoning(std::move(request), std::nullopt, true);
    if (!chat) return chat;
    providers::codex_chat_common::fill_gemini_thought_signature_fallback(*chat);
    again("thought-signature fill", *chat,
          [](json::value& b) { return providers::codex_chat_common::fill_gemini_thought_signature_fallback(b) > 0; });
    providers::transform_codex_chat_moonshot_schema::wrap_ref_siblings_in_chat_tools(*chat);
    again("schema rewrite", *chat, [](json::value& b) {
      return providers::transform_codex_chat_moonshot_schema::wrap_ref_siblings_in_chat_tools(b) > 0;
    });
    return chat;
  }
  const bool history = providers::transform_codex_responses_kimi_history::upstream_rejects_messages_inside_tool_calls(base_url);
  const auto repair = [&](json::value& body) {
    bool changed = providers::codex_compaction::prepare_native_third_party_request(body);
    if (history) changed = providers::transform_codex_responses_kimi_history::repair_tool_history(body) || changed;
    return providers::codex_responses_arguments::dedupe_duplicate_argument_keys(body) > 0 || changed;
  };
  repair(request);
  again("native request repair", request, repair);
  return request;
}

}  // namespace

std::optional<std::string> check_translation_input(std::string_view input) {
  if (input.empty()) return std::nullopt;
  const unsigned char pick = static_cast<unsigned char>(input[0]) % 8;
  const std::string_view rest = input.substr(1);
  if (pick == 5) return check_markdown_context(rest);
  if (pick >= 6 && rest.empty()) return std::nullopt;
  auto request = formats::json::parse(pick >= 6 ? rest.substr(1) : rest);
  if (!request) return std::nullopt;
  std::expected<json::value, ProxyError> body = std::unexpected(ProxyError::transform("not run"));
  static constexpr const char* kNames[] = {"Anthropic to Chat", "Anthropic to Responses", "Anthropic to Gemini",
                                           "Responses to Anthropic", "Responses to Chat", "",
                                           "Anthropic made fit for its provider", "Codex through the forwarder's steps"};
  switch (pick) {
    case 0:
      body = providers::transform::anthropic_to_openai_with_reasoning_content(*request, rest.size() % 2 == 0);
      break;
    case 1:
      body = providers::transform_responses::anthropic_to_responses(std::move(*request), std::nullopt, false, false);
      break;
    case 2:
      body = providers::transform_gemini::anthropic_to_gemini_with_shadow(std::move(*request), nullptr, std::nullopt,
                                                                        std::nullopt);
      break;
    case 3:
      body = providers::transform_codex_anthropic::responses_request_to_anthropic(std::move(*request), 4096);
      break;
    case 4:
      body = providers::transform_codex_chat::responses_to_chat_completions_with_reasoning(std::move(*request),
                                                                                          std::nullopt, true);
      break;
    default: {
      std::optional<std::string> broken;
      body = pick == 6 ? fit_claude_request(std::move(*request), static_cast<unsigned char>(rest[0]), broken)
                       : codex_request_steps(std::move(*request), static_cast<unsigned char>(rest[0]), broken);
      if (broken) return fmt::format("{}: {}", kNames[pick], *broken);
      break;
    }
  }
  if (!body) return std::nullopt;
  auto text = formats::json::write_compact(*body);
  if (!text) return fmt::format("{}: the body is not JSON", kNames[pick]);
  auto again = formats::json::parse(*text);
  if (!again || *again != *body) return fmt::format("{}: the body does not read back as itself: {}", kNames[pick], *text);
  return std::nullopt;
}

std::optional<std::string> check_redaction_input(std::string_view input) {
  if (input.empty()) return std::nullopt;
  static constexpr std::string_view kLanguages[] = {"en", "zh", "zh-TW", "ja", "tr"};
  const auto& labels = privacy_filter::RedactionLabels::for_language(
      kLanguages[static_cast<unsigned char>(input[0]) % std::size(kLanguages)]);
  const std::string_view text = input.substr(1);
  const privacy_filter::Filter& filter = privacy_filter::shared_filter();
  const std::vector<privacy_filter::Finding> found = filter.detect(text);
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (found[i].end <= found[i].start || found[i].end > text.size() || (i > 0 && found[i - 1].end > found[i].start)) {
      return fmt::format("finding {} is not a sorted, disjoint span of the text", i);
    }
  }
  const privacy_filter::Redacted first = filter.redact_cow(text, labels);
  if (first.text.has_value() != (first.count > 0)) return std::string("a redaction's count and text disagree");
  if (!first.text) return std::nullopt;
  const privacy_filter::Redacted again = filter.redact_cow(*first.text, labels);
  // Only a chain longer than the redaction's searches may change again.
  if (again.text && first.passes < privacy_filter::kMaxRedactionPasses) {
    return fmt::format("a second pass changes the redacted text:\n{}\nto:\n{}", *first.text, *again.text);
  }
  return std::nullopt;
}

}  // namespace vevodaz::proxy::converter_checks
