/*
 * Decides which target profiles still lack the engine's providers and MCP servers, and fills them
 * in. A first look at the receipt avoids the transaction when nothing is pending. Otherwise
 * edit_files_and_commit hands over the texts of the credentials, the profiles and the receipt, and
 * the callback edits them in memory and returns them in the same order. An error on the way leaves
 * the callback before it has returned any text.
 */
#include "engine/tools/dsh_config/receipt.h"

#include <algorithm>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "engine/core/unicode_text.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/formats/yaml/json_convert.h"
#include "engine/tools/dsh_config/credentials.h"
#include "engine/tools/dsh_config/file_text.h"
#include "engine/tools/dsh_config/item_splice.h"
#include "engine/tools/dsh_config/mcp_items.h"
#include "engine/tools/dsh_config/paths.h"
#include "engine/tools/dsh_config/providers.h"
#include "engine/tools/dsh_config/transaction.h"

namespace vevodaz::dsh_config {
namespace {

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A receipt that does not exist yet reads as empty text and so as an empty list, which makes every
// target profile pending.
Result<std::vector<std::string>> read_receipt() {
  VZ_TRY(std::string text, read_text_or_empty(receipt_path()));
  return parse_profile_receipt(text);
}

}  // namespace

Result<std::vector<std::string>> parse_profile_receipt(std::string_view text) {
  // Empty text is not valid JSON, so blank input has to be answered before the parser sees it.
  if (trim_unicode_whitespace(text).empty()) return std::vector<std::string>{};
  auto invalid = [] { return std::unexpected(AppError::config("Invalid DeepSeek Harness profile sync receipt")); };
  auto parsed = formats::json::parse(text);
  if (!parsed || !parsed->is_array()) return invalid();
  std::vector<std::string> names;
  for (const auto& entry : parsed->get_array()) {
    // One entry that is not a text spoils the whole list; skipping it could make a recorded
    // profile look new.
    if (!entry.is_string()) return invalid();
    names.emplace_back(entry.get_string());
  }
  return names;
}

Result<bool> has_uninitialized_profiles() {
  VZ_TRY(auto recorded, read_receipt());
  for (const auto& path : target_paths()) {
    if (!contains(recorded, profile_name(path))) return true;
  }
  return false;
}

Result<void> initialize_profiles_and_commit(const boost::json::object& providers, const boost::json::object& servers) {
  if (providers.empty() && servers.empty()) return {};
  VZ_TRY(auto first_read, read_receipt());
  std::vector<std::filesystem::path> profiles = target_paths();
  // This look happens outside the transaction and serves only to leave early; the callback decides
  // again from the text it is given.
  bool pending = std::any_of(profiles.begin(), profiles.end(),
                             [&](const auto& path) { return !contains(first_read, profile_name(path)); });
  if (!pending) return {};

  // The callback relies on this order: credentials first, receipt last, profiles between. A
  // further target would shift the positions it reads and returns.
  std::vector<std::filesystem::path> targets{credentials_path()};
  targets.insert(targets.end(), profiles.begin(), profiles.end());
  targets.push_back(receipt_path());
  return edit_files_and_commit(targets, [&](const std::vector<std::string>& texts) -> Result<std::vector<std::string>> {
    // The receipt may have changed since the first read, so the names are taken afresh from the
    // transaction's own text.
    VZ_TRY(auto recorded, parse_profile_receipt(texts.back()));
    std::string credentials = texts.front();
    // With two profiles there are four texts, and this takes the second and third, so
    // profile_texts[p] belongs to profiles[p].
    std::vector<std::string> profile_texts(texts.begin() + 1, texts.end() - 1);

    for (std::size_t p = 0; p < profiles.size(); ++p) {
      std::string name = profile_name(profiles[p]);
      if (contains(recorded, name)) continue;
      // A reference, so what is added here can be found as a source by the profiles that follow.
      std::string& text = profile_texts[p];

      // Both kinds are checked before either is added, so the answer reflects what the profile
      // held at the start. The loops run through every id, so an entry that cannot be read stops
      // the run.
      bool has_providers = false;
      for (const auto& [id, settings] : providers) {
        VZ_TRY(auto node, existing_provider_node(text, id));
        if (node) has_providers = true;
      }
      bool has_servers = false;
      for (const auto& [id, spec] : servers) {
        VZ_TRY(auto item, existing_mcp_entry(text, id));
        if (item) has_servers = true;
      }

      if (!providers.empty() && !has_providers) {
        for (const auto& [id, settings] : providers) {
          std::optional<boost::json::object> node;
          for (const auto& source_text : profile_texts) {
            VZ_TRY(auto source, existing_provider_node(source_text, id));
            if (!source) continue;
            auto converted = formats::yaml::to_json(*source);
            if (!converted || !converted->is_object()) {
              return std::unexpected(AppError::config(
                  fmt::format("Provider '{}' contains dynamic YAML; edit it in DeepSeek Harness", std::string_view(id))));
            }
            node = converted->get_object();
            // The edited text is thrown away; the call only makes sure that the source profile can
            // be edited at all, and its error ends the run.
            VZ_TRY_VOID(update_provider(source_text, id, node, false));
            break;
          }
          if (!node) {
            // Each new key is added to the credentials text left by the provider before it, so
            // none is lost. A second new profile finds the node in the first one and does not come
            // here.
            VZ_TRY(NativeProvider native, native_provider(id, settings, credentials));
            credentials = std::move(native.credentials_text);
            node = std::move(native.node);
          }
          VZ_TRY(std::string added, update_provider(text, id, node, true));
          VZ_TRY(text, restore_headless_credentials(profiles[p], added, *node, credentials));
        }
      }

      if (!servers.empty() && !has_servers) {
        for (const auto& [id, spec] : servers) {
          // The spec is validated even when an existing item is copied in its place.
          VZ_TRY_VOID(validate_mcp_spec(id, spec));
          std::optional<formats::yaml::Value> source;
          for (const auto& source_text : profile_texts) {
            VZ_TRY(auto item, existing_mcp_entry(source_text, id));
            if (!item) continue;
            // Run for its error only, like the trial edit of the providers above.
            VZ_TRY_VOID(mcp_edit(source_text, id, spec));
            source = std::move(item);
            break;
          }
          if (source) {
            VZ_TRY(text, insert_mcp_entry(text, *source));
          } else {
            VZ_TRY(text, mcp_edit(text, id, spec));
          }
        }
      }
      // Reached also when nothing was added, so a profile that already held entries is not looked
      // at again.
      recorded.push_back(std::move(name));
    }

    boost::json::array list;
    for (const auto& name : recorded) list.emplace_back(name);
    auto receipt = formats::json::write_compact(list);
    if (!receipt) return std::unexpected(AppError::json_serialize(receipt.error()));

    // Must match the order of targets, with one text for each, changed or not.
    std::vector<std::string> out{std::move(credentials)};
    out.insert(out.end(), profile_texts.begin(), profile_texts.end());
    out.push_back(std::move(*receipt));
    return out;
  });
}

}  // namespace vevodaz::dsh_config
