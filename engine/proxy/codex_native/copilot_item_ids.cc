#include "engine/proxy/codex_native/copilot_item_ids.h"

#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "engine/core/log.h"
#include "engine/core/unicode_text.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/providers/sse_event_block.h"
#include "engine/proxy/providers/stream_pull.h"

namespace vevodaz::proxy::providers::copilot_responses {
namespace {

namespace json = boost::json;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("proxy::providers::copilot_responses");
  return instance;
}

std::string frame_of(std::string_view block) {
  std::string frame;
  frame.reserve(block.size() + 2);
  frame.append(block).append("\n\n");
  return frame;
}

std::optional<std::uint64_t> output_index_of(const json::object& event) {
  const json::value* index = event.if_contains("output_index");
  if (index == nullptr) return std::nullopt;
  if (const std::uint64_t* u = index->if_uint64()) return *u;
  if (const std::int64_t* i = index->if_int64(); i != nullptr && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

// The block with its first "data:" line replaced by `data` and its later ones dropped; every other
// line kept as it was (without a CR before its LF).
std::string rebuilt_block(std::string_view block, std::string_view data) {
  std::string out;
  out.reserve(block.size() + data.size() + 8);
  bool data_written = false;
  while (!block.empty()) {
    const std::size_t lf = block.find('\n');
    std::string_view line = block.substr(0, lf);
    block.remove_prefix(lf == std::string_view::npos ? block.size() : lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("data:")) {
      if (data_written) continue;
      data_written = true;
      out.append("data: ").append(data).push_back('\n');
      continue;
    }
    out.append(line).push_back('\n');
  }
  out.push_back('\n');
  return out;
}

}  // namespace

bool ItemIds::stabilize_id(ItemIds& map, std::uint64_t output_index, json::value& id) {
  const json::string* text = id.if_string();
  if (text == nullptr || text->empty()) return false;
  auto [it, inserted] = map.ids_.try_emplace(output_index, std::string_view(*text));
  if (inserted || it->second == std::string_view(*text)) return false;
  id = std::string_view(it->second);
  return true;
}

std::expected<std::string, std::string> ItemIds::rewrite_block(ItemIds& map, std::string_view block) {
  const sse_event_block::BlockParts parts = sse_event_block::read_block_parts(block);
  if (!parts.has_data()) return frame_of(block);
  const std::string data = parts.joined_data();
  if (trim_unicode_whitespace(data) == "[DONE]") return frame_of(block);
  auto parsed = formats::json::parse(data);
  if (!parsed) {
    logger()->warn("[Copilot/Responses] Invalid SSE JSON: {}", parsed.error().to_string());
    return frame_of(block);
  }
  json::value value = std::move(*parsed);
  json::object* event = value.if_object();
  if (event == nullptr) return frame_of(block);

  std::string_view type;
  if (const json::value* named = event->if_contains("type"); named != nullptr && named->is_string()) {
    type = named->get_string();
  } else if (parts.first_event) {
    type = *parts.first_event;
  }
  if (type == "response.created") map.ids_.clear();

  bool changed = false;
  if (const auto index = output_index_of(*event)) {
    if (type == "response.output_item.added" || type == "response.output_item.done") {
      json::value* item = event->if_contains("item");
      json::object* item_object = item ? item->if_object() : nullptr;
      json::value* id = item_object ? item_object->if_contains("id") : nullptr;
      if (id != nullptr) changed = stabilize_id(map, *index, *id);
    }
    if (auto known = map.ids_.find(*index); known != map.ids_.end()) {
      json::value* item_id = event->if_contains("item_id");
      if (item_id != nullptr && item_id->is_string() && std::string_view(item_id->get_string()) != known->second) {
        *item_id = std::string_view(known->second);
        changed = true;
      }
    }
  }
  json::value* response = event->if_contains("response");
  json::object* response_object = response ? response->if_object() : nullptr;
  json::value* output = response_object ? response_object->if_contains("output") : nullptr;
  if (output != nullptr && output->is_array()) {
    json::array& items = output->get_array();
    for (std::size_t position = 0; position < items.size(); ++position) {
      json::object* item = items[position].if_object();
      json::value* id = item ? item->if_contains("id") : nullptr;
      if (id != nullptr && stabilize_id(map, position, *id)) changed = true;
    }
  }
  if (!changed) return frame_of(block);
  auto written = formats::json::write_compact(value);
  if (!written) {
    return std::unexpected(fmt::format("[Copilot/Responses] cannot write a rewritten event: {}",
                                       written.error().to_string()));
  }
  return rebuilt_block(block, *written);
}

StableItemIdFilter::StableItemIdFilter(std::size_t max_pending_event_bytes) : BlockFilter(max_pending_event_bytes) {}

void StableItemIdFilter::handle(std::string_view block, std::vector<std::string>& out) {
  if (trim_unicode_whitespace(block).empty()) return;
  auto bytes = ItemIds::rewrite_block(ids_, block);
  if (!bytes) {
    end_with_error(std::move(bytes.error()));
    return;
  }
  out.push_back(std::move(*bytes));
}

std::shared_ptr<BodyStream> create_stable_item_id_stream(std::shared_ptr<BodyStream> upstream,
                                                         std::size_t max_pending_event_bytes) {
  return stream_pull::make_push_parser_stream(std::move(upstream), StableItemIdFilter(max_pending_event_bytes));
}

}  // namespace vevodaz::proxy::providers::copilot_responses
