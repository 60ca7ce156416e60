// The tool-call history cache of Codex conversations served by Chat Completions upstreams.
//
// Codex expects a Responses server that remembers its answers: a follow-up request may name the
// answer it continues in "previous_response_id" and carry only the outputs of the calls that
// answer made, or call items with fields left out. A Chat Completions upstream remembers nothing,
// so the proxy keeps the call items of every Responses answer it built from a Chat answer and puts
// the missing ones back into the next request before that is translated.
//
//   CodexChatHistoryStore store;                                   // one per running proxy
//   store.record_response(scope, responses_answer);                // whole answers
//   auto recorded = record_responses_sse_stream(std::move(events), shared_store, scope);   // streams
//   std::size_t restored = store.enrich_request(codex_request, scope);   // before translating
//
// Scope: the session id of the request when the client supplied it, else the empty text. Answers
// recorded under one scope are never replayed into a request of another. Memory only: the cache
// starts empty with the proxy and keeps the newest 512 answers (the 513th evicts the oldest;
// neither a lookup nor recording an answer again renews one).
//
// Call items are Responses items of "type" "function_call", "custom_tool_call" and
// "tool_search_call"; output items those of "function_call_output", "custom_tool_call_output" and
// "tool_search_output"; an item's call id is `codex_chat_common::response_item_call_id`. Nothing
// here fails or reports an error: answers without an id, items without a call id, event blocks
// that are not JSON and events of other kinds are skipped; a request whose "input" is neither an
// array nor an object is left unchanged.
//
// Threads: every operation of the store may run on any thread at once. One reader-writer lock
// guards the cache; it is held only for the hash look-ups and handle copies of one lookup
// (shared) or for one insert (exclusive), never while anything is awaited, and it is the only
// lock taken here. Cached items are immutable and shared: a lookup copies handles, and an item
// is copied into a request outside the lock.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace vevodaz::proxy {
class BodyStream;
}

namespace vevodaz::proxy::providers::codex_chat_history {

// Hashes std::string and std::string_view alike, so look-ups by view allocate nothing.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

using CallIdSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;
using CachedItem = std::shared_ptr<const boost::json::object>;

// The tool calls of one recorded answer.
struct CachedResponse {
  // The scope it was recorded under (empty in a lookup's fallback).
  std::string session_scope;
  // Call ids in the order each was first recorded for the answer.
  std::vector<std::string> call_order;
  // Call id -> the latest call item recorded under it (a full copy, arguments included).
  std::unordered_map<std::string, CachedItem, TextHash, std::equal_to<>> call_items;

  // The item under `call_id`, or null.
  const boost::json::object* item(std::string_view call_id) const;
};

// What one request may replay, taken under the shared lock and used after it is released.
struct CachedLookup {
  // The answer named by "previous_response_id", when it is recorded in the request's scope.
  std::optional<CachedResponse> previous_response;
  // The calls attributable to exactly one recorded answer of the scope (none of them a call of
  // `previous_response`), in recording order.
  CachedResponse fallback_calls;

  // The cached item of `call_id`: the previous answer's first, then the fallback's; null when
  // neither has it.
  const boost::json::object* call(std::string_view call_id) const;
  // The cached calls of the previous answer, then those of the fallback, each in recorded order,
  // whose ids are in `wanted` and not in `excluded`; a call id at most once.
  std::vector<std::pair<std::string, CachedItem>> restore_group(const CallIdSet& wanted,
                                                                const CallIdSet& excluded) const;
};

// (call id, copy of the item) when `item` is a call item with a call id; otherwise none. The
// copy owns its memory (the default storage), whatever storage `item` lives in.
std::optional<std::pair<std::string, boost::json::object>> cached_call_item(const boost::json::value& item);

// Fills the fields of a request's call item that are empty (missing, null, blank text, empty
// array or object; never a boolean or a number) from the cached item, when the cached field is
// not empty: "name", "namespace", "arguments", "input", "status", "execution",
// "reasoning_content", "reasoning", "extra_content", in that order. True when anything was
// copied; false and nothing changed when `item` is not an object.
bool enrich_call_item_from_cache(boost::json::value& item, const boost::json::object& cached);

class CodexChatHistoryStore {
 public:
  // How many answers the cache keeps.
  static constexpr std::size_t kMaxResponses = 512;

  CodexChatHistoryStore();
  ~CodexChatHistoryStore();
  CodexChatHistoryStore(const CodexChatHistoryStore&) = delete;
  CodexChatHistoryStore& operator=(const CodexChatHistoryStore&) = delete;

  // Records the call items of a Responses answer (an object whose "id" is a non-empty string and
  // whose "output" is an array), in output order. An answer with no call item, or of another
  // shape, is skipped without taking the lock. Recording an answer id again adds its calls to
  // the entry already there (a call id recorded again replaces its item, keeping its place); the
  // same id under another scope is a separate answer.
  void record_response(std::string_view scope, const boost::json::value& response);
  // Records one call item under the answer `response_id` (a stream's item that finished before
  // its answer did). Nothing without a non-empty response id or when `item` is not a call item
  // with a call id.
  void record_call_item(std::string_view scope, std::string_view response_id, const boost::json::value& item);

  // The answer named `previous_response_id` in `scope` (none when no id is given or it is not
  // recorded there) and the fallback calls for `call_ids`. Shared lock.
  CachedLookup lookup(std::optional<std::string_view> previous_response_id, std::string_view scope,
                      const CallIdSet& call_ids) const;

  // Puts the cached call items that a Codex request's "input" lacks back in front of their
  // outputs, and completes the request's call items from the cache. Returns the number of items
  // restored plus the number completed. The restored calls of the previous answer (then the
  // fallback's) go together, in recorded order, directly before the first output they answer; an
  // output whose call is neither in the request nor in that group gets its call right before it.
  // A single-object "input" stays that object unless something changed, when it becomes an array.
  // Works on its own copies after the lookup: the lock is not held while the body is rewritten.
  std::size_t enrich_request(boost::json::value& body, std::string_view scope) const;

  // How many answers are recorded (for tests and measurements).
  std::size_t size() const;

 private:
  struct Inner;
  std::unique_ptr<Inner> inner_;
};

// Wraps a converted Responses event stream: each chunk is split into event blocks (one
// `SseBuffer` per stream) and every block it completes is inspected before the chunk itself is
// handed on, unchanged, so a recording that a chunk completes is in the cache before the client
// receives that chunk. An event whose "response"."id" is a non-empty string makes that the
// stream's answer id; "response.output_item.done" records its call item under the answer id
// known by then (none yet: not recorded); "response.completed" records its whole response. A
// blank block, "[DONE]" and data that is not JSON are skipped; failures are passed on and the
// stream goes on; text after the last complete block is not inspected. The stream keeps `store`
// alive until it is dropped; read by one task at a time.
std::shared_ptr<BodyStream> record_responses_sse_stream(std::shared_ptr<BodyStream> stream,
                                                        std::shared_ptr<CodexChatHistoryStore> store,
                                                        std::string scope);

}  // namespace vevodaz::proxy::providers::codex_chat_history
