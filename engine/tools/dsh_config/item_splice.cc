/*
 * Changes one item of a profile by cutting and joining its text, so that comments and formatting
 * outside the item survive. The parsed list says which item is meant and how many there are, while
 * a scan for lines starting an item gives the byte offsets; the two counts must agree before
 * anything is cut. The result is parsed again before it is returned. The provider functions work
 * on parsed values instead, and fill in missing levels so that callers find a `providers` mapping.
 */
#include "engine/tools/dsh_config/item_splice.h"

#include <fmt/format.h>

#include "engine/formats/yaml/emitter.h"
#include "engine/formats/yaml/reader.h"
#include "engine/tools/dsh_config/paths.h"
#include "engine/tools/omp_config.h"

namespace vevodaz::dsh_config {
namespace {

// The text cut after each line feed; a last line without one counts when it is not empty.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The pieces keep their line feeds and add up to the whole text, "a\nb" giving "a\n" and "b".
  // Byte offsets summed from their sizes depend on this.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, end + 1 - start));
    start = end + 1;
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_start(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return s;
}

// Only column zero counts, so the entries of an indented nested list are not taken for items. The
// trim lets a bare "-" with trailing blanks or a carriage return match too.
bool is_item_start(std::string_view line) { return line.starts_with("- ") || trim_end(line) == "-"; }

// Byte offsets of the item start lines.
std::vector<std::size_t> item_starts(std::string_view text) {
  std::vector<std::size_t> out;
  std::size_t offset = 0;
  for (std::string_view line : lines_of(text)) {
    if (is_item_start(line)) out.push_back(offset);
    offset += line.size();
  }
  return out;
}

}  // namespace

bool has_id(const yaml::Value& item, std::string_view id) {
  const yaml::Value* value = item.get("id");
  return value != nullptr && value->untagged().is_string(id);
}

Result<std::vector<yaml::Value>> entries(std::string_view text) {
  auto doc = yaml::parse(text);
  if (!doc) return std::unexpected(AppError::config(fmt::format("{}: {}", kInvalidProfileYaml, doc.error().to_string())));
  if (doc->is_null()) return std::vector<yaml::Value>{};
  if (yaml::Sequence* items = doc->as_sequence()) return std::move(*items);
  return std::unexpected(AppError::config("DeepSeek Harness profile must be a YAML sequence"));
}

Result<std::string> replace_entry(std::string_view text, std::string_view id,
                                  const std::optional<yaml::Value>& replacement) {
  VZ_TRY(auto items, entries(text));
  std::size_t found = 0;
  std::size_t index = 0;
  // Runs through all items instead of stopping at the first match, so that a duplicate id is
  // refused rather than half replaced.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!has_id(items[i], id)) continue;
    if (found == 0) index = i;
    ++found;
  }
  if (found > 1) return std::unexpected(AppError::config(fmt::format("Duplicate DeepSeek Harness plugin id '{}'", id)));
  return replace_patch(text, items.size(), found == 1, index, replacement);
}

Result<std::string> replace_patch(std::string_view text, std::size_t item_count, bool found, std::size_t index,
                                  const std::optional<yaml::Value>& replacement) {
  std::string rendered;
  if (!replacement) {
    // When no item would be left, an explicit empty list keeps the file a YAML sequence.
    if (item_count == 0 || (item_count == 1 && found)) rendered = "[]\n";
  } else {
    auto written = yaml::emit(yaml::Value(yaml::Sequence{*replacement}));
    if (!written) return std::unexpected(AppError::config(written.error().to_string()));
    rendered = std::move(*written);
  }

  std::string out;
  if (item_count == 0) {
    // A text without items may still hold "[]", which cannot stand before a block item. Keeping
    // only blank and comment lines drops it: "# note\n[]\n" leaves "# note\n", followed by the
    // rendered item.
    for (std::string_view line : lines_of(text)) {
      std::string_view rest = trim_start(line);
      if (rest.empty() || rest.front() == '#') out.append(line);
    }
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
    out += rendered;
  } else {
    std::vector<std::size_t> starts = item_starts(text);
    // Offsets are usable only if each parsed item has its own start line. The flow list "[{id:
    // a}]" has one item and no start line, so it is refused here.
    if (starts.size() != item_count) {
      return std::unexpected(AppError::config("Use block-style YAML for the DeepSeek Harness profile"));
    }
    if (found) {
      std::size_t begin = starts[index];
      // The span reaches to the next item's start or the end of the text, so comment lines in
      // between go with the earlier item.
      std::size_t end = index + 1 < starts.size() ? starts[index + 1] : text.size();
      // Checked for a replacement only, as the new item is rendered from a plain value. A removal
      // may drop such tokens; the parse at the end catches an alias left without its anchor.
      if (replacement) {
        for (std::string_view line : lines_of(text.substr(begin, end - begin))) {
          if (omp_config::has_yaml_reference_tokens(line)) {
            return std::unexpected(AppError::config(
                "This DeepSeek Harness profile entry uses YAML tags (such as !!js), anchors or aliases; edit it in "
                "cordis.patch.yml directly"));
          }
        }
      }
      out.append(text.substr(0, begin));
      out += rendered;
      out.append(text.substr(end));
    } else {
      // Nothing to remove: the id is absent and there are other items, so the text goes back as it
      // came.
      if (rendered.empty()) return std::string(text);
      out.append(text);
      if (!out.empty() && out.back() != '\n') out.push_back('\n');
      out += rendered;
    }
  }
  // The cut item may have held an anchor that a later item refers to, which shows only when the
  // joined text is parsed.
  if (!entries(out)) {
    return std::unexpected(
        AppError::config("This change would leave a YAML alias without its anchor; edit cordis.patch.yml directly"));
  }
  return out;
}

// Dereferences each level without a check, so `item` must come from provider_entry, which ensures
// that both levels exist as mappings.
const yaml::Mapping& providers_of(const yaml::Value& item) {
  return *item.get("config")->get("providers")->untagged().as_mapping();
}

yaml::Mapping& providers_of(yaml::Value& item) { return *item.get("config")->get("providers")->untagged().as_mapping(); }

Result<yaml::Value> provider_entry(std::string_view text) {
  VZ_TRY(auto items, entries(text));
  yaml::Value item;
  std::size_t found = 0;
  for (auto& candidate : items) {
    if (!has_id(candidate, kPluginId)) continue;
    // The search goes on after the first match to detect a second one, since with two items it
    // would be unclear which to edit.
    if (++found > 1) return std::unexpected(AppError::config("Duplicate llm-pi-ai overrides"));
    item = std::move(candidate);
  }
  if (found == 0) {
    yaml::Mapping config;
    config.set("providers", yaml::Value::mapping());
    yaml::Mapping fresh;
    fresh.set("id", yaml::Value(kPluginId));
    fresh.set("config", yaml::Value(std::move(config)));
    item = yaml::Value(std::move(fresh));
  }
  // Found items are mappings (they have an id), perhaps under a tag.
  yaml::Mapping& fields = *item.untagged().as_mapping();
  // Only an absent `config` is filled in. One that is present but not a mapping is reported below,
  // so a user's value is not replaced unnoticed.
  if (!fields.contains("config")) fields.set("config", yaml::Value::mapping());
  yaml::Mapping* config = fields.find("config")->untagged().as_mapping();
  if (config == nullptr) return std::unexpected(AppError::config("Invalid DeepSeek Harness llm-pi-ai configuration"));
  if (!config->contains("providers")) config->set("providers", yaml::Value::mapping());
  if (!config->find("providers")->untagged().is_mapping()) {
    return std::unexpected(AppError::config("Invalid DeepSeek Harness providers mapping"));
  }
  return item;
}

Result<std::optional<yaml::Value>> existing_provider_node(std::string_view text, std::string_view key) {
  VZ_TRY(auto item, provider_entry(text));
  const yaml::Value* node = providers_of(item).find(key);
  if (node == nullptr) return std::optional<yaml::Value>();
  // Returns a copy, because `node` points into the local `item`.
  return std::optional<yaml::Value>(*node);
}

}  // namespace vevodaz::dsh_config
