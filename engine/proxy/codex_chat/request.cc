/*
 * Turns a Responses body into a Chat Completions body by moving values out of the request into a
 * new object, so a field has to be read before the step that moves it. The tool context is built
 * first, from the untouched request, and later decides the names used for calls, tools and the
 * tool choice. Instructions and input items then become one message array, which a chain of repair
 * passes rewrites in place; their order matters, because each pass works on what the previous one
 * left. The remaining fields are written last, in an order that settles which value wins, and
 * options that have no meaning without tools are erased at the end.
 */
#include "engine/proxy/codex_chat/request.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "engine/core/log.h"
#include "engine/core/unicode_text.h"
#include "engine/proxy/claude_chat/request.h"
#include "engine/proxy/codex_chat/content.h"
#include "engine/proxy/codex_chat/items.h"
#include "engine/proxy/codex_chat/tool_context.h"
#include "engine/proxy/codex_chat/tool_history.h"
#include "engine/proxy/codex_chat/transform.h"
#include "engine/proxy/providers/transform_reasoning.h"

namespace vevodaz::proxy::providers::transform_codex_chat {
namespace {

namespace bj = boost::json;

// The lookup waits for the first logged message and its result is kept for later calls, so nothing
// runs during static initialisation.
const auto& logger() {
  static const auto l = log::get("proxy::providers::transform_codex_chat");
  return l;
}

// Copied under the same name when present. The array order is the key order in the body, since the
// object keeps insertion order. Two entries can still be removed afterwards: "parallel_tool_calls"
// when no tools remain, and "stream_options" when its only member is erased.
constexpr std::array<std::string_view, 14> kPassThroughKeys = {
    "frequency_penalty", "logit_bias", "logprobs",       "metadata", "n",            "parallel_tool_calls",
    "presence_penalty",  "response_format", "seed",      "service_tier", "stop",     "stream_options",
    "top_logprobs",      "user"};

// Changes only the bytes A to Z, whatever the locale, so multi-byte UTF-8 sequences pass through
// intact.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A missing key and a value of another type both give null, which lets callers treat them alike.
// The pointer refers into the object and lasts only until that member is changed, moved or erased.
const bj::string* string_at(const bj::object& object, std::string_view key) {
  const bj::value* value = object.if_contains(key);
  return value != nullptr ? value->if_string() : nullptr;
}

// A message that is not an object, or whose role is not text, matches no role. A true result
// therefore also proves that as_object() will succeed, and callers rely on that.
bool has_role(const bj::value& message, std::string_view role) {
  const bj::object* object = message.if_object();
  const bj::string* text = object != nullptr ? string_at(*object, "role") : nullptr;
  return text != nullptr && *text == role;
}

// A plain-text system message: the only kind the placement step moves.
const bj::string* system_text(const bj::value& message) {
  if (!has_role(message, "system")) return nullptr;
  return string_at(message.as_object(), "content");
}

// "o", an ASCII digit, anything: the models that take "max_completion_tokens".
bool is_o_series(std::string_view model) {
  return model.size() >= 2 && model[0] == 'o' && model[1] >= '0' && model[1] <= '9';
}

// Only the part after the last slash counts, in any letter case: "vendor/DeepSeek-V3" becomes
// "deepseek-v3" and matches, while "deepseekr1" does not because the hyphen is required.
bool is_deepseek_model(std::string_view model) {
  const std::size_t slash = model.rfind('/');
  const std::string name = ascii_lower(slash == std::string_view::npos ? model : model.substr(slash + 1));
  return name == "deepseek" || name.starts_with("deepseek-");
}

// A string is returned as it is, even when blank; place_system_messages drops blank text later. In
// a list, strings and "text" members are joined by a blank line and other elements are skipped, so
// ["A",{"text":"B"},{"x":1},"",3] gives "A\n\nB". Any other type gives no text.
std::string instruction_text(const bj::value* instructions) {
  if (instructions == nullptr) return {};
  if (const bj::string* text = instructions->if_string()) return std::string(*text);
  std::string joined;
  if (const bj::array* list = instructions->if_array()) {
    for (const bj::value& element : *list) {
      const bj::string* text = element.is_object() ? string_at(element.as_object(), "text") : element.if_string();
      if (text == nullptr || text->empty()) continue;
      if (!joined.empty()) joined.append("\n\n");
      joined.append(*text);
    }
  }
  return joined;
}

// Absent, null, "" and [] all count as empty. A value of an unexpected type counts as content, so
// a merge carries it along instead of losing it.
bool empty_content(const bj::value* content) {
  if (content == nullptr || content->is_null()) return true;
  if (const bj::string* text = content->if_string()) return text->empty();
  if (const bj::array* parts = content->if_array()) return parts->empty();
  return false;
}

// Folds message into anchor and leaves message moved from, so the caller must not keep it. Text
// joins text with a newline; if either side is not a string, both are turned into part lists and
// concatenated, anchor parts first. An empty side never adds a separator or an empty part.
void merge_into_anchor(bj::object& anchor, bj::object& message) {
  bj::value* content = message.if_contains("content");
  if (!empty_content(content)) {
    bj::value* anchor_content = anchor.if_contains("content");
    if (empty_content(anchor_content)) {
      anchor["content"] = std::move(*content);
    } else if (anchor_content->is_string() && content->is_string()) {
      bj::string& text = anchor_content->get_string();
      text.push_back('\n');
      text.append(content->get_string());
    } else {
      bj::array parts = merge_chat_assistant_content::into_parts(std::move(*anchor_content));
      for (bj::value& part : merge_chat_assistant_content::into_parts(std::move(*content))) {
        parts.push_back(std::move(part));
      }
      *anchor_content = std::move(parts);
    }
  }
  if (const bj::string* reasoning = string_at(message, "reasoning_content")) {
    std::optional<std::string> pending{std::string(*reasoning)};
    // The helper works on a value, not an object, so the anchor is wrapped for the call and then
    // moved back into its place.
    bj::value anchor_value(std::move(anchor));
    attach_pending_reasoning_to_assistant_unique(anchor_value, pending);
    anchor = std::move(anchor_value.as_object());
  }
  if (bj::value* calls = message.if_contains("tool_calls"); calls != nullptr && calls->is_array()) {
    // Indexing creates a null member when the anchor has no calls yet, and the next line turns it
    // into an array. New calls go after the anchor's own.
    bj::value& target = anchor["tool_calls"];
    if (!target.is_array()) target = bj::array();
    for (bj::value& call : calls->get_array()) target.get_array().push_back(std::move(call));
  }
}

// DeepSeek refuses an assistant turn that starts while the previous turn's calls still wait for
// their results; such a turn is folded into the one whose calls are open.
void merge_deepseek_interleaved_assistants(bj::array& messages) {
  bj::array merged;
  merged.reserve(messages.size());
  // Ids of calls that have no result yet. After each message, merging is true exactly when this
  // set is non-empty.
  std::set<std::string, std::less<>> open;
  bool merging = false;
  // Position in merged of the turn that absorbs later ones; it has meaning only while merging is
  // true.
  std::size_t anchor = 0;
  for (bj::value& message : messages) {
    if (has_role(message, "assistant")) {
      bj::object& object = message.as_object();
      // Ids are recorded before the merge test, so calls brought in by a folded turn also keep the
      // anchor open until their own results arrive. A call without an id can never be matched and
      // does not hold it open.
      if (const bj::value* calls = object.if_contains("tool_calls"); calls != nullptr && calls->is_array()) {
        for (const bj::value& call : calls->get_array()) {
          const bj::string* id = call.is_object() ? string_at(call.as_object(), "id") : nullptr;
          if (id != nullptr && !id->empty()) open.emplace(*id);
        }
      }
      if (merging) {
        merge_into_anchor(merged[anchor].as_object(), object);
        continue;
      }
      merging = !open.empty();
      if (merging) anchor = merged.size();
    } else if (has_role(message, "tool")) {
      // Results are kept in place and only close their call. With calls c1 and c2 open, a result
      // for c1 leaves c2 waiting, so an assistant turn after it still folds into the anchor, ahead
      // of that result.
      if (const bj::string* id = string_at(message.as_object(), "tool_call_id")) {
        if (auto found = open.find(std::string_view(*id)); found != open.end()) open.erase(found);
      }
      merging = merging && !open.empty();
    } else {
      // A message of any other role ends the exchange: unanswered calls are forgotten, and the
      // next assistant turn stands by itself.
      open.clear();
      merging = false;
    }
    merged.push_back(std::move(message));
  }
  messages = std::move(merged);
}

// Runs after the folding, so a folded turn is judged by its combined reasoning and gets at most
// one placeholder. Reasoning that is missing, not text or only whitespace is replaced; a turn
// without calls is left alone.
void fill_tool_call_reasoning_placeholders(bj::array& messages) {
  for (bj::value& message : messages) {
    if (!has_role(message, "assistant")) continue;
    bj::object& object = message.as_object();
    const bj::value* calls = object.if_contains("tool_calls");
    if (calls == nullptr || !calls->is_array() || calls->get_array().empty()) continue;
    const bj::string* reasoning = string_at(object, "reasoning_content");
    if (reasoning != nullptr && !trim_unicode_whitespace(std::string_view(*reasoning)).empty()) continue;
    object["reasoning_content"] = kToolCallReasoningPlaceholder;
  }
}

// Counts messages that had the field, including those given a placeholder just before.
// stable_erase keeps the order of the remaining keys, which a plain erase would disturb by moving
// the last one into the gap.
std::size_t drop_reasoning_content(bj::array& messages) {
  std::size_t dropped = 0;
  for (bj::value& message : messages) {
    if (has_role(message, "assistant") && message.as_object().stable_erase("reasoning_content") > 0) ++dropped;
  }
  return dropped;
}

// System texts gather, in order, into one leading system message; one that stands between other
// messages and is followed by a user turn speaks as that user instead, where it stands.
void place_system_messages(bj::array& messages) {
  std::vector<bool> next_is_user(messages.size(), false);
  bool next_user = false;
  // Walks backwards and lets system texts inherit the answer of what follows them, so in user, D1,
  // D2, user both D1 and D2 count as followed by a user turn.
  for (std::size_t i = messages.size(); i-- > 0;) {
    next_is_user[i] = next_user;
    if (system_text(messages[i]) == nullptr) next_user = has_role(messages[i], "user");
  }
  bj::array kept;
  kept.reserve(messages.size() + 1);
  std::string collected;
  bool any_collected = false;
  bool seen_other = false;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const bj::string* text = system_text(messages[i]);
    // System messages whose content is not a string also land here: they stay where they are and
    // count as other messages.
    if (text == nullptr) {
      seen_other = true;
      kept.push_back(std::move(messages[i]));
      continue;
    }
    if (trim_unicode_whitespace(std::string_view(*text)).empty()) continue;
    // Leading system texts are gathered even when a user turn follows directly; seen_other
    // separates them from those in mid-history. Text at the end, or before an assistant turn, is
    // gathered too: "I", user "a", "D" becomes "I\n\nD", user "a".
    if (seen_other && next_is_user[i]) {
      kept.push_back(bj::object{{"role", "user"}, {"content", std::move(messages[i].as_object()["content"])}});
      continue;
    }
    if (any_collected) collected.append("\n\n");
    collected.append(*text);
    any_collected = true;
  }
  // With no text gathered, no system message is added, so the body never starts with an empty one.
  if (any_collected) {
    bj::array placed;
    placed.reserve(kept.size() + 1);
    placed.push_back(bj::object{{"role", "system"}, {"content", std::move(collected)}});
    for (bj::value& message : kept) placed.push_back(std::move(message));
    kept = std::move(placed);
  }
  messages = std::move(kept);
}

// Narrower than empty_content: a user message whose content is missing or null is kept, and so is
// one holding only spaces.
bool is_empty_user_message(const bj::value& message) {
  if (!has_role(message, "user")) return false;
  const bj::value* content = message.as_object().if_contains("content");
  return content != nullptr && ((content->is_string() && content->get_string().empty()) ||
                                (content->is_array() && content->get_array().empty()));
}

std::size_t drop_empty_user_messages(bj::array& messages) {
  const std::size_t dropped =
      static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), is_empty_user_message));
  // Returns before any rebuilding, so the usual history is left untouched.
  if (dropped == 0) return 0;
  bj::array kept;
  kept.reserve(messages.size() - dropped);
  for (bj::value& message : messages) {
    if (!is_empty_user_message(message)) kept.push_back(std::move(message));
  }
  messages = std::move(kept);
  return dropped;
}

// The parameter name a setting gives, trimmed and ASCII-lower-cased.
std::string param_name(const std::optional<std::string>& setting, std::string_view fallback) {
  return ascii_lower(trim_unicode_whitespace(setting ? std::string_view(*setting) : fallback));
}

// Without settings, the effort is copied in whatever type it came, provided the model family takes
// one. With settings, the request is first reduced to on, off or no signal; the toggle and the
// effort are then written under the names the settings give.
void write_reasoning(bj::object& result, const bj::object& request, std::string_view model,
                     const CodexChatReasoningConfig* config) {
  const bj::value* reasoning = request.if_contains("reasoning");
  const bj::value* effort = nullptr;
  if (reasoning != nullptr && reasoning->is_object()) effort = reasoning->as_object().if_contains("effort");
  if (config == nullptr) {
    if (effort != nullptr && transform::supports_reasoning_effort(model)) result["reasoning_effort"] = *effort;
    return;
  }
  // Stays empty when the request has no "reasoning" at all, and then nothing is written. An effort
  // word decides by itself; otherwise any non-null "reasoning" means on, so {} and {"effort":3}
  // both switch it on.
  std::optional<bool> on;
  if (effort != nullptr && effort->is_string()) {
    const std::string word = ascii_lower(trim_unicode_whitespace(std::string_view(effort->get_string())));
    on = !(word == "off" || word == "disabled" || word == "none");
  } else if (reasoning != nullptr) {
    on = !reasoning->is_null();
  }
  if (!on) return;
  const bool supports_effort = config->supports_effort.value_or(false);
  // Support for effort alone is enough to write the toggle. A name outside the three below, such
  // as "none", suppresses it.
  if (config->supports_thinking.value_or(false) || supports_effort) {
    const std::string toggle = param_name(config->thinking_param, "thinking");
    if (toggle == "enable_thinking" || toggle == "reasoning_split") {
      result[toggle] = *on;
    } else if (toggle == "thinking") {
      result["thinking"] = bj::object{{"type", *on ? "enabled" : "disabled"}};
    }
  }
  const std::string effort_name = param_name(config->effort_param, "reasoning_effort");
  // Only the nested form can express off, as {"effort":"none"}, and it does so even when effort is
  // not supported. The flat form leaves the effort out.
  if (!*on) {
    if (effort_name == "reasoning.effort") result["reasoning"] = bj::object{{"effort", "none"}};
    return;
  }
  if (!supports_effort || effort == nullptr || !effort->is_string()) return;
  const std::optional<std::string_view> mode =
      config->effort_value_mode ? std::optional<std::string_view>(*config->effort_value_mode) : std::nullopt;
  const std::optional<std::string_view> value =
      map_reasoning_effort(std::string_view(effort->get_string()), mode, config->supported_effort_levels);
  // The mapping may find no level for this effort, in which case the toggle already written stands
  // alone.
  if (!value) return;
  if (effort_name == "reasoning_effort") {
    result["reasoning_effort"] = *value;
  } else if (effort_name == "reasoning.effort") {
    result["reasoning"] = bj::object{{"effort", *value}};
  }
}

// Plain words such as "required", and objects of an unknown type, pass through unchanged. Function
// and custom choices are renamed through the tool context, so they match the names in "tools":
// "find" in namespace "gh" becomes "gh__find".
bj::value chat_tool_choice(bj::value choice, const codex::CodexToolContext& tools) {
  const bj::object* object = choice.if_object();
  const bj::string* type = object != nullptr ? string_at(*object, "type") : nullptr;
  if (type == nullptr) return choice;
  std::string name;
  if (*type == "tool_search") {
    name = "tool_search";
  } else if (*type == "function" || *type == "custom") {
    const bj::string* own = string_at(*object, "name");
    const bj::string* space = *type == "function" ? string_at(*object, "namespace") : nullptr;
    name = tools.chat_name_for_response_function(own != nullptr ? std::string_view(*own) : std::string_view(),
                                                 space != nullptr ? std::optional<std::string_view>(*space)
                                                                  : std::nullopt);
  } else {
    return choice;
  }
  return bj::object{{"type", "function"}, {"function", bj::object{{"name", std::move(name)}}}};
}

}  // namespace

std::expected<bj::value, ProxyError> responses_to_chat_completions_with_reasoning(
    bj::value request_value, const std::optional<CodexChatReasoningConfig>& reasoning, bool keep_reasoning_content) {
  // Any other JSON type is treated as an empty request, so [1,2] yields {"messages":[]} and not an
  // error.
  if (!request_value.is_object()) request_value = bj::object();
  bj::object& request = request_value.as_object();
  codex::CodexToolContext tools = codex::build_codex_tool_context_from_request(request_value);

  bj::object result;
  // The text is copied before the value is moved, because the model family is checked several
  // times below. A model that is not text is still forwarded but belongs to no family.
  std::string model;
  if (bj::value* value = request.if_contains("model")) {
    if (const bj::string* text = value->if_string()) model = std::string(*text);
    result["model"] = std::move(*value);
  }

  ChatItemState state;
  std::string instructions = instruction_text(request.if_contains("instructions"));
  if (!instructions.empty()) {
    state.messages.push_back(bj::object{{"role", "system"}, {"content", std::move(instructions)}});
  }
  if (auto done = append_responses_input(request.if_contains("input"), state, tools); !done) {
    return std::unexpected(std::move(done).error());
  }
  bj::array& messages = state.messages;

  // Comes first so that a broken call, once turned into text, neither holds a turn open in the
  // folding nor earns a reasoning placeholder.
  if (const std::size_t kept = codex_chat_tool_history::preserve_invalid_tool_calls_as_text(messages); kept > 0) {
    logger()->warn("[Codex Chat] Preserved {} malformed historical tool call(s) as text", kept);
  }
  if (is_deepseek_model(model)) merge_deepseek_interleaved_assistants(messages);
  fill_tool_call_reasoning_placeholders(messages);
  if (!keep_reasoning_content) {
    if (const std::size_t dropped = drop_reasoning_content(messages); dropped > 0) {
      logger()->debug("[Codex Chat] Dropped reasoning_content from {} assistant message(s)", dropped);
    }
  }
  place_system_messages(messages);
  // Runs after the placement, so an empty user turn still counts there as the turn that follows a
  // system text.
  if (const std::size_t dropped = drop_empty_user_messages(messages); dropped > 0) {
    logger()->debug("[Codex Chat] Dropped {} empty user message(s)", dropped);
  }
  result["messages"] = std::move(messages);

  if (bj::value* limit = request.if_contains("max_output_tokens")) {
    result[is_o_series(model) ? "max_completion_tokens" : "max_tokens"] = std::move(*limit);
  }
  // Written after the converted limit, so the request's own value replaces it under the same key:
  // 500 from max_output_tokens gives way to a max_tokens of 100.
  for (std::string_view key : {"max_tokens", "max_completion_tokens", "temperature", "top_p", "stream"}) {
    if (bj::value* value = request.if_contains(key)) result[key] = std::move(*value);
  }
  write_reasoning(result, request, model, reasoning ? &*reasoning : nullptr);
  // A compaction request is sent without tools, and the check near the end then removes the tool
  // choice as well.
  if (!tools.chat_tools.empty() && !tools.compaction_trigger) result["tools"] = std::move(tools.chat_tools);
  if (bj::value* choice = request.if_contains("tool_choice")) {
    result["tool_choice"] = chat_tool_choice(std::move(*choice), tools);
  }
  for (std::string_view key : kPassThroughKeys) {
    if (key == "response_format" && tools.compaction_trigger) continue;
    if (bj::value* value = request.if_contains(key)) result[key] = std::move(*value);
  }
  if (bj::value* options = result.if_contains("stream_options"); options != nullptr && options->is_object()) {
    // The option has no place in a Chat body. The object goes with it only when nothing else was
    // inside; one that arrived empty is left for the usage step.
    if (options->as_object().stable_erase("reasoning_summary_delivery") > 0 && options->as_object().empty()) {
      result.stable_erase("stream_options");
    }
  }
  const bj::value* chat_tools = result.if_contains("tools");
  if (chat_tools == nullptr || !chat_tools->is_array() || chat_tools->get_array().empty()) {
    result.stable_erase("tool_choice");
    result.stable_erase("parallel_tool_calls");
  }
  // Done last because the usage option depends on the final "stream" and "stream_options" values.
  bj::value body(std::move(result));
  transform::inject_openai_stream_include_usage(body);
  return body;
}

}  // namespace vevodaz::proxy::providers::transform_codex_chat
