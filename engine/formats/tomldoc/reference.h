// The reference reading of a TOML text by toml++: what the text means, used to accept input
// and to prove that every edited text means exactly what the edit intended.
#pragma once

#include <expected>
#include <string_view>

#include "engine/formats/tomldoc/document.h"
#include "engine/formats/tomldoc/item.h"

namespace vevodaz::formats::tomldoc::detail {

// The data toml++ reads from `text` (tables, arrays, scalars; date/times as canonical text), or
// its error with the position where the error span starts.
[[nodiscard]] std::expected<Item, ParseError> reference_parse(std::string_view text);

// The position of byte `offset` as 1-based line and column (characters).
void locate(std::string_view text, std::size_t offset, ParseError& error);

}  // namespace vevodaz::formats::tomldoc::detail
