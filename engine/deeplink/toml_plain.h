// Copies of TOML items taken out of a link's configuration without how they were written there.
//
//   Item v = plain_copy(*doc.get({"model"}));   // written afresh in the default form
//
// A value loses its written form (literal strings, hex numbers, comments inside arrays), so what
// reaches a tool's file is what the data means and nothing the link's layout smuggled in.
#pragma once

#include <optional>
#include <string>

#include "engine/formats/tomldoc/item.h"

namespace vevodaz::deeplink {

// The item with every written form dropped, recursively. Tables keep their origin; an array of
// tables is returned as it is.
formats::tomldoc::Item plain_copy(const formats::tomldoc::Item& item);
// As plain_copy, and a table becomes a standard table with a header of its own.
formats::tomldoc::Item plain_entry(const formats::tomldoc::Item& item);
// The trimmed text of a string item that is not blank; none for anything else (or no item).
std::optional<std::string> trimmed_string(const formats::tomldoc::Item* item);

}  // namespace vevodaz::deeplink
