#include "engine/proxy/providers/codex_compaction.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include "engine/core/unicode_text.h"
#include "engine/core/uuid.h"
#include "engine/formats/text/base64.h"
#include "engine/formats/text/utf8.h"

namespace vevodaz::proxy::providers::codex_compaction {
namespace {

namespace json = boost::json;
using formats::text::Base64Alphabet;
using formats::text::Base64Padding;

struct IdPrefix {
  std::string_view type;
  std::string_view prefix;
};

// The item types whose ids the official upstream checks, and the prefix each must have.
constexpr std::array<IdPrefix, 7> kIdPrefixes = {{
    {"message", "msg_"},
    {"reasoning", "rs_"},
    {"agent_message", "amsg_"},
    {"function_call", "fc_"},
    {"custom_tool_call", "ctc_"},
    {"web_search_call", "ws_"},
    {"tool_search_call", "tsc_"},
}};

const json::string* compaction_string_member(const json::value& v, std::string_view key) {
  const auto* obj = v.if_object();
  const auto* member = obj ? obj->if_contains(key) : nullptr;
  return member ? member->if_string() : nullptr;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool is_compaction_item_type(std::string_view type) {
  return type == "compaction" || type == "compaction_summary" || type == "context_compaction";
}

json::object user_message_item(std::string_view text) {
  return json::object{{"type", "message"},
                      {"role", "user"},
                      {"content", json::array{json::object{{"type", "input_text"}, {"text", text}}}}};
}

std::string encode_compaction_summary(std::string_view summary) {
  std::string carrier(kCompactionMarker);
  carrier += formats::text::base64_encode(summary, Base64Alphabet::kUrlSafe, /*pad=*/false);
  return carrier;
}

std::optional<std::string> decode_compaction_summary(std::string_view text) {
  if (!text.starts_with(kCompactionMarker)) return std::nullopt;
  text.remove_prefix(kCompactionMarker.size());
  auto bytes = formats::text::base64_decode(text, Base64Alphabet::kUrlSafe, Base64Padding::kForbidden);
  if (!bytes || !formats::text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::string> own_compaction_summary(const json::value& item) {
  const json::string* type = compaction_string_member(item, "type");
  if (!type || !is_compaction_item_type(*type)) return std::nullopt;
  const json::string* carrier = compaction_string_member(item, "encrypted_content");
  if (!carrier || carrier->empty()) return std::nullopt;
  return decode_compaction_summary(*carrier);
}

json::object compaction_output_item(std::string_view summary) {
  std::string id = "cmp_";
  const std::string uuid = new_uuid_v4();
  std::copy_if(uuid.begin(), uuid.end(), std::back_inserter(id), [](char c) { return c != '-'; });
  return json::object{{"type", "compaction"}, {"id", id}, {"encrypted_content", encode_compaction_summary(summary)}};
}

std::string summary_from_output_items(std::span<const json::value> items) {
  std::string summary;
  for (const auto& item : items) {
    const json::string* type = compaction_string_member(item, "type");
    if (!type || *type != "message") continue;
    const auto* content = item.get_object().if_contains("content");
    if (!content || !content->is_array()) continue;
    for (const auto& part : content->get_array()) {
      const json::string* part_type = compaction_string_member(part, "type");
      if (!part_type || *part_type != "output_text") continue;
      const json::string* text = compaction_string_member(part, "text");
      if (!text) continue;
      const std::string_view trimmed = trim_unicode_whitespace(*text);
      if (trimmed.empty()) continue;
      if (!summary.empty()) summary += "\n\n";
      summary += trimmed;
    }
  }
  return summary;
}

std::optional<std::string> compaction_item_replay_text(const json::value& item) {
  const json::string* carrier = compaction_string_member(item, "encrypted_content");
  if (!carrier || carrier->empty()) return std::nullopt;
  auto summary = decode_compaction_summary(*carrier);
  if (!summary) return std::string(kUnreadableSummaryText);
  std::string text(kHandoffPreface);
  text += '\n';
  text += *summary;
  return text;
}

std::optional<std::string> compaction_incomplete_reason(std::optional<std::string_view> reason) {
  if (!reason) return std::nullopt;
  const std::string_view trimmed = trim_unicode_whitespace(*reason);
  if (trimmed.empty()) return std::nullopt;
  const std::string lowered = ascii_lower(trimmed);
  if (lowered == "stop" || lowered == "end_turn" || lowered == "stop_sequence") return std::nullopt;
  if (lowered == "length" || lowered == "max_tokens" || lowered == "model_context_window_exceeded") {
    return "max_output_tokens";
  }
  if (lowered == "refusal" || lowered == "sensitive" || lowered == "content_filter") return "content_filter";
  return std::string(trimmed);
}

bool is_unrecognized_compaction_item(const json::value& item) {
  const json::string* type = compaction_string_member(item, "type");
  return type && is_compaction_item_type(*type) && !own_compaction_summary(item);
}

bool strip_mismatched_item_id(json::value& item, std::string_view item_type) {
  const auto entry = std::ranges::find(kIdPrefixes, item_type, &IdPrefix::type);
  if (entry == kIdPrefixes.end()) return false;
  auto* obj = item.if_object();
  if (!obj) return false;
  const auto* id = obj->if_contains("id");
  if (!id) return false;
  if (const auto* s = id->if_string(); s && std::string_view(*s).starts_with(entry->prefix)) return false;
  obj->erase("id");
  return true;
}

}  // namespace vevodaz::proxy::providers::codex_compaction
