/*
 * Edits MCP server items in profile texts and applies one change to all target profiles together.
 * sync_mcp_and_commit picks the files and checks the spec; inside edit_files_and_commit it then
 * compares the profiles' copies of the server and edits each text. An edit parses the text, finds
 * the server among top-level items and `insert` lists, changes a copy of the item as a value tree,
 * and hands the whole enclosing top-level item to replace_patch. A refusal for one text fails the
 * callback for all of them.
 */
#include "engine/tools/dsh_config/mcp_items.h"

#include <fmt/format.h>

#include "engine/formats/yaml/json_convert.h"
#include "engine/mcp/validation.h"
#include "engine/tools/dsh_config/item_splice.h"
#include "engine/tools/dsh_config/paths.h"
#include "engine/tools/dsh_config/transaction.h"

namespace vevodaz::dsh_config {
namespace {

namespace yaml = formats::yaml;

// Where an item sits: a top-level item, or an element of a top-level item's `insert` list.
struct Place {
  // Also the index replace_patch takes, since text is spliced by whole top-level items even when
  // only a nested element changes.
  std::size_t top = 0;
  std::optional<std::size_t> element;
};

// Null both when `insert` is missing and when it is not a sequence, so such an item counts as
// having no nested items.
const yaml::Sequence* insert_list(const yaml::Value& item) {
  const yaml::Value* insert = item.get("insert");
  return insert != nullptr ? insert->untagged().as_sequence() : nullptr;
}

// For editing a copy of an item; the pointer leads into `item` and is good only while that value
// stays in place.
yaml::Sequence* insert_list(yaml::Value& item) {
  yaml::Value* insert = item.get("insert");
  return insert != nullptr ? insert->untagged().as_sequence() : nullptr;
}

// Every item in walk order: each top-level item, then the elements of its `insert` list.
template <typename Visit>
void walk(const std::vector<yaml::Value>& items, Visit&& visit) {
  for (std::size_t t = 0; t < items.size(); ++t) {
    visit(items[t], Place{t, std::nullopt});
    // Goes down one level only: an `insert` list inside an element is not searched.
    if (const yaml::Sequence* list = insert_list(items[t])) {
      for (std::size_t e = 0; e < list->size(); ++e) visit((*list)[e], Place{t, e});
    }
  }
}

// Tags are looked through, so a tagged item is still found as the server; refusing to rewrite it
// is left to the splice. A disabled item matches too.
bool is_server_item(const yaml::Value& item, std::string_view name) {
  const yaml::Value* plugin = item.get("name");
  if (plugin == nullptr || !plugin->untagged().is_string(kMcpPluginName)) return false;
  const yaml::Value* config = item.get("config");
  const yaml::Value* server = config != nullptr ? config->get("serverName") : nullptr;
  return server != nullptr && server->untagged().is_string(name);
}

// Null when the id is missing or not a string. Such an item cannot clash with any id in count_id.
const std::string* id_of(const yaml::Value& item) {
  const yaml::Value* id = item.get("id");
  return id != nullptr ? id->untagged().as_string() : nullptr;
}

// The item being edited is counted as well, so callers compare with 0 for a new id and with 1 for
// one already in the text.
std::size_t count_id(const std::vector<yaml::Value>& items, std::string_view id) {
  std::size_t n = 0;
  walk(items, [&](const yaml::Value& item, Place) {
    if (const std::string* own = id_of(item); own != nullptr && *own == id) ++n;
  });
  return n;
}

AppError id_in_use(std::string_view id) {
  return AppError::concurrency(fmt::format("DeepSeek Harness plugin id '{}' is already in use", id));
}

yaml::Value insert_wrapper(yaml::Value item) {
  yaml::Mapping wrapper;
  wrapper.set("insert", yaml::Value(yaml::Sequence{std::move(item)}));
  return yaml::Value(std::move(wrapper));
}

// Fewer paths than texts costs only the name in the message, not an access out of range.
std::string name_at(const std::vector<std::filesystem::path>& paths, std::size_t i) {
  return i < paths.size() ? profile_name(paths[i]) : std::string();
}

}  // namespace

Result<void> validate_mcp_spec(std::string_view name, const boost::json::value& spec) {
  // Comes first because get_object below has a JSON object as its precondition.
  VZ_TRY_VOID(mcp::validation::validate_server_spec(spec));
  // A spec without `type` passes this test; mcp_edit later picks the transport by whether there is
  // a `url`.
  const boost::json::value* type = spec.get_object().if_contains("type");
  if (type != nullptr && type->is_string() && type->get_string() == "sse") {
    return std::unexpected(AppError::invalid_input(
        "DeepSeek Harness supports stdio and Streamable HTTP MCP; use an HTTP endpoint instead of SSE"));
  }
  // The size is in bytes. An accented letter fails the ranges below, as its UTF-8 bytes all lie
  // outside ASCII.
  bool name_ok = !name.empty() && name.size() <= 32;
  for (char c : name) {
    name_ok = name_ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_');
  }
  if (!name_ok) {
    return std::unexpected(
        AppError::invalid_input("DeepSeek Harness MCP names must contain 1\u201332 letters, digits, '-' or '_'"));
  }
  return {};
}

Result<std::optional<yaml::Value>> existing_mcp_entry(std::string_view text, std::string_view name) {
  VZ_TRY(auto items, entries(text));
  std::optional<yaml::Value> found;
  walk(items, [&](const yaml::Value& item, Place) {
    // walk cannot be stopped early, so `!found` is what keeps the first match. The item is copied
    // because `items` ends with this function.
    if (!found && is_server_item(item, name)) found = item;
  });
  return found;
}

Result<std::optional<yaml::Value>> ensure_mcp_copies_agree(const std::vector<std::filesystem::path>& paths,
                                                           std::size_t authoritative_index,
                                                           const std::vector<std::string>& texts,
                                                           std::string_view name) {
  std::optional<yaml::Value> reference;
  std::size_t reference_index = 0;
  // If the authoritative profile lacks the server, the reference stays empty and the loop takes
  // the first copy it meets. With copies [none, A, B] and index 0, A at index 1 becomes the
  // reference and B is reported as differing from it.
  if (authoritative_index < texts.size()) {
    VZ_TRY(reference, existing_mcp_entry(texts[authoritative_index], name));
    reference_index = authoritative_index;
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    VZ_TRY(auto item, existing_mcp_entry(texts[i], name));
    // A profile without the server does not disagree; mcp_edit_with_source gives it a copy later.
    if (!item) continue;
    if (!reference) {
      reference = std::move(item);
      reference_index = i;
      continue;
    }
    // Compares parsed values, so quoting and comments do not matter. The reference meets itself
    // here and is equal.
    if (*item == *reference) continue;
    std::string diverging = name_at(paths, i);
    std::string kept = name_at(paths, reference_index);
    return std::unexpected(AppError::localized(
        "dsh.mcp_diverged",
        fmt::format("MCP 服务器 '{0}' 在 profile '{1}' 里的配置与 '{2}' 不同；改写会覆盖你在 DeepSeek Harness 里对 '{1}' "
                    "做的修改。请先在 DeepSeek Harness 里把两者改成一致，或手动编辑 profiles/{1}/cordis.patch.yml。",
                    name, diverging, kept),
        fmt::format("MCP server '{0}' differs between the '{1}' and '{2}' profiles; writing would discard your changes "
                    "in '{1}'. Make them identical in DeepSeek Harness, or edit profiles/{1}/cordis.patch.yml directly.",
                    name, diverging, kept)));
  }
  return reference;
}

Result<std::string> insert_mcp_entry(std::string_view text, const yaml::Value& source) {
  // Only tests that a JSON form exists; what gets appended is the YAML value itself.
  if (!yaml::to_json(source)) {
    return std::unexpected(
        AppError::config("This DeepSeek Harness MCP entry contains dynamic YAML; edit it in DeepSeek Harness"));
  }
  VZ_TRY(auto items, entries(text));
  // The copy keeps its id, so that id must be free in the whole text, nested items included.
  if (const std::string* id = id_of(source); id != nullptr && count_id(items, *id) > 0) {
    return std::unexpected(id_in_use(*id));
  }
  return replace_patch(text, items.size(), false, 0, insert_wrapper(source));
}

Result<std::string> mcp_edit(std::string_view text, std::string_view name,
                             const std::optional<boost::json::value>& spec) {
  VZ_TRY(auto items, entries(text));
  std::vector<Place> matches;
  walk(items, [&](const yaml::Value& item, Place place) {
    if (is_server_item(item, name)) matches.push_back(place);
  });
  if (matches.size() > 1) {
    return std::unexpected(AppError::config(fmt::format("Duplicate DeepSeek Harness MCP server '{}'", name)));
  }
  // Nothing to remove: the text goes back untouched, without a splice.
  if (matches.empty() && !spec) return std::string(text);

  std::optional<Place> match;
  if (!matches.empty()) match = matches.front();
  // A Place with an element came from walking this same list, so insert_list is not null here.
  // `items` must stay unchanged while a Place is in use.
  auto item_at = [&](const Place& p) -> const yaml::Value& {
    return p.element ? (*insert_list(items[p.top]))[*p.element] : items[p.top];
  };

  std::string id;
  if (!match) {
    // For "fetch" this is "vevodaz-mcp-fetch". An item of any plugin that already has this id
    // blocks the addition.
    id = fmt::format("vevodaz-mcp-{}", name);
    if (count_id(items, id) != 0) return std::unexpected(id_in_use(id));
  } else {
    const std::string* own = id_of(item_at(*match));
    // Holds for removals as well as updates.
    if (own == nullptr) {
      return std::unexpected(AppError::config("Assign an id to this native MCP entry before editing it in Vevodaz"));
    }
    id = *own;
    // The matched item accounts for one, so more than one means that another item shares its id.
    if (count_id(items, id) > 1) return std::unexpected(id_in_use(id));
  }

  if (!spec) {
    if (!match->element) return replace_patch(text, items.size(), true, match->top, std::nullopt);
    // The splice rewrites the whole top-level item, so the other elements of the list must be in
    // this copy to survive.
    yaml::Value top = items[match->top];
    yaml::Sequence& list = *insert_list(top);
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(*match->element));
    // When the last element goes, its top-level item goes too, so no empty `insert` list is left
    // behind.
    if (list.empty()) return replace_patch(text, items.size(), true, match->top, std::nullopt);
    return replace_patch(text, items.size(), true, match->top, top);
  }

  yaml::Value item;
  if (match) {
    item = item_at(*match);
  } else {
    yaml::Mapping fresh;
    fresh.set("id", yaml::Value(id));
    fresh.set("name", yaml::Value(kMcpPluginName));
    fresh.set("config", yaml::Value::mapping());
    item = yaml::Value(std::move(fresh));
  }
  yaml::Mapping& fields = *item.untagged().as_mapping();
  fields.swap_remove("disabled");
  // Makes sure find below has a value to return; a null one is then refused with the configuration
  // message.
  if (!fields.contains("config")) fields.set("config", yaml::Value());
  yaml::Mapping* config = fields.find("config")->untagged().as_mapping();
  if (config == nullptr) return std::unexpected(AppError::config("Invalid DeepSeek Harness MCP configuration"));
  // Old managed keys are cleared first, so a server that moves from a command to a url does not
  // keep its `command` or `cwd`. Other keys, such as `timeout`, stay unless the spec sets them.
  for (std::string_view managed : {"command", "args", "env", "cwd", "url", "headers", "transport"}) {
    config->swap_remove(managed);
  }
  const boost::json::object& settings = spec->get_object();
  for (const auto& [key, value] : settings) {
    if (key == "type") continue;
    config->set(key, yaml::from_json(value));
  }
  // Set after the loop, so a `serverName` or `transport` key in the spec cannot win over these
  // two.
  config->set("serverName", yaml::Value(name));
  config->set("transport", yaml::Value(settings.contains("url") ? "streamable-http" : "stdio"));

  if (!match) return replace_patch(text, items.size(), false, 0, insert_wrapper(std::move(item)));
  if (!match->element) return replace_patch(text, items.size(), true, match->top, item);
  // As with removal, the sibling elements travel along in the copy and only the matched one is
  // exchanged.
  yaml::Value top = items[match->top];
  (*insert_list(top))[*match->element] = std::move(item);
  return replace_patch(text, items.size(), true, match->top, top);
}

Result<std::string> mcp_edit_with_source(std::string_view text, std::string_view name,
                                         const std::optional<boost::json::value>& spec,
                                         const std::optional<yaml::Value>& source) {
  // A removal ignores the source, as a profile without the server has nothing to take out.
  if (spec && source) {
    VZ_TRY(auto existing, existing_mcp_entry(text, name));
    if (!existing) {
      // With the copy in place, mcp_edit takes its update path and keeps the copy's id and
      // unmanaged keys. Without it, a new item with a "vevodaz-mcp-" id would be made.
      VZ_TRY(std::string with_copy, insert_mcp_entry(text, *source));
      return mcp_edit(with_copy, name, spec);
    }
  }
  return mcp_edit(text, name, spec);
}

Result<void> sync_mcp_and_commit(std::string_view name, const std::optional<boost::json::value>& spec) {
  std::vector<std::filesystem::path> targets;
  for (auto& path : target_paths()) {
    if (spec || file_exists(path)) targets.push_back(std::move(path));
  }
  if (targets.empty()) return {};
  if (spec) VZ_TRY_VOID(validate_mcp_spec(name, *spec));
  // An index into the filtered `targets`. It is used for `texts` as well, which therefore have to
  // come in the same order.
  std::size_t index = authoritative_index(targets);
  return edit_files_and_commit(targets, [&](const std::vector<std::string>& texts) -> Result<std::vector<std::string>> {
    // Runs for removals too, so copies that differ also block taking the server out.
    VZ_TRY(auto reference, ensure_mcp_copies_agree(targets, index, texts, name));
    std::vector<std::string> out;
    out.reserve(texts.size());
    for (const auto& text : texts) {
      VZ_TRY(std::string edited, mcp_edit_with_source(text, name, spec, reference));
      out.push_back(std::move(edited));
    }
    return out;
  });
}

}  // namespace vevodaz::dsh_config
