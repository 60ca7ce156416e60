/*
 * Turns an Anthropic Messages request body into a Gemini generateContent body, moving values out
 * of the input as it goes. Assistant messages that pair with turns recorded for the session are
 * replaced by the recorded parts, and the rest are converted block by block. Two maps run through
 * that work, from tool call id to function name and from id to thought signature. They are seeded
 * before the first message is converted, because an Anthropic tool result names only an id where
 * Gemini wants the function name. Skip signatures come last, over the finished contents, and a
 * failed step ends the translation with a transform error.
 */
#include "engine/proxy/claude_gemini/request.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <utility>

#include <boost/json/string.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "engine/core/log.h"
#include "engine/core/unicode_text.h"
#include "engine/proxy/claude_gemini/schema.h"
#include "engine/proxy/codex_chat/common.h"
#include "engine/proxy/providers/tool_media.h"

namespace vevodaz::proxy::providers::transform_gemini {
namespace {

namespace json = boost::json;
using tool_media::ToolMediaScope;

// The logger is looked up on the first call and kept for the life of the process; C++ makes that
// first initialisation thread-safe.
std::shared_ptr<spdlog::logger> logger() {
  static const auto l = log::get("proxy::providers::transform_gemini");
  return l;
}

std::unexpected<ProxyError> fail(std::string message) { return std::unexpected(ProxyError::transform(std::move(message))); }

// Null stands both for a missing key and for a value that is not a string, so callers treat a
// wrongly typed member as absent. The pointer reaches into the object and must not outlive the
// member.
const json::string* string_member(const json::object& object, std::string_view key) {
  const json::value* member = object.if_contains(key);
  return member ? member->if_string() : nullptr;
}

// A value that is not an object also gives null, which lets callers probe array entries without
// checking their kind first.
const json::string* string_member(const json::value& value, std::string_view key) {
  const json::object* object = value.if_object();
  return object ? string_member(*object, key) : nullptr;
}

// The view borrows the object's string; copy it before that member is moved or erased.
std::string_view string_or_empty(const json::object& object, std::string_view key) {
  const json::string* text = string_member(object, key);
  return text ? std::string_view(*text) : std::string_view();
}

bool has_role(const json::value& message, std::string_view role) {
  const json::string* text = string_member(message, "role");
  return text != nullptr && *text == role;
}

// Only A to Z change. Other bytes, including those of multi-byte UTF-8 characters, pass through,
// and the locale plays no part.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The prefix must already be lower case, because only the text is folded: "DATA:" matches "data:",
// but no text matches a prefix written "Data:".
bool starts_with_icase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return ascii_lower(text.substr(0, prefix.size())) == prefix;
}

// Text without the separator comes back whole, so "gemini-3-pro" and "models/gemini-3-pro" split
// at '/' give the same result.
std::string_view after_last(std::string_view text, char separator) {
  const auto at = text.rfind(separator);
  return at == std::string_view::npos ? text : text.substr(at + 1);
}

// --- Content blocks ---------------------------------------------------------------------------

// {"inlineData": {"mimeType", "data"}} of an Anthropic image or document block.
std::expected<json::object, ProxyError> inline_data_part(const json::object& block, std::string_view kind,
                                                         std::string_view default_media_type) {
  // Each refusal names the block kind, and a source without a type is reported with an empty type
  // between the backquotes.
  const json::value* source = block.if_contains("source");
  if (source == nullptr) return fail(fmt::format("Gemini {} block missing source", kind));
  const json::string* type = string_member(*source, "type");
  if (type == nullptr || *type != "base64") {
    return fail(fmt::format("Gemini Native only supports base64 {} sources, got `{}`", kind,
                            type ? std::string_view(*type) : std::string_view()));
  }
  // get_object cannot fail here: string_member found a "type" in the source, which it does only
  // for an object.
  const json::object& src = source->get_object();
  const json::string* media_type = string_member(src, "media_type");
  json::object inline_data;
  inline_data.reserve(2);
  // The default applies when media_type is missing or not a string; an empty string is kept as
  // given.
  inline_data.emplace("mimeType", media_type ? std::string_view(*media_type) : default_media_type);
  inline_data.emplace("data", string_or_empty(src, "data"));
  return json::object{{"inlineData", std::move(inline_data)}};
}

// The function name of the tool result `id`: the map's, else that of the first tool_use block
// of the same content with that id.
std::optional<std::string> function_response_name(std::string_view id, const ToolNameMap& names,
                                                  const json::array& blocks) {
  // The map goes first because it also holds names from recorded turns and from other messages,
  // which this content alone would not show.
  if (const auto known = names.find(std::string(id)); known != names.end()) return known->second;
  for (const json::value& block : blocks) {
    const json::string* type = string_member(block, "type");
    const json::string* block_id = string_member(block, "id");
    if (type == nullptr || *type != "tool_use" || block_id == nullptr || *block_id != id) continue;
    const json::string* name = string_member(block, "name");
    // A matching tool_use without a name ends the search; a later block with the same id is not
    // tried.
    if (name == nullptr) return std::nullopt;
    return std::string(*name);
  }
  return std::nullopt;
}

// Appends one tool result as a functionResponse, together with the images found inside it. Images
// nest inside the response for Gemini 3 and follow it as separate parts for other models. The
// block's content is consumed, while its id, type and name stay readable for later lookups in the
// same content.
std::expected<void, ProxyError> append_tool_result(json::object& block, const json::array& blocks,
                                                   ToolNameMap& names, bool gemini3, json::array& parts) {
  const std::string id(string_or_empty(block, "tool_use_id"));
  const auto name = function_response_name(id, names, blocks);
  if (!name) return fail(fmt::format("Unable to resolve Gemini functionResponse.name for tool_use_id `{}`", id));

  json::array media;
  json::value* content = block.if_contains("content");
  // The read-only walk first: content without inline images is never copied or rewritten.
  if (content != nullptr && tool_media::tool_output_contains_media_at_depth(*content, ToolMediaScope::InlineImages, 0)) {
    // Built once and shared by later calls, so it must stay constant.
    static const json::value kReplacement{{"type", "text"}, {"text", tool_media::kNativeMediaMarker}};
    json::array moved;
    // Nothing taken out leaves the content as it was, so the walk may work on it in place.
    tool_media::strip_and_clamp_media_from_tool_value(*content, moved, ToolMediaScope::InlineImages, kReplacement,
                                                      tool_media::kNativeMediaMarker);
    // An item without a base64 data URL yields no part. This must happen before the response is
    // built below, since that step moves the content away.
    for (const json::value& item : moved) {
      if (auto part = media_item_to_inline_data(item)) media.emplace_back(std::move(*part));
    }
  }
  json::object response_object;
  response_object.reserve(4);
  response_object.emplace("name", *name);
  response_object.emplace("response", normalize_tool_result_response(content));
  // A synthetic id is left out here just as function_call_part leaves it out of the call, so call
  // and response agree on whether an id is present.
  if (is_real_call_id(id)) response_object.emplace("id", id);
  if (gemini3 && !media.empty()) {
    response_object.emplace("parts", std::move(media));
    parts.emplace_back(json::object{{"functionResponse", std::move(response_object)}});
    return {};
  }
  parts.emplace_back(json::object{{"functionResponse", std::move(response_object)}});
  // The label carries the call id because these parts lose their place beside the response:
  // convert_messages_to_contents moves everything that is not a functionResponse into a second
  // user content.
  if (!media.empty()) {
    parts.emplace_back(json::object{{"text", fmt::format("[vevodaz: media output of tool call {}]", id)}});
    for (json::value& part : media) parts.emplace_back(std::move(part));
  }
  return {};
}

// Builds the functionCall part and records the call's name for results that follow. The input is
// moved out of the block; id and name are copied, so function_response_name can still find them
// there.
json::object function_call_part(json::object& block, ToolNameMap& names, const SignatureMap& signatures) {
  const std::string id(string_or_empty(block, "id"));
  const std::string_view name = string_or_empty(block, "name");
  // Assignment overwrites, so from here on this call's name replaces one stored earlier under the
  // same id.
  if (!id.empty() && !name.empty()) names[id] = std::string(name);
  json::object call;
  call.reserve(3);
  call.emplace("name", name);
  if (json::value* input = block.if_contains("input")) {
    call.emplace("args", std::move(*input));
  } else {
    // A call without input still gets an empty args object.
    call.emplace("args", json::object());
  }
  if (is_real_call_id(id)) call.emplace("id", id);
  json::object part;
  part.reserve(2);
  part.emplace("functionCall", std::move(call));
  // Signatures are known only from recorded turns. A call that finds none goes out bare, and
  // fill_skip_thought_signatures may supply a placeholder later.
  if (const auto signature = signatures.find(id); signature != signatures.end()) {
    part.emplace("thoughtSignature", signature->second);
  }
  return part;
}

// --- Contents ---------------------------------------------------------------------------------

bool holds_tool_result(const json::value& message) {
  const json::object* object = message.if_object();
  const json::value* content = object ? object->if_contains("content") : nullptr;
  const json::array* blocks = content ? content->if_array() : nullptr;
  if (blocks == nullptr) return false;
  for (const json::value& block : *blocks) {
    const json::string* type = string_member(block, "type");
    if (type != nullptr && *type == "tool_result") return true;
  }
  return false;
}

// A message of a user run: role "user", missing or not a text.
bool in_user_run(const json::value& message) {
  // An entry that is not an object has no role either, so it counts as part of the run.
  const json::object* object = message.if_object();
  const json::value* role = object ? object->if_contains("role") : nullptr;
  return role == nullptr || !role->is_string() || role->get_string() == "user";
}

// Runs of user messages of which two or more carry tool results become one user message.
json::array merge_tool_result_runs(json::array messages) {
  // Example: a user message with result a followed by one with result b becomes a single message
  // holding a and b, so the results of parallel calls land in one Gemini content. A result
  // followed by a plain text message has only one carrier and stays as two messages.
  json::array out;
  out.reserve(messages.size());
  std::size_t i = 0;
  while (i < messages.size()) {
    if (!in_user_run(messages[i])) {
      out.emplace_back(std::move(messages[i++]));
      continue;
    }
    // The run is measured before anything moves, because whether to merge depends on all of its
    // messages.
    std::size_t end = i;
    std::size_t with_results = 0;
    bool mergeable = true;
    for (; end < messages.size() && in_user_run(messages[end]); ++end) {
      if (holds_tool_result(messages[end])) ++with_results;
      const json::object* object = messages[end].if_object();
      const json::value* content = object ? object->if_contains("content") : nullptr;
      // Content that is neither text nor an array keeps the run unmerged.
      // convert_message_content_to_parts then refuses it with its own message, and the get_string
      // call in the merge below never meets such a value.
      if (content != nullptr && !content->is_string() && !content->is_array()) mergeable = false;
    }
    if (with_results < 2 || !mergeable) {
      for (; i < end; ++i) out.emplace_back(std::move(messages[i]));
      continue;
    }
    json::array merged;
    for (; i < end; ++i) {
      json::object* object = messages[i].if_object();
      json::value* content = object ? object->if_contains("content") : nullptr;
      // A message without content adds nothing to the merged one.
      if (content == nullptr) continue;
      if (json::array* blocks = content->if_array()) {
        for (json::value& block : *blocks) merged.emplace_back(std::move(block));
      } else {
        merged.emplace_back(json::object{{"type", "text"}, {"text", std::move(content->get_string())}});
      }
    }
    // The role is written out afresh, since messages in the run may have had none.
    out.emplace_back(json::object{{"role", "user"}, {"content", std::move(merged)}});
  }
  return out;
}

bool part_has(const json::value& part, std::string_view key) {
  const json::object* object = part.if_object();
  return object != nullptr && object->contains(key);
}

// Tells whether a content is a model turn still waiting for its function responses;
// convert_messages_to_contents asks this of the last content written before it places held system
// texts.
bool content_calls_function(const json::value& content) {
  const json::object* object = content.if_object();
  const json::value* parts = object ? object->if_contains("parts") : nullptr;
  const json::array* list = parts ? parts->if_array() : nullptr;
  if (list == nullptr) return false;
  for (const json::value& part : *list) {
    if (part_has(part, "functionCall")) return true;
  }
  return false;
}

json::object gemini_content(std::string_view role, json::array parts) {
  json::object content;
  content.reserve(2);
  content.emplace("role", role);
  content.emplace("parts", std::move(parts));
  return content;
}

// The tool_use ids of an assistant message, and its tool names each with the text after its
// last ":".
struct ToolUseKeys {
  // Both lists borrow from the message, so they must be used before its blocks are moved into
  // parts.
  std::vector<std::string_view> ids;
  std::vector<std::string_view> names;
};

ToolUseKeys tool_use_keys(const json::value& message) {
  ToolUseKeys keys;
  const json::object* object = message.if_object();
  const json::value* content = object ? object->if_contains("content") : nullptr;
  const json::array* blocks = content ? content->if_array() : nullptr;
  if (blocks == nullptr) return keys;
  for (const json::value& block : *blocks) {
    const json::string* type = string_member(block, "type");
    if (type == nullptr || *type != "tool_use") continue;
    if (const json::string* id = string_member(block, "id"); id != nullptr && !id->empty()) keys.ids.push_back(*id);
    if (const json::string* name = string_member(block, "name"); name != nullptr && !name->empty()) {
      // Both spellings are kept so that a prefixed and a bare name can meet: "ns:Bash" adds
      // "ns:Bash" and "Bash". A name without a colon goes in twice, which does not affect the
      // lookup.
      keys.names.push_back(*name);
      keys.names.push_back(after_last(*name, ':'));
    }
  }
  return keys;
}

bool contains(const std::vector<std::string_view>& list, std::string_view text) {
  for (const std::string_view entry : list) {
    if (entry == text) return true;
  }
  return false;
}

// The first of the aligned turns holding a call the message's tool_use blocks name: by id,
// else by name.
std::optional<std::size_t> matched_turn(const ToolUseKeys& keys, const std::vector<SharedGeminiTurn>& turns,
                                        std::size_t first, std::size_t count) {
  // Ids are tried over all aligned turns before any name, so an id match in a late turn beats a
  // name match in an early one. The result counts from the first aligned turn, not from the start
  // of the list.
  if (!keys.ids.empty()) {
    for (std::size_t i = 0; i < count; ++i) {
      for (const GeminiToolCallMeta& call : turns[first + i]->tool_calls) {
        if (call.id && contains(keys.ids, *call.id)) return i;
      }
    }
  }
  // Names repeat between turns and the first one wins. With two recorded Bash turns and unknown
  // ids, both messages match turn 0; the caller finds it used for the second message and keeps the
  // turn given by position.
  if (!keys.names.empty()) {
    for (std::size_t i = 0; i < count; ++i) {
      for (const GeminiToolCallMeta& call : turns[first + i]->tool_calls) {
        if (contains(keys.names, call.name) || contains(keys.names, after_last(call.name, ':'))) return i;
      }
    }
  }
  return std::nullopt;
}

// --- Request ----------------------------------------------------------------------------------

// True for the Gemini 3 family: the trimmed, lower-cased model, or its last path segment,
// begins with "gemini-3".
bool is_gemini3_model(const json::object& request) {
  const json::string* model = string_member(request, "model");
  if (model == nullptr) return false;
  // For example, " Google/Gemini-3-Pro " becomes "google/gemini-3-pro", whose last segment
  // "gemini-3-pro" passes the test below.
  const std::string m = ascii_lower(trim_unicode_whitespace(*model));
  const std::string_view view(m);
  return view.starts_with("gemini-3") || after_last(view, '/').starts_with("gemini-3");
}

// Every model content of the current exchange gets the skip signature on its first function
// call when that has none. The number filled.
std::size_t fill_skip_thought_signatures(json::array& contents) {
  // Finds where the current exchange starts by walking back to the last user content with
  // something other than function responses. With user text, model call, user response, the
  // response is passed over and the text at index 0 sets the start to 1, so the call is covered.
  // If there is no such content the start stays 0 and the whole list is covered.
  std::size_t start = 0;
  for (std::size_t i = contents.size(); i > 0; --i) {
    const json::value& content = contents[i - 1];
    if (!has_role(content, "user")) continue;
    // has_role was true, so the content is known to be an object.
    const json::value* parts = content.get_object().if_contains("parts");
    const json::array* list = parts ? parts->if_array() : nullptr;
    bool genuine = false;
    if (list != nullptr) {
      for (const json::value& part : *list) {
        if (!part_has(part, "functionResponse")) genuine = true;
      }
    }
    if (genuine) {
      start = i;
      break;
    }
  }
  std::size_t filled = 0;
  for (std::size_t i = start; i < contents.size(); ++i) {
    if (!has_role(contents[i], "model")) continue;
    json::value* parts = contents[i].get_object().if_contains("parts");
    json::array* list = parts ? parts->if_array() : nullptr;
    if (list == nullptr) continue;
    for (json::value& part : *list) {
      if (!part_has(part, "functionCall")) continue;
      json::object& object = part.get_object();
      // Both spellings of the key are honoured, because replayed parts keep the keys they were
      // recorded with.
      const json::value* signature = object.if_contains("thoughtSignature");
      if (signature == nullptr) signature = object.if_contains("thought_signature");
      const json::string* text = signature ? signature->if_string() : nullptr;
      if (text == nullptr || text->empty()) {
        object["thoughtSignature"] = codex_chat_common::kGeminiSkipThoughtSignature;
        ++filled;
      }
      // Stops at the first call whether or not it needed filling; later calls in the same content
      // are left as they are.
      break;
    }
  }
  return filled;
}

// A decimal number of at most 32 bits with an optional leading "+".
std::optional<std::uint32_t> version_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  // 4294967295 is the largest number accepted. One more makes from_chars report an out-of-range
  // result, and the model then counts as unknown.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// What a model accepts for thinking. With levels set, the two flags choose the fallbacks for a
// level the model lacks; without it, only off_budget matters.
struct ThinkingProfile {
  bool levels = false;          // thinkingLevel; else thinkingBudget
  // Decides what a request for no thinking becomes: "minimal" when set, otherwise "low".
  bool minimal_allowed = false;
  // When unset, a medium request is raised to "high".
  bool medium_allowed = false;
  // The thinkingBudget sent when thinking is switched off; models with levels ignore it.
  std::int64_t off_budget = 0;
};

// Reads the profile from the model name alone; no result means no thinkingConfig is sent. Example:
// "models/gemini-2.5-flash-lite" loses its path and "gemini-", then splits into version "2.5" and
// tail "flash-lite", which gives a budget model with an off budget of 0.
std::optional<ThinkingProfile> thinking_profile(std::string_view model) {
  const std::string m = ascii_lower(trim_unicode_whitespace(after_last(model, '/')));
  const std::string_view name(m);
  static constexpr std::array<std::string_view, 7> kNoThinking = {"tts",       "live",      "image",     "audio",
                                                                  "translate", "embedding", "transcribe"};
  std::string_view last_segment;
  // Compares whole segments between dashes, so "gemini-2.5-flash-image" is excluded while a word
  // that merely contains "image" is not. The final pass leaves the last segment for the check that
  // follows.
  for (std::size_t from = 0;;) {
    const auto dash = name.find('-', from);
    const std::string_view segment = name.substr(from, dash == std::string_view::npos ? std::string_view::npos : dash - from);
    for (const std::string_view word : kNoThinking) {
      if (segment == word) return std::nullopt;
    }
    last_segment = segment;
    if (dash == std::string_view::npos) break;
    from = dash + 1;
  }
  // A name such as "gemini-3-pro-high" already carries its level, so no second one is added.
  if (last_segment == "low" || last_segment == "high" || last_segment == "medium" || last_segment == "minimal") {
    return std::nullopt;
  }
  constexpr std::string_view kPrefix = "gemini-";
  if (name.size() < kPrefix.size() || !name.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = name.substr(kPrefix.size());
  const auto dash = rest.find('-');
  // A bare "gemini-3" ends here: without a tail there is nothing to tell pro from flash.
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view version = rest.substr(0, dash);
  const std::string_view tail = rest.substr(dash + 1);
  const auto dot = version.find('.');
  // Without a dot, substr takes the whole version and the minor stays 0, so "3" reads as 3.0. With
  // "2.5.1" the minor text is "5.1", which version_number rejects.
  const auto major = version_number(version.substr(0, dot));
  if (!major) return std::nullopt;
  std::uint32_t minor = 0;
  if (dot != std::string_view::npos) {
    const auto parsed = version_number(version.substr(dot + 1));
    if (!parsed) return std::nullopt;
    minor = *parsed;
  }
  if (*major >= 3) {
    ThinkingProfile profile;
    profile.levels = true;
    // Flash-lite takes "minimal" in any version from 3 up, plain flash only in 3.0 and 3.6.
    // "gemini-3-flash-preview" therefore allows it, and "gemini-3-pro-preview" does not.
    profile.minimal_allowed =
        tail.starts_with("flash-lite") || (tail.starts_with("flash") && *major == 3 && (minor == 0 || minor == 6));
    // Only the 3.0 pro models go without "medium".
    profile.medium_allowed = !(*major == 3 && minor == 0 && tail.starts_with("pro"));
    return profile;
  }
  // Among versions below 3 only 2.5 pro and 2.5 flash get a profile. For pro, switching off still
  // sends a budget of 128 instead of 0.
  if (*major == 2 && minor == 5) {
    if (tail.starts_with("pro")) return ThinkingProfile{.off_budget = 128};
    if (tail.starts_with("flash")) return ThinkingProfile{.off_budget = 0};
  }
  return std::nullopt;
}

// The common scale between Anthropic's effort words or token budgets and Gemini's levels or
// budgets.
enum class Effort : std::uint8_t { Off, Low, Medium, High };

// An output_config effort takes precedence over the thinking budget. No result means the request
// says nothing usable, and the model's own default is left in force.
std::optional<Effort> requested_effort(const json::object& request) {
  const json::value* thinking = request.if_contains("thinking");
  const json::string* type = thinking ? string_member(*thinking, "type") : nullptr;
  const json::value* config = request.if_contains("output_config");
  if (const json::string* effort = config ? string_member(*config, "effort") : nullptr) {
    const std::string_view word = *effort;
    std::optional<Effort> level;
    if (word == "low") level = Effort::Low;
    if (word == "medium") level = Effort::Medium;
    if (word == "high" || word == "xhigh" || word == "max") level = Effort::High;
    // An unknown effort word ends the decision; the thinking block is not consulted as a fallback.
    if (!level) return std::nullopt;
    // Effort alone does not turn thinking on: effort "high" without a thinking type yields Off.
    if (type == nullptr || *type == "disabled") return Effort::Off;
    return level;
  }
  if (type == nullptr) return std::nullopt;
  if (*type == "disabled") return Effort::Off;
  if (*type == "adaptive") return Effort::High;
  if (*type != "enabled") return std::nullopt;
  // Only a non-negative integer budget counts; a missing, negative or fractional one means high.
  const json::value* budget = thinking->get_object().if_contains("budget_tokens");
  // Both integer kinds are checked because Boost.JSON parses an ordinary non-negative number as
  // int64 and uses uint64 only for values above the int64 range.
  std::optional<std::uint64_t> tokens;
  if (budget != nullptr && budget->is_uint64()) tokens = budget->get_uint64();
  if (budget != nullptr && budget->is_int64() && budget->get_int64() >= 0) {
    tokens = static_cast<std::uint64_t>(budget->get_int64());
  }
  // 3999 is Low, 4000 and 15999 are Medium, 16000 is High. The client's number serves only to
  // choose the step and is not passed on.
  if (!tokens || *tokens >= 16000) return Effort::High;
  return *tokens < 4000 ? Effort::Low : Effort::Medium;
}

// There are three outcomes: a config, no config for a choice without a usable shape, or an error
// for a type or word that has no Gemini counterpart.
std::expected<std::optional<json::object>, ProxyError> tool_config(const json::value& choice) {
  std::string_view mode;
  std::optional<std::string_view> allowed;
  if (const json::object* object = choice.if_object()) {
    const json::string* type = string_member(*object, "type");
    if (type == nullptr) return std::nullopt;
    if (*type == "auto") {
      mode = "AUTO";
    } else if (*type == "any") {
      mode = "ANY";
    } else if (*type == "none") {
      mode = "NONE";
    } else if (*type == "tool") {
      // Forcing one tool is expressed as mode ANY narrowed to a single name:
      // {"type":"tool","name":"ls"} gives mode "ANY" with allowedFunctionNames ["ls"].
      mode = "ANY";
      allowed = string_or_empty(*object, "name");
    } else {
      return fail(fmt::format("Unsupported Gemini tool_choice type: {}", std::string_view(*type)));
    }
  } else if (const json::string* text = choice.if_string()) {
    // The plain string form accepts just these two words; the others are refused.
    if (*text == "auto") {
      mode = "AUTO";
    } else if (*text == "none") {
      mode = "NONE";
    } else {
      return fail(fmt::format("Unsupported Gemini tool_choice string: {}", std::string_view(*text)));
    }
  } else {
    return std::nullopt;
  }
  json::object calling;
  calling.emplace("mode", mode);
  if (allowed) calling.emplace("allowedFunctionNames", json::array{json::value(*allowed)});
  return json::object{{"functionCallingConfig", std::move(calling)}};
}

}  // namespace

// Example: an image_url whose url is "data:image/png;base64,AAAA" gives mimeType "image/png" and
// data "AAAA". Anything that is not a base64 data URL with a payload gives no result.
std::optional<json::object> media_item_to_inline_data(const json::value& item) {
  const json::object* object = item.if_object();
  const json::value* image_url = object ? object->if_contains("image_url") : nullptr;
  const json::string* url_text = image_url ? string_member(*image_url, "url") : nullptr;
  if (url_text == nullptr) return std::nullopt;
  const std::string_view url = *url_text;
  if (trim_unicode_whitespace(url).empty() || !starts_with_icase(url, "data:")) return std::nullopt;
  // Five is the length of "data:", which the check above has established.
  const std::string_view rest = url.substr(5);
  const auto comma = rest.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const std::string_view header = rest.substr(0, comma);
  const std::string_view data = rest.substr(comma + 1);
  // Without the base64 marker the payload would be percent-encoded text, which inlineData cannot
  // carry as data.
  if (data.empty() || ascii_lower(header).find(";base64") == std::string::npos) return std::nullopt;
  json::object inline_data;
  inline_data.reserve(2);
  // Takes the media type up to the first semicolon, dropping further parameters; the base64 check
  // guarantees that a semicolon exists.
  inline_data.emplace("mimeType", header.substr(0, header.find(';')));
  inline_data.emplace("data", data);
  return json::object{{"inlineData", std::move(inline_data)}};
}

// Decides whether an id may be shown to Gemini. Ids with the synthetic prefix were made up for the
// client's sake and serve only to look up names and signatures on this side.
bool is_real_call_id(std::string_view id) { return !id.empty() && !id.starts_with(kSyntheticCallIdPrefix); }

// Wraps a tool result into the object that functionResponse.response needs, under the key
// "content". The value is moved out, so the caller must be finished with it.
json::object normalize_tool_result_response(json::value* content) {
  json::object response;
  if (content == nullptr) {
    response.emplace("content", "");
  } else if (json::array* blocks = content->if_array()) {
    std::string joined;
    bool any = false;
    // Text blocks are joined with newlines: text "a", an image block and text "b" give "a\nb".
    // Once there is any text, blocks of other kinds are left out.
    for (const json::value& block : *blocks) {
      const json::string* type = string_member(block, "type");
      const json::string* text = string_member(block, "text");
      if (type == nullptr || *type != "text" || text == nullptr) continue;
      if (any) joined.push_back('\n');
      joined.append(text->data(), text->size());
      any = true;
    }
    // The flag, not the joined length, decides: one empty text block gives an empty string, while
    // an array without text blocks is passed on whole.
    if (any) {
      response.emplace("content", joined);
    } else {
      response.emplace("content", std::move(*content));
    }
  } else {
    response.emplace("content", std::move(*content));
  }
  return response;
}

// Converts one message's content, emptying it on the way. The name map is both read and extended,
// so block order matters: a tool_use makes its name known to the results after it. Missing content
// gives no parts, and block types without a branch here, such as thinking, are dropped.
std::expected<json::array, ProxyError> convert_message_content_to_parts(json::value* content, std::string_view role,
                                                                        ToolNameMap& names,
                                                                        const SignatureMap& signatures, bool gemini3) {
  json::array parts;
  if (content == nullptr) return parts;
  if (json::string* text = content->if_string()) {
    parts.emplace_back(json::object{{"text", std::move(*text)}});
    return parts;
  }
  json::array* blocks = content->if_array();
  if (blocks == nullptr) return fail("Anthropic message content must be a string or array");
  parts.reserve(blocks->size());
  for (json::value& entry : *blocks) {
    json::object* block = entry.if_object();
    const json::string* type_text = block ? string_member(*block, "type") : nullptr;
    // Entries that are not objects or have no type are skipped rather than refused.
    if (type_text == nullptr) continue;
    const std::string_view type = *type_text;
    if (type == "text") {
      if (json::value* text = block->if_contains("text"); text != nullptr && text->is_string()) {
        parts.emplace_back(json::object{{"text", std::move(*text)}});
      }
    } else if (type == "image" || type == "document") {
      const bool image = type == "image";
      auto part = inline_data_part(*block, image ? "image" : "document", image ? "image/png" : "application/pdf");
      if (!part) return std::unexpected(std::move(part).error());
      parts.emplace_back(std::move(*part));
    } else if (type == "tool_use") {
      // The caller hands over the message's own role, so a tool_use under "user" fails here
      // although both would end in a valid-looking part.
      if (role != "assistant") return fail("tool_use blocks are only valid in assistant messages");
      parts.emplace_back(function_call_part(*block, names, signatures));
    } else if (type == "tool_result") {
      // The block is also an element of the array passed beside it. That works because only its
      // content is rewritten, while the search reads type, id and name.
      if (auto appended = append_tool_result(*block, *blocks, names, gemini3, parts); !appended) {
        return std::unexpected(std::move(appended).error());
      }
    }
  }
  return parts;
}

// Appends to the given list, so several sources can be collected in order. Empty texts are left
// out so that they cause no blank paragraphs when joined, and blocks count by their "text" member
// whatever their type.
std::expected<void, ProxyError> collect_system_texts(const json::value& system, std::vector<std::string>& out) {
  if (const json::string* text = system.if_string()) {
    if (!text->empty()) out.emplace_back(*text);
    return {};
  }
  const json::array* blocks = system.if_array();
  if (blocks == nullptr) return fail("Anthropic system must be a string or an array");
  for (const json::value& block : *blocks) {
    if (const json::string* text = string_member(block, "text"); text != nullptr && !text->empty()) {
      out.emplace_back(*text);
    }
  }
  return {};
}

// Accepts a recorded content either as a bare array of parts or as an object with "parts". No
// result tells the caller to convert the client's message instead.
std::optional<json::array> shadow_parts(const json::value& content) {
  const json::array* source = content.if_array();
  if (const json::object* object = content.if_object()) {
    const json::value* parts = object->if_contains("parts");
    source = parts ? parts->if_array() : nullptr;
  }
  if (source == nullptr) return std::nullopt;
  // A deep copy, because the recorded turn is shared and the ids are erased below.
  json::array parts(*source, json::storage_ptr());
  for (json::value& part : parts) {
    json::object* object = part.if_object();
    json::value* call = object ? object->if_contains("functionCall") : nullptr;
    json::object* call_object = call ? call->if_object() : nullptr;
    if (call_object == nullptr) continue;
    const json::value* id = call_object->if_contains("id");
    // A recorded call with id "gemini_synth_9f" is replayed without any id; ids that are not
    // strings go the same way.
    if (id != nullptr && !(id->is_string() && is_real_call_id(id->get_string()))) call_object->erase("id");
  }
  return parts;
}

// Run on each finished model content, so ids that came in with replayed parts resolve for the
// results that follow.
void merge_tool_names_from_parts(const json::array& parts, ToolNameMap& names) {
  for (const json::value& part : parts) {
    const json::object* object = part.if_object();
    const json::value* call = object ? object->if_contains("functionCall") : nullptr;
    if (call == nullptr) continue;
    const json::string* id = string_member(*call, "id");
    const json::string* name = string_member(*call, "name");
    if (id != nullptr && name != nullptr && !id->empty() && !name->empty()) names[std::string(*id)] = std::string(*name);
  }
}

void merge_tool_names_from_shadow(const GeminiAssistantTurn& turn, ToolNameMap& names) {
  for (const GeminiToolCallMeta& call : turn.tool_calls) {
    // Synthetic ids are kept here on purpose: the client quotes them in its tool_result, and this
    // entry turns "gemini_synth_9f" back into "Bash".
    if (call.id) names[*call.id] = call.name;
  }
  // Only the ids matter here: read the recorded parts in place rather than through a copy.
  const json::array* parts = turn.content.if_array();
  // Handles the same two content shapes as shadow_parts.
  if (const json::object* object = turn.content.if_object()) {
    const json::value* list = object->if_contains("parts");
    parts = list ? list->if_array() : nullptr;
  }
  if (parts == nullptr) return;
  for (const json::value& part : *parts) {
    const json::object* object = part.if_object();
    const json::value* call = object ? object->if_contains("functionCall") : nullptr;
    if (call == nullptr || !call->is_object()) continue;
    // Ids that the copy would lose (synthetic or not a text) are not merged.
    const json::string* id = string_member(*call, "id");
    const json::string* name = string_member(*call, "name");
    if (id == nullptr || name == nullptr || !is_real_call_id(*id) || name->empty()) continue;
    names[std::string(*id)] = std::string(*name);
  }
}

// Calls lacking an id or a signature add nothing, and a later turn replaces an earlier signature
// under the same id.
void merge_thought_signatures_from_shadow(const std::vector<GeminiToolCallMeta>& calls, SignatureMap& signatures) {
  for (const GeminiToolCallMeta& call : calls) {
    if (call.id && call.thought_signature) signatures[*call.id] = *call.thought_signature;
  }
}

// Works in two passes: the first learns names and signatures from all turns and assistant
// messages, the second writes the contents. Recorded turns stand in for assistant messages where
// they pair up, and an empty turn list simply means everything is converted.
std::expected<json::array, ProxyError> convert_messages_to_contents(json::array messages,
                                                                    const std::vector<SharedGeminiTurn>& turns,
                                                                    bool gemini3) {
  json::array list = merge_tool_result_runs(std::move(messages));

  ToolNameMap names;
  SignatureMap signatures;
  // All turns contribute, including those too old to pair with a message, so their calls still get
  // names and signatures when converted from the client's text.
  for (const SharedGeminiTurn& turn : turns) {
    merge_tool_names_from_shadow(*turn, names);
    merge_thought_signatures_from_shadow(turn->tool_calls, signatures);
  }
  std::size_t assistants = 0;
  for (const json::value& message : list) {
    if (!has_role(message, "assistant")) continue;
    ++assistants;
    const json::value* content = message.get_object().if_contains("content");
    const json::array* blocks = content ? content->if_array() : nullptr;
    if (blocks == nullptr) continue;
    for (const json::value& block : *blocks) {
      const json::string* type = string_member(block, "type");
      const json::string* id = string_member(block, "id");
      const json::string* name = string_member(block, "name");
      if (type == nullptr || *type != "tool_use" || id == nullptr || name == nullptr || id->empty() || name->empty()) {
        continue;
      }
      // try_emplace lets a recorded name win over the client's at this stage. Doing this up front
      // lets a result resolve even when its assistant message is later replaced by a turn with
      // other ids.
      names.try_emplace(std::string(*id), std::string(*name));
    }
  }

  // The last `aligned` turns pair with the last `aligned` assistant messages, in order.
  const std::size_t aligned = std::min(turns.size(), assistants);
  // With 5 turns and 3 assistant messages, aligned is 3 and turns 2 to 4 are used. With 2 turns
  // and 5 messages, aligned is 2, unaligned is 3, and only the fourth and fifth messages pair by
  // position.
  const std::size_t first_aligned = turns.size() - aligned;
  const std::size_t unaligned = assistants - aligned;
  // Marks turns already replayed, so that no turn appears twice in the contents.
  std::vector<bool> used(aligned, false);
  std::size_t assistants_seen = 0;

  // Leading system messages are passed over because anthropic_to_gemini_with_shadow has already
  // put them into systemInstruction; both places must agree on what counts as leading.
  std::size_t start = 0;
  while (start < list.size() && has_role(list[start], "system")) ++start;

  json::array out;
  out.reserve(list.size() - start);
  // System texts from the middle of the conversation wait here so they cannot come between a call
  // and its response. For assistant call, system, user result, the output is the call, the
  // response, then the system text.
  json::array deferred;
  for (std::size_t index = start; index < list.size(); ++index) {
    json::value& message = list[index];
    // Held texts are released before the current message is handled, so they keep their place
    // ahead of it unless a call is still open.
    if (out.empty() || !content_calls_function(out.back())) {
      for (json::value& held : deferred) out.emplace_back(std::move(held));
      deferred.clear();
    }
    json::object* object = message.if_object();
    json::value* content = object ? object->if_contains("content") : nullptr;
    const json::string* role = object ? string_member(*object, "role") : nullptr;

    if (role != nullptr && *role == "assistant") {
      std::optional<std::size_t> replay;
      // Position gives the first candidate. The counter advances for each assistant message,
      // paired or not, which keeps the later ones in step.
      if (const std::size_t n = assistants_seen++; n >= unaligned && n - unaligned < aligned && !used[n - unaligned]) {
        replay = n - unaligned;
      }
      // A match by call id or name overrides the position, since the client may have dropped or
      // reordered messages. If the matched turn is already used, the positional candidate stands.
      if (const auto matched = matched_turn(tool_use_keys(message), turns, first_aligned, aligned);
          matched && !used[*matched]) {
        replay = matched;
      }
      std::optional<json::array> parts;
      if (replay) {
        used[*replay] = true;
        const GeminiAssistantTurn& turn = *turns[first_aligned + *replay];
        // Merged once more because converted messages may have overwritten entries since the first
        // pass; the replayed turn's own names must hold for the results that follow it.
        merge_tool_names_from_shadow(turn, names);
        merge_thought_signatures_from_shadow(turn.tool_calls, signatures);
        parts = shadow_parts(turn.content);
      }
      // Reached without a paired turn, or when the paired turn holds no part list.
      if (!parts) {
        auto converted = convert_message_content_to_parts(content, "assistant", names, signatures, gemini3);
        if (!converted) return std::unexpected(std::move(converted).error());
        parts = std::move(*converted);
      }
      merge_tool_names_from_parts(*parts, names);
      out.emplace_back(gemini_content("model", std::move(*parts)));
    } else if (role != nullptr && *role == "system") {
      // Gemini contents have no system role, so these texts travel as a user content; a message
      // without text leaves nothing behind.
      std::vector<std::string> texts;
      if (content != nullptr) {
        if (auto collected = collect_system_texts(*content, texts); !collected) {
          return std::unexpected(std::move(collected).error());
        }
      }
      if (!texts.empty()) {
        json::array parts;
        for (std::string& text : texts) parts.emplace_back(json::object{{"text", std::move(text)}});
        deferred.emplace_back(gemini_content("user", std::move(parts)));
      }
    } else {
      // Any role other than assistant or system lands in a user content, but its real name is
      // passed on so that tool_use blocks are refused.
      const std::string role_text = role != nullptr ? std::string(*role) : std::string("user");
      auto parts = convert_message_content_to_parts(content, role_text, names, signatures, gemini3);
      if (!parts) return std::unexpected(std::move(parts).error());
      // Function responses get a content of their own, placed first so that it directly follows
      // the call. A message with text and a tool result becomes two user contents, the response
      // and then the text.
      json::array responses;
      json::array others;
      for (json::value& part : *parts) {
        (part_has(part, "functionResponse") ? responses : others).emplace_back(std::move(part));
      }
      if (!responses.empty() && !others.empty()) {
        out.emplace_back(gemini_content("user", std::move(responses)));
        out.emplace_back(gemini_content("user", std::move(others)));
      } else {
        out.emplace_back(gemini_content("user", responses.empty() ? std::move(others) : std::move(responses)));
      }
    }
  }
  // Releases texts still held when the conversation ends, for instance right after a function
  // response.
  for (json::value& held : deferred) out.emplace_back(std::move(held));
  return out;
}

// Needs both a known model and a stated wish; if either is missing, no config is sent. Example: a
// budget of 2048 on "gemini-2.5-pro" is Low, which becomes a thinkingBudget of 1024.
std::optional<json::object> gemini_thinking_config(std::string_view model, const json::object& request) {
  const auto profile = thinking_profile(model);
  if (!profile) return std::nullopt;
  const auto effort = requested_effort(request);
  if (!effort) return std::nullopt;
  json::object config;
  if (profile->levels) {
    // High is the starting value and the lines below replace it. For "gemini-3-pro-preview",
    // Medium therefore stays "high" and Off becomes "low".
    std::string_view level = "high";
    if (*effort == Effort::Low) level = "low";
    if (*effort == Effort::Medium) level = profile->medium_allowed ? "medium" : "high";
    if (*effort == Effort::Off) level = profile->minimal_allowed ? "minimal" : "low";
    config.emplace("thinkingLevel", level);
  } else {
    std::int64_t budget = 24576;
    if (*effort == Effort::Low) budget = 1024;
    if (*effort == Effort::Medium) budget = 8192;
    if (*effort == Effort::Off) budget = profile->off_budget;
    config.emplace("thinkingBudget", budget);
  }
  return config;
}

// Consumes the body and builds the Gemini request in a fresh object. The store, provider id and
// session id must all be present for recorded turns to be used; otherwise the client's messages
// are simply converted.
std::expected<json::value, ProxyError> anthropic_to_gemini_with_shadow(json::value body, GeminiShadowStore* store,
                                                                       std::optional<std::string_view> provider_id,
                                                                       std::optional<std::string_view> session_id) {
  // A body that is not an object is treated as an empty one and yields an empty request instead of
  // an error.
  if (!body.is_object()) body = json::object();
  json::object& request = body.get_object();

  std::vector<SharedGeminiTurn> turns;
  if (store != nullptr && provider_id && session_id) {
    if (auto snapshot = store->get_session(*provider_id, *session_id)) turns = std::move(snapshot->turns);
  }
  // This flag only decides where images from tool results go; the signature step below asks its
  // own question about the model.
  const bool gemini3 = is_gemini3_model(request);
  // Points into the request and is used until the thinking config is built, so the model member
  // must not be moved out before then.
  const json::string* model = string_member(request, "model");

  json::object out;
  out.reserve(5);
  std::vector<std::string> system_texts;
  if (const json::value* system = request.if_contains("system")) {
    if (auto collected = collect_system_texts(*system, system_texts); !collected) {
      return std::unexpected(std::move(collected).error());
    }
  }
  // This scan has to run before the message list is moved into the conversion further down.
  json::value* messages = request.if_contains("messages");
  if (json::array* list = messages ? messages->if_array() : nullptr) {
    for (const json::value& message : *list) {
      // Only the unbroken run at the start counts; later system messages stay in the conversation.
      if (!has_role(message, "system")) break;
      if (const json::value* content = message.get_object().if_contains("content")) {
        if (auto collected = collect_system_texts(*content, system_texts); !collected) {
          return std::unexpected(std::move(collected).error());
        }
      }
    }
  }
  if (!system_texts.empty()) {
    std::string joined = std::move(system_texts.front());
    // The top-level system text comes first and a blank line separates the pieces: "be brief" and
    // "use English" become "be brief\n\nuse English".
    for (std::size_t i = 1; i < system_texts.size(); ++i) joined.append("\n\n").append(system_texts[i]);
    out.emplace("systemInstruction", json::object{{"parts", json::array{json::object{{"text", std::move(joined)}}}}});
  }

  if (json::array* list = messages ? messages->if_array() : nullptr) {
    auto contents = convert_messages_to_contents(std::move(*list), turns, gemini3);
    if (!contents) return std::unexpected(std::move(contents).error());
    // Runs on the finished contents so that replayed and converted calls are both covered; a
    // recorded signature such as "sig-recorded" is kept.
    if (model != nullptr && codex_chat_common::requires_gemini_thought_signature(*model)) {
      if (const std::size_t filled = fill_skip_thought_signatures(*contents); filled > 0) {
        logger()->debug("[Claude] Filled {} missing Gemini thought signature(s) with the skip placeholder", filled);
      }
    }
    out.emplace("contents", std::move(*contents));
  }

  json::object generation;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kSettings = {{
      {"max_tokens", "maxOutputTokens"},
      {"temperature", "temperature"},
      {"top_p", "topP"},
      {"stop_sequences", "stopSequences"},
  }};
  // Values are moved over unchecked under their Gemini names. Settings outside the table, such as
  // top_k, are not carried over.
  for (const auto& [from, to] : kSettings) {
    if (json::value* value = request.if_contains(from)) generation.emplace(to, std::move(*value));
  }
  if (model != nullptr) {
    // Reads "thinking" and "output_config", which the loop above has left untouched.
    if (auto thinking = gemini_thinking_config(*model, request)) generation.emplace("thinkingConfig", std::move(*thinking));
  }
  if (!generation.empty()) out.emplace("generationConfig", std::move(generation));

  if (json::value* tools = request.if_contains("tools"); tools != nullptr && tools->is_array()) {
    json::array declarations;
    declarations.reserve(tools->get_array().size());
    for (json::value& tool : tools->get_array()) {
      json::object* object = tool.if_object();
      const json::string* type = object ? string_member(*object, "type") : nullptr;
      // BatchTool entries are not declared to Gemini as functions.
      if (type != nullptr && *type == "BatchTool") continue;
      // Name and description borrow from the tool object, which stays valid because only
      // input_schema is moved out of it.
      std::string_view name;
      std::optional<std::string_view> description;
      json::value schema = json::object();
      if (object != nullptr) {
        name = string_or_empty(*object, "name");
        if (const json::string* text = string_member(*object, "description")) description = *text;
        if (json::value* input_schema = object->if_contains("input_schema")) schema = std::move(*input_schema);
      }
      declarations.emplace_back(gemini_schema::build_gemini_function_declaration(name, description, std::move(schema)));
    }
    // If nothing is left to declare, "tools" is omitted instead of being sent with an empty list.
    if (!declarations.empty()) {
      out.emplace("tools", json::array{json::object{{"functionDeclarations", std::move(declarations)}}});
    }
  }

  if (const json::value* choice = request.if_contains("tool_choice")) {
    auto config = tool_config(*choice);
    if (!config) return std::unexpected(std::move(config).error());
    // The outer result carries a refusal; the inner one may be empty, and then no toolConfig is
    // written.
    if (*config) out.emplace("toolConfig", std::move(**config));
  }
  return json::value(std::move(out));
}

}  // namespace vevodaz::proxy::providers::transform_gemini
