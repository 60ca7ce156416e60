// Stable item ids in the Responses event stream of a GitHub Copilot upstream: Copilot may name one
// output item with a different id in each event about it, and Codex matches the events of an item
// by id. Every event about one output index is brought to the first non-empty id seen for that
// index within the response.
//
//   // The handler's form: the rewritten body, pulled by the task that writes the response.
//   std::shared_ptr<BodyStream> body = copilot_responses::create_stable_item_id_stream(std::move(upstream));
//
//   // One block at a time.
//   copilot_responses::ItemIds ids;
//   auto bytes = copilot_responses::ItemIds::rewrite_block(ids, block);   // block without its blank line
//
// What is rewritten: "/item/id" of "response.output_item.added" and "response.output_item.done",
// the "item_id" of every event carrying a non-negative integer "output_index", and the "id" of each
// element of "/response/output" (its position is its output index). A "response.created" event
// starts a new response: the ids learned so far are forgotten. The first non-empty id of an index
// is kept for the rest of the response; an empty, absent or non-text id is never recorded or
// replaced, and an "output_index" that is not a non-negative integer leaves the event alone.
//
// A block that needs no change leaves as the text received, closed by one blank line; data that
// is not JSON also does, with the warning "[Copilot/Responses] Invalid SSE JSON: <parser message>".
// A changed block keeps its lines in order, its first "data:" line becoming "data: <compact JSON>"
// and its later "data:" lines dropped. Blank blocks are not sent; a last block without its blank
// line still is. A read error is passed on as the body's read error after the blocks already
// complete; an unfinished event past `max_pending_event_bytes`, or a changed event that cannot be
// written as JSON, ends the stream the same way. One task drives a stream at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/fwd.hpp>

#include "engine/proxy/http_message.h"
#include "engine/proxy/claude_chat/stream.h"
#include "engine/proxy/providers/sse_block_filter.h"

namespace vevodaz::proxy::providers::copilot_responses {

// Output index -> the stable id of its item, for one response.
class ItemIds {
 public:
  // Records `id` for `output_index` when the index has no id yet, else replaces a differing `id`
  // with the recorded one. True when `id` changed; a value that is not a non-empty string is
  // never recorded or changed.
  static bool stabilize_id(ItemIds& map, std::uint64_t output_index, boost::json::value& id);
  // The bytes to send for one block (its text without the blank line that ended it); an error
  // text when the changed event cannot be written as JSON.
  static std::expected<std::string, std::string> rewrite_block(ItemIds& map, std::string_view block);

  std::size_t size() const { return ids_.size(); }

 private:
  std::unordered_map<std::uint64_t, std::string> ids_;
};

// The push core of the stream (stream_pull.h).
class StableItemIdFilter final : public sse_block_filter::BlockFilter {
 public:
  explicit StableItemIdFilter(std::size_t max_pending_event_bytes = streaming::kMaxPendingEventBytes);

 protected:
  void handle(std::string_view block, std::vector<std::string>& out) override;

 private:
  ItemIds ids_;
};

std::shared_ptr<BodyStream> create_stable_item_id_stream(
    std::shared_ptr<BodyStream> upstream, std::size_t max_pending_event_bytes = streaming::kMaxPendingEventBytes);

}  // namespace vevodaz::proxy::providers::copilot_responses
