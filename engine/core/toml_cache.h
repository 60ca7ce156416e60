// A TOML text parsed once and shared: the readers that pull single values out of a tool's TOML
// settings (Codex's config.toml, Grok Build's) call this, so that one request that asks a provider
// for several values parses its text once.
//
//   if (auto doc = parse_toml_shared(text)) return doc->get_as<std::string>("model");
//
// Each thread keeps its last few parses keyed by the exact text; a repeated text is answered from
// there. The table is immutable; hold the pointer as long as needed. Includes toml++: include it
// only where the table is read.
#pragma once

#include <memory>
#include <string_view>

#include <toml++/toml.h>

namespace vevodaz {

// The text parsed as TOML, or null when it does not parse (parse and allocation errors alike).
std::shared_ptr<const toml::table> parse_toml_shared(std::string_view text);

}  // namespace vevodaz
