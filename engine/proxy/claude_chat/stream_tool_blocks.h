// Tool calls of a Chat Completions stream as Anthropic tool_use blocks.
//
//   std::map<std::uint64_t, ToolBlockState> tools;     // one record per upstream tool-call index
//   for (const auto& fragment : *delta.tool_calls)
//     for (auto& f : apply_tool_call_fragment(fragment, tools, blocks)) send(f);
//   ...
//   for (auto& f : start_unstarted_tool_blocks(tools, blocks)) send(f);   // at the finish reason
//
// A call's block index is reserved by its first fragment; the block starts once both its id and
// its name are known, with the arguments held back until then sent as one delta. Calls that never
// got both start at the finish with "tool_call_<index>" or "unknown_tool". Arguments that end in
// 500 or more white-space characters (counted across fragments) stop the call: the upstream has
// fallen into an endless white-space loop, and the client gets the call with the arguments so far.
// The stops of tool blocks come from `open_block_stop_events`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/proxy/claude_chat/stream_chunk.h"
#include "engine/proxy/claude_chat/stream_events.h"

namespace vevodaz::proxy::providers::streaming {

// The white-space run at the end of a call's arguments that stops the call.
inline constexpr std::size_t kToolArgumentsWhitespaceLimit = 500;

struct ToolBlockState {
  std::uint32_t block_index = 0;
  std::string id;                 // the latest id sent for the call
  std::string name;               // the latest function name sent
  std::string pending_arguments;  // arguments received before the start
  std::size_t whitespace_run = 0; // white-space characters at the end of the arguments so far
  bool started = false;
  bool aborted = false;
};

// Applies one fragment; returns its frames: the block's start (and the held-back arguments) when
// this fragment completes id and name, then the fragment's own arguments when the block has
// started. Fragments of a stopped call are ignored.
std::vector<std::string> apply_tool_call_fragment(const DeltaToolCall& fragment,
                                                  std::map<std::uint64_t, ToolBlockState>& tool_blocks,
                                                  BlockBookkeeping& blocks);

// Starts, in ascending block index, every call not started yet that has an id, a name or held
// arguments (a stopped one too), each with its held arguments.
std::vector<std::string> start_unstarted_tool_blocks(std::map<std::uint64_t, ToolBlockState>& tool_blocks,
                                                     BlockBookkeeping& blocks);

}  // namespace vevodaz::proxy::providers::streaming
