// Url citations of an OpenAI Responses text part as markdown links: each cited range becomes an
// inline link to its url, and citations that cannot sit on their range are listed after the text
// in a "Sources: " line. Code and existing links are never touched, and no url is linked twice.
//
//   std::string text = url_citations::text_with_url_citations(
//       "Rust is fast.", annotations);   // "Rust is [fast](https://x.test/speed)."
//   url_citations::markdown_link_label("a+b & c");   // "a\+b &amp; c"
//
// Used by the whole-answer conversion and by the Responses stream converter when it renders a
// buffered text part. Pure functions; nothing fails or is kept.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace vevodaz::proxy::providers::url_citations {

// `text` with the "url_citation" elements of `annotations` rendered (see the top of this file).
// An annotation is used when its "url" is an http(s) url without control characters; its
// "start_index" and "end_index" count characters, not bytes. A citation whose range is missing,
// empty, crosses a tab or line break, lies in code or in another link, or overlaps an earlier one
// goes to "Sources: " under its title (or its url when the title is blank), unless its url is
// already linked. An exact copy of `text` when no annotation is used.
std::string text_with_url_citations(std::string_view text, std::span<const boost::json::value> annotations);

// `text` escaped for use between "[" and "]": white space becomes one space each, other control
// characters U+FFFD, "&" "&amp;", "<" "&lt;", ">" "&gt;", and every other ASCII punctuation
// character gets a backslash before it. Nothing is trimmed or collapsed.
std::string markdown_link_label(std::string_view text);

// The byte offset of character `index` of `text` (counting from 0); the text's length for the
// index one past the last character; none beyond that.
std::optional<std::size_t> char_index_to_byte_offset(std::string_view text, std::size_t index);

}  // namespace vevodaz::proxy::providers::url_citations
