// Output text held back while a Responses stream searches the web, so that its url citations can
// be rendered into it as links before the client sees it.
//
//   BufferedCitationTextState held;
//   held.record_part(part_added, part, /*terminal=*/false);          // content_part.added
//   held.append_delta(*held.open_part, "Rust is fast.");              // output_text.delta
//   held.record_annotation(annotation_added, url_citation);           // output_text.annotation.added
//   for (std::string& text : held.render_pending_parts()) send_text_block(text);
//   // "Rust is [fast](https://x.test/speed)."
//
// One `BufferedCitationPart` per Responses text part. Events name a part by its output key
// (output index, content index), its item key (item id, content index), both, or neither; every key
// seen for a part is bound to it, and an event whose two keys lead to two parts joins them. Events
// whose keys belong to two different parts that cannot be one are ignored by every operation.
// Releasing a part moves it forward only: `emitted_len` (bytes) grows to its text, its annotations
// become emitted and its keys enter the emitted key sets; a part that gets more text or citations
// later releases only those. Finished texts that repeat what went out are answered with nothing,
// so no text and no citation reaches the client twice.
//
// Annotation positions (`text_chars`) count characters, `emitted_len` bytes; each part keeps its
// character count beside its text, so recording an annotation never walks the text. Nothing here
// fails. One stream's converter uses it; no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "engine/proxy/claude_responses/stream_text.h"

namespace vevodaz::proxy::providers::streaming_responses {

// The keys of one event or part, each present only when well-formed (see `EventTextKeys`).
struct CitationKeys {
  std::optional<OutputKey> output;
  std::optional<ItemKey> item;

  bool any() const { return output.has_value() || item.has_value(); }
};

struct BufferedCitationAnnotation {
  // The Responses annotation as received.
  boost::json::value annotation;
  // The characters of the part's text when the annotation was recorded.
  std::size_t text_chars = 0;
  bool emitted = false;
};

struct BufferedCitationPart {
  std::string text;
  std::vector<BufferedCitationAnnotation> annotations;
  std::vector<OutputKey> output_keys;
  std::vector<ItemKey> item_keys;
  // Bytes of `text` already released.
  std::size_t emitted_len = 0;
  // Folded into an earlier part: answers no lookup.
  bool merged = false;
  // Made by an event without keys.
  bool unkeyed = false;
  // Text deltas were appended.
  bool has_deltas = false;
  // The characters of `text`, kept with it by `set_text` and `append_text`.
  std::size_t chars = 0;

  void set_text(std::string_view value);
  void append_text(std::string_view more);
  bool live() const { return !merged; }
  bool has_keys() const { return !output_keys.empty() || !item_keys.empty(); }
  // The whole text went out and every annotation with it.
  bool fully_emitted() const;
  // Takes a finished snapshot of the text: it replaces the text when it extends it (or nothing was
  // released yet); released text is never contradicted.
  void merge_snapshot(std::string_view snapshot);
  // Records an annotation at the current end of the text, unless the same one is already there.
  void append_annotation(const boost::json::value& annotation);
};

class BufferedCitationTextState {
 public:
  // ---- Keys and parts ----

  // The output key and the item key of an event.
  static CitationKeys keys(const boost::json::value& data);
  // A new empty part with the given keys; its index.
  std::size_t push_part(const CitationKeys& keys, bool unkeyed);
  // Binds the keys to a live part (and marks them emitted when the part released anything).
  void bind_keys(std::size_t index, const CitationKeys& keys);
  // Both keys given, and one of them belongs to the last live part of its kind that carries a
  // different key of the other kind.
  static bool key_pair_conflicts(const std::vector<BufferedCitationPart>& parts, const CitationKeys& keys);
  // The live part of the keys; two parts that the keys both name are joined into the earlier.
  std::optional<std::size_t> existing_keyed_part_index(const CitationKeys& keys);
  // Whether an event with these keys may take over `part` (the open part).
  static bool keys_allow_open_part_adoption(const BufferedCitationPart& part, const CitationKeys& keys);
  // The part an event with keys belongs to: the existing one, else the open part when adoption is
  // allowed, else (with a snapshot) the last closed unkeyed part the snapshot continues, else a new
  // part. None when the keys conflict.
  std::optional<std::size_t> resolve_keyed_part(const CitationKeys& keys, bool adoption_allowed,
                                                std::optional<std::string_view> snapshot);
  // Appends a text delta to part `index` (in range).
  void append_delta(std::size_t index, std::string_view delta);
  // The open part stops taking text; a live unkeyed one becomes `pending_unkeyed_part`.
  void close_open_part();

  // ---- Recording events ----

  // A content part announced (`terminal` false) or finished (true). False: a finished text that
  // repeats what was accounted for; the caller then skips the event's annotations and
  // `finish_event_part`.
  bool record_part(const boost::json::value& data, const boost::json::value& part, bool terminal);
  // An annotation of the event's part (the open or last closed unkeyed part without keys).
  void record_annotation(const boost::json::value& data, const boost::json::value& annotation);
  // The event's part ended: the open part closes when it is that part.
  void finish_event_part(const boost::json::value& data);
  // A finished text without keys. False: it repeats what was already accounted for.
  bool finish_unkeyed_text(std::string_view text);

  // ---- Releasing ----

  // The part's text and annotations all count as sent.
  void mark_part_emitted(std::size_t index);
  // The client has the keys' part from elsewhere (text sent as it streamed).
  void mark_emitted(const CitationKeys& keys);
  // What part `index` has not released, its citations rendered; none when nothing is left.
  std::optional<std::string> render_part_pending(std::size_t index);
  // Every part's unreleased text, in part order; each is sent as one complete text block.
  std::vector<std::string> render_pending_parts();
  // The annotations to cite for a part that went out unheld: the finished element's (less those
  // sent), then the held ones not sent, no value twice.
  static std::vector<boost::json::value> collect_annotations(const std::vector<BufferedCitationPart>& parts,
                                                             const CitationKeys& keys,
                                                             const boost::json::value& content_part);
  // Takes the annotations within the first `chars` characters (all with `take_all`) out of the
  // part; the others stay, their positions moved back by `chars`.
  static std::vector<boost::json::value> consume_part_annotations(BufferedCitationPart& part, std::size_t chars,
                                                                  bool take_all);
  // The same over the annotations released with keyless text.
  std::vector<boost::json::value> consume_emitted_unkeyed_annotations(std::size_t chars, bool take_all);
  // Accounts a finished text for the first unreleased keyless part; its annotations that the
  // text covers. A text that matches nothing logs a warning, and the part counts as sent.
  std::vector<boost::json::value> reconcile_unkeyed_terminal_text(std::string_view text, bool enabled);
  // Records a finished text that went out, so later events for its keys send nothing.
  void remember_rendered_terminal_part(std::string_view text, const std::vector<boost::json::value>& annotations,
                                       const CitationKeys& keys);
  // The part of a finished message item's "output_text" element the client has not received,
  // citations rendered; none when it has everything.
  std::optional<std::string> render_message_part(const boost::json::value& content_part,
                                                 std::optional<std::uint64_t> output_index,
                                                 std::optional<std::string_view> item_id, std::uint64_t content_index);

  // ---- Fields ----

  std::optional<std::size_t> open_part;
  std::optional<std::size_t> pending_unkeyed_part;
  // Never shrinks; joined parts stay as dead records.
  std::vector<BufferedCitationPart> parts;
  // Text released from parts without keys, less what finished texts accounted for since.
  std::string unkeyed_emitted_text;
  std::size_t unkeyed_emitted_chars = 0;
  // The annotations released with it; positions are characters into `unkeyed_emitted_text`.
  std::vector<BufferedCitationAnnotation> unkeyed_emitted_annotations;
  std::set<OutputKey> emitted_output_keys;
  std::set<ItemKey, ItemKeyLess> emitted_item_keys;

 private:
  std::optional<std::size_t> last_live_with_output(const OutputKey& key) const;
  std::optional<std::size_t> last_live_with_item(const ItemKey& key) const;
  std::size_t join_parts(std::size_t a, std::size_t b);
  bool keys_emitted(const CitationKeys& keys) const;
};

}  // namespace vevodaz::proxy::providers::streaming_responses
