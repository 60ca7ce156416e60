/*
 * Builds the tray menu from a status snapshot as a tree of entries. `menu_entries` lays out the
 * top level and calls `app_entry` for each tool, which gives either a plain item for adding a
 * provider or a submenu made from `app_row_title` and `app_children`. Provider rows take the same
 * path in every mode: `shown_rows` picks and orders them, `row_labels` names them as one group,
 * and the mode then decides the kind, the id and whether a row can be chosen. Rows are pointers
 * into the snapshot, so it must stay alive and unchanged until the entries, which own their
 * strings, are built.
 */
#include "engine/tray/menu.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "engine/tray/problems.h"

namespace vevodaz::tray {
namespace {

constexpr std::string_view kDot = " · ";
constexpr std::size_t kNameChars = 32;

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += kDot;
    out += parts[i];
  }
  return out;
}

// Null for no id as well as for an id that no provider has; callers treat both alike. The pointer
// refers into `app.providers`.
const ProviderEntry* row_with_id(const AppSnapshot& app, const std::optional<std::string>& id) {
  if (!id) return nullptr;
  for (const ProviderEntry& p : app.providers) {
    if (p.id == *id) return &p;
  }
  return nullptr;
}

bool is_current(const AppSnapshot& app, const ProviderEntry& row) {
  return app.current_provider && *app.current_provider == row.id;
}

std::string prov_id(std::string_view tool, const ProviderEntry& row) { return fmt::format("prov:{}:{}", tool, row.id); }

// The rows a mode shows, in the order shown.
std::vector<const ProviderEntry*> shown_rows(const AppSnapshot& app) {
  std::vector<const ProviderEntry*> rows;
  switch (app.mode) {
    case TrayMode::Direct:
    case TrayMode::Routing:
      for (const ProviderEntry& p : app.providers) rows.push_back(&p);
      break;
    case TrayMode::RoutingFailover:
      // Queue order, not provider order. Ids without a provider are dropped here, before the rows
      // are numbered: a queue of a, x, b with x unknown shows as 1 and 2, without a gap.
      for (const std::string& id : app.failover_queue) {
        if (const ProviderEntry* p = row_with_id(app, id)) rows.push_back(p);
      }
      break;
    case TrayMode::Aggregation:
      for (const ProviderEntry& p : app.providers) {
        const bool member = std::find(app.stack_members.begin(), app.stack_members.end(), p.id) !=
                            app.stack_members.end();
        // The current provider is shown in any case, so the checked row can't go missing; any
        // other must not be blocked and must be a stack member or official. A blocked member that
        // isn't current is left out.
        if (is_current(app, p) || (!p.blocked_official && (member || p.official))) rows.push_back(&p);
      }
      break;
  }
  return rows;
}

}  // namespace

TrayEntry TrayEntry::item(std::string id, std::string text) {
  return TrayEntry{.kind = Kind::Item, .id = std::move(id), .text = std::move(text), .enabled = true};
}
TrayEntry TrayEntry::disabled(std::string id, std::string text) {
  return TrayEntry{.kind = Kind::Item, .id = std::move(id), .text = std::move(text), .enabled = false};
}
TrayEntry TrayEntry::check(std::string id, std::string text, bool enabled, bool checked) {
  return TrayEntry{.kind = Kind::Check, .id = std::move(id), .text = std::move(text), .enabled = enabled,
                   .checked = checked};
}
TrayEntry TrayEntry::separator() { return TrayEntry{.kind = Kind::Separator}; }
TrayEntry TrayEntry::submenu(std::string id, std::string title, std::vector<TrayEntry> children,
                             std::optional<AppType> tool) {
  return TrayEntry{.kind = Kind::Submenu, .id = std::move(id), .text = std::move(title), .enabled = true,
                   .children = std::move(children), .tool = tool};
}

std::vector<std::string> row_labels(const std::vector<const ProviderEntry*>& rows) {
  std::vector<std::string> trimmed;
  trimmed.reserve(rows.size());
  std::map<std::string_view, std::size_t> group_size;
  // The largest possible limit leaves only the trimming, so groups form over full names, not
  // shortened ones. All names are in place before the maps take views of them, because a growing
  // vector could move the strings and leave those views dangling.
  for (const ProviderEntry* row : rows) trimmed.push_back(truncate_chars(row->name, std::numeric_limits<std::size_t>::max()));
  for (const std::string& name : trimmed) ++group_size[name];
  std::map<std::string_view, std::size_t> seen;
  std::vector<std::string> labels;
  labels.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::string base = truncate_chars(rows[i]->name, kNameChars);
    // Counted for rows with a detail too, so the number is the place in the whole group: of three
    // rows named A, the second with detail x, the labels are "A #1", "A · x" and "A #3".
    const std::size_t position = ++seen[trimmed[i]];
    if (group_size[trimmed[i]] < 2) {
      labels.push_back(std::move(base));
    } else if (rows[i]->detail) {
      labels.push_back(fmt::format("{}{}{}", base, kDot, *rows[i]->detail));
    } else {
      labels.push_back(fmt::format("{} #{}", base, position));
    }
  }
  return labels;
}

std::string app_row_title(const TrayTexts& texts, const AppSnapshot& app) {
  std::vector<std::string> parts{std::string(app_display_name(app.app))};
  if (app.mode == TrayMode::Routing || app.mode == TrayMode::RoutingFailover) parts.emplace_back(texts.routing_name);
  if (app.mode == TrayMode::Aggregation) parts.emplace_back(texts.stack_name);
  if (const ProviderEntry* current = row_with_id(app, app.current_provider))
    parts.push_back(truncate_chars(current->name, kNameChars));
  // Attention takes the place of the quota: the title then doesn't mention even a quota that is
  // almost used up.
  if (app.attention) {
    parts.emplace_back(texts.needs_attention);
  } else if (app.quota) {
    // Any other kind of quota result adds nothing to the title; `app_children` still hands it to
    // `quota_note`.
    if (const auto* lines = std::get_if<std::vector<QuotaLine>>(&*app.quota)) {
      std::vector<std::string> line_texts;
      // Stays infinite when there are no lines or every share is NaN, and then fails the test for
      // being below 20.
      double least = std::numeric_limits<double>::infinity();
      for (const QuotaLine& line : *lines) {
        line_texts.push_back(line.text);
        if (!std::isnan(line.remaining)) least = std::min(least, line.remaining);
      }
      std::string joined = join(line_texts);
      if (!joined.empty()) parts.push_back(std::move(joined));
      // Shares of 35 and 12 give 12 and the warning. A smallest share of 20 doesn't, and neither
      // does a 0 next to the 12, since the smallest is then 0.
      if (least > 0 && least < 20) parts.emplace_back(texts.almost_out);
    }
  }
  return join(parts);
}

std::vector<TrayEntry> app_children(const TrayTexts& texts, const AppSnapshot& app,
                                    std::chrono::system_clock::time_point now, const UtcOffsetAt& utc_offset) {
  const std::string_view tool = as_str(app.app);
  std::vector<TrayEntry> out;

  std::string header;
  switch (app.mode) {
    case TrayMode::Direct: header = texts.mode_direct; break;
    case TrayMode::Routing: header = texts.mode_routing; break;
    case TrayMode::RoutingFailover: header = texts.mode_failover; break;
    case TrayMode::Aggregation:
      // The general text serves both when no current provider is set and when its id is not among
      // the providers.
      if (const ProviderEntry* current = row_with_id(app, app.current_provider)) {
        header = fill(texts.stack_default_named, {{"name", truncate_chars(current->name, kNameChars)}});
      } else {
        header = texts.stack_default_provider;
      }
      break;
  }
  out.push_back(TrayEntry::disabled(fmt::format("info:{}:header", tool), std::move(header)));

  const std::vector<const ProviderEntry*> rows = shown_rows(app);
  const std::vector<std::string> labels = row_labels(rows);
  if (app.mode == TrayMode::RoutingFailover)
    out.push_back(TrayEntry::disabled(fmt::format("info:{}:failover", tool), std::string(texts.failover_queue_hint)));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ProviderEntry& row = *rows[i];
    const bool checked = is_current(app, row);
    switch (app.mode) {
      case TrayMode::Direct:
        // The row becomes a plain item, so it shows no check mark even if it is the current
        // provider. Its id differs from the "prov:" ids, which keeps choosing it apart from
        // choosing a provider.
        if (row.needs_routing) {
          out.push_back(TrayEntry::item(fmt::format("nav:needs:{}:{}", tool, row.id),
                                        labels[i] + std::string(texts.needs_routing_suffix)));
        } else {
          out.push_back(TrayEntry::check(prov_id(tool, row), labels[i], true, checked));
        }
        break;
      case TrayMode::Routing:
        if (row.blocked_official) {
          out.push_back(TrayEntry::disabled(fmt::format("info:{}:blocked:{}", tool, row.id),
                                            labels[i] + std::string(texts.official_not_routed_suffix)));
        } else {
          out.push_back(TrayEntry::check(prov_id(tool, row), labels[i], true, checked));
        }
        break;
      case TrayMode::RoutingFailover:
        // Disabled, so the queue can only be read here, with the mark on the current provider. The
        // number counts the rows shown, from 1.
        out.push_back(TrayEntry::check(prov_id(tool, row), fmt::format("{}. {}", i + 1, labels[i]), false, checked));
        break;
      case TrayMode::Aggregation:
        out.push_back(TrayEntry::check(prov_id(tool, row), labels[i], true, checked));
        break;
    }
  }

  // `app.attention` is not looked at, so the note can appear here even when the title leaves the
  // quota out.
  if (app.quota) {
    if (auto note = quota_note(texts, *app.quota, now, utc_offset))
      out.push_back(TrayEntry::item(fmt::format("nav:app:{}:quota", tool), std::move(*note)));
  }

  if (app.projects) {
    const ProfileSection& section = *app.projects;
    out.push_back(TrayEntry::separator());
    out.push_back(TrayEntry::disabled(fmt::format("info:{}:projects", tool), std::string(texts.projects)));
    // Checked when no project is set. If the current project is not in the list, neither this row
    // nor a project row is checked.
    out.push_back(TrayEntry::check(fmt::format("profile_none_{}", section.key), std::string(texts.no_project), true,
                                   !section.current_project.has_value()));
    for (const auto& [id, name] : section.projects) {
      out.push_back(TrayEntry::check(fmt::format("profile_{}_{}", section.key, id), truncate_chars(name, kNameChars),
                                     true, section.current_project && *section.current_project == id));
    }
  }

  out.push_back(TrayEntry::separator());
  out.push_back(TrayEntry::item(fmt::format("nav:app:{}", tool), fill(texts.open_app_page, {{"app", app_display_name(app.app)}})));
  return out;
}

TrayEntry app_entry(const TrayTexts& texts, const AppSnapshot& app, std::chrono::system_clock::time_point now,
                    const UtcOffsetAt& utc_offset) {
  const std::string_view tool = as_str(app.app);
  // Returns before the title and children are built, so a tool without providers shows no
  // attention, quota or projects.
  if (app.providers.empty()) {
    return TrayEntry::item(fmt::format("nav:add:{}", tool),
                           fmt::format("{}{}{}", app_display_name(app.app), kDot, texts.add_provider));
  }
  return TrayEntry::submenu(fmt::format("submenu_{}", tool), app_row_title(texts, app),
                            app_children(texts, app, now, utc_offset), app.app);
}

std::vector<TrayEntry> menu_entries(const TrayTexts& texts, const TrayStatus& status, bool lightweight,
                                    std::chrono::system_clock::time_point now, const UtcOffsetAt& utc_offset) {
  const MenuStatus& menu = status.menu;
  std::vector<TrayEntry> out;
  for (std::size_t i = 0; i < menu.problems.size() && i < 2; ++i)
    out.push_back(TrayEntry::item(problem_id(menu.problems[i]), problem_text(texts, menu.problems[i])));
  if (menu.problems.size() > 2) {
    // With 5 problems, two are listed above and the count here is 3.
    out.push_back(TrayEntry::item("nav:main", fill(texts.more_problems, {{"count", std::to_string(menu.problems.size() - 2)}})));
  }
  if (menu.feedback) {
    // A failed switch is both the last action's feedback and a standing problem: one line says it.
    std::string line = feedback_text(texts, *menu.feedback);
    // At this point `out` holds only the listed problems and the line for the rest, so the
    // feedback is compared, by its text, with what the menu already shows.
    const bool shown = std::any_of(out.begin(), out.end(), [&](const TrayEntry& e) { return e.text == line; });
    if (!shown) out.push_back(TrayEntry::disabled("info:feedback", std::move(line)));
  }
  // Without this condition, a menu with no problems or feedback would open with a separator.
  if (!out.empty()) out.push_back(TrayEntry::separator());

  out.push_back(TrayEntry::item(std::string(kShowMainId), std::string(texts.open_main)));
  if (menu.update_version) {
    out.push_back(TrayEntry::item("app_update:install", fill(texts.restart_to_update, {{"version", *menu.update_version}})));
  }
  out.push_back(TrayEntry::separator());

  for (const AppSnapshot& app : status.apps) out.push_back(app_entry(texts, app, now, utc_offset));
  // Without tools the separator before the loop already divides the two parts, and a second one
  // would stand right next to it.
  if (!status.apps.empty()) out.push_back(TrayEntry::separator());

  out.push_back(TrayEntry::check("lightweight_mode", std::string(texts.lightweight_mode), true, lightweight));
  out.push_back(TrayEntry::separator());
  out.push_back(TrayEntry::item("open_website", std::string(texts.open_website)));
  // Only the wording depends on routing; the id stays the same, so whoever handles the choice sees
  // one quit entry.
  out.push_back(TrayEntry::item(std::string(kQuitId),
                                std::string(menu.routing_active ? texts.quit_stops_routing : texts.quit)));
  return out;
}

}  // namespace vevodaz::tray
