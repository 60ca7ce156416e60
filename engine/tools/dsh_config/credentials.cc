/*
 * Reads the credentials document and prepares the headless profile to use it. Text passes through
 * one gate, which replaces blank input with a new document and refuses an unknown layout; lookups
 * of a reference then work on the parsed value. The headless step combines such a lookup with the
 * profile's own items and returns new text, leaving the writing to its caller.
 */
#include "engine/tools/dsh_config/credentials.h"

#include "engine/core/unicode_text.h"
#include "engine/formats/yaml/reader.h"
#include "engine/tools/dsh_config/file_text.h"
#include "engine/tools/dsh_config/item_splice.h"
#include "engine/tools/dsh_config/paths.h"

namespace vevodaz::dsh_config {

formats::yaml::Value new_credential_document() {
  formats::yaml::Mapping doc;
  doc.set("version", formats::yaml::Value(1));
  doc.set("refs", formats::yaml::Value::mapping());
  doc.set("records", formats::yaml::Value::mapping());
  return formats::yaml::Value(std::move(doc));
}

Result<formats::yaml::Value> credential_document(const std::filesystem::path& path) {
  VZ_TRY(std::string text, read_text_or_empty(path));
  return credential_document_from(text);
}

Result<formats::yaml::Value> credential_document_from(std::string_view text) {
  // Answered before parsing, because blank text has no `version` and could not pass the check
  // below.
  if (trim_unicode_whitespace(text).empty()) return new_credential_document();
  auto doc = formats::yaml::parse(text);
  if (!doc) return std::unexpected(AppError::config("Invalid DeepSeek Harness credentials YAML"));
  const formats::yaml::Value* version = doc->get("version");
  const formats::yaml::Value* refs = doc->get("refs");
  bool version_ok = version != nullptr && version->untagged().as_u64() == 1u;
  bool refs_ok = refs == nullptr || refs->untagged().is_null() || refs->untagged().is_mapping();
  if (!version_ok || !refs_ok) {
    return std::unexpected(
        AppError::config("Unsupported DeepSeek Harness credential document; migrate it in DeepSeek Harness first"));
  }
  // `version` and `refs` point into the document moved out here, so neither may be used after this
  // line.
  return std::move(*doc);
}

std::optional<std::string> credential_ref(const formats::yaml::Value& document, std::string_view name) {
  const formats::yaml::Value* refs = document.get("refs");
  if (refs == nullptr) return std::nullopt;
  const formats::yaml::Value* value = refs->get(name);
  if (value == nullptr) return std::nullopt;
  // A value that is not text counts as no reference at all; it is not converted.
  const std::string* text = value->untagged().as_string();
  return text != nullptr ? std::optional<std::string>(*text) : std::nullopt;
}

Result<std::string> restore_headless_credentials(const std::filesystem::path& profile_path, std::string_view text,
                                                 const boost::json::object& node, std::string_view credentials_text) {
  bool stored = false;
  if (const auto* env = node.if_contains("apiKeyEnv"); env != nullptr && env->is_string()) {
    auto doc = credential_document_from(credentials_text);
    // A credentials text that cannot be read counts as not holding the key, so the profile text
    // comes back unchanged instead of an error.
    stored = doc && credential_ref(*doc, std::string_view(env->get_string())).has_value();
  }
  if (!stored || profile_name(profile_path) != "headless") return std::string(text);
  VZ_TRY(auto items, entries(text));
  // Any item with this id ends the search, even a disabled one. It also means replace_entry below
  // finds no match and appends; without this loop it would overwrite the user's item.
  for (const auto& item : items) {
    if (has_id(item, "credentials")) return std::string(text);
  }
  formats::yaml::Mapping item;
  item.set("id", formats::yaml::Value("credentials"));
  item.set("disabled", formats::yaml::Value(false));
  return replace_entry(text, "credentials", formats::yaml::Value(std::move(item)));
}

}  // namespace vevodaz::dsh_config
