// GeminiShadowStore: the recent Gemini model turns of each conversation, kept in memory so that
// the next request of the conversation can give Gemini back what an Anthropic history cannot
// carry: the exact parts of its earlier turns, the thought signatures on its function calls and
// the names and ids of those calls.
//
//   GeminiShadowStore store;                                       // one per proxy server
//   store.record_assistant_turn(provider_id, session_id, content, {GeminiToolCallMeta(...)});
//   if (auto snapshot = store.get_session(provider_id, session_id)) {
//     for (const auto& turn : snapshot->turns) ... turn->content["parts"] ...   // oldest first
//   }
//
// A session is one (provider id, session id) pair, compared byte for byte. The store keeps at
// most 200 sessions of at most 64 turns each: a session's 65th turn drops its oldest, and
// recording into a 201st session drops the least recently used one (recording and a successful
// read both count as use). Memory only; the store starts empty and is gone with the process.
//
// Recorded turns are immutable and shared: a snapshot holds handles to them, so taking one copies
// at most 64 handles under the lock and never the JSON, and a turn that a snapshot still holds
// outlives its eviction. A turn's JSON is the store's own copy (default storage), whatever memory
// the recording caller's values lived in.
//
// Threads: both operations may run on any thread at once. One mutex guards the sessions and their
// recency order; both operations change the order, so both hold it exclusively, for in-memory
// work only (no await, no call out of the store), and it is independent of every other lock.
// Turns and sessions dropped by a recording are destroyed after the lock is released.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace vevodaz::proxy::providers {

// One conversation with one provider.
struct GeminiShadowKey {
  std::string provider_id;
  std::string session_id;

  GeminiShadowKey(std::string_view provider, std::string_view session) : provider_id(provider), session_id(session) {}
  friend bool operator==(const GeminiShadowKey&, const GeminiShadowKey&) = default;
};

// One function call of a recorded turn.
struct GeminiToolCallMeta {
  // The call's id; synthetic ids ("gemini_synth_...") are stored as they are.
  std::optional<std::string> id;
  // The function (tool) name.
  std::string name;
  // The call's arguments.
  boost::json::value args;
  // The thought signature of the part that carried the call.
  std::optional<std::string> thought_signature;

  GeminiToolCallMeta(std::optional<std::string> call_id, std::string_view tool_name, boost::json::value arguments,
                     std::optional<std::string_view> signature);
};

// One recorded assistant turn.
struct GeminiAssistantTurn {
  // One record per function-call part of the turn, in part order.
  std::vector<GeminiToolCallMeta> tool_calls;
  // The Gemini content object of the turn (its "parts" as the converter assembled them, thought
  // signatures included), or a bare parts array.
  boost::json::value content;
};

using SharedGeminiTurn = std::shared_ptr<const GeminiAssistantTurn>;

// What a caller is handed: the key texts and the session's turns, oldest first.
struct GeminiShadowSessionSnapshot {
  std::string provider_id;
  std::string session_id;
  std::vector<SharedGeminiTurn> turns;
};

class GeminiShadowStore {
 public:
  static constexpr std::size_t kDefaultMaxSessions = 200;
  static constexpr std::size_t kDefaultMaxTurnsPerSession = 64;

  // The limits are fixed for the store's life; a limit of 0 counts as 1.
  explicit GeminiShadowStore(std::size_t max_sessions = kDefaultMaxSessions,
                             std::size_t max_turns_per_session = kDefaultMaxTurnsPerSession);
  ~GeminiShadowStore();
  GeminiShadowStore(const GeminiShadowStore&) = delete;
  GeminiShadowStore& operator=(const GeminiShadowStore&) = delete;

  // The session's turns, and the session becomes the most recently used one; none (and nothing
  // changed) when the pair has no session. Never fails.
  std::optional<GeminiShadowSessionSnapshot> get_session(std::string_view provider_id, std::string_view session_id);

  // Appends one turn (content and tool calls taken over) to the session, creating it when new,
  // makes it the most recently used one, drops the session's oldest turns beyond the per-session
  // limit and then the least recently used sessions beyond the session limit (never this one).
  // Returns the session as it stands after the recording. Never fails.
  GeminiShadowSessionSnapshot record_assistant_turn(std::string_view provider_id, std::string_view session_id,
                                                    boost::json::value content,
                                                    std::vector<GeminiToolCallMeta> tool_calls);

  // How many sessions are stored (for tests and measurements).
  std::size_t session_count() const;

 private:
  struct Inner;
  std::unique_ptr<Inner> inner_;
};

}  // namespace vevodaz::proxy::providers
