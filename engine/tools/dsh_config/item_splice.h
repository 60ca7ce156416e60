// Editing a DeepSeek Harness profile text one top-level item at a time, leaving every other byte
// as it was: other items, comments, blank lines, quoting and line ends.
//
//   VZ_TRY(auto items, dsh_config::entries(text));                    // the item list
//   VZ_TRY(auto item, dsh_config::provider_entry(text));              // the llm-pi-ai item
//   item.get("config")->get("providers")->as_mapping()->set("my-gw", node);
//   VZ_TRY(auto new_text, dsh_config::replace_entry(text, "llm-pi-ai", item));
//
// A profile text is a block sequence of items written with "- " at column 0. An item is replaced
// by splicing: its lines (from its "- " line up to the next item's, comment and blank lines after
// it included) give way to the item written anew by our YAML writer (LF line ends, two-space
// indent); an item not yet there is appended. The result is read back before it is returned.
//
// Refused, with the texts of kMessages below and the text left untouched: YAML that does not
// parse, a top level that is not a sequence, a top level that is not written in block style at
// column 0, two items with the id being replaced, an item to replace whose lines use tags,
// anchors, aliases or merge keys, and a change that would leave an alias without its anchor.
// Works on text only; never touches a file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.h"
#include "engine/formats/yaml/value.h"

namespace vevodaz::dsh_config {

namespace yaml = formats::yaml;

inline constexpr std::string_view kPluginId = "llm-pi-ai";

// The items of a profile text: none for an empty text, one of comments only or a null document.
// Errors (AppError::Config): "Invalid DeepSeek Harness profile YAML: <the reader's message>",
// "DeepSeek Harness profile must be a YAML sequence".
[[nodiscard]] Result<std::vector<yaml::Value>> entries(std::string_view text);

// The text with the item whose `id` is the text `id` replaced by `replacement` (appended when
// there is none), or removed when `replacement` is none. Errors: those of `entries`,
// "Duplicate DeepSeek Harness plugin id '<id>'", and those of `replace_patch`.
[[nodiscard]] Result<std::string> replace_entry(std::string_view text, std::string_view id,
                                                const std::optional<yaml::Value>& replacement);

// The splice itself, given the item count `entries` found and whether (and where) the item is.
// Removing the last item leaves "[]"; with no items the text keeps only its comment and blank
// lines. Errors: the writer's message, "Use block-style YAML for the DeepSeek Harness profile",
// the reference message for an item using tags, anchors or aliases, and the dangling-alias
// message when the result does not read back.
[[nodiscard]] Result<std::string> replace_patch(std::string_view text, std::size_t item_count, bool found,
                                                std::size_t index, const std::optional<yaml::Value>& replacement);

// The llm-pi-ai item of the text, or the default {id: llm-pi-ai, config: {providers: {}}}, with
// `config` and its `providers` present as mappings (added at the end when missing). Errors: those
// of `entries`, "Duplicate llm-pi-ai overrides", "Invalid DeepSeek Harness llm-pi-ai
// configuration", "Invalid DeepSeek Harness providers mapping".
[[nodiscard]] Result<yaml::Value> provider_entry(std::string_view text);

// A copy of the provider node under `key` in the llm-pi-ai item's providers, or none.
[[nodiscard]] Result<std::optional<yaml::Value>> existing_provider_node(std::string_view text, std::string_view key);

// The providers mapping of an item that `provider_entry` returned (looked at through tags).
const yaml::Mapping& providers_of(const yaml::Value& item);
yaml::Mapping& providers_of(yaml::Value& item);

// Whether `item` has the text `id` under its key "id" (both looked at through tags).
bool has_id(const yaml::Value& item, std::string_view id);

}  // namespace vevodaz::dsh_config
