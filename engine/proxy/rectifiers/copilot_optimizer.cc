#include "engine/proxy/rectifiers/copilot_optimizer.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

#include <boost/json/value.hpp>
#include <openssl/evp.h>

#include "engine/core/uuid.h"
#include "engine/formats/json/record.h"

namespace vevodaz::proxy::copilot_optimizer {
namespace {

namespace json = boost::json;

constexpr std::string_view kCompactPrefix = "You are a helpful AI assistant tasked with summarizing conversations";
constexpr std::string_view kCompactCritical = "CRITICAL: Respond with TEXT ONLY. Do NOT call any tools.";
constexpr std::string_view kSubagentMarker = "__SUBAGENT_MARKER__";

std::string_view string_member(const json::value& v, std::string_view key) {
  const json::object* o = v.if_object();
  const json::value* m = o != nullptr ? o->if_contains(key) : nullptr;
  return m != nullptr && m->is_string() ? std::string_view(m->get_string()) : std::string_view();
}
bool has_string(const json::value& v, std::string_view key) {
  const json::object* o = v.if_object();
  const json::value* m = o != nullptr ? o->if_contains(key) : nullptr;
  return m != nullptr && m->is_string();
}
json::value* member(json::value& v, std::string_view key) {
  json::object* o = v.if_object();
  return o != nullptr ? o->if_contains(key) : nullptr;
}
const json::value* member(const json::value& v, std::string_view key) {
  const json::object* o = v.if_object();
  return o != nullptr ? o->if_contains(key) : nullptr;
}
bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

std::string joined_texts(const json::array& items, bool text_blocks_only, std::string_view separator) {
  std::string out;
  bool first = true;
  for (const json::value& item : items) {
    if (text_blocks_only && string_member(item, "type") != "text") continue;
    if (!has_string(item, "text")) continue;
    if (!first) out += separator;
    out += string_member(item, "text");
    first = false;
  }
  return out;
}

// The first 16 bytes of SHA-256(`a` + `b`) shaped as a version-4 UUID.
std::string hashed_uuid(std::string_view a, std::string_view b) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  EVP_DigestUpdate(ctx, b.data(), b.size());
  EVP_DigestFinal_ex(ctx, digest.data(), &size);
  EVP_MD_CTX_free(ctx);
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x40);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id.push_back(kHex[digest[i] >> 4]);
    id.push_back(kHex[digest[i] & 0x0f]);
  }
  return id;
}

std::string tool_result_text(const json::value& block) {
  const json::value* content = member(block, "content");
  if (content == nullptr) return {};
  if (content->is_string()) return std::string(content->get_string());
  if (content->is_array()) return joined_texts(content->get_array(), false, "\n");
  return {};
}

}  // namespace

std::string extract_system_text(const json::value& body) {
  const json::value* system = member(body, "system");
  if (system == nullptr) return {};
  if (system->is_string()) return std::string(system->get_string());
  if (system->is_array()) return joined_texts(system->get_array(), false, " ");
  return {};
}

std::string extract_text_from_message(const json::value& message) {
  const json::value* content = member(message, "content");
  if (content == nullptr) return {};
  if (content->is_string()) return std::string(content->get_string());
  if (content->is_array()) return joined_texts(content->get_array(), true, " ");
  return {};
}

bool is_warmup_request(const json::value& body, bool has_anthropic_beta, bool is_compact) {
  if (is_compact || !has_anthropic_beta) return false;
  const json::value* tools = member(body, "tools");
  return tools == nullptr || !tools->is_array() || tools->get_array().empty();
}

CopilotClassification classify_request(const json::value& body, bool has_anthropic_beta, bool compact_detection,
                                       bool subagent_detection) {
  const std::string system = extract_system_text(body);
  const json::value* messages_value = member(body, "messages");
  const json::array* messages = messages_value != nullptr ? messages_value->if_array() : nullptr;
  const json::value* last = messages != nullptr && !messages->empty() ? &messages->back() : nullptr;
  const bool last_is_user = last != nullptr && string_member(*last, "role") == "user";

  CopilotClassification out;
  if (compact_detection) {
    if (system.size() >= kCompactPrefix.size() && system.starts_with(kCompactPrefix)) {
      out.is_compact = true;
    } else if (last_is_user) {
      const std::string text = extract_text_from_message(*last);
      out.is_compact = contains(text, kCompactCritical) ||
                       (contains(text, "Pending Tasks:") && contains(text, "Current Work:"));
    }
  }
  if (subagent_detection) {
    if (contains(system, kSubagentMarker)) {
      out.is_subagent = true;
    } else if (messages != nullptr &&
               std::any_of(messages->begin(), messages->end(), [](const json::value& m) {
                 return string_member(m, "role") == "user" && contains(extract_text_from_message(m), kSubagentMarker);
               })) {
      out.is_subagent = true;
    } else if (const json::value* metadata = member(body, "metadata")) {
      out.is_subagent = contains(string_member(*metadata, "user_id"), "_agent_");
    }
  }

  if (last == nullptr) {
    out.initiator = "user";
    const json::value* tools = member(body, "tools");
    out.is_warmup = has_anthropic_beta && (tools == nullptr || !tools->is_array() || tools->get_array().empty());
    out.is_compact = false;
    return out;
  }
  const bool agent_marked = out.is_subagent || out.is_compact;
  if (!last_is_user) {
    out.initiator = out.is_subagent ? "agent" : "user";
  } else if (const json::value* content = member(*last, "content"); content != nullptr && content->is_array()) {
    const bool tool_result = std::any_of(content->get_array().begin(), content->get_array().end(),
                                         [](const json::value& b) { return string_member(b, "type") == "tool_result"; });
    out.initiator = tool_result || agent_marked ? "agent" : "user";
    if (out.initiator == "user") out.is_warmup = is_warmup_request(body, has_anthropic_beta, out.is_compact);
  } else if (content != nullptr && content->is_string()) {
    out.initiator = agent_marked ? "agent" : "user";
    if (out.initiator == "user") out.is_warmup = is_warmup_request(body, has_anthropic_beta, out.is_compact);
  } else {
    out.initiator = "agent";
  }
  if (out.initiator == "agent") out.is_warmup = false;
  return out;
}

std::optional<std::string_view> classify_responses_request(const json::value& item) {
  if (!item.is_object()) return "user";
  const std::string_view type = string_member(item, "type");
  if (type == "function_call_output" || type == "custom_tool_call_output" || type == "tool_search_output") {
    return "agent";
  }
  const bool typed = has_string(item, "type");
  if (has_string(item, "role")) {
    const std::string_view role = string_member(item, "role");
    if (role == "assistant" || role == "developer" || role == "system") return std::nullopt;
    if (role == "user" || !typed) return "user";
  } else if (!typed) {
    return "user";
  }
  if (type == "function_call" || type == "custom_tool_call" || type == "tool_search_call" || type == "reasoning") {
    return std::nullopt;
  }
  return "user";
}

void sanitize_orphan_tool_results(json::value& body) {
  json::value* messages_value = member(body, "messages");
  json::array* messages = messages_value != nullptr ? messages_value->if_array() : nullptr;
  if (messages == nullptr) return;
  for (std::size_t i = 1; i < messages->size(); ++i) {
    json::value& message = (*messages)[i];
    json::value* content = member(message, "content");
    if (string_member(message, "role") != "user" || content == nullptr || !content->is_array()) continue;
    std::vector<std::string_view> calls;
    const json::value& previous = (*messages)[i - 1];
    const json::value* previous_content = member(previous, "content");
    if (string_member(previous, "role") == "assistant" && previous_content != nullptr && previous_content->is_array()) {
      for (const json::value& block : previous_content->get_array()) {
        if (string_member(block, "type") == "tool_use" && has_string(block, "id")) calls.push_back(string_member(block, "id"));
      }
    }
    for (json::value& block : content->get_array()) {
      if (string_member(block, "type") != "tool_result") continue;
      const std::string_view id = string_member(block, "tool_use_id");
      if (!id.empty() && std::find(calls.begin(), calls.end(), id) != calls.end()) continue;
      std::string text = "[Tool result for " + std::string(id) + "]: " + tool_result_text(block);
      block = json::object{{"type", "text"}, {"text", std::move(text)}};
    }
  }
}

void append_text_to_tool_result(json::value& tool_result, const json::value& text_block) {
  const std::string_view text = string_member(text_block, "text");
  if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; })) return;
  json::object* result = tool_result.if_object();
  if (result == nullptr) return;
  json::value& content = (*result)["content"];
  if (content.is_string()) {
    content.get_string().append("\n").append(text);
  } else if (content.is_array()) {
    content.get_array().push_back(json::object{{"type", "text"}, {"text", text}});
  } else {
    content = text;
  }
}

json::array merge_blocks_into_tool_results(json::array tool_results, const json::array& text_blocks) {
  if (tool_results.size() == text_blocks.size()) {
    for (std::size_t i = 0; i < text_blocks.size(); ++i) append_text_to_tool_result(tool_results[i], text_blocks[i]);
  } else if (!tool_results.empty() && !text_blocks.empty()) {
    for (const json::value& text : text_blocks) append_text_to_tool_result(tool_results.back(), text);
  }
  return tool_results;
}

bool is_tool_result_only_message(const json::value& message) {
  const json::value* content = member(message, "content");
  if (string_member(message, "role") != "user" || content == nullptr || !content->is_array() ||
      content->get_array().empty()) {
    return false;
  }
  return std::all_of(content->get_array().begin(), content->get_array().end(),
                     [](const json::value& b) { return string_member(b, "type") == "tool_result"; });
}

void merge_tool_results(json::value& body) {
  json::value* messages_value = member(body, "messages");
  json::array* messages = messages_value != nullptr ? messages_value->if_array() : nullptr;
  if (messages == nullptr) return;
  for (json::value& message : *messages) {
    json::value* content = member(message, "content");
    if (string_member(message, "role") != "user" || content == nullptr || !content->is_array()) continue;
    json::array results;
    json::array texts;
    bool mergeable = true;
    for (const json::value& block : content->get_array()) {
      const std::string_view type = string_member(block, "type");
      if (type == "tool_result") {
        results.push_back(block);
      } else if (type == "text") {
        texts.push_back(block);
      } else {
        mergeable = false;
        break;
      }
    }
    if (mergeable && !results.empty() && !texts.empty()) {
      *content = merge_blocks_into_tool_results(std::move(results), texts);
    }
  }
  if (messages->size() <= 1) return;
  json::array merged;
  for (json::value& message : *messages) {
    if (is_tool_result_only_message(message) && !merged.empty() && is_tool_result_only_message(merged.back())) {
      json::array& into = merged.back().get_object()["content"].get_array();
      for (json::value& block : message.get_object()["content"].get_array()) into.push_back(std::move(block));
    } else if (is_tool_result_only_message(message)) {
      merged.push_back(json::object{{"role", "user"}, {"content", std::move(message.get_object()["content"])}});
    } else {
      merged.push_back(std::move(message));
    }
  }
  *messages = std::move(merged);
}

void strip_thinking_blocks(json::value& body) {
  json::value* messages = member(body, "messages");
  if (messages == nullptr || !messages->is_array()) return;
  for (json::value& message : messages->get_array()) {
    json::value* content = member(message, "content");
    if (string_member(message, "role") != "assistant" || content == nullptr || !content->is_array()) continue;
    json::array& blocks = content->get_array();
    blocks.erase(std::remove_if(blocks.begin(), blocks.end(),
                                [](const json::value& b) {
                                  const std::string_view type = string_member(b, "type");
                                  return type == "thinking" || type == "redacted_thinking";
                                }),
                 blocks.end());
  }
}

std::string deterministic_request_id(const json::value& body, std::string_view seed) {
  const json::value* messages = member(body, "messages");
  if (messages != nullptr && messages->is_array()) {
    const json::array& list = messages->get_array();
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      if (string_member(*it, "role") != "user") continue;
      const json::value* content = member(*it, "content");
      if (content == nullptr) break;
      if (content->is_string()) return hashed_uuid(seed, content->get_string());
      if (!content->is_array()) continue;
      json::array kept;
      for (const json::value& block : content->get_array()) {
        if (string_member(block, "type") == "tool_result") continue;
        json::value copy = block;
        if (json::object* o = copy.if_object()) o->erase("cache_control");  // the last member fills the gap
        kept.push_back(std::move(copy));
      }
      if (!kept.empty()) return hashed_uuid(seed, formats::json::value_to_compact_text(kept));
    }
  }
  return new_uuid_v4();
}

std::optional<std::string> deterministic_interaction_id(std::string_view seed) {
  if (seed.empty()) return std::nullopt;
  return hashed_uuid("interaction:", seed);
}

}  // namespace vevodaz::proxy::copilot_optimizer
