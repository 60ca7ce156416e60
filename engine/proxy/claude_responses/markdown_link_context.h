// What a markdown text already holds as code and as links, read far enough to place url citations
// as links without breaking code, nesting links or linking a url twice; and the url and label
// helpers that placement shares with it.
//
//   auto context = scan_markdown_link_context(text);
//   if (context.code_mask[offset]) ...                  // the byte is inside code
//   auto dest = markdown_link_destination(" https://a.example/b c ");   // "https://a.example/b%20c"
//   bool linked = contains_markdown_link_to_url_with_context(text, url, *dest, context.code_mask,
//       context.definitions, context.uses, context.brackets);
//
// The reader covers a small subset of markdown: lines; block-quote and list-item prefixes as far as
// fenced code needs them; fenced and indented code blocks; inline code spans; one-line reference
// definitions; square-bracket pairing; reference uses; inline links and images; autolinks of
// http(s) urls. Whatever it does not recognise is plain text. Positions are byte offsets into the
// UTF-8 text, ranges half-open. Every table is sized to the text and filled by forward passes, so a
// scan costs about linear time whatever the text holds. Pure functions; nothing fails or is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vevodaz::proxy::providers::markdown_link_context {

// "[label]: destination" on one line.
struct MarkdownReferenceDefinition {
  std::string label;        // normalised (normalize_markdown_reference_label)
  std::string destination;  // as written, escapes not resolved; "" for "<>"
  std::size_t line_start = 0;
  std::size_t line_end = 0;  // after the line's "\n", or the end of the text
};

// A full, collapsed or shortcut reference whose label some definition has.
struct MarkdownReferenceUse {
  std::string label;  // normalised
  std::size_t start = 0;  // the "[", or the "!" before it for an image
  std::size_t end = 0;    // just after the reference's last "]"
  bool is_image = false;
};

// Pairing of square brackets outside code. Both tables are as long as the text; offsets without a
// paired bracket hold kNone. Offsets are 32-bit: the tables are the scan's largest memory, and the
// texts scanned (parts of one upstream answer) stay far below 4 GiB.
struct MarkdownBracketPairs {
  static constexpr std::uint32_t kNone = static_cast<std::uint32_t>(-1);
  struct Open {
    std::uint32_t offset = kNone;
    bool is_image = false;  // the "[" is preceded by an unescaped "!"
  };
  std::vector<std::uint32_t> close_of_open;  // at a paired "[": its "]"
  std::vector<Open> open_of_close;           // at a paired "]": its "["
};

// A fenced code block still open after the last line, outside any quote or list.
struct MarkdownOpenFence {
  char character = '`';
  std::size_t length = 0;
};

struct MarkdownLinkContext {
  std::vector<std::uint8_t> code_mask;  // 1 for bytes of fenced and indented code blocks and code spans
  std::vector<MarkdownReferenceDefinition> definitions;  // in line order
  MarkdownBracketPairs brackets;
  std::vector<MarkdownReferenceUse> uses;  // in text order
  std::vector<std::uint8_t> link_mask;     // 1 for bytes of inline links and images, uses, definition lines, autolinks
  std::optional<MarkdownOpenFence> open_fence_at_end;
};

// The context of `text`; an empty text gives empty tables and no open fence. A text of 4 GiB or
// more is read as code throughout (nothing in it can be linked).
MarkdownLinkContext scan_markdown_link_context(std::string_view text);

// True when `text` already links `url` (trimmed) or its `destination` (markdown_link_destination of
// it): an inline link (not an image) to either, with or without angle brackets and title; a
// definition of either that some non-image use names; or an autolink of either. Links inside code
// do not count. The tables are those of the text's context.
bool contains_markdown_link_to_url_with_context(std::string_view text, std::string_view url,
                                                std::string_view destination,
                                                const std::vector<std::uint8_t>& code_mask,
                                                const std::vector<MarkdownReferenceDefinition>& definitions,
                                                const std::vector<MarkdownReferenceUse>& uses,
                                                const MarkdownBracketPairs& brackets);

// The same question asked of many urls of one text: the link tables are gathered once.
class MarkdownLinkedUrls {
 public:
  MarkdownLinkedUrls(std::string_view text, const std::vector<std::uint8_t>& code_mask,
                     const std::vector<MarkdownReferenceDefinition>& definitions,
                     const std::vector<MarkdownReferenceUse>& uses, const MarkdownBracketPairs& brackets);
  bool contains(std::string_view url, std::string_view destination) const;

 private:
  std::string_view text_;
  const std::vector<MarkdownReferenceDefinition>& definitions_;
  std::vector<std::size_t> inline_targets_;  // offsets just after "](" of non-image links outside code
  std::vector<std::string_view> used_labels_;  // labels of non-image uses, sorted
  std::vector<std::string_view> autolinks_;   // texts between "<" and the next ">", sorted
};

// True when `text` begins with "http://" or "https://", letters compared without regard to
// ASCII case. Nothing is trimmed: leading white space fails.
bool has_http_url_scheme(std::string_view text);

// The url, trimmed of white space, made safe as a link destination: "\" "%5C", " " "%20", "("
// "%28", ")" "%29", "<" "%3C", ">" "%3E". None when it lacks an http(s) scheme or holds a control
// character (U+0000..U+001F, U+007F..U+009F).
std::optional<std::string> markdown_link_destination(std::string_view url);

// Split at runs of white space, joined by single spaces, fully lower-cased; may be empty.
std::string normalize_markdown_reference_label(std::string_view text);

// Not empty, and no white space, control character, "<", ">" or backslash.
bool is_valid_markdown_autolink_destination(std::string_view text);

// For the text after a link destination: the bytes up to and including the ")" that closes the
// link (after optional white space and a quoted or parenthesised title), or none.
std::optional<std::size_t> markdown_link_suffix_end(std::string_view suffix);

}  // namespace vevodaz::proxy::providers::markdown_link_context
