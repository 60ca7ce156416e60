// Tag syntax: how a tag kept on a value (value.h) is written back, and which tags can be.
//
//   tag_text("!!js");                     // "!!js"
//   tag_text("!foo");                     // "!foo"
//   tag_text("tag:example.com,2000:x");   // "!<tag:example.com,2000:x>"
//   tag_text("!!str");                    // none: the reader applies it, a value never keeps it
//
// The reader refuses a tag that `tag_text` cannot write, so every value it returns can be
// written again with its tags.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vevodaz::formats::yaml {

// The text that writes `tag`: "!!suffix" and "!suffix" as they are when the suffix is made of tag
// characters (URI characters without "!" and flow indicators, "%" only before two hex digits),
// anything else of URI characters as a verbatim "!<...>". None for the empty tag, the
// non-specific "!" and "?", the core tags the reader applies (!!str, !!int, !!float, !!bool,
// !!null, !!seq, !!map, also in their long form) and text no tag syntax carries.
std::optional<std::string> tag_text(std::string_view tag);

}  // namespace vevodaz::formats::yaml
