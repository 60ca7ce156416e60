// The parts of one server-sent-event block as the native Responses filters read it: the first and
// the last "event:" value and the "data:" pieces, each as a view into the block.
//
//   const sse_event_block::BlockParts parts = sse_event_block::read_block_parts(block);
//   std::string data = parts.joined_data();          // pieces joined with "\n"
//   std::string_view name = parts.last_event.value_or("");
//
// Lines are cut at LF with one CR at the end removed; a line shorter than five bytes is ignored;
// after "event:" or "data:" one leading space is removed and nothing else: values are not trimmed
// (handlers/sse_aggregate.h's `sse_block_parts` trims; these filters must keep what they pass on).
// Every other line (comments, "id:", "retry:") is ignored. Views stay valid while the block does.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/container/small_vector.hpp>

namespace vevodaz::proxy::providers::sse_event_block {

struct BlockParts {
  std::optional<std::string_view> first_event;
  std::optional<std::string_view> last_event;
  boost::container::small_vector<std::string_view, 2> data;

  bool has_data() const { return !data.empty(); }
  // The pieces joined with "\n" (the event's data as one text).
  std::string joined_data() const;
};

BlockParts read_block_parts(std::string_view block);

}  // namespace vevodaz::proxy::providers::sse_event_block
