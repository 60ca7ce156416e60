// The push core every event-stream filter of a native Responses answer shares (stream_pull.h):
// upstream bytes are split into event blocks under a cap, each whole block goes to the filter's
// `handle`, and the frames it makes go out in order. The last block still counts without its
// blank line. An unfinished event past the cap ends the stream with the read error "upstream
// event larger than <n> bytes"; an upstream read error is passed on after the frames already made.
//
//   class MyFilter final : public sse_block_filter::BlockFilter {
//    protected:
//     void handle(std::string_view block, std::vector<std::string>& out) override { out.push_back(...); }
//   };
//   auto body = stream_pull::make_push_parser_stream(std::move(upstream), MyFilter());
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/proxy/sse.h"

namespace vevodaz::proxy::providers::sse_block_filter {

class BlockFilter {
 public:
  virtual ~BlockFilter() = default;
  BlockFilter(BlockFilter&&) = default;
  BlockFilter& operator=(BlockFilter&&) = default;

  std::vector<std::string> feed(std::string_view bytes);
  std::vector<std::string> finish();
  // Nothing more to send; `take_error()` then gives `cause`.
  std::vector<std::string> fail(std::string_view cause);
  bool ended() const { return ended_; }
  std::optional<std::string> take_error();

 protected:
  explicit BlockFilter(std::size_t max_pending_event_bytes);

  // One whole block, without the blank line that ended it (for the last block, without its line
  // breaks); the frames it makes go to `out`.
  virtual void handle(std::string_view block, std::vector<std::string>& out) = 0;
  // Ends the stream: nothing more is read, and the body ends with `error` as its read error.
  void end_with_error(std::string error);

 private:
  std::size_t max_pending_event_bytes_;
  sse::SseBuffer buffer_;
  bool ended_ = false;
  std::optional<std::string> error_;
};

}  // namespace vevodaz::proxy::providers::sse_block_filter
