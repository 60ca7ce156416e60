#include "engine/proxy/providers/sse_block_filter.h"

#include <utility>

#include <fmt/format.h>

#include "engine/proxy/providers/stream_pull.h"

namespace vevodaz::proxy::providers::sse_block_filter {

BlockFilter::BlockFilter(std::size_t max_pending_event_bytes)
    : max_pending_event_bytes_(max_pending_event_bytes),
      buffer_(sse::SseBuffer::with_max_bytes(max_pending_event_bytes)) {}

std::vector<std::string> BlockFilter::feed(std::string_view bytes) {
  std::vector<std::string> out;
  if (ended_) return out;
  const bool fits = stream_pull::feed_capped_sse(buffer_, max_pending_event_bytes_, bytes, [&] { return ended_; },
                                                 [&](std::string_view block) { handle(block, out); });
  if (!fits) end_with_error(fmt::format("upstream event larger than {} bytes", max_pending_event_bytes_));
  return out;
}

std::vector<std::string> BlockFilter::finish() {
  std::vector<std::string> out;
  if (ended_) return out;
  // The last block lost its separator, perhaps only half of it.
  std::string tail = buffer_.take_tail();
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.pop_back();
  handle(tail, out);
  ended_ = true;
  return out;
}

std::vector<std::string> BlockFilter::fail(std::string_view cause) {
  if (!ended_) end_with_error(std::string(cause));
  return {};
}

std::optional<std::string> BlockFilter::take_error() { return std::exchange(error_, std::nullopt); }

void BlockFilter::end_with_error(std::string error) {
  error_ = std::move(error);
  ended_ = true;
}

}  // namespace vevodaz::proxy::providers::sse_block_filter
