// Event scripts for the Responses-to-Anthropic state: a file of upstream events, one server-sent
// event block each, run through `ResponsesToAnthropicState` in the stream driver's calling order,
// and the rules every converted stream keeps.
//
//   const auto events = read_responses_script("claude_responses/testdata/responses_stream/text_and_refusal.sse");
//   ResponsesToAnthropicState state("web_search", std::nullopt, false);
//   const Frames frames = run_responses_script(state, events);
//   expect_frame_invariants(frames);
//   EXPECT_GOLDEN_TEXT(join_frames(frames), "claude_responses/testdata/responses_stream/text_and_refusal.frames");
//
// A block's event name is its last "event:" value, else the data's "type"; a block whose data is
// not JSON fails the test (scripts are written by hand, a typo must not pass unseen).
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/proxy/claude_responses/stream_state.h"
#include "engine/proxy/providers/sse_event_block.h"
#include "engine/proxy/sse.h"

namespace vevodaz::proxy::providers::streaming_responses::test {

struct ScriptEvent {
  std::string name;
  boost::json::value data;
};

// The events of a script file (relative to the test's source folder).
inline std::vector<ScriptEvent> read_responses_script(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::stringstream text;
  text << in.rdbuf();
  const std::string body = text.str();
  std::vector<ScriptEvent> events;
  sse::SseBlocks blocks(body);
  while (const std::optional<std::string_view> block = blocks.next()) {
    const sse_event_block::BlockParts parts = sse_event_block::read_block_parts(*block);
    if (!parts.has_data()) continue;
    auto data = formats::json::parse(parts.joined_data());
    EXPECT_TRUE(data.has_value()) << path << ": a block whose data is not JSON: " << *block;
    if (!data) continue;
    ScriptEvent event;
    if (parts.last_event && !parts.last_event->empty()) {
      event.name = std::string(*parts.last_event);
    } else if (const boost::json::string* type = string_member(*data, "type")) {
      event.name = std::string(*type);
    }
    event.data = std::move(*data);
    events.push_back(std::move(event));
  }
  EXPECT_FALSE(events.empty()) << path << " holds no event";
  return events;
}

// Feeds `events` as the stream driver does: each event while the state is not finished, the
// pending message end after the event's frames, no further event once a call asks to stop.
inline Frames run_responses_script(ResponsesToAnthropicState& state, const std::vector<ScriptEvent>& events) {
  Frames frames;
  for (const ScriptEvent& event : events) {
    if (state.finished) break;
    const bool stop = state.handle_event(event.name, event.data, frames);
    if (std::optional<MessageEnd> end = std::exchange(state.pending_message_end, std::nullopt)) {
      frames.push_back(end->message_delta());
      frames.push_back(end->message_stop());
    }
    if (stop) break;
  }
  return frames;
}

inline std::string join_frames(const Frames& frames) {
  std::string all;
  for (const std::string& f : frames) all += f;
  return all;
}

// The rules of every converted stream: each frame is "event: <name>\ndata: <JSON>\n\n" with the
// name equal to the JSON's "type"; at most one "message_start", before any block; each block index
// starts once, takes deltas and stops only while started, and stops at most once; nothing follows
// an "error" frame.
inline void expect_frame_invariants(const Frames& frames) {
  enum class Block { Open, Stopped };
  std::map<std::uint64_t, Block> blocks;
  int message_starts = 0;
  bool error_seen = false;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::string& frame = frames[i];
    SCOPED_TRACE("frame " + std::to_string(i) + ": " + frame);
    EXPECT_FALSE(error_seen) << "a frame after an error frame";
    ASSERT_TRUE(frame.starts_with("event: ") && frame.ends_with("\n\n"));
    const std::size_t name_end = frame.find('\n');
    const std::string_view name = std::string_view(frame).substr(7, name_end - 7);
    ASSERT_TRUE(std::string_view(frame).substr(name_end + 1).starts_with("data: "));
    EXPECT_EQ(std::string_view(frame).substr(name_end + 7).find('\n'), frame.size() - name_end - 9)
        << "the data must be one line";
    const std::optional<boost::json::value> data = anthropic_event_value(frame);
    ASSERT_TRUE(data.has_value());
    const boost::json::string* type = string_member(*data, "type");
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(name, std::string_view(*type));

    if (name == "error") error_seen = true;
    if (name == "message_start") {
      ++message_starts;
      EXPECT_EQ(message_starts, 1) << "a second message_start";
      EXPECT_TRUE(blocks.empty()) << "message_start after a block";
    }
    if (!name.starts_with("content_block_")) continue;
    const std::optional<std::uint64_t> index = index_member(*data, "index");
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(message_starts, 1) << "a block before message_start";
    auto it = blocks.find(*index);
    if (name == "content_block_start") {
      EXPECT_EQ(it, blocks.end()) << "index " << *index << " started again";
      blocks[*index] = Block::Open;
    } else {
      EXPECT_TRUE(it != blocks.end() && it->second == Block::Open)
          << name << " of index " << *index << " while it is not open";
      if (name == "content_block_stop" && it != blocks.end()) it->second = Block::Stopped;
    }
  }
}

}  // namespace vevodaz::proxy::providers::streaming_responses::test
