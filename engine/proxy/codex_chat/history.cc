/*
 * Remembers tool calls from recorded answers and puts them back into later requests that carry
 * their outputs. Recording goes through the store directly or through a stream wrapper that reads
 * events as they pass; both end in Inner::insert_calls under the exclusive lock. enrich_request
 * gathers the ids in the input, takes a snapshot through lookup under the shared lock, and
 * rebuilds the input from it. Answers are kept apart by scope, and the oldest are dropped once the
 * bound is passed. Items are shared as constant objects, so a snapshot outlives the eviction of
 * its answer.
 */
#include "engine/proxy/codex_chat/history.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include "engine/core/unicode_text.h"
#include "engine/formats/json/reader.h"
#include "engine/proxy/codex_chat/common.h"
#include "engine/proxy/http_message.h"
#include "engine/proxy/sse.h"

namespace vevodaz::proxy::providers::codex_chat_history {
namespace {

namespace json = boost::json;

enum class ItemKind : std::uint8_t { Other, Call, Output };

// Goes by the exact "type" text alone. A value that is not an object, or whose "type" is not a
// string, is Other, which enrich_request passes through unchanged. The search output's type has no
// "call" in it, unlike the other two outputs.
ItemKind item_kind(const json::value& item) {
  const auto* obj = item.if_object();
  if (!obj) return ItemKind::Other;
  const auto* type = obj->if_contains("type");
  const auto* text = type ? type->if_string() : nullptr;
  if (!text) return ItemKind::Other;
  const std::string_view t = *text;
  if (t == "function_call" || t == "custom_tool_call" || t == "tool_search_call") return ItemKind::Call;
  if (t == "function_call_output" || t == "custom_tool_call_output" || t == "tool_search_output") {
    return ItemKind::Output;
  }
  return ItemKind::Other;
}

// Missing, null, blank text, an empty array or an empty object.
bool is_empty_field(const json::value* v) {
  if (v == nullptr || v->is_null()) return true;
  if (const auto* s = v->if_string()) return trim_unicode_whitespace(*s).empty();
  if (const auto* a = v->if_array()) return a->empty();
  if (const auto* o = v->if_object()) return o->empty();
  return false;
}

// The view points into `obj` and lasts only while that member is unchanged. A missing member,
// another type and the empty text all give nullopt.
std::optional<std::string_view> non_empty_string_member(const json::object& obj, std::string_view key) {
  const auto* member = obj.if_contains(key);
  const auto* text = member ? member->if_string() : nullptr;
  if (!text || text->empty()) return std::nullopt;
  return std::string_view(*text);
}

// The key of an answer recorded under `id` while another scope already holds `id` itself.
std::string scoped_key(std::string_view response_id, std::string_view scope) {
  std::string key;
  key.reserve(response_id.size() + 1 + scope.size());
  // The NUL marks where the id ends: "ab" with "c" and "a" with "bc" would otherwise both give
  // "abc".
  key.append(response_id).push_back('\0');
  key.append(scope);
  return key;
}

using CallPairs = std::vector<std::pair<std::string, CachedItem>>;

// Wraps each item in a shared constant object, so that storing it and handing it out later copy a
// pointer and not the JSON.
CallPairs shared_pairs(std::vector<std::pair<std::string, json::object>> pairs) {
  CallPairs out;
  out.reserve(pairs.size());
  for (auto& [id, item] : pairs) {
    out.emplace_back(std::move(id), std::make_shared<const json::object>(std::move(item)));
  }
  return out;
}

}  // namespace

// The pointer is borrowed from `call_items` and is null for an unknown id.
const json::object* CachedResponse::item(std::string_view call_id) const {
  const auto it = call_items.find(call_id);
  return it == call_items.end() ? nullptr : it->second.get();
}

// The previous answer wins over the fallback when both could supply the call.
const json::object* CachedLookup::call(std::string_view call_id) const {
  if (previous_response) {
    if (const auto* found = previous_response->item(call_id)) return found;
  }
  return fallback_calls.item(call_id);
}

// Picks the wanted calls in recorded order, the previous answer's first and then the fallback's,
// each id once. With call_order c1, c2, c3, wanted c3 and c1, and nothing excluded, the result is
// c1, c3.
std::vector<std::pair<std::string, CachedItem>> CachedLookup::restore_group(const CallIdSet& wanted,
                                                                            const CallIdSet& excluded) const {
  std::vector<std::pair<std::string, CachedItem>> out;
  if (wanted.empty()) return out;
  CallIdSet seen;
  const auto append_from = [&](const CachedResponse& response) {
    for (const std::string& id : response.call_order) {
      if (!wanted.contains(id) || excluded.contains(id) || seen.contains(id)) continue;
      const auto it = response.call_items.find(id);
      if (it == response.call_items.end()) continue;
      seen.insert(id);
      out.emplace_back(id, it->second);
    }
  };
  if (previous_response) append_from(*previous_response);
  append_from(fallback_calls);
  return out;
}

// Gives nullopt for outputs, for other items and for calls without an id, so callers can pass in
// whatever an answer contains.
std::optional<std::pair<std::string, json::object>> cached_call_item(const json::value& item) {
  if (item_kind(item) != ItemKind::Call) return std::nullopt;
  auto id = codex_chat_common::response_item_call_id(item);
  if (!id) return std::nullopt;
  // A copy of its own: the answer may live in a request's short-lived storage.
  return std::pair<std::string, json::object>(std::move(*id), json::object(item.get_object(), json::storage_ptr()));
}

// Returns whether at least one field was filled. The fields listed leave out the type and the ids,
// so the request's item keeps its own identity.
bool enrich_call_item_from_cache(json::value& item, const json::object& cached) {
  static constexpr std::array<std::string_view, 9> kFields = {
      "name", "namespace", "arguments", "input", "status", "execution", "reasoning_content", "reasoning",
      "extra_content"};
  auto* obj = item.if_object();
  if (!obj) return false;
  bool copied = false;
  for (const std::string_view field : kFields) {
    const auto* from = cached.if_contains(field);
    // Only gaps are filled: a request name of "  " is replaced by a cached "shell", but a request
    // name of "ls" stays. An empty cached value is skipped, so it does not count as a completion.
    if (is_empty_field(from) || !is_empty_field(obj->if_contains(field))) continue;
    (*obj)[field] = *from;  // copied into the request's storage
    copied = true;
  }
  return copied;
}

// --- The cache state -------------------------------------------------------------------------

struct CodexChatHistoryStore::Inner {
  // One recorded answer. Entries live in `responses_by_key`'s nodes, which never move, so the
  // call queues point at them directly.
  struct Entry {
    // Checked on a key hit, because another scope may have recorded the same response id.
    std::string scope;
    std::uint64_t sequence = 0;  // order of first recording; `response_order` is sorted by it
    // Calls in the order each was first recorded; a call recorded again replaces its item in place.
    std::vector<std::pair<std::string, CachedItem>> calls;
    // The indices stay right because `calls` grows only at its end and single calls are not
    // removed.
    std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> position;  // call id -> index
  };
  // An answer holding a call, and where in its `calls`.
  struct Holder {
    // Good while the entry sits in the map; evict_oldest removes its holders before the entry
    // goes.
    const Entry* entry;
    std::uint32_t position;
  };
  using HolderQueue = std::vector<Holder>;
  using QueuesByCall = std::unordered_map<std::string, HolderQueue, TextHash, std::equal_to<>>;

  // Lookups and size() take it shared, recordings take it exclusively.
  mutable std::shared_mutex mutex;
  // Everything below is guarded by `mutex`.
  std::deque<std::string> response_order;  // response keys, oldest first
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> responses_by_key;
  // scope -> call id -> the answers holding that call, in order of first association; no queue
  // and no scope map is ever empty.
  std::unordered_map<std::string, QueuesByCall, TextHash, std::equal_to<>> responses_by_call;
  // Not reset or reused after an eviction, so comparing sequences still gives the recording order
  // of the answers that remain.
  std::uint64_t next_sequence = 0;

  // Stores `pairs` under the answer `response_id` of `scope`; the entries evicted to keep the
  // bound go to `evicted`, for the caller to destroy after it lets go of the lock.
  std::size_t insert_calls(std::string_view scope, std::string_view response_id, const CallPairs& pairs,
                           std::vector<Entry>& evicted) {
    std::string key(response_id);
    auto it = responses_by_key.find(key);
    // If scope A holds "r1", scope B's "r1" is stored under the combined key, so neither scope
    // overwrites or reads the other's calls.
    if (it != responses_by_key.end() && it->second.scope != scope) {
      key = scoped_key(response_id, scope);
      it = responses_by_key.find(key);
    }
    if (it == responses_by_key.end()) {
      // Only a new key is queued. Recording an answer again does not make it younger, so eviction
      // follows first recording and not last use.
      response_order.push_back(key);
      Entry entry;
      entry.scope = std::string(scope);
      entry.sequence = next_sequence++;
      it = responses_by_key.emplace(key, std::move(entry)).first;
    }
    Entry& entry = it->second;
    auto scope_it = responses_by_call.find(scope);
    if (scope_it == responses_by_call.end()) scope_it = responses_by_call.emplace(std::string(scope), QueuesByCall{}).first;
    for (const auto& [id, item] : pairs) {
      // The index offered is the one the call would get if appended. Pairs c1, c2, c1 on a new
      // entry leave two calls: the second c1 finds index 0 and replaces the item there.
      auto [slot, inserted] = entry.position.try_emplace(id, static_cast<std::uint32_t>(entry.calls.size()));
      if (inserted) {
        entry.calls.emplace_back(id, item);
      } else {
        entry.calls[slot->second].second = item;
      }
      HolderQueue& queue = scope_it->second[id];
      // A second holder for the same answer would raise the queue's size to 2, and
      // unique_fallback_calls would then take the call for ambiguous.
      const bool held = std::any_of(queue.begin(), queue.end(), [&](const Holder& h) { return h.entry == &entry; });
      if (!held) queue.push_back(Holder{&entry, slot->second});
    }
    while (response_order.size() > kMaxResponses) evict_oldest(evicted);
    return pairs.size();
  }

  // Drops the oldest answer; its own call ids say which queues hold it.
  void evict_oldest(std::vector<Entry>& evicted) {
    const std::string key = std::move(response_order.front());
    response_order.pop_front();
    // Extracting the node keeps the entry at its address, so the holders can still be matched by
    // pointer. The entry is moved out last, since the loop needs its calls and scope.
    auto node = responses_by_key.extract(key);
    if (node.empty()) return;
    const Entry& entry = node.mapped();
    if (auto scope_it = responses_by_call.find(entry.scope); scope_it != responses_by_call.end()) {
      QueuesByCall& queues = scope_it->second;
      for (const auto& [id, item] : entry.calls) {
        const auto queue = queues.find(id);
        if (queue == queues.end()) continue;
        std::erase_if(queue->second, [&](const Holder& h) { return h.entry == &entry; });
        // Removing empty queues here, and the scope's map once it is empty, keeps scopes without
        // answers from taking up memory.
        if (queue->second.empty()) queues.erase(queue);
      }
      if (queues.empty()) responses_by_call.erase(scope_it);
    }
    evicted.push_back(std::move(node.mapped()));
  }

  // The answer recorded as `response_id` in `scope`, or null.
  const Entry* response(std::string_view response_id, std::string_view scope) const {
    // The plain key may belong to another scope, so a hit counts only when the scope matches;
    // otherwise the combined key is tried.
    if (const auto it = responses_by_key.find(response_id); it != responses_by_key.end() && it->second.scope == scope) {
      return &it->second;
    }
    const auto it = responses_by_key.find(scoped_key(response_id, scope));
    return it == responses_by_key.end() ? nullptr : &it->second;
  }

  // A call of exactly one answer of the scope: where it stands in recording order, and its item.
  struct Candidate {
    std::uint64_t sequence;
    std::uint32_t position;
    const std::string* id;  // the caller's
    CachedItem item;
  };

  // The calls of `call_ids` that exactly one answer of `scope` holds, other than those of
  // `previous`; unordered. Only handles are copied, so the lock is held briefly.
  std::vector<Candidate> unique_fallback_calls(std::string_view scope, const CallIdSet& call_ids,
                                               const Entry* previous) const {
    std::vector<Candidate> candidates;
    const auto scope_it = responses_by_call.find(scope);
    if (scope_it == responses_by_call.end()) return candidates;
    for (const std::string& id : call_ids) {
      // lookup copies the previous answer whole, and CachedLookup::call asks it first, so a
      // fallback for its calls would be redundant.
      if (previous && previous->position.contains(id)) continue;
      const auto queue = scope_it->second.find(id);
      // Every answer in a queue holds its call: calls leave an answer only with the answer.
      if (queue == scope_it->second.end() || queue->second.size() != 1) continue;
      const Holder& holder = queue->second.front();
      candidates.push_back(
          Candidate{holder.entry->sequence, holder.position, &id, holder.entry->calls[holder.position].second});
    }
    return candidates;
  }
};

CodexChatHistoryStore::CodexChatHistoryStore() : inner_(std::make_unique<Inner>()) {}
// Defined here because unique_ptr needs the complete Inner to destroy it.
CodexChatHistoryStore::~CodexChatHistoryStore() = default;

// Stores the answer's calls in one locked step, so a lookup cannot see half of the update. Without
// an id, an "output" array or a call with an id, the store stays as it was.
void CodexChatHistoryStore::record_response(std::string_view scope, const json::value& response) {
  const auto* obj = response.if_object();
  if (!obj) return;
  const auto id = non_empty_string_member(*obj, "id");
  const auto* output = obj->if_contains("output");
  if (!id || !output || !output->is_array()) return;
  std::vector<std::pair<std::string, json::object>> pairs;
  for (const json::value& item : output->get_array()) {
    if (auto pair = cached_call_item(item)) pairs.push_back(std::move(*pair));
  }
  if (pairs.empty()) return;
  // The JSON copies are made before the lock is taken, which leaves little work under it.
  const CallPairs shared = shared_pairs(std::move(pairs));
  // Declared before `lock`, so its entries are destroyed after the mutex is released even if
  // insert_calls throws.
  std::vector<Inner::Entry> evicted;
  std::unique_lock lock(inner_->mutex);
  inner_->insert_calls(scope, *id, shared, evicted);
  lock.unlock();
}

// Adds one finished call to an answer that may still be growing. When record_response later
// reaches the same entry, it replaces the item in place and does not double it.
void CodexChatHistoryStore::record_call_item(std::string_view scope, std::string_view response_id,
                                             const json::value& item) {
  if (response_id.empty()) return;
  auto pair = cached_call_item(item);
  if (!pair) return;
  std::vector<std::pair<std::string, json::object>> pairs;
  pairs.push_back(std::move(*pair));
  const CallPairs shared = shared_pairs(std::move(pairs));
  std::vector<Inner::Entry> evicted;
  std::unique_lock lock(inner_->mutex);
  inner_->insert_calls(scope, response_id, shared, evicted);
  lock.unlock();
}

// Returns a snapshot that later recordings do not change. The previous answer comes whole, whether
// or not its calls were asked for; the fallback holds just the asked-for ids that one other answer
// of the scope has.
CachedLookup CodexChatHistoryStore::lookup(std::optional<std::string_view> previous_response_id,
                                           std::string_view scope, const CallIdSet& call_ids) const {
  std::vector<std::pair<std::string, CachedItem>> previous_calls;
  bool has_previous = false;
  std::vector<Inner::Candidate> candidates;
  {
    std::shared_lock lock(inner_->mutex);
    const Inner::Entry* previous = previous_response_id ? inner_->response(*previous_response_id, scope) : nullptr;
    if (previous) {
      has_previous = true;
      // `previous` must not be used once the lock is gone, so the ids and item handles are copied
      // here; the JSON itself stays shared.
      previous_calls = previous->calls;
    }
    candidates = inner_->unique_fallback_calls(scope, call_ids, previous);
  }
  // The copies are arranged after the lock is released.
  CachedLookup out;
  if (has_previous) {
    CachedResponse& response = out.previous_response.emplace();
    response.session_scope = std::string(scope);
    response.call_order.reserve(previous_calls.size());
    response.call_items.reserve(previous_calls.size());
    for (auto& [id, item] : previous_calls) {
      // The id has to be copied into the order before the next line moves it into the map.
      response.call_order.push_back(id);
      response.call_items.emplace(std::move(id), std::move(item));
    }
  }
  // Recording order: the oldest answer first, then each answer's own order.
  std::sort(candidates.begin(), candidates.end(), [](const Inner::Candidate& a, const Inner::Candidate& b) {
    // Sequence 2, position 3 comes before sequence 4, position 0: the position decides only within
    // one answer. The candidates arrive unordered, so without the sort the restored calls could
    // change places.
    return std::tie(a.sequence, a.position) < std::tie(b.sequence, b.position);
  });
  out.fallback_calls.call_order.reserve(candidates.size());
  out.fallback_calls.call_items.reserve(candidates.size());
  for (Inner::Candidate& c : candidates) {
    // c.id points into the caller's `call_ids`, which therefore has to outlive this loop.
    out.fallback_calls.call_order.push_back(*c.id);
    out.fallback_calls.call_items.emplace(*c.id, std::move(c.item));
  }
  return out;
}

std::size_t CodexChatHistoryStore::size() const {
  std::shared_lock lock(inner_->mutex);
  return inner_->responses_by_key.size();
}

// Returns the number of calls restored plus the number completed. On 0 the input keeps its content
// and its shape.
std::size_t CodexChatHistoryStore::enrich_request(json::value& body, std::string_view scope) const {
  auto* obj = body.if_object();
  if (!obj) return 0;
  // A view into the body; it stays good because "input" is the only member changed below.
  const std::optional<std::string_view> previous_id = non_empty_string_member(*obj, "previous_response_id");
  json::value* input = obj->if_contains("input");
  if (!input || !(input->is_array() || input->is_object())) return 0;

  const bool single = input->is_object();
  // Shares the input's storage, so moving values out and back only hands them over; between
  // different storages Boost.JSON would copy them.
  json::array items(input->storage());
  if (single) {
    items.push_back(std::move(*input));
  } else {
    items = std::move(input->get_array());
  }
  // Puts the items back as they were when nothing is to change.
  const auto put_back = [&] {
    if (single) {
      *input = std::move(items[0]);
    } else {
      *input = std::move(items);
    }
  };

  CallIdSet output_ids;
  CallIdSet call_ids;
  CallIdSet all_ids;
  // Indexed like `items`, so the second loop need not work the ids out again. An entry stays empty
  // for other items and for calls or outputs without an id.
  std::vector<std::optional<std::string>> item_ids(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const ItemKind kind = item_kind(items[i]);
    if (kind == ItemKind::Other) continue;
    item_ids[i] = codex_chat_common::response_item_call_id(items[i]);
    if (!item_ids[i]) continue;
    (kind == ItemKind::Call ? call_ids : output_ids).insert(*item_ids[i]);
    all_ids.insert(*item_ids[i]);
  }
  if (all_ids.empty()) {
    put_back();
    return 0;
  }

  // Asks for the ids of both kinds: calls may have fields to fill, and outputs may lack their
  // call.
  const CachedLookup found = lookup(previous_id, scope, all_ids);
  if (!found.previous_response && found.fallback_calls.call_order.empty()) {
    put_back();
    return 0;
  }
  // Calls already in the request, before or after their output, are excluded. With outputs c1 and
  // c2 and a call c1 present, the group is c2 alone, if it was found.
  const auto group = found.restore_group(output_ids, call_ids);
  CallIdSet restore_ids;
  for (const auto& [id, item] : group) restore_ids.insert(id);
  bool group_pending = !group.empty();

  std::size_t restored = 0;
  std::size_t completed = 0;
  CallIdSet emitted;
  json::array rebuilt(items.storage());
  rebuilt.reserve(items.size() + group.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    json::value& item = items[i];
    const ItemKind kind = item_kind(item);
    if (kind == ItemKind::Call && item_ids[i]) {
      const std::string& id = *item_ids[i];
      // A cached call that fills no field is not counted, so an already complete request reports
      // 0.
      if (const auto* cached = found.call(id); cached && enrich_call_item_from_cache(item, *cached)) ++completed;
      emitted.insert(id);
    } else if (kind == ItemKind::Output && item_ids[i]) {
      const std::string& id = *item_ids[i];
      // The whole group goes in front of the first output that needs it, which keeps calls made
      // together side by side: outputs o1, o2 become c1, c2, o1, o2 and not c1, o1, c2, o2.
      if (group_pending && restore_ids.contains(id)) {
        for (const auto& [group_id, group_item] : group) {
          // Copied into the request's storage, since the cached object is constant and may be
          // shared with other requests.
          rebuilt.push_back(json::object(*group_item, rebuilt.storage()));
          emitted.insert(group_id);
          ++restored;
        }
        group_pending = false;
      }
      if (!emitted.contains(id) && !restore_ids.contains(id)) {
        if (const auto* cached = found.call(id)) {
          rebuilt.push_back(json::object(*cached, rebuilt.storage()));
          emitted.insert(id);
          ++restored;
        }
      }
    }
    // The original item follows whatever was restored for it, so a restored call stands before its
    // output.
    rebuilt.push_back(std::move(item));
  }

  // A single object keeps its shape only when nothing changed. If its call had a field filled,
  // `completed` is 1 and the input becomes an array of that one item.
  if (restored + completed == 0 && single && rebuilt.size() == 1) {
    *input = std::move(rebuilt[0]);
  } else {
    *input = std::move(rebuilt);
  }
  return restored + completed;
}

// --- The stream recorder -----------------------------------------------------------------------

namespace {

// Whether an event's data can name the answer or carry a call: only then is it parsed. Such an
// event has a "response" member or one of the two recorded types, which JSON text can spell
// otherwise only with a \u escape; so most deltas are passed over without being read.
bool may_record(std::string_view data) {
  // A false hit costs only a parse, because inspect_block checks the event's real type afterwards.
  return data.find("\"response\"") != std::string_view::npos ||
         data.find("response.completed") != std::string_view::npos ||
         data.find("response.output_item.done") != std::string_view::npos ||
         data.find("\\u") != std::string_view::npos;
}

// Hands on the inner stream's chunks unchanged and reads them on the way. Both reading methods
// feed one buffer, so an event split between them is still joined.
class RecordingStream final : public BodyStream {
 public:
  RecordingStream(std::shared_ptr<BodyStream> inner, std::shared_ptr<CodexChatHistoryStore> store, std::string scope)
      : inner_(std::move(inner)), store_(std::move(store)), scope_(std::move(scope)) {}

  boost::asio::awaitable<BodyRead> next() override {
    BodyRead read = co_await inner_->next();
    // An error or the end of the body carries no chunk and goes straight to the caller.
    if (read && *read) inspect_chunk(**read);
    co_return read;
  }

  std::optional<std::string> take_ready() override {
    std::optional<std::string> chunk = inner_->take_ready();
    if (chunk) inspect_chunk(*chunk);
    return chunk;
  }

  void abort() override { inner_->abort(); }

 private:
  void inspect_chunk(std::string_view chunk) {
    // A chunk can end inside an event, so bytes are collected here and handled block by block.
    buffer_.push_bytes(chunk);
    while (auto block = buffer_.next_block()) inspect_block(*block);
  }

  void inspect_block(std::string_view block) {
    if (trim_unicode_whitespace(block).empty()) return;
    // The data lines' payloads joined with LF; one line is read in place.
    std::string joined;
    std::optional<std::string_view> data;
    std::size_t start = 0;
    while (start <= block.size()) {
      std::size_t end = block.find('\n', start);
      // The last line may lack a line feed; `end` is then the block's size, and `start` moves past
      // it, which ends the loop.
      if (end == std::string_view::npos) end = block.size();
      std::string_view line = block.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.starts_with("data:")) {
        std::string_view payload = line.substr(5);
        // One space after the colon belongs to the SSE syntax; further spaces are part of the
        // payload.
        if (payload.starts_with(' ')) payload.remove_prefix(1);
        if (!data) {
          data = payload;
        } else {
          // True only at the second data line. Payloads "a", "b", "c" give "a\nb" and then
          // "a\nb\nc".
          if (joined.empty()) joined.assign(*data);
          joined.push_back('\n');
          joined.append(payload);
          // Set again after each append, because `joined` may move its bytes as it grows and leave
          // the earlier view dangling.
          data = joined;
        }
      }
      start = end + 1;
    }
    if (!data || !may_record(*data)) return;
    const std::string_view trimmed = trim_unicode_whitespace(*data);
    if (trimmed.empty() || trimmed == "[DONE]") return;
    auto parsed = formats::json::parse(*data);
    // Data that does not parse is skipped without an error, since the reader gets the chunk either
    // way.
    if (!parsed) return;
    const auto* event = parsed->if_object();
    if (!event) return;

    const auto* response = event->if_contains("response");
    if (response) {
      if (const auto* r = response->if_object()) {
        // Done before the type check, so an early event of another type can name the answer for
        // the item events that follow.
        if (auto id = non_empty_string_member(*r, "id")) response_id_ = std::string(*id);
      }
    }
    const auto* type = event->if_contains("type");
    const auto* type_text = type ? type->if_string() : nullptr;
    if (!type_text) return;
    if (*type_text == "response.completed") {
      // This event brings its own id and output, so it does not depend on response_id_.
      if (response) store_->record_response(scope_, *response);
    } else if (*type_text == "response.output_item.done") {
      const auto* item = event->if_contains("item");
      // Without an id so far the item is passed over; a completed event that lists it can still
      // record it.
      if (item && response_id_) store_->record_call_item(scope_, *response_id_, *item);
    }
  }

  std::shared_ptr<BodyStream> inner_;
  // Shared ownership keeps the store alive for as long as the stream is being read.
  std::shared_ptr<CodexChatHistoryStore> store_;
  std::string scope_;
  sse::SseBuffer buffer_;
  // The latest id seen; an event without a usable one leaves it as it is.
  std::optional<std::string> response_id_;
};

}  // namespace

// With no store there is nothing to record, so the stream comes back unwrapped.
std::shared_ptr<BodyStream> record_responses_sse_stream(std::shared_ptr<BodyStream> stream,
                                                        std::shared_ptr<CodexChatHistoryStore> store,
                                                        std::string scope) {
  if (!store) return stream;
  return std::make_shared<RecordingStream>(std::move(stream), std::move(store), std::move(scope));
}

}  // namespace vevodaz::proxy::providers::codex_chat_history
