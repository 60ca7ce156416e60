/*
 * Gives function calls in a server-sent event stream their namespace and own name back as the
 * bytes pass through. The stream wrapper owns an XaiNativeStreamRewrite, whose feed() collects
 * bytes in a buffer and sends each complete block through rewrite_xai_native_sse_block. finish()
 * does the same for what is left over. The ended_ flag is final: once finish(), fail() or an
 * oversized event sets it, later calls return no blocks, and the cause of a failure waits in
 * error_ until take_error() collects it.
 */
#include "engine/proxy/providers/transform_codex_responses_xai_sanitize.h"

#include <utility>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "engine/core/unicode_text.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/providers/sse_event_block.h"
#include "engine/proxy/providers/stream_pull.h"
#include "engine/proxy/providers/transform_codex_responses_namespace.h"

namespace vevodaz::proxy::providers::transform_codex_responses_xai_sanitize {
namespace {

std::string frame_of(std::string_view block) {
  std::string frame;
  // Two more bytes for the blank line, so the appends need no second allocation.
  frame.reserve(block.size() + 2);
  frame.append(block).append("\n\n");
  return frame;
}

}  // namespace

std::string rewrite_xai_native_sse_block(std::string_view block, const codex::NamespaceRestoreMap& map) {
  // Only a restorable name changes an event; a stream without namespace tools is not parsed.
  if (map.empty()) return frame_of(block);
  const sse_event_block::BlockParts parts = sse_event_block::read_block_parts(block);
  if (!parts.has_data()) return frame_of(block);
  const std::string data = parts.joined_data();
  if (trim_unicode_whitespace(data) == "[DONE]" ||
      (data.find("function_call") == std::string::npos && data.find("\\u") == std::string::npos)) {
    return frame_of(block);
  }
  auto value = formats::json::parse(data);
  // restore_value edits the parsed value in place, and its result tells whether to use it.
  // Otherwise the received text is sent, keeping its spacing and number forms.
  if (!value || !transform_codex_responses_namespace::restore_value(*value, map)) return frame_of(block);
  auto json = formats::json::write_compact(*value);
  if (!json) return frame_of(block);
  std::string frame;
  if (parts.last_event) frame.append("event: ").append(trim_unicode_whitespace(*parts.last_event)).append("\n");
  // Data that came on several lines leaves on one; JSON escapes line breaks inside strings, so
  // compact text cannot split the frame.
  frame.append("data: ").append(*json).append("\n\n");
  return frame;
}

XaiNativeStreamRewrite::XaiNativeStreamRewrite(codex::NamespaceRestoreMap map, std::size_t max_pending_event_bytes)
    : map_(std::move(map)),
      max_pending_event_bytes_(max_pending_event_bytes),
      buffer_(sse::SseBuffer::with_max_bytes(max_pending_event_bytes)) {}

std::vector<std::string> XaiNativeStreamRewrite::feed(std::string_view bytes) {
  std::vector<std::string> out;
  if (ended_) return out;
  const bool fits = stream_pull::feed_capped_sse(buffer_, max_pending_event_bytes_, bytes, [&] { return ended_; },
                                                 [&](std::string_view block) {
                                                   if (trim_unicode_whitespace(block).empty()) return;
                                                   out.push_back(rewrite_xai_native_sse_block(block, map_));
                                                 });
  // Blocks completed earlier in this call are still returned; the error is collected separately
  // through take_error().
  if (!fits) {
    error_ = fmt::format("upstream event larger than {} bytes", max_pending_event_bytes_);
    ended_ = true;
  }
  return out;
}

std::vector<std::string> XaiNativeStreamRewrite::finish() {
  std::vector<std::string> out;
  if (ended_) return out;
  // The last block lost its separator, perhaps only half of it.
  std::string tail = buffer_.take_tail();
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.pop_back();
  // With the trailing line ends stripped, an unchanged tail gets exactly one blank line, whether
  // it ended in "\n", "\r\n" or nothing.
  if (!trim_unicode_whitespace(tail).empty()) out.push_back(rewrite_xai_native_sse_block(tail, map_));
  ended_ = true;
  return out;
}

std::vector<std::string> XaiNativeStreamRewrite::fail(std::string_view cause) {
  // The first ending wins: a cause that arrives after an oversized event does not replace that
  // error, and one after finish() is dropped.
  if (!ended_) {
    error_ = std::string(cause);
    ended_ = true;
  }
  return {};
}

// Empties error_ as it reads it, so one failure is reported once.
std::optional<std::string> XaiNativeStreamRewrite::take_error() { return std::exchange(error_, std::nullopt); }

std::shared_ptr<BodyStream> create_xai_native_responses_sse_stream(std::shared_ptr<BodyStream> upstream,
                                                                   codex::NamespaceRestoreMap map,
                                                                   std::size_t max_pending_event_bytes) {
  return stream_pull::make_push_parser_stream(std::move(upstream),
                                              XaiNativeStreamRewrite(std::move(map), max_pending_event_bytes));
}

}  // namespace vevodaz::proxy::providers::transform_codex_responses_xai_sanitize
