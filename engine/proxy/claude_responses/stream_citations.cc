/*
 * Collects streamed answer text and its URL citations in parts, then releases each part's unsent
 * rest as rendered text. Events reach a part through its output key or item key; keyless ones go
 * by the open part, then by the pending one. Released keyless text is also kept in a running log,
 * against which finished message elements are matched so that the same words do not go out twice.
 * A part absorbed by another stays in the vector and is flagged merged, so the indices in
 * open_part and pending_unkeyed_part stay valid. Recording changes the parts, while the render
 * methods also mark what they return as emitted.
 */
#include "engine/proxy/claude_responses/stream_citations.h"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <utility>

#include <boost/json/array.hpp>

#include "engine/core/log.h"
#include "engine/formats/text/utf8.h"
#include "engine/proxy/claude_responses/stream_state.h"
#include "engine/proxy/claude_responses/url_citations.h"

namespace vevodaz::proxy::providers::streaming_responses {
namespace {

namespace json = boost::json;
using formats::text::char_count;

constexpr std::string_view kUnmatchedTerminalText =
    "[Claude/Responses] Terminal text did not match the next unkeyed buffered part; preferring the terminal snapshot";

// Fetched on the first call and shared by later ones.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get(kLogTarget);
  return instance;
}

// The integer index is compared first, so a differing index settles the answer without comparing
// the id strings.
bool same_item(const ItemKey& a, const ItemKey& b) { return a.second == b.second && a.first == b.first; }

bool holds_output(const BufferedCitationPart& p, const OutputKey& key) {
  return std::find(p.output_keys.begin(), p.output_keys.end(), key) != p.output_keys.end();
}

bool holds_item(const BufferedCitationPart& p, const ItemKey& key) {
  return std::any_of(p.item_keys.begin(), p.item_keys.end(), [&](const ItemKey& k) { return same_item(k, key); });
}

// A list of JSON values without repeats, looked up by hash first: k citations cost O(k), not
// O(k²) comparisons of whole objects.
class UniqueValues {
 public:
  // Indexes the values already in the vector, repeats included. The vector is borrowed: it must
  // outlive this object, and a value pushed past add() would not be found by later lookups.
  explicit UniqueValues(std::vector<json::value>& values) : values_(values) {
    for (std::size_t i = 0; i < values_.size(); ++i) by_hash_.emplace(hash(values_[i]), i);
  }
  bool contains(const json::value& v) const { return find(v, hash(v)); }
  // Appends `v` unless an equal value is there; whether it was appended.
  bool add(const json::value& v) {
    const std::size_t h = hash(v);
    if (find(v, h)) return false;
    // The size before the push is the index the new value is about to get, so this line must
    // precede push_back.
    by_hash_.emplace(h, values_.size());
    values_.push_back(v);
    return true;
  }

 private:
  static std::size_t hash(const json::value& v) { return std::hash<json::value>{}(v); }
  // Equal hashes do not prove equal values, so every candidate with this hash is compared in full.
  bool find(const json::value& v, std::size_t h) const {
    for (auto [it, end] = by_hash_.equal_range(h); it != end; ++it) {
      if (values_[it->second] == v) return true;
    }
    return false;
  }

  // Held by reference so that add() fills the caller's own vector; callers pass a result list and
  // then return or render that same list.
  std::vector<json::value>& values_;
  std::unordered_multimap<std::size_t, std::size_t> by_hash_;
};

// Records `values` at the current end of the part's text, each unless it is already there.
template <class Values>
void append_annotations(BufferedCitationPart& part, const Values& values) {
  // Repeats are judged at the current end alone. A citation recorded at character 5 is recorded
  // again at 9 if the text has grown since, because the position is part of what is kept.
  std::vector<json::value> at_end;
  for (const BufferedCitationAnnotation& a : part.annotations) {
    if (a.text_chars == part.chars) at_end.push_back(a.annotation);
  }
  UniqueValues present(at_end);
  for (const json::value& v : values) {
    if (present.add(v)) part.annotations.push_back({v, part.chars, false});
  }
}

// The values of the part's annotations that went out.
std::vector<json::value> emitted_values(const BufferedCitationPart& part) {
  std::vector<json::value> out;
  for (const BufferedCitationAnnotation& a : part.annotations) {
    if (a.emitted) out.push_back(a.annotation);
  }
  return out;
}

// The "annotations" array of a content part, if it has one.
const json::array* annotations_of(const json::value& part) {
  const json::value* a = value_member(part, "annotations");
  return a != nullptr ? a->if_array() : nullptr;
}

// The sources line alone: the citations rendered over no text.
std::string sources_line(const std::vector<json::value>& annotations) {
  return url_citations::text_with_url_citations("", annotations);
}

// `text`, then a blank line and `sources` when both are non-empty.
std::optional<std::string> text_and_sources(std::string text, const std::string& sources) {
  if (sources.empty()) return text.empty() ? std::nullopt : std::optional<std::string>(std::move(text));
  if (text.empty()) return sources;
  text += "\n\n";
  text += sources;
  return text;
}

// Searches from the back, so the newest live part wins when several hold the same key. An empty
// vector gives nullopt, since the index is tested before it is decremented.
std::optional<std::size_t> last_live(const std::vector<BufferedCitationPart>& parts, auto&& holds) {
  for (std::size_t i = parts.size(); i-- > 0;) {
    if (parts[i].live() && holds(parts[i])) return i;
  }
  return std::nullopt;
}

}  // namespace

// ---- BufferedCitationPart ----

void BufferedCitationPart::set_text(std::string_view value) {
  // Replaces the text and recounts its characters but leaves emitted_len and the annotation
  // positions alone; a caller that shortens or swaps the text has to account for both.
  text.assign(value);
  chars = char_count(text);
}

// Counts the added piece alone, so a long run of small deltas does not rescan the whole text each
// time.
void BufferedCitationPart::append_text(std::string_view more) {
  text.append(more);
  chars += char_count(more);
}

// The comparison is >= because text can shrink below emitted_len when a finished element consumes
// it. A part with neither text nor annotations counts as fully emitted, so it renders nothing.
bool BufferedCitationPart::fully_emitted() const {
  return emitted_len >= text.size() &&
         std::all_of(annotations.begin(), annotations.end(), [](const auto& a) { return a.emitted; });
}

// Folds a full-text snapshot into text that may already be partly released. With "Hello" held,
// "Hello world" appends " world" and "Hel" changes nothing. A diverging snapshot replaces the text
// outright while nothing is released.
void BufferedCitationPart::merge_snapshot(std::string_view snapshot) {
  const std::string_view x = text;
  if (snapshot.starts_with(x)) {
    if (snapshot.size() > x.size()) append_text(snapshot.substr(x.size()));
    return;
  }
  if (x.starts_with(snapshot)) return;
  if (emitted_len == 0) {
    set_text(snapshot);
    return;
  }
  // Released text is never contradicted.
  const std::size_t n = std::min(x.size(), emitted_len);
  // A diverging snapshot is taken after a release if it is longer and repeats the released bytes.
  // With "Hello" held and 3 bytes sent, "Help me" replaces it, while "Help" is too short and is
  // ignored.
  if (snapshot.size() > x.size() && snapshot.substr(0, n) == x.substr(0, n)) set_text(snapshot);
}

// The position is the text length at the time of the call, so a citation must be recorded after
// the text it follows. The same value at the same position is dropped.
void BufferedCitationPart::append_annotation(const json::value& annotation) {
  for (const BufferedCitationAnnotation& a : annotations) {
    if (a.text_chars == chars && a.annotation == annotation) return;
  }
  annotations.push_back({annotation, chars, false});
}

// ---- Keys and parts ----

CitationKeys BufferedCitationTextState::keys(const json::value& data) {
  const EventTextKeys k = event_text_keys(data);
  CitationKeys keys;
  keys.output = k.output;
  // The item id is copied into a string of its own, so the key can be stored in a part and outlast
  // the event.
  if (k.item) keys.item = ItemKey(std::string(k.item->first), k.item->second);
  return keys;
}

std::optional<std::size_t> BufferedCitationTextState::last_live_with_output(const OutputKey& key) const {
  return last_live(parts, [&](const BufferedCitationPart& p) { return holds_output(p, key); });
}

std::optional<std::size_t> BufferedCitationTextState::last_live_with_item(const ItemKey& key) const {
  return last_live(parts, [&](const BufferedCitationPart& p) { return holds_item(p, key); });
}

// Returns an index, not a reference: growing the vector may move the parts, so a reference taken
// before this call must not be used after it.
std::size_t BufferedCitationTextState::push_part(const CitationKeys& keys, bool unkeyed) {
  BufferedCitationPart part;
  if (keys.output) part.output_keys.push_back(*keys.output);
  if (keys.item) part.item_keys.push_back(*keys.item);
  part.unkeyed = unkeyed;
  parts.push_back(std::move(part));
  return parts.size() - 1;
}

void BufferedCitationTextState::bind_keys(std::size_t index, const CitationKeys& keys) {
  if (index >= parts.size() || parts[index].merged) return;
  BufferedCitationPart& p = parts[index];
  if (keys.output && !holds_output(p, *keys.output)) p.output_keys.push_back(*keys.output);
  if (keys.item && !holds_item(p, *keys.item)) p.item_keys.push_back(*keys.item);
  // A key learned after part of the text went out must also enter the emitted sets, or
  // keys_emitted would not recognise it.
  const bool released = p.emitted_len != 0 || std::any_of(p.annotations.begin(), p.annotations.end(),
                                                          [](const auto& a) { return a.emitted; });
  if (!released) return;
  if (keys.output) emitted_output_keys.insert(*keys.output);
  if (keys.item) emitted_item_keys.insert(*keys.item);
}

// Tells whether the two keys of one event point to different content. If output (0,0) is bound to
// item ("a",0), an event with (0,0) and ("b",0) conflicts. A part that has no key of the other
// kind is no conflict, as it can still learn one.
bool BufferedCitationTextState::key_pair_conflicts(const std::vector<BufferedCitationPart>& parts,
                                                   const CitationKeys& keys) {
  if (!keys.output || !keys.item) return false;
  if (auto o = last_live(parts, [&](const BufferedCitationPart& p) { return holds_output(p, *keys.output); })) {
    const BufferedCitationPart& p = parts[*o];
    if (!p.item_keys.empty() && !holds_item(p, *keys.item)) return true;
  }
  if (auto i = last_live(parts, [&](const BufferedCitationPart& p) { return holds_item(p, *keys.item); })) {
    const BufferedCitationPart& p = parts[*i];
    if (!p.output_keys.empty() && !holds_output(p, *keys.output)) return true;
  }
  return false;
}

// Not a plain lookup: when the output key finds one part and the item key another, this event
// proves they are the same content and the two are joined. Indices and references taken earlier
// may then name a merged part. A conflicting pair yields nullopt, just like an unknown key.
std::optional<std::size_t> BufferedCitationTextState::existing_keyed_part_index(const CitationKeys& keys) {
  if (key_pair_conflicts(parts, keys)) return std::nullopt;
  if (!keys.output) return keys.item ? last_live_with_item(*keys.item) : std::nullopt;
  const std::optional<std::size_t> o = last_live_with_output(*keys.output);
  if (!keys.item) return o;
  const std::optional<std::size_t> i = last_live_with_item(*keys.item);
  if (!i) return o;
  if (!o) return i;
  if (*o == *i) return o;
  // The lower index survives, so the joined text keeps the earlier place in the release order.
  return join_parts(std::min(*o, *i), std::max(*o, *i));
}

// Folds part `high` into part `low` and returns `low`. The two must differ. The views below point
// into the parts' own strings, so the joined text and the emitted length are worked out before
// either string changes.
std::size_t BufferedCitationTextState::join_parts(std::size_t low, std::size_t high) {
  BufferedCitationPart& a = parts[low];
  BufferedCitationPart& b = parts[high];
  const std::string_view at = a.text;
  const std::string_view bt = b.text;
  const std::string_view a_sent = at.substr(0, std::min(at.size(), a.emitted_len));
  const std::string_view b_sent = bt.substr(0, std::min(bt.size(), b.emitted_len));

  std::string joined;
  bool concatenation = false;
  // Two parts that both grew from deltas are two stretches of one stream and are concatenated even
  // if one contains the other: "ab" and "abc" give "ababc". Where a snapshot is involved,
  // containment means overlap, and the longer text "abc" is kept.
  if (a.has_deltas && b.has_deltas) {
    joined = std::string(at) + std::string(bt);
    concatenation = !at.empty() && !bt.empty();
  } else if (at.empty()) {
    joined = bt;
  } else if (bt.empty()) {
    joined = at;
  } else if (bt.find(at) != std::string_view::npos) {
    joined = bt;
  } else if (at.find(bt) != std::string_view::npos) {
    joined = at;
  } else {
    joined = std::string(at) + std::string(bt);
    concatenation = true;
  }
  const std::string_view m = joined;

  // Finds how many leading bytes of the joined text have already gone out: the longer of the two
  // sent prefixes that the joined text really starts with, or 0 if it starts with neither.
  std::size_t emitted = 0;
  if (m.starts_with(a_sent)) {
    emitted = a_sent.size();
    if (m.starts_with(b_sent)) emitted = std::max(emitted, b_sent.size());
  } else if (m.starts_with(b_sent)) {
    emitted = b_sent.size();
  }
  // When the first text was sent whole, the sent start of the second follows on directly. With
  // "Hello " sent and 3 bytes of "world" sent, the count rises from 6 to 9, leaving "ld" to
  // release.
  if (concatenation && a.emitted_len == at.size()) {
    const std::size_t with_b = at.size() + b_sent.size();
    if (with_b > emitted && m.substr(0, with_b).substr(at.size()) == b_sent) emitted = with_b;
  }

  // Comes before the annotations are moved, because they are placed at a.chars, the end of the
  // joined text.
  if (m.size() != at.size() || m != at) a.set_text(m);
  a.emitted_len = emitted;
  for (BufferedCitationAnnotation& moved : b.annotations) {
    auto same = std::find_if(a.annotations.begin(), a.annotations.end(),
                             [&](const BufferedCitationAnnotation& x) { return x.annotation == moved.annotation; });
    // The same citation in both parts becomes one entry, whatever its position, and counts as
    // released if either copy was; otherwise it would go out a second time.
    if (same != a.annotations.end()) {
      same->emitted = same->emitted || moved.emitted;
    } else {
      a.annotations.push_back({std::move(moved.annotation), a.chars, moved.emitted});
    }
  }
  b.annotations.clear();
  for (const OutputKey& k : b.output_keys) {
    if (!holds_output(a, k)) a.output_keys.push_back(k);
  }
  for (const ItemKey& k : b.item_keys) {
    if (!holds_item(a, k)) a.item_keys.push_back(k);
  }
  a.unkeyed = a.unkeyed || b.unkeyed;
  a.has_deltas = a.has_deltas || b.has_deltas;
  // The absorbed part stays in place so that other indices do not shift. Its annotations are gone
  // and its text is counted as sent, so it has nothing left to release.
  b.merged = true;
  b.emitted_len = b.text.size();
  // Both cursors must follow the text to the surviving part, or later keyless events would land in
  // the merged one.
  if (open_part == high) open_part = low;
  if (pending_unkeyed_part == high) pending_unkeyed_part = low;
  if (a.emitted_len != 0) {
    emitted_output_keys.insert(a.output_keys.begin(), a.output_keys.end());
    emitted_item_keys.insert(a.item_keys.begin(), a.item_keys.end());
  }
  return low;
}

// Decides whether an event's keys may claim a part they did not find by lookup. A keyless part
// must be flagged unkeyed. A keyed part must share one key and must not contradict the other: a
// part with output (0,0) accepts (0,0) with ("a",0), but not ("a",0) alone.
bool BufferedCitationTextState::keys_allow_open_part_adoption(const BufferedCitationPart& part,
                                                              const CitationKeys& keys) {
  if (!part.has_keys()) return part.unkeyed;
  const bool output_bound = keys.output && holds_output(part, *keys.output);
  const bool item_bound = keys.item && holds_item(part, *keys.item);
  if (!output_bound && !item_bound) return false;
  if (keys.output && !part.output_keys.empty() && !output_bound) return false;
  if (keys.item && !part.item_keys.empty() && !item_bound) return false;
  return true;
}

std::optional<std::size_t> BufferedCitationTextState::resolve_keyed_part(const CitationKeys& keys,
                                                                         bool adoption_allowed,
                                                                         std::optional<std::string_view> snapshot) {
  // Checked separately because the lookup below also answers nullopt for a conflict, which would
  // be taken for an unknown key and start a new part.
  if (key_pair_conflicts(parts, keys)) return std::nullopt;
  std::optional<std::size_t> chosen = existing_keyed_part_index(keys);
  if (!chosen && adoption_allowed && open_part && *open_part < parts.size() && parts[*open_part].live() &&
      keys_allow_open_part_adoption(parts[*open_part], keys)) {
    chosen = open_part;
  }
  // A closed keyless part is claimed on the evidence of its text, so a snapshot is required, and
  // one text must be a prefix of the other unless the part is still empty. Without a snapshot, the
  // event gets a new part instead.
  if (!chosen && snapshot && pending_unkeyed_part && *pending_unkeyed_part < parts.size()) {
    const BufferedCitationPart& q = parts[*pending_unkeyed_part];
    if (q.live() && !q.fully_emitted() && q.unkeyed && keys_allow_open_part_adoption(q, keys) &&
        (q.text.empty() || std::string_view(q.text).starts_with(*snapshot) || snapshot->starts_with(q.text))) {
      chosen = pending_unkeyed_part;
    }
  }
  if (!chosen) chosen = push_part(keys, false);
  bind_keys(*chosen, keys);
  return chosen;
}

// The index must be valid, as it is not checked here. The has_deltas flag later makes join_parts
// concatenate rather than look for overlap.
void BufferedCitationTextState::append_delta(std::size_t index, std::string_view delta) {
  BufferedCitationPart& p = parts[index];
  p.append_text(delta);
  p.has_deltas = true;
}

// Clears the open part and, if it is live and unkeyed, remembers it as pending in place of any
// earlier one. A part not flagged unkeyed needs no such cursor, since events reach it by its keys.
void BufferedCitationTextState::close_open_part() {
  const std::optional<std::size_t> open = std::exchange(open_part, std::nullopt);
  if (open && *open < parts.size() && parts[*open].live() && parts[*open].unkeyed) pending_unkeyed_part = open;
}

// ---- Recording events ----

bool BufferedCitationTextState::record_part(const json::value& data, const json::value& part, bool terminal) {
  const CitationKeys k = keys(data);
  const json::string* text = string_member(part, "text");
  const json::array* annotations = annotations_of(part);
  if (k.any()) {
    bool adoption = terminal;
    if (!terminal && open_part) {
      // A new keyed part may take over an open part that is still empty. One that already has text
      // is closed first, so the new event does not extend it merely because it was open.
      if (*open_part < parts.size() && !parts[*open_part].text.empty()) {
        close_open_part();
      } else if (*open_part < parts.size()) {
        adoption = true;
      }
    }
    std::optional<std::string_view> snapshot;
    if (text != nullptr && !text->empty()) snapshot = std::string_view(*text);
    const std::optional<std::size_t> index = resolve_keyed_part(k, adoption, snapshot);
    if (!index) return false;
    if (snapshot) parts[*index].merge_snapshot(*snapshot);
    if (annotations != nullptr) append_annotations(parts[*index], *annotations);
    if (!terminal) {
      open_part = index;
    } else if (open_part == index) {
      // The end of some other part leaves the open one open, so its later keyless events still
      // find it.
      close_open_part();
    }
    return true;
  }
  if (terminal) {
    if (text != nullptr && !text->empty()) {
      if (!finish_unkeyed_text(*text)) return false;
    } else {
      close_open_part();
    }
    // Runs after the text is settled, so the citations are placed at the end of the final text. A
    // keyless open part has just become the pending one through close_open_part.
    if (annotations != nullptr && pending_unkeyed_part && *pending_unkeyed_part < parts.size()) {
      append_annotations(parts[*pending_unkeyed_part], *annotations);
    }
    return true;
  }
  // A keyless start carries nothing to match on, so it opens a new part; the previous open part
  // may still be reached as the pending one.
  close_open_part();
  const std::size_t index = push_part({}, true);
  open_part = index;
  if (text != nullptr && !text->empty()) parts[index].merge_snapshot(*text);
  if (annotations != nullptr) append_annotations(parts[index], *annotations);
  return true;
}

// A keyed citation whose keys conflict is dropped. A keyless one goes to the open part, then to
// the pending one, and otherwise opens a new part, so a citation that arrives before its text has
// a place to wait.
void BufferedCitationTextState::record_annotation(const json::value& data, const json::value& annotation) {
  const CitationKeys k = keys(data);
  if (k.any()) {
    if (const std::optional<std::size_t> index = resolve_keyed_part(k, true, std::nullopt)) {
      parts[*index].append_annotation(annotation);
    }
    return;
  }
  std::optional<std::size_t> index;
  if (open_part && *open_part < parts.size()) {
    index = open_part;
  } else if (pending_unkeyed_part && *pending_unkeyed_part < parts.size()) {
    index = pending_unkeyed_part;
  } else {
    index = push_part({}, true);
    open_part = index;
  }
  parts[*index].append_annotation(annotation);
}

void BufferedCitationTextState::finish_event_part(const json::value& data) {
  const CitationKeys k = keys(data);
  if (key_pair_conflicts(parts, k)) return;
  if (!k.any()) {
    close_open_part();
    return;
  }
  // The lookup may join two parts and move open_part to the survivor, so the comparison has to
  // follow it.
  const std::optional<std::size_t> index = existing_keyed_part_index(k);
  if (index && index == open_part) close_open_part();
}

// Matches a keyless end-of-text snapshot to held or released text. True means it was recorded or
// was already covered, false that it was refused. `t` must not be empty, since an empty string is
// found in any text.
bool BufferedCitationTextState::finish_unkeyed_text(std::string_view t) {
  if (!open_part || *open_part >= parts.size()) {
    if (pending_unkeyed_part && *pending_unkeyed_part < parts.size()) {
      BufferedCitationPart& p = parts[*pending_unkeyed_part];
      if (p.live() && p.unkeyed) {
        // With no part open, a snapshot contained in the pending part is a repeat and adds
        // nothing; one that extends it supplies the missing end. Other text becomes a new part
        // that is pending from the start.
        if (p.text.find(t) != std::string::npos) return true;
        if (t.starts_with(p.text)) {
          p.merge_snapshot(t);
          return true;
        }
      }
    }
    const std::size_t index = push_part({}, true);
    parts[index].set_text(t);
    pending_unkeyed_part = index;
    return true;
  }
  const std::size_t a = *open_part;
  const std::string_view x = parts[a].text;
  if (x == t) {
    close_open_part();
    return true;
  }
  const std::string_view u = unkeyed_emitted_text;
  // The snapshot equals what was already released without keys, so recording it would send it
  // again.
  if (u == t) return false;
  // The snapshot may span the released text and the open part. With "Hello " released and "wor"
  // open, "Hello world" leaves "world", which completes the open part. If the remainder and the
  // open text disagree, the snapshot is refused.
  if (!u.empty() && t.size() > u.size() && t.starts_with(u)) {
    const std::string_view rest = t.substr(u.size());
    if (!x.empty() && !x.starts_with(rest) && !rest.starts_with(x)) return false;
    parts[a].merge_snapshot(rest);
    close_open_part();
    return true;
  }
  const bool fits = x.empty() || x.starts_with(t) || t.starts_with(x);
  const bool other_pending_equal = pending_unkeyed_part && *pending_unkeyed_part < parts.size() &&
                                   *pending_unkeyed_part != a && parts[*pending_unkeyed_part].live() &&
                                   parts[*pending_unkeyed_part].unkeyed && parts[*pending_unkeyed_part].text == t;
  // Another pending part already holds exactly this text, so the snapshot is taken to belong there
  // unless the open part has text of its own that fits.
  if (other_pending_equal) {
    if (x.empty() || !fits) return false;
  } else if (!u.empty() && !fits) {
    return false;
  }
  parts[a].merge_snapshot(t);
  close_open_part();
  return true;
}

// ---- Releasing ----

void BufferedCitationTextState::mark_part_emitted(std::size_t index) {
  if (index >= parts.size() || parts[index].merged) return;
  BufferedCitationPart& p = parts[index];
  p.emitted_len = p.text.size();
  for (BufferedCitationAnnotation& a : p.annotations) a.emitted = true;
  emitted_output_keys.insert(p.output_keys.begin(), p.output_keys.end());
  emitted_item_keys.insert(p.item_keys.begin(), p.item_keys.end());
  if (open_part == index) close_open_part();
}

// The keys are recorded even if no part holds them, so that render_message_part skips a later
// finished element with the same keys.
void BufferedCitationTextState::mark_emitted(const CitationKeys& k) {
  if (key_pair_conflicts(parts, k)) return;
  if (k.output) emitted_output_keys.insert(*k.output);
  if (k.item) emitted_item_keys.insert(*k.item);
  if (const std::optional<std::size_t> index = existing_keyed_part_index(k)) {
    bind_keys(*index, k);
    mark_part_emitted(*index);
  }
}

// Returns the unreleased text and citations of one part and marks them released, so a second call
// without new content gives nullopt. For a part without keys it also extends the log that
// render_message_part matches against.
std::optional<std::string> BufferedCitationTextState::render_part_pending(std::size_t index) {
  if (index >= parts.size() || parts[index].merged || parts[index].fully_emitted()) return std::nullopt;
  BufferedCitationPart& p = parts[index];
  const std::size_t n = std::min(p.text.size(), p.emitted_len);
  const std::string rest = p.text.substr(n);
  std::vector<json::value> pending;
  UniqueValues unique_pending(pending);
  for (const BufferedCitationAnnotation& a : p.annotations) {
    if (!a.emitted) unique_pending.add(a.annotation);
  }
  if (!p.has_keys()) {
    // Characters are counted once per release: of the released prefix and of the rest.
    const std::size_t base = unkeyed_emitted_chars;
    const std::size_t sent_chars = n == 0 ? 0 : char_count(std::string_view(p.text).substr(0, n));
    const std::size_t rest_chars = p.chars - std::min(p.chars, sent_chars);
    unkeyed_emitted_text += rest;
    unkeyed_emitted_chars += rest_chars;
    for (const BufferedCitationAnnotation& a : p.annotations) {
      if (a.emitted) continue;
      // Converts a position in the part into one in the log. With 10 characters logged, 4 of the
      // part's 9 sent and a citation at 7, it lies 3 into the rest, at 13. A citation within the
      // sent text is placed at the start of the rest.
      const std::size_t into_rest = a.text_chars > sent_chars ? a.text_chars - sent_chars : 0;
      const std::size_t position = base + std::min(into_rest, rest_chars);
      const bool present = std::any_of(
          unkeyed_emitted_annotations.begin(), unkeyed_emitted_annotations.end(),
          [&](const BufferedCitationAnnotation& e) { return e.text_chars == position && e.annotation == a.annotation; });
      if (!present) unkeyed_emitted_annotations.push_back({a.annotation, position, true});
    }
  }
  // Must follow both loops above, which tell new citations by their emitted flag.
  mark_part_emitted(index);
  // A release from the start of the text renders text and citations together. A continuation, or a
  // release of citations alone, adds just the sources line, because the earlier text is already
  // out.
  if (n == 0 && !rest.empty()) return url_citations::text_with_url_citations(rest, pending);
  return text_and_sources(rest, sources_line(pending));
}

// Goes in index order, which is the order in which the parts were first seen.
std::vector<std::string> BufferedCitationTextState::render_pending_parts() {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (std::optional<std::string> text = render_part_pending(i)) texts.push_back(std::move(*text));
  }
  return texts;
}

// Gathers the unsent citations for a finished element: first the element's own, then those waiting
// in live parts that share either key. Several parts can match, so the sent values of all of them
// are collected before anything is chosen.
std::vector<json::value> BufferedCitationTextState::collect_annotations(const std::vector<BufferedCitationPart>& parts,
                                                                        const CitationKeys& k,
                                                                        const json::value& content_part) {
  auto selected = [&](const BufferedCitationPart& p) {
    return p.live() && ((k.output && holds_output(p, *k.output)) || (k.item && holds_item(p, *k.item)));
  };
  std::vector<json::value> sent_values;
  for (const BufferedCitationPart& p : parts) {
    if (!selected(p)) continue;
    for (json::value& v : emitted_values(p)) sent_values.push_back(std::move(v));
  }
  const UniqueValues sent(sent_values);
  std::vector<json::value> out;
  UniqueValues unique_out(out);
  if (const json::array* given = annotations_of(content_part)) {
    for (const json::value& a : *given) {
      if (!sent.contains(a)) unique_out.add(a);
    }
  }
  for (const BufferedCitationPart& p : parts) {
    if (!selected(p)) continue;
    for (const BufferedCitationAnnotation& a : p.annotations) {
      if (!a.emitted) unique_out.add(a.annotation);
    }
  }
  return out;
}

namespace {

// Takes the citations lying within the first `chars` characters and rebases the others to the text
// that remains. With chars 5 and positions 3, 5 and 8, the first two are taken and the third
// becomes 3. `take_all` is for text consumed whole, where no remainder is left to hold a citation.
std::vector<json::value> consume_annotations(std::vector<BufferedCitationAnnotation>& list, std::size_t chars,
                                             bool take_all) {
  std::vector<json::value> taken;
  UniqueValues unique_taken(taken);
  std::vector<BufferedCitationAnnotation> kept;
  for (BufferedCitationAnnotation& a : list) {
    if (take_all || a.text_chars <= chars) {
      unique_taken.add(a.annotation);
    } else {
      a.text_chars -= chars;
      kept.push_back(std::move(a));
    }
  }
  list = std::move(kept);
  return taken;
}

}  // namespace

std::vector<json::value> BufferedCitationTextState::consume_part_annotations(BufferedCitationPart& part,
                                                                             std::size_t chars, bool take_all) {
  return consume_annotations(part.annotations, chars, take_all);
}

std::vector<json::value> BufferedCitationTextState::consume_emitted_unkeyed_annotations(std::size_t chars,
                                                                                        bool take_all) {
  return consume_annotations(unkeyed_emitted_annotations, chars, take_all);
}

// Removes from the first unreleased keyless part the text that a finished element is about to
// send, and returns the citations that go with it. Without this, the same words would be released
// again with the pending parts.
std::vector<json::value> BufferedCitationTextState::reconcile_unkeyed_terminal_text(std::string_view t, bool enabled) {
  if (!enabled) return {};
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const BufferedCitationPart& p = parts[i];
    if (p.live() && !p.fully_emitted() && p.unkeyed && !p.has_keys() && !p.text.empty()) {
      found = i;
      break;
    }
  }
  if (!found) return {};
  BufferedCitationPart& p = parts[*found];
  // A copy, because set_text below overwrites the string while its tail is still being read.
  const std::string x = p.text;
  if (std::string_view(x).starts_with(t)) {
    const bool whole = x.size() == t.size();
    std::vector<json::value> taken = consume_part_annotations(p, char_count(t), whole);
    // The tail stays pending for the next element: with "Hello world" held and "Hello " finished,
    // "world" remains and its citations have moved back by 6.
    p.set_text(std::string_view(x).substr(t.size()));
    if (whole) mark_part_emitted(*found);
    return taken;
  }
  // The element covers the held text and more, so the part is emptied and closed out, and the
  // element supplies all of the words.
  if (t.starts_with(x)) {
    std::vector<json::value> taken = consume_part_annotations(p, p.chars, true);
    p.set_text("");
    mark_part_emitted(*found);
    return taken;
  }
  logger()->warn(kUnmatchedTerminalText);
  // The held text is given up unrendered in favour of the element's, so it must be marked released
  // or it would still go out later.
  mark_part_emitted(*found);
  return {};
}

// Records text the caller is sending itself as a released part, so a repeat of the element under
// the same keys finds it and yields at most what is new. Without keys there is nothing to find it
// by, and nothing is stored.
void BufferedCitationTextState::remember_rendered_terminal_part(std::string_view t,
                                                                const std::vector<json::value>& annotations,
                                                                const CitationKeys& k) {
  if (!k.any() || key_pair_conflicts(parts, k)) return;
  std::optional<std::size_t> index = existing_keyed_part_index(k);
  if (!index) index = push_part(k, false);
  bind_keys(*index, k);
  parts[*index].merge_snapshot(t);
  append_annotations(parts[*index], annotations);
  mark_part_emitted(*index);
}

bool BufferedCitationTextState::keys_emitted(const CitationKeys& k) const {
  return (k.output && emitted_output_keys.contains(*k.output)) || (k.item && emitted_item_keys.contains(*k.item));
}

// Returns what a finished message element still has to add to the answer, or nullopt if its keys
// conflict, it has no text or nothing is new. A held part with matching unreleased text is tried
// first, then the log of keyless releases, then any held part, and last the element is rendered as
// new.
std::optional<std::string> BufferedCitationTextState::render_message_part(const json::value& content_part,
                                                                          std::optional<std::uint64_t> output_index,
                                                                          std::optional<std::string_view> item_id,
                                                                          std::uint64_t content_index) {
  CitationKeys k;
  if (output_index) k.output = OutputKey(*output_index, content_index);
  if (item_id) k.item = ItemKey(std::string(*item_id), content_index);
  if (key_pair_conflicts(parts, k)) return std::nullopt;
  const std::optional<std::size_t> e = existing_keyed_part_index(k);
  const json::string* text = string_member(content_part, "text");
  if (text == nullptr || text->empty()) return std::nullopt;
  const std::string_view t = *text;
  std::vector<json::value> given;
  if (const json::array* a = annotations_of(content_part)) given.assign(a->begin(), a->end());

  // The element's text and citations folded into the held part, whose unreleased rest is the
  // answer. A citation the part already released is not taken again: the finished element lists
  // it at the end of its text, where it would count as new and go out a second time.
  auto fold_into_e = [&](std::optional<std::string_view> snapshot, const std::vector<json::value>* skip) {
    bind_keys(*e, k);
    BufferedCitationPart& held = parts[*e];
    if (snapshot) held.merge_snapshot(*snapshot);
    std::vector<json::value> released_values = emitted_values(held);
    const UniqueValues released(released_values);
    std::vector<json::value> skipped_values = skip != nullptr ? *skip : std::vector<json::value>();
    const UniqueValues skipped(skipped_values);
    std::vector<json::value> taken;
    for (const json::value& a : given) {
      if (!skipped.contains(a) && !released.contains(a)) taken.push_back(a);
    }
    append_annotations(held, taken);
    return render_part_pending(*e);
  };

  if (e) {
    const BufferedCitationPart& p = parts[*e];
    // Preferred over the log because keys identify the part; the prefix test keeps an element with
    // different text from being folded in at this point.
    if (!p.fully_emitted() && (p.text.empty() || std::string_view(p.text).starts_with(t) || t.starts_with(p.text))) {
      return fold_into_e(t, nullptr);
    }
  }

  if (!unkeyed_emitted_text.empty()) {
    const std::string_view u = unkeyed_emitted_text;
    std::optional<std::vector<json::value>> consumed;
    std::optional<std::string> rest;
    // Finished elements use up the log from its front. With "Hello world" logged, the element
    // "Hello " removes 6 bytes and leaves "world" for the next one. The log's characters and
    // citation positions shrink with it.
    if (u.starts_with(t)) {
      const std::size_t t_chars = char_count(t);
      consumed = consume_emitted_unkeyed_annotations(t_chars, t.size() == u.size());
      unkeyed_emitted_text.erase(0, t.size());
      unkeyed_emitted_chars -= std::min(unkeyed_emitted_chars, t_chars);
    } else if (t.starts_with(u)) {
      // The element goes beyond the log, so the logged text and its citations are used up and the
      // remainder is what the client has yet to receive.
      consumed = consume_emitted_unkeyed_annotations(unkeyed_emitted_chars, true);
      if (t.size() > u.size()) rest = std::string(t.substr(u.size()));
      unkeyed_emitted_text.clear();
      unkeyed_emitted_chars = 0;
    }
    if (consumed) {
      const std::vector<json::value>& d = *consumed;
      const UniqueValues in_d(*consumed);
      std::vector<json::value> m;
      // Citations that went out with the logged text are left out, so `m` holds the ones that are
      // new with this element.
      for (const json::value& a : given) {
        if (!in_d.contains(a)) m.push_back(a);
      }
      if (!rest) {
        if (e && !parts[*e].fully_emitted()) return fold_into_e(std::nullopt, nullptr);
        remember_rendered_terminal_part(t, given, k);
        const std::string sources = sources_line(m);
        return sources.empty() ? std::nullopt : std::optional<std::string>(sources);
      }
      // The held part receives the remainder alone, and the citations already released through the
      // log are passed as ones to skip.
      if (e) return fold_into_e(std::string_view(*rest), &d);
      UniqueValues unique_m(m);
      // The remainder may also be waiting in a keyless part. Clearing it there before the
      // remainder is returned keeps it from being released twice; its citations are added straight
      // to `m`.
      for (const json::value& a : reconcile_unkeyed_terminal_text(*rest, k.any())) unique_m.add(a);
      std::vector<json::value> remembered = given;
      UniqueValues unique_remembered(remembered);
      for (const json::value& a : m) unique_remembered.add(a);
      // The element's full text is stored, not just the remainder, because a repeat of the element
      // would carry the full text.
      remember_rendered_terminal_part(t, remembered, k);
      return text_and_sources(std::move(*rest), sources_line(m));
    }
  }

  // Covers a part that is fully released or whose text differs. If "Hi" was released, a repeat of
  // "Hi" without new citations gives nullopt, and "Hi there" gives " there".
  if (e) return fold_into_e(t, nullptr);
  // No live part holds these keys, but their text was already marked as sent, so the element is a
  // repeat.
  if (keys_emitted(k)) return std::nullopt;
  std::vector<json::value> annotations = collect_annotations(parts, k, content_part);
  UniqueValues unique_annotations(annotations);
  for (const json::value& a : reconcile_unkeyed_terminal_text(t, k.any())) unique_annotations.add(a);
  std::string rendered = url_citations::text_with_url_citations(t, annotations);
  // Stored as already released, so a later event with these keys does not send the text again.
  remember_rendered_terminal_part(t, annotations, k);
  return rendered;
}

}  // namespace vevodaz::proxy::providers::streaming_responses
