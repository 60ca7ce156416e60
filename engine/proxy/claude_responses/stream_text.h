// What a Responses stream has sent of each text part, so that the text of a finished message item
// goes out only where the deltas missed it.
//
//   StreamedTextState streamed;
//   streamed.record_delta(delta_event, "Hel");                      // "output_index" 0, "content_index" 0
//   streamed.record_delta(delta_event, "lo");
//   std::string rest = streamed.missing_suffix("Hello!", 0, std::nullopt, 0);   // "!"
//   rest = streamed.missing_suffix("Hello!", 0, std::nullopt, 0);               // "": already sent
//
// A part is reached by its output key (output index, content index), its item key (item id,
// content index), or both; an event that carries two keys bound to two different parts joins the
// parts. Text without either key goes to one unkeyed buffer. A terminal text that neither extends
// nor repeats what streamed is never sent: a warning is logged instead ("[Claude/Responses] ...").
// Nothing here fails. The state only grows: a joined part stays as an empty slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

namespace vevodaz::proxy::providers::streaming_responses {

// (output index, content index).
using OutputKey = std::pair<std::uint64_t, std::uint64_t>;
// (item id, content index).
using ItemKey = std::pair<std::string, std::uint64_t>;
using ItemKeyView = std::pair<std::string_view, std::uint64_t>;

// Orders item keys and looks them up by view, so a delta's key is never copied for a lookup.
struct ItemKeyLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    const int c = std::string_view(a.first).compare(std::string_view(b.first));
    return c < 0 || (c == 0 && a.second < b.second);
  }
};

// The two keys of an event: the output key when "output_index" and "content_index" are both
// non-negative integers, the item key when "item_id" is a text (the empty one included) and
// "content_index" a non-negative integer. Views into the event.
struct EventTextKeys {
  std::optional<OutputKey> output;
  std::optional<ItemKeyView> item;
};
EventTextKeys event_text_keys(const boost::json::value& event);

struct StreamedTextPart {
  // The text received (replaced by the terminal text once one arrived).
  std::string text;
  std::vector<OutputKey> output_keys;
  std::vector<ItemKey> item_keys;
  // Folded into an earlier part: empty, and answers no lookup.
  bool merged = false;
};

class StreamedTextState {
 public:
  // Records one delta under the event's keys. An empty delta, and one whose keys are bound to two
  // parts that cannot be the same, are not recorded.
  void record_delta(const boost::json::value& event, std::string_view delta);
  // The part the event names has ended: it no longer holds the latest keyed delta.
  void finish_part(const boost::json::value& event);
  // The part of the terminal text `terminal` not yet sent (possibly empty), for the part of
  // (output_index, content_index) and (item_id, content_index); records `terminal` as that part's
  // text so a later terminal text for it sends nothing again.
  std::string missing_suffix(std::string_view terminal, std::optional<std::uint64_t> output_index,
                             std::optional<std::string_view> item_id, std::uint64_t content_index);
  // Whether the output key leads to a live part.
  bool output_part_index(std::uint64_t output_index, std::uint64_t content_index) const;

  // The keys are bound to two parts that cannot be the same: the output key's part has item keys
  // but not this one, or the item key's part has output keys but not this one.
  bool key_pair_conflicts(const std::optional<OutputKey>& output, const std::optional<ItemKeyView>& item) const;
  // The live part of either key; when they lead to two live parts, those are joined into the
  // earlier one (the later one's text appended). None when the keys conflict or lead nowhere.
  std::optional<std::size_t> existing_keyed_part_index(const std::optional<OutputKey>& output,
                                                       const std::optional<ItemKeyView>& item);
  // Binds the given keys to a live part.
  void bind_keys(std::size_t part, const std::optional<OutputKey>& output, const std::optional<ItemKeyView>& item);
  // A new empty part bound to the given keys.
  std::size_t push_part(const std::optional<OutputKey>& output, const std::optional<ItemKeyView>& item);

  const std::vector<StreamedTextPart>& parts() const { return parts_; }
  const std::string& unkeyed_text() const { return unkeyed_text_; }
  bool unkeyed_follows_keyed() const { return unkeyed_follows_keyed_; }
  std::optional<std::size_t> last_delta_part() const { return last_delta_part_; }
  // The live part of an item key, if any.
  std::optional<std::size_t> item_part(std::string_view item_id, std::uint64_t content_index) const;

 private:
  std::optional<std::size_t> live_output_part(const OutputKey& key) const;
  std::optional<std::size_t> live_item_part(const ItemKeyView& key) const;
  std::size_t merge_parts(std::size_t a, std::size_t b);

  std::optional<std::size_t> last_delta_part_;
  std::vector<StreamedTextPart> parts_;
  std::string unkeyed_text_;
  std::map<OutputKey, std::size_t> part_by_output_key_;
  std::map<ItemKey, std::size_t, ItemKeyLess> part_by_item_key_;
  // When the unkeyed buffer got its first text, a keyed part held the latest delta: the unkeyed
  // text follows that part's text.
  bool unkeyed_follows_keyed_ = false;
};

class BufferedCitationTextState;

// The texts of a finished "message" item's "refusal" and "output_text" contents that the stream
// has not sent, in content order (empty for any other item). `output_index` is the event's.
// `buffered` is the held text while url citations are held: an "output_text" part that streamed
// unheld gets only its missing tail and the line of its sources; one only the holder knows is
// rendered from it.
std::vector<std::string> missing_message_text_parts(const boost::json::value& item,
                                                    std::optional<std::uint64_t> output_index,
                                                    StreamedTextState& streamed,
                                                    BufferedCitationTextState* buffered = nullptr);

}  // namespace vevodaz::proxy::providers::streaming_responses
