// The server-sent-events block splitter that every reader of an upstream event stream uses.
//
//   SseBuffer buffer;                              // or SseBuffer::with_max_bytes(64 << 20)
//   for (auto chunk : upstream) {
//     buffer.push_bytes(chunk);                    // any boundary: inside a character, a separator
//     while (auto block = buffer.next_block()) handle(*block);
//   }
//   std::string tail = buffer.take_tail();         // handle it too unless blank
//
//   SseBlocks blocks(whole_body);                  // the same rule over a text read at once
//   while (auto block = blocks.next()) handle(*block);
//
// A block ends at the first LF that is followed by LF or by CR LF; the block is the text before
// that LF without a CR right before it. So "a\n\nb", "a\n\r\nb", "a\r\n\r\nb" and "a\r\n\nb" all
// give the block "a" and go on at "b". A lone CR never ends a line; a block may be empty. The
// buffer decodes UTF-8 incrementally: a character split across chunks is joined, an ill-formed
// sequence becomes one U+FFFD per maximal subpart. A block handed out is a view into the buffer,
// valid until the next push or `take_tail`. The buffer never fails and reports nothing itself;
// one task drives it at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vevodaz::proxy::sse {

// The next block at or after `from` (a character boundary) of a complete text: (block end, next
// start) as offsets into `text`, or none when no complete separator lies there. A final LF cannot
// be judged yet and gives none.
std::optional<std::pair<std::size_t, std::size_t>> find_sse_block_from(std::string_view text, std::size_t from);

class SseBuffer {
 public:
  // A buffer without a limit.
  SseBuffer() = default;
  // A buffer that holds at most `max_bytes` of unfinished event (the unconsumed text, undecoded
  // bytes and what the incoming chunk adds to them, all counted as held: decoded text, where an
  // ill-formed byte stands as its replacement character; exactly `max_bytes` is accepted). A push
  // that would go past it discards the unfinished event, up to its separator however many chunks
  // it spans, and counts one overflow; later events are delivered normally.
  static SseBuffer with_max_bytes(std::size_t max_bytes);

  // Appends a raw chunk. An empty chunk changes nothing.
  void push_bytes(std::string_view chunk);
  // Appends text that is already decoded (a stream is fed through one of the two pushes only).
  void push_str(std::string_view text);
  // The next complete block, or none while it is incomplete.
  std::optional<std::string_view> next_block();
  // The unconsumed text, without consuming it (undecoded bytes excluded).
  std::string_view pending() const { return std::string_view(text_).substr(consumed_); }
  // What the limit counts as held now: the unconsumed text and the undecoded bytes.
  std::size_t held_bytes() const { return text_.size() - consumed_ + pending_utf8_.size(); }
  // How many bytes the pending text opens with that are white space (Unicode White_Space, as
  // `trim_unicode_whitespace_start` counts it). Each byte is looked at once, however often this is
  // asked between pushes and blocks: a reader may ask before every block.
  std::size_t blank_prefix();
  // Whether the next complete block, separator included, is white space only (blank lines in
  // front of whatever follows), without taking it; false while no block is complete. Like
  // `next_block`, it goes on from where the last search for a separator stopped.
  bool next_block_is_blank();
  // All remaining text, taken out; an incomplete character at the end becomes U+FFFD. The limit,
  // the overflow count and a skip in progress stay, so the buffer can go on being used.
  std::string take_tail();
  // How many pushes went past the limit; never reset.
  std::uint64_t overflow_count() const { return overflow_count_; }

 private:
  // Returns the part of `input` left after an oversized event was skipped (empty when the whole
  // input belongs to it), after compaction and the limit check.
  std::string_view admit(std::string_view input, bool decoded);
  void append_decoded(std::string_view input);
  // The next complete block from `scan_from_` (as `find_sse_block_from`, relative to `consumed_`);
  // when there is none, `scan_from_` moves on to where a separator could still begin.
  std::optional<std::pair<std::size_t, std::size_t>> find_next();
  // The pending text lost its first `n` bytes (a block taken) or all of it (`n` none).
  void drop_blank_prefix(std::optional<std::size_t> n);

  std::string text_;
  std::string pending_utf8_;
  std::size_t consumed_ = 0;
  std::size_t scan_from_ = 0;
  std::optional<std::size_t> max_bytes_;
  std::uint64_t overflow_count_ = 0;
  // The first `blank_end_` bytes of the pending text are white space; `blank_final_`: a character
  // that is not follows them, so nothing pushed later changes the count.
  std::size_t blank_end_ = 0;
  bool blank_final_ = false;
  bool skipping_ = false;
  int skip_progress_ = 0;  // 1: last byte LF; 2: last two bytes LF CR; 0: neither
};

// The blocks of a complete text, in order. Text after the last separator is never returned; a
// caller that needs it takes `rest()`.
class SseBlocks {
 public:
  explicit SseBlocks(std::string_view text) : text_(text) {}
  std::optional<std::string_view> next();
  std::size_t position() const { return position_; }
  std::string_view rest() const { return text_.substr(position_); }

 private:
  std::string_view text_;
  std::size_t position_ = 0;
};

}  // namespace vevodaz::proxy::sse
