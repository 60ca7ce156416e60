// Reasoning that a Chat Completions upstream writes into the answer text itself, as one leading
// block in think tags, split from the answer.
//
//   InlineThinkSplitter splitter;                    // one per answer
//   for (auto fragment : content_fragments) {
//     InlineThinkOutput out = splitter.push(fragment);
//     if (out.reasoning) emit_thinking(*out.reasoning);   // reasoning first, then text
//     if (out.text) emit_text(*out.text);
//   }
//   InlineThinkOutput rest = splitter.flush();      // at the end, or before a tool call
//
//   auto parts = split_leading_think_block(whole_text);  // (reasoning, rest) of a whole answer
//
// Tags are exact ASCII: "<think>" or "<thinking>" open, "</think>" or "</thinking>" close, and
// either closing tag ends a block opened by either opening tag. Only a block at the very start of
// the answer (after white space) counts; once anything else has been seen, every later fragment
// is answer text, tags included. The splitter holds back only what may still turn out to be a tag
// or the line breaks in front of a closing tag, so reasoning reaches the client with a few bytes
// of delay at most. Line breaks right after an opening or closing tag and right before a closing
// tag are dropped; other white space is kept. Nothing here fails; one stream uses a splitter at a
// time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vevodaz::proxy::providers::inline_think {

// What one step released. A member that is present is never empty; the reasoning comes first in
// the answer.
struct InlineThinkOutput {
  std::optional<std::string> reasoning;
  std::optional<std::string> text;

  bool empty() const { return !reasoning && !text; }
  friend bool operator==(const InlineThinkOutput&, const InlineThinkOutput&) = default;
};

class InlineThinkSplitter {
 public:
  enum class Mode { Detecting, InThink, Text };

  // Takes the next fragment of the answer.
  InlineThinkOutput push(std::string_view fragment);
  // Ends the answer: whatever is held comes out exactly as held (reasoning inside an unclosed
  // block, text otherwise), and every later fragment passes through unchanged.
  InlineThinkOutput flush();

  // The two steps `push` is made of. `drain_reasoning` releases the reasoning in the buffer that
  // can no longer be part of a closing tag (and the text after a closing tag); `push_text` passes
  // answer text on, dropping the line breaks that follow a tag.
  InlineThinkOutput drain_reasoning();
  std::optional<std::string> push_text(std::string_view fragment);

  Mode mode() const { return mode_; }
  // What is held back, not yet released by `push`.
  std::string_view held() const { return buffer_; }

 private:
  std::string buffer_;
  bool skip_leading_newlines_ = false;
  Mode mode_ = Mode::Detecting;
};

// The first closing tag in `text`: its byte position and the tag ("</think>" or "</thinking>").
std::optional<std::pair<std::size_t, std::string_view>> find_think_close_tag(std::string_view text);

// A leading think block of a whole answer: (reasoning with line breaks trimmed at both ends, the
// rest with its leading line breaks dropped). None when the text, after leading white space, does
// not open with a tag or the block is never closed; the caller then keeps the text as it was. A
// second block in the rest is left alone.
std::optional<std::pair<std::string, std::string>> split_leading_think_block(std::string_view text);

}  // namespace vevodaz::proxy::providers::inline_think
