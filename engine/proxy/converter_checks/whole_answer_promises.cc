/*
 * Takes an answer's JSON through one of six conversions and compares what comes out with texts and
 * ids read straight from the input. The entry point parses the bytes, picks a conversion, and
 * returns the first fault with the conversion's name before it. Where a conversion has a checker
 * of its own, that checker gathers what it expects, converts, and stops without a fault if the
 * converter refuses the answer. The shape check must then run before texts are compared, because
 * the helpers that list blocks and parts dereference members that only the shape check has proved
 * present. Much of the comparing is done on string views, so the JSON values behind them have to
 * stay alive and unchanged meanwhile.
 */
#include "engine/proxy/converter_checks/stream_promises.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/converter_checks/check_tools.h"
#include "engine/proxy/codex_anthropic/stream.h"
#include "engine/proxy/claude_responses/stream_whole.h"
#include "engine/proxy/claude_chat/response.h"
#include "engine/proxy/codex_anthropic/response.h"
#include "engine/proxy/codex_chat/response.h"
#include "engine/proxy/claude_gemini/request.h"
#include "engine/proxy/claude_responses/transform.h"

namespace vevodaz::proxy::converter_checks {
namespace {

namespace json = boost::json;
namespace providers = vevodaz::proxy::providers;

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
    // A set, so that an item whose "id" and "call_id" are the same string adds one to that id's
    // count and not two.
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
  // Calls seen so far per id; an id is compared with its allowance as soon as it is counted.
  std::map<std::string, std::size_t> ids;
  // Set only while the block just passed was a "server_tool_use"; each other kind of block clears
  // it, and that is how "right before it" is enforced.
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
      // The allowance is the upstream's own count, but at least one, so an id the upstream never
      // gave may stand on a single call. With "a" given twice, the third call named "a" fails;
      // with "b" not given at all, the second "b" fails. The empty test comes first, so empty ids
      // are not even counted.
      if (!text.empty() && ++ids[text] > std::max<std::size_t>(upstream == given.end() ? 0 : upstream->second, 1)) {
        return fmt::format("two calls share the id \"{}\"", text);
      }
      last_server_call = kind == "server_tool_use" ? std::optional<std::string>(text) : std::nullopt;
    } else if (kind == "web_search_tool_result") {
      const json::value* id = b->if_contains("tool_use_id");
      // The test for a pending call has to come before the dereference. A result that comes first
      // in the content, or after a text block, finds no pending call and fails here.
      if (id == nullptr || !id->is_string() || !last_server_call || *last_server_call != id->get_string()) {
        return std::string("a web-search result that does not answer the call before it");
      }
      // One call takes one result: a second result straight after the first finds nothing pending
      // and is a fault.
      last_server_call.reset();
    } else {
      last_server_call.reset();
    }
  }
  return std::nullopt;
}

}  // namespace

namespace {

// Gives null both for a missing key and for a value that is not an object, so callers can look
// into unchecked JSON without testing its kind first. A member that is present but JSON null comes
// back as a non-null pointer.
const json::value* member(const json::value& value, std::string_view key) {
  const json::object* object = value.if_object();
  return object != nullptr ? object->if_contains(key) : nullptr;
}

// A missing member, one that is not a string and an empty string all give the same empty view;
// code that must tell them apart uses `member`. The view points into `value` and lasts only as
// long as that string does.
std::string_view string_member(const json::value& value, std::string_view key) {
  const json::value* v = member(value, key);
  return v != nullptr && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

// A test and not a tally: true for a non-negative integer. Both integer kinds are accepted because
// Boost.JSON can hold the same small number as signed or unsigned; a floating-point number fails
// even when it is whole, and so does a null pointer.
bool count(const json::value* v) { return v != nullptr && (v->is_uint64() || (v->is_int64() && v->get_int64() >= 0)); }

// JSON stays JSON: the value is written and reads back as itself.
std::optional<std::string> json_fault(const json::value& value) {
  auto text = formats::json::write_compact(value);
  if (!text) return std::string("the answer is not JSON");
  auto again = formats::json::parse(*text);
  // Boost.JSON compares integers by value across its signed and unsigned kinds, so an unsigned 5
  // that reads back as a signed 5 still counts as equal.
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
    // Asks for the field's presence and kind and not its content, so an empty text passes.
    // `string_member` would not do here, since it gives an empty view for a missing field too.
    const auto text_field = [&](std::string_view key) {
      const json::value* v = member(block, key);
      return v != nullptr && v->is_string();
    };
    // Each known kind yields true when one of its fields is missing, and the final true rejects
    // every other kind, including a block that is not an object, whose type reads as empty. A
    // tool_use "input" must be present but may be any JSON value. `message_pieces` relies on only
    // these three kinds being left.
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
  // The member itself must be there; a JSON null is accepted as its value, a string only if it is
  // in the list.
  if (stop == nullptr || !(stop->is_null() || (stop->is_string() && std::find(std::begin(kStops), std::end(kStops),
                                                                              stop->get_string()) != std::end(kStops)))) {
    return std::string("a message without a known stop reason");
  }
  // Only presence is asked for, so a null "stop_sequence" passes.
  if (member(message, "stop_sequence") == nullptr) return std::string("a message without a stop sequence");
  const json::value* usage = member(message, "usage");
  if (usage == nullptr || !count(member(*usage, "input_tokens")) || !count(member(*usage, "output_tokens"))) {
    return std::string("a message without counted usage");
  }
  return std::nullopt;
}

// One content block as the comparisons see it. Both views point into the message, which must
// outlive the piece.
struct Piece {
  std::string_view kind;  // "text", "thinking", "tool_use"
  std::string_view text;
};

// Call only after `anthropic_message_fault` found nothing: "content" is dereferenced and read as
// an array without a test.
std::vector<Piece> message_pieces(const json::value& message) {
  std::vector<Piece> out;
  for (const json::value& block : member(message, "content")->get_array()) {
    const std::string_view type = string_member(block, "type");
    // A tool_use keeps its place in the list with an empty text, so the position and number of
    // calls can still be checked. Any block that is neither tool_use nor text is read as thinking,
    // which holds because of the shape check.
    out.push_back({type, type == "tool_use" ? std::string_view() : string_member(block, type == "text" ? "text" : "thinking")});
  }
  return out;
}

// Whether `piece` is what an answer's first text gives when a leading think block may have been
// split off it: the text itself, or (when it closes a think tag) a part of it.
bool from_first_text(std::string_view text, std::string_view piece, bool whole) {
  if (whole) return piece == text;
  // A part must be strictly shorter than the text and stand in it unbroken. For
  // "<think>a</think>b", the pieces "a" and "b" pass and "c" does not; for a text without a
  // closing tag no part passes, so such a text has to arrive whole.
  return text.find("</think") != std::string_view::npos && piece.size() < text.size() &&
         text.find(piece) != std::string_view::npos;
}

// The texts of a Chat answer's first choice, in the order the converters carry them: the
// reasoning, the answer text (a leading think block may come apart), the content parts and the
// refusal. `first_split` marks the one text whose think block may be split off.
struct ChatText {
  std::string_view kind;  // "reasoning", "text", "refusal"
  std::string_view text;
  // False means the text must come out exactly as it stands.
  bool first_split = false;
};

// `content_parts_split` says whether the mark may also go to the first text of a content list;
// content that is a plain string gets it either way. Empty texts are left out, so no block is
// expected for them. The views point into `message`.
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
          // Only a non-empty text uses up the mark. For the parts refusal "no", text "a", text
          // "b", it is "a" that may be split, and "b" must come out whole.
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
    // Calls without an id are left out, which costs nothing: `check_message_tool_ids` and
    // `responses_object_fault` put no limit on empty ids.
    if (const std::string_view id = string_member(call, "id"); !id.empty()) ++counts[std::string(id)];
  }
  return counts;
}

// A whole Chat answer as an Anthropic message: the message's shape, every text of the answer in its
// block and order, one tool_use block per tool call, and its tool ids its own.
std::optional<std::string> check_chat_to_anthropic(json::value answer) {
  // Taken before `answer` is moved into the converter. The expected texts below are views into
  // this separate value, so it has to live until the end of the checks.
  const json::value chat = providers::transform::chat_completion_body(answer).get();
  auto message = providers::transform::openai_to_anthropic(std::move(answer));
  // A converter may refuse an answer; that breaks no promise, and there is no output to check.
  if (!message) return std::nullopt;
  if (auto fault = anthropic_message_fault(*message)) return fault;
  const json::value* choices = member(chat, "choices");
  // Dereferences without tests, on the strength of the conversion having succeeded: an accepted
  // answer is taken to have a non-empty "choices" list whose first entry has a "message". Keep
  // this below the early return.
  const json::value& chat_message = *member(choices->get_array().front(), "message");
  const std::vector<Piece> pieces = message_pieces(*message);
  // The next block not yet matched. It only moves forward, so a text that comes out in the wrong
  // place fails just like one that is missing.
  std::size_t at = 0;
  for (const ChatText& text : chat_texts(chat_message, true)) {
    if (text.kind == "reasoning" || text.kind == "refusal") {
      const std::string_view kind = text.kind == "reasoning" ? "thinking" : "text";
      if (at >= pieces.size() || pieces[at].kind != kind || pieces[at].text != text.text) {
        return fmt::format("the {} \"{}\" is not carried as its own {} block", text.kind, text.text, kind);
      }
      // A text that may be split but came out whole takes this branch too and passes the test
      // inside at once; for a text that may not be split, that test is the real check.
      ++at;
    } else if (!text.first_split || (at < pieces.size() && pieces[at].kind == "text" && pieces[at].text == text.text)) {
      if (at >= pieces.size() || pieces[at].kind != "text" || pieces[at].text != text.text) {
        return fmt::format("the text \"{}\" is not carried as its own block", text.text);
      }
      ++at;
    } else {
      // The text came apart: up to two blocks are taken, first thinking and then text, and either
      // may be absent. "<think>a</think>b" as thinking "a" and text "b" moves `at` by two. Taking
      // no block is a fault only when the text has no closing think tag, since a think block with
      // nothing in or after it may leave nothing to carry.
      const std::size_t before = at;
      if (at < pieces.size() && pieces[at].kind == "thinking" && from_first_text(text.text, pieces[at].text, false)) ++at;
      if (at < pieces.size() && pieces[at].kind == "text" && from_first_text(text.text, pieces[at].text, false)) ++at;
      if (at == before && text.text.find("</think") == std::string_view::npos) {
        return fmt::format("the text \"{}\" is lost", text.text);
      }
    }
  }
  // With the texts matched, only tool_use blocks may remain, so a text or thinking block that is
  // extra, or that stands after a call, is reported here.
  std::size_t tool_blocks = 0;
  for (; at < pieces.size(); ++at) {
    if (pieces[at].kind != "tool_use") return fmt::format("a {} block the answer has no text for", pieces[at].kind);
    ++tool_blocks;
  }
  const json::value* calls = member(chat_message, "tool_calls");
  // The numbers are compared only when the answer has a non-empty "tool_calls" list; otherwise the
  // tool_use blocks are not held to a count.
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
    // The converter writes this sentence itself, and it is compared letter for letter, so a change
    // to its wording there has to be made here too. `calls` stays zero in this case, so a tool_use
    // block beside the sentence is a fault.
    texts.push_back("Request blocked by Gemini safety filters: " + std::string(blocked->get_string()));
  } else {
    // Relies on the successful conversion, as nothing here tests that "candidates" is a non-empty
    // list.
    const json::value& candidate = member(answer, "candidates")->get_array().front();
    const json::value* content = member(candidate, "content");
    const json::value* parts = content != nullptr ? member(*content, "parts") : nullptr;
    if (parts != nullptr && parts->is_array()) {
      for (const json::value& part : parts->get_array()) {
        const json::value* thought = member(part, "thought");
        // Skips the whole part, so a function call on a part marked as a thought is not expected
        // to come out either. Only a boolean true counts as the mark.
        if (thought != nullptr && thought->is_bool() && thought->get_bool()) continue;
        const json::value* text = member(part, "text");
        // A string "text" decides what the part is, even when empty: a part with both "text": ""
        // and a "functionCall" adds neither a text nor a call to what is expected.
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
  // Texts are compared in order among themselves and calls by number alone; how the two interleave
  // is not checked, and thinking blocks are passed over.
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
  // A missing "id" or "object" reads as empty and fails the same test.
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
        // The part's type decides which member holds its text. An unknown type is looked up under
        // "text" and then rejected by its kind, whatever was found.
        const json::value* text = member(part, kind == "refusal" ? "refusal" : "text");
        if ((kind != "output_text" && kind != "refusal") || text == nullptr || !text->is_string()) {
          return std::string("a message part that is neither a text nor a refusal");
        }
      }
    } else if (type != "reasoning") {
      // Only the three call kinds get this far, as the type list above admits nothing else; a
      // reasoning item is accepted without a look at its fields. The call id must be a string but
      // may be empty.
      const json::value* call_id = member(item, "call_id");
      if (call_id == nullptr || !call_id->is_string()) return fmt::format("a {} item without a call id", type);
      const std::string id(call_id->get_string());
      const auto upstream = given.find(id);
      // The same allowance as in `check_message_tool_ids`: as many calls as the upstream gave the
      // id, at least one, and no limit for an empty id.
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
  // Call only after `responses_object_fault` found nothing, since "output" and each message's
  // "content" are dereferenced untested. The views point into `response`.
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
  // Stands in for a first choice without a message object, so that no texts and no ids are
  // expected of it. It is static because `chat_message` may be a reference to it.
  static const json::value kNoMessage = json::object();
  const json::value& chat_message = message != nullptr && message->is_object() ? *message : kNoMessage;
  if (auto fault = responses_object_fault(*response, chat_call_ids(chat_message))) return fault;
  const auto parts = response_parts(*response);
  std::size_t at = 0;
  // False here: the texts of a content list must come out whole, and only content that is a plain
  // string may lose its think block.
  for (const ChatText& text : chat_texts(chat_message, false)) {
    // `response_parts` lists message items alone, so there is nothing here to hold the reasoning
    // against.
    if (text.kind == "reasoning") continue;
    const std::string_view kind = text.kind == "refusal" ? "refusal" : "output_text";
    if (text.first_split) {
      // One part at most is taken, whole or shortened: "<think>a</think>b" may come out as "b". If
      // the text has a closing think tag and no part fits, `at` stays where it is and the next
      // text is tried against the same part.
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
  // Every part must have been matched by a text, so one added at the end by the converter is a
  // fault.
  if (at != parts.size()) return std::string("a message part the answer has no text for");
  return std::nullopt;
}

// A whole Anthropic message as Codex's Responses answer: the object's shape, the text blocks'
// texts as the output_text parts, in order, and the calls' ids as the upstream gave them.
std::optional<std::string> check_anthropic_to_responses(json::value message) {
  // Owned strings and not views, because `message` is moved into the converter before they are
  // compared.
  std::vector<std::string> texts;
  std::map<std::string, std::size_t> given;
  if (const json::value* content = member(message, "content"); content != nullptr && content->is_array()) {
    for (const json::value& block : content->get_array()) {
      const std::string_view type = string_member(block, "type");
      const json::value* text = member(block, "text");
      // Empty texts count here, unlike in the Chat checks: an empty text block must come out as an
      // empty output_text part.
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
  // Compares number, content and order in one step; items that are not messages were left out by
  // `response_parts`.
  if (got != texts) return fmt::format("{} text blocks came out as {} output_text parts, or changed", texts.size(), got.size());
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_whole_answer_input(std::string_view input) {
  // Both leading bytes are needed, and they are taken off for every pick, though only pick 0 uses
  // the second.
  if (input.size() < 2) return std::nullopt;
  // The cast comes before the modulo because `char` may be signed: byte 255 gives 255 % 6 = 3,
  // while as -1 it would give a negative remainder and end up in the default case.
  const unsigned char pick = static_cast<unsigned char>(input[0]) % 6;
  const unsigned char limit = static_cast<unsigned char>(input[1]);
  // Values 0 to 7 are passed on as the limit, zero included; from 8 on the conversion runs without
  // one.
  const std::optional<std::uint64_t> max_uses = limit < 8 ? std::optional<std::uint64_t>(limit) : std::nullopt;
  auto answer = formats::json::parse(input.substr(2));
  // Bytes that are not JSON are no answer at all, so there is nothing to convert and no fault.
  if (!answer) return std::nullopt;
  const auto named = [](std::string_view what, std::optional<std::string> broken) {
    return broken ? std::optional<std::string>(fmt::format("{}: {}", what, *broken)) : std::nullopt;
  };
  switch (pick) {
    case 0: {
      // Counted first, because the replay below moves the answer away; the message conversion in
      // between therefore gets it without a move.
      const std::map<std::string, std::size_t> given = upstream_ids(*answer);
      auto message = providers::transform_responses::responses_to_anthropic_with_web_search_options(
          *answer, std::nullopt, max_uses);
      // A refused message does not end the case: the replayed events are still checked. The
      // message is held only to being writable as JSON and to its tool ids, not to
      // `anthropic_message_fault`, which knows no server calls or web-search results.
      if (message) {
        if (!formats::json::write_compact(*message)) return std::string("Responses answer: the message is not JSON");
        if (auto broken = check_message_tool_ids(*message, given)) return "Responses answer: " + *broken;
      }
      const std::vector<std::string> frames =
          providers::streaming_responses::responses_json_to_anthropic_sse(std::move(*answer), std::nullopt, max_uses);
      // No allowances are given, so neither a lone "message_stop" nor a delta after a block's stop
      // is accepted from a replay.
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
    // Reached by pick 5 alone, since the modulo leaves 0 to 5 and the others have their own cases.
    default:
      return named("Anthropic message to Responses", check_anthropic_to_responses(std::move(*answer)));
  }
}

}  // namespace vevodaz::proxy::converter_checks
