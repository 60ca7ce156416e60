#include "engine/proxy/claude_chat/stream_tool_blocks.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "engine/core/log.h"
#include "engine/core/unicode_text.h"

namespace vevodaz::proxy::providers::streaming {
namespace {

namespace json = boost::json;

std::string tool_use_start(std::uint32_t index, std::string_view id, std::string_view name) {
  json::object block;
  block["type"] = "tool_use";
  block["id"] = id;
  block["name"] = name;
  json::object payload;
  payload["type"] = "content_block_start";
  payload["index"] = index;
  payload["content_block"] = std::move(block);
  return sse_event_string(payload);
}

std::string arguments_delta(std::uint32_t index, std::string_view partial_json) {
  json::object delta;
  delta["type"] = "input_json_delta";
  delta["partial_json"] = partial_json;
  json::object payload;
  payload["type"] = "content_block_delta";
  payload["index"] = index;
  payload["delta"] = std::move(delta);
  return sse_event_string(payload);
}

// The white-space run at the end of the arguments after `piece` is appended.
std::size_t whitespace_run_after(std::size_t run, std::string_view piece) {
  const std::string_view trimmed = trim_unicode_whitespace(piece);
  if (trimmed.empty()) return run + scalar_count(piece);
  const std::size_t trailing_from = static_cast<std::size_t>(trimmed.data() - piece.data()) + trimmed.size();
  return scalar_count(piece.substr(trailing_from));
}

}  // namespace

std::vector<std::string> apply_tool_call_fragment(const DeltaToolCall& fragment,
                                                  std::map<std::uint64_t, ToolBlockState>& tool_blocks,
                                                  BlockBookkeeping& blocks) {
  auto [it, created] = tool_blocks.try_emplace(fragment.index);
  ToolBlockState& record = it->second;
  if (created) record.block_index = blocks.next_content_index++;
  if (record.aborted) return {};

  if (fragment.id) record.id = *fragment.id;
  if (fragment.function && fragment.function->name) record.name = *fragment.function->name;

  bool started_now = false;
  std::string held_back;
  if (!record.started && !record.id.empty() && !record.name.empty()) {
    record.started = true;
    started_now = true;
    held_back = std::exchange(record.pending_arguments, std::string());
  }

  std::optional<std::string_view> to_send;
  if (fragment.function && fragment.function->arguments) {
    const std::string_view arguments = *fragment.function->arguments;
    record.whitespace_run = whitespace_run_after(record.whitespace_run, arguments);
    if (record.whitespace_run >= kToolArgumentsWhitespaceLimit) {
      static const auto l = log::get("proxy::providers::streaming");
      l->warn("[Copilot] 检测到无限空白 bug (tool: {}), 中止此 tool call 流", record.name);
      record.aborted = true;
    } else if (record.started) {
      to_send = arguments;
    } else {
      record.pending_arguments.append(arguments);
    }
  }

  std::vector<std::string> frames;
  if (started_now) {
    frames.push_back(tool_use_start(record.block_index, record.id, record.name));
    blocks.open_tool_indices.insert(record.block_index);
  }
  if (!held_back.empty()) frames.push_back(arguments_delta(record.block_index, held_back));
  if (to_send) frames.push_back(arguments_delta(record.block_index, *to_send));
  return frames;
}

std::vector<std::string> start_unstarted_tool_blocks(std::map<std::uint64_t, ToolBlockState>& tool_blocks,
                                                     BlockBookkeeping& blocks) {
  struct LateStart {
    std::uint32_t block_index;
    std::string id;
    std::string name;
    std::string arguments;
  };
  std::vector<LateStart> late;
  for (auto& [upstream_index, record] : tool_blocks) {
    if (record.started) continue;
    if (record.pending_arguments.empty() && record.id.empty() && record.name.empty()) continue;
    record.started = true;
    late.push_back(LateStart{
        .block_index = record.block_index,
        .id = record.id.empty() ? fmt::format("tool_call_{}", upstream_index) : record.id,
        .name = record.name.empty() ? std::string("unknown_tool") : record.name,
        .arguments = std::exchange(record.pending_arguments, std::string()),
    });
  }
  std::ranges::sort(late, {}, &LateStart::block_index);
  std::vector<std::string> frames;
  for (const LateStart& start : late) {
    frames.push_back(tool_use_start(start.block_index, start.id, start.name));
    blocks.open_tool_indices.insert(start.block_index);
    if (!start.arguments.empty()) frames.push_back(arguments_delta(start.block_index, start.arguments));
  }
  return frames;
}

}  // namespace vevodaz::proxy::providers::streaming
