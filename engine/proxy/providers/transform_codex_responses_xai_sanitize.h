// The answer side of xAI-style native Responses upstreams, event by event: function calls named by
// a flattened namespace tool get their namespace and own name back
// (transform_codex_responses_namespace.h).
//
//   std::shared_ptr<BodyStream> body = create_xai_native_responses_sse_stream(std::move(upstream), std::move(map));
//
// A block that needs no change (no data, "[DONE]", data that is not JSON, no call to restore)
// leaves as received, closed by one blank line; a changed one as "event: <name>\n" (when it had an
// event line) and one "data:" line of compact JSON. Blank blocks are not sent; a last block
// without its blank line still is. A read error is passed on as the body's read error after the
// blocks already complete; an unfinished event past `max_pending_event_bytes` ends the stream the
// same way with "upstream event larger than <n> bytes". One task drives a rewrite at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/proxy/http_message.h"
#include "engine/proxy/providers/codex_tool_context.h"
#include "engine/proxy/providers/streaming.h"
#include "engine/proxy/sse.h"

namespace vevodaz::proxy::providers::transform_codex_responses_xai_sanitize {

// The bytes to send for one block (its text without the blank line that ended it).
std::string rewrite_xai_native_sse_block(std::string_view block, const codex::NamespaceRestoreMap& map);

class XaiNativeStreamRewrite {
 public:
  explicit XaiNativeStreamRewrite(codex::NamespaceRestoreMap map,
                                  std::size_t max_pending_event_bytes = streaming::kMaxPendingEventBytes);

  std::vector<std::string> feed(std::string_view bytes);
  std::vector<std::string> finish();
  // Nothing more to send; `take_error()` then gives `cause`.
  std::vector<std::string> fail(std::string_view cause);
  bool ended() const { return ended_; }
  std::optional<std::string> take_error();

 private:
  codex::NamespaceRestoreMap map_;
  std::size_t max_pending_event_bytes_;
  sse::SseBuffer buffer_;
  bool ended_ = false;
  std::optional<std::string> error_;
};

std::shared_ptr<BodyStream> create_xai_native_responses_sse_stream(
    std::shared_ptr<BodyStream> upstream, codex::NamespaceRestoreMap map,
    std::size_t max_pending_event_bytes = streaming::kMaxPendingEventBytes);

}  // namespace vevodaz::proxy::providers::transform_codex_responses_xai_sanitize
