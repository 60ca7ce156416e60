/*
 * Remembers recent assistant turns per key with a least-recently-used scheme built from two linked
 * containers. A hash map finds a session, and a list of keys holds the recency order; each map
 * entry keeps an iterator to its own list node, so a hit is moved to the back without a search.
 * Recording builds the turn first, then locks, appends, trims and evicts from the front. What
 * callers receive are shared handles to finished turns, which nothing modifies afterwards.
 */
#include "engine/proxy/claude_gemini/shadow.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace vevodaz::proxy::providers {
namespace {

namespace json = boost::json;

// Mixes the two hashes unevenly, so swapping the provider and session texts normally gives another
// hash. Collisions are harmless because the map also compares the keys for equality.
struct KeyHash {
  std::size_t operator()(const GeminiShadowKey& key) const noexcept {
    const std::size_t a = std::hash<std::string_view>{}(key.provider_id);
    const std::size_t b = std::hash<std::string_view>{}(key.session_id);
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

}  // namespace

// Move construction lets `args` keep the memory resource its source used, so a record built
// straight from a caller's value may still depend on that caller's arena.
GeminiToolCallMeta::GeminiToolCallMeta(std::optional<std::string> call_id, std::string_view tool_name,
                                       json::value arguments, std::optional<std::string_view> signature)
    : id(std::move(call_id)), name(tool_name), args(std::move(arguments)) {
  if (signature) thought_signature.emplace(*signature);
}

struct GeminiShadowStore::Inner {
  using Order = std::list<GeminiShadowKey>;  // least recently used first
  struct Session {
    std::deque<SharedGeminiTurn> turns;  // oldest first
    // List iterators survive splices and the removal of other nodes, so this stays valid until the
    // session's own node is popped.
    Order::iterator place;               // the session's key in `order`
  };

  std::size_t max_sessions;
  std::size_t max_turns;
  mutable std::mutex mutex;
  // Guarded by `mutex`: a key is in `sessions` exactly when it is in `order`.
  Order order;
  std::unordered_map<GeminiShadowKey, Session, KeyHash> sessions;

  // Copies the key texts and the shared handles; the mutex must be held while it runs.
  static GeminiShadowSessionSnapshot snapshot(const GeminiShadowKey& key, const Session& session) {
    GeminiShadowSessionSnapshot out{key.provider_id, key.session_id, {}};
    out.turns.assign(session.turns.begin(), session.turns.end());
    return out;
  }
  // Moves the session's key to the most recently used end (an O(1) splice of the list node).
  void touch(Session& session) { order.splice(order.end(), order, session.place); }
};

GeminiShadowStore::GeminiShadowStore(std::size_t max_sessions, std::size_t max_turns_per_session)
    : inner_(std::make_unique<Inner>()) {
  // With a limit of 0 the eviction loop would also remove the session just recorded.
  inner_->max_sessions = std::max<std::size_t>(max_sessions, 1);
  inner_->max_turns = std::max<std::size_t>(max_turns_per_session, 1);
}

// Defined here because destroying the unique_ptr needs the complete Inner type.
GeminiShadowStore::~GeminiShadowStore() = default;

std::optional<GeminiShadowSessionSnapshot> GeminiShadowStore::get_session(std::string_view provider_id,
                                                                          std::string_view session_id) {
  const GeminiShadowKey key(provider_id, session_id);
  std::lock_guard lock(inner_->mutex);
  const auto it = inner_->sessions.find(key);
  if (it == inner_->sessions.end()) return std::nullopt;
  inner_->touch(it->second);
  // The snapshot is copied before the lock guard is released, so a concurrent recording cannot
  // change the deque midway.
  return Inner::snapshot(it->first, it->second);
}

GeminiShadowSessionSnapshot GeminiShadowStore::record_assistant_turn(std::string_view provider_id,
                                                                     std::string_view session_id,
                                                                     json::value content,
                                                                     std::vector<GeminiToolCallMeta> tool_calls) {
  GeminiShadowKey key(provider_id, session_id);
  // Built before the lock: the store's own copy of the JSON, in default storage.
  auto turn = std::make_shared<GeminiAssistantTurn>();
  // Construction with an explicit storage pointer moves when both storages are equal and copies
  // deeply when they differ, so an arena-backed value ends up independent of its arena.
  turn->content = json::value(std::move(content), json::storage_ptr());
  // Assigning into a value keeps that value's memory, so each record is made anew.
  turn->tool_calls.reserve(tool_calls.size());
  for (GeminiToolCallMeta& call : tool_calls) {
    std::optional<std::string_view> signature;
    if (call.thought_signature) signature = *call.thought_signature;
    turn->tool_calls.emplace_back(std::move(call.id), call.name, json::value(std::move(call.args), json::storage_ptr()),
                                  signature);
  }

  // What leaves the store is destroyed after the lock is released.
  std::vector<SharedGeminiTurn> dropped_turns;
  std::vector<std::deque<SharedGeminiTurn>> dropped_sessions;
  GeminiShadowSessionSnapshot out;
  {
    std::lock_guard lock(inner_->mutex);
    auto it = inner_->sessions.find(key);
    if (it == inner_->sessions.end()) {
      inner_->order.push_back(key);
      // The list node goes in first, because the map entry stores its iterator and `key` is moved
      // away here.
      it = inner_->sessions.emplace(std::move(key), Inner::Session{{}, std::prev(inner_->order.end())}).first;
    } else {
      inner_->touch(it->second);
    }
    Inner::Session& session = it->second;
    session.turns.push_back(std::move(turn));
    // With a limit of 64, the 65th turn makes the size 65 and one pass removes the front.
    while (session.turns.size() > inner_->max_turns) {
      dropped_turns.push_back(std::move(session.turns.front()));
      session.turns.pop_front();
    }
    out = Inner::snapshot(it->first, session);
    // The session just recorded sits at the back and the limit is at least 1, so the loop stops
    // before reaching it. For example, 201 sessions with a limit of 200 lose just the front one.
    while (inner_->sessions.size() > inner_->max_sessions && !inner_->order.empty()) {
      const auto oldest = inner_->sessions.find(inner_->order.front());
      if (oldest != inner_->sessions.end()) {
        // Moving the deque out keeps its destruction outside the lock. The map entry and the list
        // node are then removed together to keep both containers in step.
        dropped_sessions.push_back(std::move(oldest->second.turns));
        inner_->sessions.erase(oldest);
      }
      inner_->order.pop_front();
    }
  }
  return out;
}

std::size_t GeminiShadowStore::session_count() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->sessions.size();
}

}  // namespace vevodaz::proxy::providers
