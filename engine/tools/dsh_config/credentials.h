// DeepSeek Harness's credentials document (.credentials.yaml in its data directory): reference
// names mapped to secrets under `refs`, next to `version` 1 and `records`.
//
//   VZ_TRY(auto doc, dsh_config::credential_document_from(text));
//   if (const auto* key = doc.get("refs") ? doc.get("refs")->get(name) : nullptr) ...
//
// The engine reads only text values of `refs` and writes API keys there (providers.h); it refuses
// a document of another format version instead of rewriting it. The headless profile needs an
// item {id: credentials, disabled: false} before it resolves keys from this document.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "engine/core/error.h"
#include "engine/formats/yaml/value.h"

namespace vevodaz::dsh_config {

// {version: 1, refs: {}, records: {}}: what a missing or blank document stands for.
formats::yaml::Value new_credential_document();

// The document in the file; a missing file is the new document. Errors: AppError::io, and those
// of `credential_document_from`.
[[nodiscard]] Result<formats::yaml::Value> credential_document(const std::filesystem::path& path);

// The document in `text`; a blank text is the new document. Errors (AppError::Config): "Invalid
// DeepSeek Harness credentials YAML" (the reader's message is not shown), "Unsupported DeepSeek
// Harness credential document; migrate it in DeepSeek Harness first" unless `version` is the
// integer 1 and `refs` is absent, null or a mapping.
[[nodiscard]] Result<formats::yaml::Value> credential_document_from(std::string_view text);

// The text under `name` in the document's `refs` (looked at through tags), or none.
std::optional<std::string> credential_ref(const formats::yaml::Value& document, std::string_view name);

// The profile text to write: for the headless profile, when `node`'s key is held in the
// credentials document (its `apiKeyEnv` names a text of `refs` in `credentials_text`), the text
// with the item {id: credentials, disabled: false} appended unless an item "credentials" is there
// already (a user's item stays as it is). Every other profile, and a key not held there: `text`.
[[nodiscard]] Result<std::string> restore_headless_credentials(const std::filesystem::path& profile_path,
                                                               std::string_view text, const boost::json::object& node,
                                                               std::string_view credentials_text);

}  // namespace vevodaz::dsh_config
