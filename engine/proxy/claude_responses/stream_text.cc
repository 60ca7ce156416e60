// Text and refusals of a Responses stream: what was streamed per content part, and the text
// events that open, fill and stop Anthropic text blocks.
#include "engine/proxy/claude_responses/stream_text.h"

#include <algorithm>
#include <utility>

#include <boost/json/array.hpp>

#include "engine/core/log.h"
#include "engine/proxy/claude_responses/stream_state.h"
#include "engine/proxy/claude_responses/url_citations.h"
#include "engine/proxy/claude_responses/web_search_bridge.h"
#include "engine/proxy/claude_responses/stream.h"

namespace vevodaz::proxy::providers::streaming_responses {
namespace {

namespace json = boost::json;

constexpr std::string_view kDidNotExtend =
    "[Claude/Responses] Terminal text did not extend the streamed text; avoiding duplicate replay";
constexpr std::string_view kCouldNotCorrelate =
    "[Claude/Responses] Could not correlate terminal text with an unkeyed streamed delta; avoiding duplicate replay";

// Looked up on first use rather than during static initialization, then kept for the life of the
// program.
const std::shared_ptr<spdlog::logger>& text_logger() {
  static const auto instance = log::get(kLogTarget);
  return instance;
}

// `x` followed by `y` is a prefix of `t`.
bool starts_with_concat(std::string_view t, std::string_view x, std::string_view y) {
  return t.size() >= x.size() + y.size() && t.starts_with(x) && t.substr(x.size()).starts_with(y);
}

// `t` is a prefix of `x` followed by `y`.
bool concat_starts_with(std::string_view x, std::string_view y, std::string_view t) {
  // A t no longer than x is settled by x alone. Otherwise x must match in full and y must begin
  // with the rest: for x "ab" and y "cd", t "abc" leaves "c".
  if (t.size() <= x.size()) return x.starts_with(t);
  return t.starts_with(x) && y.starts_with(t.substr(x.size()));
}

bool same_item_key(const ItemKey& a, const ItemKeyView& b) { return a.second == b.second && a.first == b.first; }

}  // namespace

// Both keys need a content_index, so an event without one counts as unkeyed even if it names an
// output or an item. keys.item holds a view into the event and must not outlive it.
EventTextKeys event_text_keys(const json::value& event) {
  EventTextKeys keys;
  const std::optional<std::uint64_t> content_index = index_member(event, "content_index");
  if (!content_index) return keys;
  if (const std::optional<std::uint64_t> output_index = index_member(event, "output_index")) {
    keys.output = OutputKey(*output_index, *content_index);
  }
  if (const json::string* item_id = string_member(event, "item_id")) {
    keys.item = ItemKeyView(std::string_view(*item_id), *content_index);
  }
  return keys;
}

// ---- StreamedTextState ----

std::optional<std::size_t> StreamedTextState::live_output_part(const OutputKey& key) const {
  // A merged part counts as absent. Its slot stays in parts_, because the maps and
  // last_delta_part_ hold positions that erasing would shift.
  auto it = part_by_output_key_.find(key);
  if (it == part_by_output_key_.end() || parts_[it->second].merged) return std::nullopt;
  return it->second;
}

std::optional<std::size_t> StreamedTextState::live_item_part(const ItemKeyView& key) const {
  auto it = part_by_item_key_.find(key);
  if (it == part_by_item_key_.end() || parts_[it->second].merged) return std::nullopt;
  return it->second;
}

std::optional<std::size_t> StreamedTextState::item_part(std::string_view item_id, std::uint64_t content_index) const {
  return live_item_part(ItemKeyView(item_id, content_index));
}

bool StreamedTextState::output_part_index(std::uint64_t output_index, std::uint64_t content_index) const {
  return live_output_part(OutputKey(output_index, content_index)).has_value();
}

// Tells whether the two keys of one event belong to different parts. That is so when a key's part
// already has keys of the other kind and the given one is not among them: a part known as output
// (0,0) and item ("a",0) rejects (0,0) together with ("b",0). A part with no key of the other kind
// rejects nothing, so it can still learn one.
bool StreamedTextState::key_pair_conflicts(const std::optional<OutputKey>& output,
                                           const std::optional<ItemKeyView>& item) const {
  if (!output || !item) return false;
  if (const auto a = live_output_part(*output)) {
    const auto& keys = parts_[*a].item_keys;
    if (!keys.empty() && std::none_of(keys.begin(), keys.end(), [&](const ItemKey& k) { return same_item_key(k, *item); })) {
      return true;
    }
  }
  if (const auto b = live_item_part(*item)) {
    const auto& keys = parts_[*b].output_keys;
    if (!keys.empty() && std::find(keys.begin(), keys.end(), *output) == keys.end()) return true;
  }
  return false;
}

// Moves the later part into the earlier one and returns the position that survives. The text is
// joined in order of creation, so "Hel" in part 0 and "lo" in part 2 become "Hello" in part 0. The
// maps and last_delta_part_ must be redirected as well, or lookups would end at the emptied slot.
std::size_t StreamedTextState::merge_parts(std::size_t a, std::size_t b) {
  const std::size_t low = std::min(a, b);
  const std::size_t high = std::max(a, b);
  StreamedTextPart taken = std::exchange(parts_[high], StreamedTextPart{});
  parts_[high].merged = true;
  parts_[low].text += taken.text;
  for (const OutputKey& key : taken.output_keys) {
    auto& keys = parts_[low].output_keys;
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    part_by_output_key_[key] = low;
  }
  for (ItemKey& key : taken.item_keys) {
    auto& keys = parts_[low].item_keys;
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    part_by_item_key_[std::move(key)] = low;
  }
  if (last_delta_part_ == high) last_delta_part_ = low;
  return low;
}

// Can change the state: if the keys lead to separate parts without a conflict, the event shows
// them to be one and they are merged. This happens when one delta had just an output index,
// another just an item id, and an event then brings both. nullopt means no part or a conflict;
// record_delta and missing_suffix rule out the conflict first.
std::optional<std::size_t> StreamedTextState::existing_keyed_part_index(const std::optional<OutputKey>& output,
                                                                        const std::optional<ItemKeyView>& item) {
  if (key_pair_conflicts(output, item)) return std::nullopt;
  const std::optional<std::size_t> a = output ? live_output_part(*output) : std::nullopt;
  const std::optional<std::size_t> b = item ? live_item_part(*item) : std::nullopt;
  if (a && b && *a != *b) return merge_parts(*a, *b);
  return a ? a : b;
}

// Keeps the part's key lists and the lookup maps in step. A key the part already has is left
// alone, so binding the same pair again changes nothing.
void StreamedTextState::bind_keys(std::size_t part, const std::optional<OutputKey>& output,
                                  const std::optional<ItemKeyView>& item) {
  if (part >= parts_.size() || parts_[part].merged) return;
  StreamedTextPart& p = parts_[part];
  if (output && std::find(p.output_keys.begin(), p.output_keys.end(), *output) == p.output_keys.end()) {
    p.output_keys.push_back(*output);
    part_by_output_key_[*output] = part;
  }
  if (item && std::none_of(p.item_keys.begin(), p.item_keys.end(),
                           [&](const ItemKey& k) { return same_item_key(k, *item); })) {
    ItemKey key(std::string(item->first), item->second);
    p.item_keys.push_back(key);
    part_by_item_key_.insert_or_assign(std::move(key), part);
  }
}

std::size_t StreamedTextState::push_part(const std::optional<OutputKey>& output, const std::optional<ItemKeyView>& item) {
  parts_.emplace_back();
  const std::size_t index = parts_.size() - 1;
  bind_keys(index, output, item);
  return index;
}

// Remembers text for the later comparison in missing_suffix. An empty delta leaves no trace, not
// even a new part.
void StreamedTextState::record_delta(const json::value& event, std::string_view delta) {
  if (delta.empty()) return;
  const EventTextKeys keys = event_text_keys(event);
  if (!keys.output && !keys.item) {
    // Noted at the first piece of an unkeyed run: was a keyed part receiving text just before it?
    // missing_suffix takes the joining order of keyed and unkeyed text from this.
    if (unkeyed_text_.empty()) unkeyed_follows_keyed_ = last_delta_part_.has_value();
    unkeyed_text_ += delta;
    return;
  }
  // Text under a conflicting pair is not recorded. missing_suffix returns nothing for a
  // conflicting pair either, so the finished item does not repeat it.
  if (key_pair_conflicts(keys.output, keys.item)) return;
  std::optional<std::size_t> part = existing_keyed_part_index(keys.output, keys.item);
  if (!part) part = push_part(keys.output, keys.item);
  bind_keys(*part, keys.output, keys.item);
  parts_[*part].text += delta;
  last_delta_part_ = part;
}

// Ends the run of the part that last took a delta, so unkeyed text that starts afterwards is not
// taken as following it. An unkeyed event ends whichever run is current, a keyed one just that of
// its own part.
void StreamedTextState::finish_part(const json::value& event) {
  const EventTextKeys keys = event_text_keys(event);
  if (!keys.output && !keys.item) {
    last_delta_part_.reset();
    return;
  }
  const std::optional<std::size_t> part = existing_keyed_part_index(keys.output, keys.item);
  if (part && part == last_delta_part_) last_delta_part_.reset();
}

// Returns what the client has not yet received of a finished text, and records that text as
// streamed. After the delta "Hel", the terminal "Hello" gives "lo", and asking again with the same
// keys gives nothing. When the texts cannot be reconciled the result is empty, so that nothing is
// sent twice.
std::string StreamedTextState::missing_suffix(std::string_view terminal, std::optional<std::uint64_t> output_index,
                                              std::optional<std::string_view> item_id, std::uint64_t content_index) {
  std::optional<OutputKey> output;
  if (output_index) output = OutputKey(*output_index, content_index);
  std::optional<ItemKeyView> item;
  if (item_id) item = ItemKeyView(*item_id, content_index);
  if (key_pair_conflicts(output, item)) return {};

  const std::string_view t = terminal;
  std::optional<std::size_t> part = existing_keyed_part_index(output, item);
  std::string result;
  // The part's text is a prefix of the terminal text: recording it appends only the tail.
  bool extends_part = false;
  {
    // k is the part's keyed text, t the terminal text and u the unkeyed text. k is a view into
    // parts_, so parts_ must not change until this scope is left.
    const std::string_view k = part ? std::string_view(parts_[*part].text) : std::string_view();
    std::string& u = unkeyed_text_;
    bool& follows = unkeyed_follows_keyed_;
    bool unkeyed_rules = false;

    // With no unkeyed text, the terminal must extend k, which is empty when there is no part. A
    // terminal shorter than what streamed has nothing missing; one that differs is logged and not
    // sent.
    if (u.empty()) {
      if (!part || t.starts_with(k)) {
        result = t.substr(k.size());
        extends_part = true;
      } else if (!k.starts_with(t)) {
        text_logger()->warn(kDidNotExtend);
      }
    } else if (part) {
      // The two pieces in the order they streamed. With k "Hel" followed by u "lo", the terminal
      // "Hello!" leaves "!" and uses up the unkeyed text.
      const std::string_view first = follows ? k : std::string_view(u);
      const std::string_view second = follows ? std::string_view(u) : k;
      if (starts_with_concat(t, first, second)) {
        result = t.substr(first.size() + second.size());
        u.clear();
        follows = false;
      } else if (follows && (k.starts_with(t) || t.starts_with(k))) {
        // The terminal matches the keyed text alone, so the unkeyed text that followed is kept for
        // another part: k "Hello", u " there" and t "Hello" give nothing and leave u as it is.
        if (t.starts_with(k)) {
          result = t.substr(k.size());
          extends_part = true;
        }
      } else if (concat_starts_with(first, second, t)) {
        // Here u came first and t ends within u and k together. If t lies inside u, just that much
        // is spent: u "abc" and t "ab" leave "c" for a later part. If t reaches into k, u is used
        // up.
        if (std::string_view(u).starts_with(t)) {
          u.erase(0, t.size());
        } else {
          u.clear();
          follows = false;
        }
      } else {
        unkeyed_rules = true;
      }
    } else {
      unkeyed_rules = true;
    }

    if (unkeyed_rules) {
      if (std::string_view(u).starts_with(t)) {
        u.erase(0, t.size());
      } else if (t.starts_with(u)) {
        const std::string_view rest = t.substr(u.size());
        // The rest may already have gone out as the keyed part: u "A", k "B" and t "AB" leave
        // nothing to send.
        if (!part || rest != k) result = rest;
        u.clear();
        follows = false;
      } else if (!part) {
        text_logger()->warn(kCouldNotCorrelate);
      } else if (t.starts_with(k)) {
        // The unkeyed text does not fit t, so the keyed text decides and u is left for a later
        // part.
        result = t.substr(k.size());
        extends_part = true;
      } else if (!k.starts_with(t)) {
        text_logger()->warn(kDidNotExtend);
      }
    }
  }

  // The terminal text becomes the part's record even when nothing was missing, so a repeated
  // finished text under the same keys is found as already sent. A part is created if none had
  // streamed.
  if (output || item) {
    if (!part) part = push_part(output, item);
    bind_keys(*part, output, item);
    std::string& text = parts_[*part].text;
    if (extends_part) {
      text.append(t.substr(text.size()));
    } else {
      text.assign(t);
    }
    if (last_delta_part_ == part) last_delta_part_.reset();
  }
  return result;
}

// Turns a finished message item into the texts still owed to the client, in content order. Without
// `buffered` they are the tails the deltas missed; with it, output text is rendered whole from the
// held parts or, if some of it had already streamed, completed with its tail and sources. Empty
// texts are left out.
std::vector<std::string> missing_message_text_parts(const json::value& item, std::optional<std::uint64_t> output_index,
                                                    StreamedTextState& streamed, BufferedCitationTextState* buffered) {
  std::vector<std::string> texts;
  const json::string* type = string_member(item, "type");
  if (type == nullptr || *type != "message") return texts;
  std::optional<std::string_view> item_id;
  if (const json::string* id = string_member(item, "id")) item_id = std::string_view(*id);
  const json::value* content = item.get_object().if_contains("content");
  if (content == nullptr || !content->is_array()) return texts;
  std::uint64_t c = 0;
  for (const json::value& element : content->get_array()) {
    // Counted before the skips below, so a skipped element keeps its place and the index matches
    // the content_index of the events.
    const std::uint64_t content_index = c++;
    const json::string* element_type = string_member(element, "type");
    if (element_type == nullptr) continue;
    const json::string* text = nullptr;
    if (*element_type == "refusal") {
      text = string_member(element, "refusal");
    } else if (*element_type == "output_text") {
      text = string_member(element, "text");
    }
    if (text == nullptr || text->empty()) continue;
    // Refusals take the direct path even while text is held, as their deltas did.
    if (buffered == nullptr || *element_type != "output_text") {
      std::string missing = streamed.missing_suffix(*text, output_index, item_id, content_index);
      if (!missing.empty()) texts.push_back(std::move(missing));
      continue;
    }
    // Held text: what streamed before holding began has only its tail and its sources missing.
    const std::string_view t = *text;
    const std::string& unkeyed = streamed.unkeyed_text();
    // Must be worked out before missing_suffix, which can create the part and use up the unkeyed
    // text. Unkeyed text counts when either text begins with the other, since the terminal may be
    // the shorter or the longer one.
    const bool streamed_part =
        (output_index && streamed.output_part_index(*output_index, content_index)) ||
        (item_id && streamed.item_part(*item_id, content_index).has_value()) ||
        (!unkeyed.empty() && (std::string_view(unkeyed).starts_with(t) || t.starts_with(unkeyed)));
    if (!streamed_part) {
      if (std::optional<std::string> rendered = buffered->render_message_part(element, output_index, item_id, content_index)) {
        texts.push_back(std::move(*rendered));
      }
      continue;
    }
    std::string missing = streamed.missing_suffix(t, output_index, item_id, content_index);
    CitationKeys keys;
    if (output_index) keys.output = OutputKey(*output_index, content_index);
    if (item_id) keys.item = ItemKey(std::string(*item_id), content_index);
    const std::vector<json::value> annotations =
        BufferedCitationTextState::collect_annotations(buffered->parts, keys, element);
    buffered->mark_emitted(keys);
    // Rendered with empty text because the text itself has streamed: the sources follow the
    // missing tail, or go out alone when no tail is missing.
    const std::string sources = url_citations::text_with_url_citations("", annotations);
    if (!missing.empty() && !sources.empty()) {
      texts.push_back(missing + "\n\n" + sources);
    } else if (!missing.empty()) {
      texts.push_back(std::move(missing));
    } else if (!sources.empty()) {
      texts.push_back(sources);
    }
  }
  return texts;
}

// ---- Text events ----
// Text goes straight to the client as it arrives, and `streamed_text` remembers what went out so
// a finished item's text only fills in what the deltas missed. Once a hosted web search shows up
// in a stream whose client declared the tool (`citation_buffering`), output text is held in
// `buffered_citations` instead, each delta answered by a "ping", until its part can go out whole
// with its url citations as links: at the next search or item, at the finished message item, at
// the end. The index of the held text's block is reserved meanwhile and started on release.
// Refusals always go out as they come.

namespace {

// The direct path of a text or refusal delta.
void send_text_delta(ResponsesToAnthropicState& state, const json::value& event, const json::string& delta,
                     Frames& out) {
  // Recording and sending go together: text sent without a record could come again with the
  // finished item. The index must be known before the block can start, and the start has to
  // precede the delta.
  state.streamed_text.record_delta(event, delta);
  const std::uint32_t index = state.current_text_index(event);
  state.start_text_block(index, out);
  out.push_back(text_delta_sse(index, delta));
}

bool non_empty_text(const json::string* s) { return s != nullptr && !s->empty(); }

}  // namespace

void ResponsesToAnthropicState::on_content_part_added(const json::value& event, Frames& out) {
  ensure_message_start(out);
  const json::value* part = value_member(event, "part");
  if (part == nullptr) return;
  const json::string* type = string_member(*part, "type");
  if (type == nullptr || (*type != "output_text" && *type != "refusal")) return;
  if (*type == "output_text" && citation_buffering) {
    buffered_citations.record_part(event, *part, false);
    if (!current_text_block && non_empty_text(string_member(*part, "text"))) current_text_index(event);
    return;
  }
  // The part's own "text" is never sent here: deltas and the finished item carry it.
  start_text_block(current_text_index(event), out);
}

void ResponsesToAnthropicState::on_output_text_delta(const json::value& event, Frames& out) {
  received_output = true;
  ensure_message_start(out);
  const json::string* delta = string_member(event, "delta");
  if (delta == nullptr) return;
  if (!citation_buffering) {
    send_text_delta(*this, event, *delta, out);
    return;
  }
  if (!delta->empty()) {
    BufferedCitationTextState& held = buffered_citations;
    const CitationKeys keys = BufferedCitationTextState::keys(event);
    std::optional<std::size_t> part;
    // An unkeyed delta continues the open part or opens a new one; a keyed delta closes a
    // different open part before its own takes that place.
    if (!keys.any()) {
      part = held.open_part;
      if (!part) {
        part = held.push_part({}, true);
        held.open_part = part;
      }
    } else {
      part = held.resolve_keyed_part(keys, true, std::nullopt);
      if (part && part != held.open_part) {
        held.close_open_part();
        held.open_part = part;
      }
    }
    if (part) held.append_delta(*part, *delta);
  }
  // Reserved while the text is still held, so blocks numbered later cannot take its index. An
  // empty delta holds nothing but reserves and pings as well.
  if (!current_text_block) current_text_index(event);
  out.push_back(anthropic_ping_sse());
}

void ResponsesToAnthropicState::on_refusal_delta(const json::value& event, Frames& out) {
  // A refusal reaches the client as ordinary text, held or not.
  received_output = true;
  ensure_message_start(out);
  if (const json::string* delta = string_member(event, "delta")) send_text_delta(*this, event, *delta, out);
}

void ResponsesToAnthropicState::on_output_text_done(const json::value& event, Frames& out) {
  if (!citation_buffering) {
    // The event's "text" is not sent: what the deltas missed comes with the finished message item.
    streamed_text.finish_part(event);
    stop_current_text_block(out);
    return;
  }
  BufferedCitationTextState& held = buffered_citations;
  // The event's part snapshot goes in before its text and annotations. A step that yields false
  // ends the handling, so the part is then neither annotated nor finished.
  bool go_on = true;
  if (const json::value* part = value_member(event, "part")) go_on = held.record_part(event, *part, true);
  const json::string* text = string_member(event, "text");
  if (go_on && non_empty_text(text)) {
    const CitationKeys keys = BufferedCitationTextState::keys(event);
    if (!keys.any()) {
      go_on = held.finish_unkeyed_text(*text);
    } else if (const std::optional<std::size_t> index = held.resolve_keyed_part(keys, true, std::string_view(*text))) {
      held.parts[*index].merge_snapshot(*text);
      go_on = true;
      if (held.open_part == index) held.close_open_part();
    } else {
      go_on = false;
    }
  }
  if (!go_on) return;
  if (const json::value* annotation = value_member(event, "annotation")) held.record_annotation(event, *annotation);
  if (const json::value* annotations = value_member(event, "annotations"); annotations != nullptr && annotations->is_array()) {
    for (const json::value& annotation : annotations->get_array()) held.record_annotation(event, annotation);
  }
  held.finish_event_part(event);
}

void ResponsesToAnthropicState::on_content_part_done(const json::value& event, Frames&) {
  if (citation_buffering) {
    on_buffered_content_part_done(event);
    return;
  }
  // The block stays open: "response.output_text.done" or the next item stops it.
  streamed_text.finish_part(event);
}

void ResponsesToAnthropicState::on_buffered_content_part_done(const json::value& event) {
  const json::value* part = value_member(event, "part");
  const json::string* type = part != nullptr ? string_member(*part, "type") : nullptr;
  // Another type, or no part at all, goes straight to finishing; an output_text part that
  // record_part turns down is not finished here.
  if (type != nullptr && *type == "output_text" && !buffered_citations.record_part(event, *part, true)) return;
  buffered_citations.finish_event_part(event);
}

void ResponsesToAnthropicState::on_output_text_annotation_added(const json::value& event) {
  if (!citation_buffering) return;
  if (const json::value* annotation = value_member(event, "annotation")) {
    buffered_citations.record_annotation(event, *annotation);
  }
}

void ResponsesToAnthropicState::on_refusal_done(const json::value& event, Frames& out) {
  streamed_text.finish_part(event);
  // The block is looked for in order: the current one, the one known by the event's key, then the
  // shared unkeyed one for an event without a key. The current block is given up even if
  // stop_block then has nothing to stop.
  std::optional<std::uint32_t> index = std::exchange(current_text_block, std::nullopt);
  if (!index) {
    if (const std::optional<std::string> key = content_part_key(event)) {
      if (auto it = block_index_by_key.find(*key); it != block_index_by_key.end()) index = it->second;
    } else {
      index = unkeyed_text_block;
    }
  }
  if (!index || !stop_block(*index, out)) return;
  ended_item_blocks.insert(*index);
  if (unkeyed_text_block == index) unkeyed_text_block.reset();
}

void ResponsesToAnthropicState::on_message_item_done(const json::value& event, const json::value& item, Frames& out) {
  std::vector<std::string> texts = missing_message_text_parts(item, index_member(event, "output_index"), streamed_text,
                                                              citation_buffering ? &buffered_citations : nullptr);
  // With nothing missing, the current block is left as it is.
  if (!texts.empty()) {
    received_output = true;
    ensure_message_start(out);
    // The block that was receiving text ends; the missing texts follow as whole blocks of their
    // own, the first in the block reserved for held text when that never started.
    std::optional<std::uint32_t> reserved;
    take_text_block(reserved, out);
    emit_text_blocks(texts, reserved, out);
  }
  // The item's citations are sources of the searches, each url once.
  json::array kept;
  for (json::value& result : web_search_bridge::web_search_results_from_output_item(item)) {
    const json::string* url = string_member(result, "url");
    // web_search_result_urls lasts beyond this item, so a url cited again later is skipped. The
    // check must come before the move, as url points into result.
    if (url == nullptr || !web_search_result_urls.emplace(url->data(), url->size()).second) continue;
    kept.push_back(std::move(result));
  }
  if (!kept.empty()) append_unique_web_search_results(web_search_results, std::move(kept));
}

// ---- Held text ----

void ResponsesToAnthropicState::take_text_block(std::optional<std::uint32_t>& reserved, Frames& out) {
  // Gives up the current block. An open one is stopped and marked as ended; while text is held,
  // one that was reserved but not started hands its index to the caller. So an open block 2 sends
  // its stop, whereas a merely reserved 2 sends nothing and comes back in `reserved`.
  const std::optional<std::uint32_t> index = std::exchange(current_text_block, std::nullopt);
  if (!index) return;
  if (open_blocks.contains(*index)) {
    stop_block(*index, out);
    ended_item_blocks.insert(*index);
  } else if (citation_buffering && !reserved && !ended_item_blocks.contains(*index)) {
    reserved = index;
  }
  if (unkeyed_text_block == index) unkeyed_text_block.reset();
}

// With 2 reserved and next_block_index at 5, three texts go out as blocks 2, 5 and 6, and the
// counter ends at 7.
void ResponsesToAnthropicState::emit_text_blocks(const std::vector<std::string>& texts,
                                                 std::optional<std::uint32_t>& reserved, Frames& out) {
  for (const std::string& text : texts) {
    const std::uint32_t index = reserved ? *std::exchange(reserved, std::nullopt) : next_block_index++;
    text_block_events(index, text, out);
    // A complete block: its part's later text, if any, goes into a new one.
    ended_item_blocks.insert(index);
  }
}

void ResponsesToAnthropicState::release_buffered_text(Frames& out) {
  const std::vector<std::string> texts = buffered_citations.render_pending_parts();
  // Returns before touching the current block, so a reservation survives until there is text for
  // it.
  if (texts.empty()) return;
  std::optional<std::uint32_t> reserved;
  const std::optional<std::uint32_t> index = std::exchange(current_text_block, std::nullopt);
  if (index) {
    // An open block takes no released text: it is stopped and the texts follow as blocks of their
    // own. An index that was merely reserved goes to the first text.
    if (open_blocks.contains(*index)) {
      stop_block(*index, out);
      ended_item_blocks.insert(*index);
    } else if (!ended_item_blocks.contains(*index)) {
      reserved = index;
    }
    if (unkeyed_text_block == index) unkeyed_text_block.reset();
  }
  emit_text_blocks(texts, reserved, out);
}

}  // namespace vevodaz::proxy::providers::streaming_responses
