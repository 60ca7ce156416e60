/*
 * Turns function calls with unusable arguments, and the results that answer them, into text inside
 * the assistant message that made the calls. preserve_invalid_tool_calls_as_text moves the
 * messages one by one into a new list, and a map from call id to index in that list links a later
 * tool message to its call. convert_invalid_calls fills the map as it thins out the call array, so
 * a result is folded only when it comes after its call. Both steps write through append_context,
 * which handles each shape of content.
 */
#include "engine/proxy/codex_chat/tool_history.h"

#include <cstddef>
#include <functional>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/string.hpp>

#include "engine/formats/json/text_reader.h"
#include "engine/formats/json/writer.h"

namespace vevodaz::proxy::providers::codex_chat_tool_history {
namespace {

namespace json = boost::json;

constexpr std::string_view kInvalidCallHeader =
    "[Historical tool call with invalid arguments; context only, not a new tool invocation]";

// Call id -> index, in the rewritten list, of the assistant message that kept the invalid call.
using InvalidCallIndex = std::map<std::string, std::size_t, std::less<>>;

// A missing member and one of another type both give null, so a numeric "id" is reported as
// "<missing>".
const json::string* string_member(const json::object& obj, std::string_view key) {
  const auto* member = obj.if_contains(key);
  return member ? member->if_string() : nullptr;
}

// Arguments a Chat upstream accepts: an object, or text holding one JSON object and nothing
// else. The text is only checked, not built into a value: the strict reader's syntax pass, which
// needs no stack at any depth.
bool arguments_are_object(const json::value* arguments) {
  if (!arguments) return false;
  if (arguments->is_object()) return true;
  const auto* text = arguments->if_string();
  if (!text) return false;
  formats::json::TextReader reader(*text);
  // Each test stops a different input: "[]" fails the first, an unclosed object the second, and
  // "{} x" the third because text is left over.
  return reader.skip_ws() == '{' && reader.ignore_value() && reader.end();
}

std::string invalid_call_text(const json::object& call, const json::value* arguments) {
  const json::object* function = nullptr;
  if (const auto* f = call.if_contains("function")) function = f->if_object();
  const json::string* name = function ? string_member(*function, "name") : nullptr;
  const json::string* id = string_member(call, "id");
  return invalid_call_context_text(name ? std::optional<std::string_view>(*name) : std::nullopt,
                                   id ? std::optional<std::string_view>(*id) : std::nullopt, arguments);
}

// Takes the invalid calls out of an assistant message's "tool_calls" (valid ones keep their
// order), records their ids at `new_index` and adds their texts; the number taken.
std::size_t convert_invalid_calls(json::object& message, json::array& calls, std::size_t new_index,
                                  InvalidCallIndex& invalid_ids) {
  std::vector<std::string> texts;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    bool valid = true;
    if (const auto* call = calls[i].if_object()) {
      const json::string* id = string_member(*call, "id");
      // A repeated id belongs to the newest call, valid or not, so the older entry goes before the
      // arguments are checked.
      if (id && !invalid_ids.empty()) {
        if (auto it = invalid_ids.find(std::string_view(*id)); it != invalid_ids.end()) invalid_ids.erase(it);
      }
      const json::string* type = string_member(*call, "type");
      if (type && *type == "function") {
        const json::value* arguments = nullptr;
        // A "function" that is absent or not an object leaves the arguments null, which counts as
        // invalid below.
        if (const auto* f = call->if_contains("function"); f && f->is_object()) {
          arguments = f->get_object().if_contains("arguments");
        }
        if (!arguments_are_object(arguments)) {
          valid = false;
          // An empty id is not recorded, so a tool message with an empty id stays in the list.
          if (id && !id->empty()) invalid_ids.insert_or_assign(std::string(*id), new_index);
          texts.push_back(invalid_call_text(*call, arguments));
        }
      }
    }
    if (!valid) continue;
    // Valid calls slide down over the gaps; the test avoids moving an element onto itself.
    if (kept != i) calls[kept] = std::move(calls[i]);
    ++kept;
  }
  // With nothing taken the message stays as it came, even if its "tool_calls" list was empty from
  // the start.
  if (texts.empty()) return 0;
  calls.erase(calls.begin() + static_cast<std::ptrdiff_t>(kept), calls.end());
  // The array lives inside the message, so `calls` must not be used once this key is erased or
  // append_context has added a member.
  if (calls.empty()) message.erase("tool_calls");
  for (auto& text : texts) append_context(message, std::move(text));
  return texts.size();
}

bool role_is(const json::object& message, std::string_view role) {
  const json::string* r = string_member(message, "role");
  return r && *r == role;
}

}  // namespace

std::string context_text(const json::value* value) {
  if (!value) return "<missing>";
  if (const auto* s = value->if_string()) return std::string(*s);
  auto text = formats::json::write_compact(*value);
  // Values read from JSON always write; a non-finite double placed by code has no JSON form.
  return text ? std::move(*text) : std::string("null");
}

std::string invalid_call_context_text(std::optional<std::string_view> name, std::optional<std::string_view> call_id,
                                      const json::value* arguments) {
  std::string text(kInvalidCallHeader);
  text += "\nname: ";
  text += name.value_or("<unknown>");
  text += "\ncall_id: ";
  text += call_id.value_or("<missing>");
  text += "\narguments: ";
  text += context_text(arguments);
  return text;
}

std::string invalid_call_result_context_text(std::string_view call_id, const json::value* content) {
  std::string text = "[Historical tool result for invalid call ";
  text += call_id;
  text += "; context only]\n";
  text += context_text(content);
  return text;
}

void append_context(json::object& message, std::string text) {
  // operator[] inserts a null when the key is absent, and the last branch then replaces it with
  // the text.
  json::value& content = message["content"];
  if (auto* s = content.if_string()) {
    if (s->empty()) {
      *s = text;
    } else {
      s->append("\n\n");
      s->append(text);
    }
  } else if (auto* parts = content.if_array()) {
    parts->push_back(json::object{{"type", "text"}, {"text", std::move(text)}});
  } else {
    content = std::move(text);
  }
}

std::size_t preserve_invalid_tool_calls_as_text(json::array& messages) {
  std::size_t converted = 0;
  InvalidCallIndex invalid_ids;
  // Sharing the storage lets the elements and the finished list be moved; with different storage
  // Boost.JSON would copy them.
  json::array rewritten(messages.storage());
  rewritten.reserve(messages.size());
  for (json::value& entry : messages) {
    if (auto* message = entry.if_object()) {
      if (role_is(*message, "assistant")) {
        if (auto* calls = message->if_contains("tool_calls"); calls && calls->is_array()) {
          // This message is pushed below, so the present size of the list is the index it will
          // get.
          converted += convert_invalid_calls(*message, calls->get_array(), rewritten.size(), invalid_ids);
        }
      } else if (!invalid_ids.empty() && role_is(*message, "tool")) {
        const json::string* id = string_member(*message, "tool_call_id");
        auto it = id ? invalid_ids.find(std::string_view(*id)) : invalid_ids.end();
        if (it != invalid_ids.end()) {
          // The index stays good because the list only grows. The id is left in the map, so a
          // second result with the same id is folded too.
          append_context(rewritten[it->second].get_object(),
                         invalid_call_result_context_text(it->first, message->if_contains("content")));
          continue;
        }
      }
    }
    rewritten.push_back(std::move(entry));
  }
  messages = std::move(rewritten);
  return converted;
}

}  // namespace vevodaz::proxy::providers::codex_chat_tool_history
