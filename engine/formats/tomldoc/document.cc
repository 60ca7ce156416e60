/*
 * Edits a TOML text as a list of written fragments and keeps an Item tree beside them as its data
 * view. Section 0 holds the entries ahead of the first header, and a place is matched by joining a
 * section's header path with an entry's key path. A public edit works out the intended data on a
 * copy of the tree, copies the document, lets DocumentEditor change the fragments, then rebuilds
 * the tree and checks text and tree against the intent; a failure puts the copy back. The tree is
 * derived from the fragments, so editor steps that look things up in it after a change must call
 * rebuild_tree first.
 */
#include "engine/formats/tomldoc/document.h"

#include <algorithm>
#include <limits>

#include "engine/formats/text/try.h"
#include "engine/formats/tomldoc/parser.h"
#include "engine/formats/tomldoc/reference.h"

namespace vevodaz::formats::tomldoc {

using syntax::Entry;
using syntax::KeyPart;
using syntax::Section;
using syntax::Val;

namespace {

// Stands for "no section" in indexes and for "to the end" in slice, where clamping turns it into
// the path's size.
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// A path counts as its own prefix, and the empty path is a prefix of every path, so callers that
// need a strictly deeper match compare sizes as well.
bool starts_with(const Path& path, const Path& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

Path concat(const Path& a, const Path& b) {
  Path out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Takes the half-open range from..to. Only `to` is clamped, so `from` must not exceed the path's
// size.
Path slice(const Path& path, std::size_t from, std::size_t to = kNone) {
  to = std::min(to, path.size());
  return Path(path.begin() + static_cast<std::ptrdiff_t>(from), path.begin() + static_cast<std::ptrdiff_t>(to));
}

KeyPart new_part(const std::string& name, std::string before = "") {
  return KeyPart{std::move(before), format_key(name), "", name};
}

std::vector<KeyPart> new_key(const Path& path) {
  std::vector<KeyPart> out;
  for (const auto& name : path) out.push_back(new_part(name));
  return out;
}

// The indentation of the line an entry starts on.
std::string indent_of(const Entry& entry) {
  // The prefix can hold blank and comment lines ahead of the key; only what follows its last line
  // break is indentation, so comments are not copied to a new line that borrows it.
  auto nl = entry.prefix.find_last_of('\n');
  return nl == std::string::npos ? entry.prefix : entry.prefix.substr(nl + 1);
}

EditError unverified(std::string message) {
  return EditError{EditError::Code::kUnverified, 0, std::move(message)};
}

// Where a new key of a table goes.
struct Slot {
  // Points into the live sections, so it must be used before a vector that holds the table is
  // changed.
  Val* inline_value = nullptr;  // the inline table that receives it, or
  std::size_t section = kNone;  // the section whose body receives it
  std::size_t pos = 0;          // index in the body or in the inline table
  std::vector<KeyPart> key_prefix;  // dotted parts naming the table (for dotted tables)
  std::string before;               // white space before the new part, after the prefix's dot
  std::string indent;
};

}  // namespace

// The edits on the written form. Each leaves the syntax valid; the caller rebuilds the data view
// and checks the outcome.
class DocumentEditor {
 public:
  // Works directly on the document's own sections through a reference; nothing is buffered, so
  // undoing a half-done edit is left to the caller's copy.
  explicit DocumentEditor(Document& doc) : d_(doc), secs_(doc.sections_) {}

  // Section 0 has no header line and yields the empty path, which lets the loops below treat root
  // entries like those of any other section.
  Path header(std::size_t i) const { return i == 0 ? Path{} : syntax::names(secs_[i].key); }

  // Writes the item out as TOML and parses that text again, so a new value has the same fragment
  // structure as one read from a file. Tables are turned into inline tables first.
  EditResult<Val> make_val(const Item& item) const {
    Item value = item.is_value() ? item : item.to_inline();
    auto parsed = detail::parse_value_text(value.to_toml());
    if (!parsed) return std::unexpected(unverified("the value cannot be written as TOML"));
    return std::move(*parsed);
  }

  Entry body_entry(const std::string& key, Val value) const {
    Entry entry;
    // The space after the key and the one before the value give the default layout `key = value`.
    entry.key.push_back(new_part(key));
    entry.key.back().after = " ";
    entry.value = std::move(value);
    entry.value.prefix = " ";
    entry.eol = d_.newline_;
    return entry;
  }

  // The value written at exactly `path`, or null.
  Val* find_val(const Path& path) {
    for (std::size_t s = 0; s < secs_.size(); ++s) {
      Path h = header(s);
      // A header equal to `path` names a table, so its body cannot hold a value at exactly that
      // path. Section 0 is exempt because its header path is empty.
      if (!starts_with(path, h) || (s > 0 && path.size() == h.size())) continue;
      for (auto& entry : secs_[s].body) {
        Path full = concat(h, syntax::names(entry.key));
        if (full == path) return &entry.value;
        // The path may continue inside the braces: with `a = { b = 1 }` and path {a, b}, `full` is
        // {a} and the search goes on for the remaining {b}.
        if (entry.value.is_inline && full.size() < path.size() && starts_with(path, full)) {
          if (Val* v = find_in_inline(entry.value, slice(path, full.size()))) return v;
        }
      }
    }
    return nullptr;
  }

  // `rest` is relative to `value`: the keys already matched outside the braces have been cut off.
  Val* find_in_inline(Val& value, const Path& rest) {
    for (auto& entry : value.entries) {
      Path k = syntax::names(entry.key);
      if (k == rest) return &entry.value;
      if (entry.value.is_inline && k.size() < rest.size() && starts_with(rest, k)) {
        if (Val* v = find_in_inline(entry.value, slice(rest, k.size()))) return v;
      }
    }
    return nullptr;
  }

  std::optional<Slot> inline_slot(Val& value, const Path& rest) {
    // The whole path is used up, so this is the table itself and the new key goes after its last
    // entry.
    if (rest.empty()) return Slot{&value, kNone, value.entries.size(), {}, "", ""};
    std::optional<Slot> dotted;
    for (std::size_t i = 0; i < value.entries.size(); ++i) {
      auto& entry = value.entries[i];
      Path k = syntax::names(entry.key);
      if (entry.value.is_inline && k.size() <= rest.size() && starts_with(rest, k)) {
        return inline_slot(entry.value, slice(rest, k.size()));
      }
      // The table exists only through dotted keys. For `{ b.x = 1, c = 2 }` and rest {b}, the slot
      // is index 1 with prefix `b`, so a new y is written as `b.y` between the two. The loop goes
      // on, so the last such entry decides the position.
      if (k.size() > rest.size() && starts_with(k, rest)) {
        dotted = Slot{&value, kNone, i + 1,
                      std::vector<KeyPart>(entry.key.begin(), entry.key.begin() + static_cast<std::ptrdiff_t>(rest.size())),
                      entry.key[rest.size()].before, ""};
      }
    }
    return dotted;
  }

  // Where a new key of the existing table `table` goes; creates a header for a table that is
  // only implied. Null when the table is not written anywhere.
  std::optional<Slot> find_slot(const Path& table) {
    // The root table always has a slot, because section 0 exists even when its body is empty. The
    // new line takes the indentation of the last entry.
    if (table.empty()) {
      auto& body = secs_[0].body;
      return Slot{nullptr, 0, body.size(), {}, "", body.empty() ? "" : indent_of(body.back())};
    }
    const Item* item = d_.tree_.find(table);
    if (item == nullptr) return std::nullopt;
    // An inline table is written inside some entry's value, so each entry at or above it is tried;
    // its dotted relatives are handled by inline_slot.
    if (item->is_inline_table()) {
      for (std::size_t s = 0; s < secs_.size(); ++s) {
        Path h = header(s);
        if (!starts_with(table, h)) continue;
        for (auto& entry : secs_[s].body) {
          Path full = concat(h, syntax::names(entry.key));
          if (entry.value.is_inline && full.size() <= table.size() && starts_with(table, full)) {
            if (auto slot = inline_slot(entry.value, slice(table, full.size()))) return slot;
          }
        }
      }
      return std::nullopt;
    }
    if (!item->is_table()) return std::nullopt;
    // A header of the table's own is preferred over dotted definitions. Array headers are skipped,
    // since one path may then stand for several elements.
    for (std::size_t s = 1; s < secs_.size(); ++s) {
      if (!secs_[s].is_array && header(s) == table) {
        auto& body = secs_[s].body;
        return Slot{nullptr, s, body.size(), {}, "", body.empty() ? "" : indent_of(body.back())};
      }
    }
    for (std::size_t s = 0; s < secs_.size(); ++s) {
      Path h = header(s);
      // Only sections above the table can define it with dotted keys, hence the strictly shorter
      // header.
      if (h.size() >= table.size() || !starts_with(table, h)) continue;
      std::optional<Slot> dotted;
      auto& body = secs_[s].body;
      for (std::size_t i = 0; i < body.size(); ++i) {
        Path full = concat(h, syntax::names(body[i].key));
        if (full.size() > table.size() && starts_with(full, table)) {
          // The number of key parts in this entry that name the table. For table {a, b} and `b.c =
          // 1` under [a], n is 2 - 1 = 1: the prefix is `b`, and the new key goes on the line
          // after with the spacing that `c` had.
          std::size_t n = table.size() - h.size();
          dotted = Slot{nullptr, s, i + 1,
                        std::vector<KeyPart>(body[i].key.begin(), body[i].key.begin() + static_cast<std::ptrdiff_t>(n)),
                        body[i].key[n].before, indent_of(body[i])};
        }
      }
      if (dotted) return dotted;
    }
    // Only implied by deeper headers: give it a header of its own before the first of them.
    for (std::size_t s = 1; s < secs_.size(); ++s) {
      if (starts_with(header(s), table)) {
        // With only [a.b] written, asking for {a} puts [a] right before it. This lookup therefore
        // changes the sections, and the tree does not show the new header until the next rebuild.
        insert_sections(s, {empty_section(table)});
        return Slot{nullptr, s, 0, {}, "", ""};
      }
    }
    return std::nullopt;
  }

  Section empty_section(const Path& path) const {
    Section section;
    section.key = new_key(path);
    section.eol = d_.newline_;
    return section;
  }

  // Inserts new sections at index `at`, each after a blank line unless it opens the text.
  void insert_sections(std::size_t at, std::vector<Section> sections) {
    for (std::size_t i = 0; i < sections.size(); ++i) {
      // Index 1 with an empty root body means the header is the first line of the sections, where
      // a blank line would open the text. Elsewhere the prefix is one line end, which shows as a
      // blank line.
      bool first_line = at + i == 1 && secs_[0].body.empty();
      sections[i].prefix = first_line ? "" : d_.newline_;
      secs_.insert(secs_.begin() + static_cast<std::ptrdiff_t>(at + i), std::move(sections[i]));
    }
  }

  // The index after the last section that belongs to `table` or below it.
  std::size_t family_end(const Path& table) {
    // Every section belongs to the root, so a new top-level table goes at the very end.
    if (table.empty()) return secs_.size();
    std::size_t last = kNone;
    for (std::size_t s = 0; s < secs_.size(); ++s) {
      Path h = header(s);
      if (s > 0 && starts_with(h, table)) {
        last = s;
        continue;
      }
      // Dotted keys also count as writing the table. With [a], [a.b] and [c] at 1 to 3, the family
      // of {a} ends at 3, so a new [a.x] lands between [a.b] and [c].
      for (const auto& entry : secs_[s].body) {
        if (starts_with(concat(h, syntax::names(entry.key)), table)) last = s;
      }
    }
    // A table that is written nowhere has no family, so its new sections go at the end.
    return last == kNone ? secs_.size() : last + 1;
  }

  // Makes sure `table` is written somewhere new keys can go, creating it when missing.
  EditResult<Slot> container(const Path& table) {
    // The root always gets a slot here, so `table` is not empty below and cutting off its last key
    // is valid.
    if (auto slot = find_slot(table)) return *slot;
    // The path exists but cannot take keys, for example because it is a plain value or an array of
    // tables; creating a header for it would clash with what is there.
    if (d_.tree_.find(table) != nullptr) return std::unexpected(unverified("the table is not written anywhere"));
    Path parent = slice(table, 0, table.size() - 1);
    const Item* parent_item = d_.tree_.find(parent);
    // A table inside an inline table cannot have a header, so it is appended as an empty inline
    // table. This calls append_value, which calls back here for the parent; the parent exists, so
    // the recursion ends there.
    if (parent_item != nullptr && parent_item->is_inline_table()) {
      VZ_TRY_VOID(append_value(parent, table.back(), Item::inline_table()));
    } else {
      insert_sections(family_end(parent), {empty_section(table)});
    }
    // find_slot reads the tree, so without this rebuild it would not find the table just written.
    d_.rebuild_tree();
    if (auto slot = find_slot(table)) return *slot;
    return std::unexpected(unverified("the table could not be created"));
  }

  EditResult<void> append_value(const Path& table, const std::string& key, const Item& value) {
    // May already have added a header or an empty inline table by the time a later step fails;
    // Document::set restores its copy in that case.
    VZ_TRY(Slot slot, container(table));
    VZ_TRY(Val val, make_val(value));
    Entry entry;
    // For a dotted table the new key repeats the parts that name it, giving `b.y = 2` next to `b.x
    // = 1`.
    entry.key = slot.key_prefix;
    entry.key.push_back(new_part(key, slot.before));
    entry.key.back().after = " ";
    entry.value = std::move(val);
    entry.value.prefix = " ";
    if (slot.inline_value != nullptr) {
      auto& entries = slot.inline_value->entries;
      entry.prefix = " ";
      // White space before the closing brace is the suffix of the last value. It moves to the new
      // last entry, so `{ a = 1 }` becomes `{ a = 1, b = 2 }` without a stray space before the
      // comma. An insert in the middle leaves it alone.
      if (slot.pos == entries.size()) {
        if (entries.empty()) {
          entry.value.suffix = " ";
          slot.inline_value->inline_trailing.clear();
        } else {
          entry.value.suffix = std::move(entries.back().value.suffix);
          entries.back().value.suffix.clear();
        }
      }
      entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(slot.pos), std::move(entry));
    } else {
      entry.prefix = slot.indent;
      entry.eol = d_.newline_;
      auto& body = secs_[slot.section].body;
      body.insert(body.begin() + static_cast<std::ptrdiff_t>(slot.pos), std::move(entry));
    }
    d_.rebuild_tree();
    return {};
  }

  // New sections for `table` at `path`; `array_element` writes a [[header]].
  void emit(const Path& path, const Item& table, std::vector<Section>& out, bool array_element, bool force_header,
            EditResult<void>& status) const {
    // Tells apart members written as `key = value` lines from those that need sections of their
    // own.
    bool has_values = false, has_sub = false;
    for (const auto& member : table.elements()) {
      (member.is_value() ? has_values : has_sub) = true;
    }
    // Only an implicit table that has sub-tables and no values goes without a header, since the
    // deeper headers imply it. An empty implicit table still gets one, or nothing in the text
    // would show that it exists.
    if (array_element || force_header || has_values || !table.implicit() || !has_sub) {
      Section section = empty_section(path);
      section.is_array = array_element;
      // Values are written before the sections of sub-tables, because a line placed after a
      // sub-table's header would belong to that sub-table.
      for (std::size_t i = 0; i < table.size(); ++i) {
        const Item& member = table.elements()[i];
        if (!member.is_value()) continue;
        auto val = make_val(member);
        if (!val) {
          // A failure is only recorded here, so callers must test `status` before they use `out`,
          // which may then be incomplete.
          status = std::unexpected(val.error());
          return;
        }
        section.body.push_back(body_entry(table.keys()[i], std::move(*val)));
      }
      out.push_back(std::move(section));
    }
    // Tables and arrays of tables follow in member order, each with its own sub-sections directly
    // behind it. An array gets one [[header]] per element.
    for (std::size_t i = 0; i < table.size(); ++i) {
      const Item& member = table.elements()[i];
      Path child = path;
      child.push_back(table.keys()[i]);
      if (member.is_table()) emit(child, member, out, false, false, status);
      if (member.is_array_of_tables()) {
        for (const auto& element : member.elements()) emit(child, element, out, true, false, status);
      }
    }
  }

  // Keeps the spacing next to the braces: the entry that becomes last inherits the removed one's
  // suffix, and the one that becomes first inherits its prefix. `{ a = 1, b = 2 }` without b is `{
  // a = 1 }`.
  void remove_inline_entry(Val& value, std::size_t i) {
    auto& entries = value.entries;
    if (entries.size() == 1) {
      value.inline_trailing.clear();
    } else if (i + 1 == entries.size()) {
      entries[i - 1].value.suffix = entries[i].value.suffix;
    } else if (i == 0) {
      entries[1].prefix = entries[0].prefix;
    }
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
  }

  bool remove_in_inline(Val& value, const Path& rest) {
    bool removed = false;
    // Runs backwards so that an erase does not shift entries still to be visited.
    for (std::size_t i = value.entries.size(); i-- > 0;) {
      auto& entry = value.entries[i];
      Path k = syntax::names(entry.key);
      if (starts_with(k, rest)) {
        remove_inline_entry(value, i);
        removed = true;
      } else if (entry.value.is_inline && k.size() < rest.size() && starts_with(rest, k)) {
        // The call stands before `|| removed` so that it still runs when something was removed
        // earlier.
        removed = remove_in_inline(entry.value, slice(rest, k.size())) || removed;
      }
    }
    return removed;
  }

  // Removes every written fragment at or below `path`. Returns the index of the first removed
  // section (kNone when none) and whether anything went.
  std::pair<std::size_t, bool> remove_all(const Path& path) {
    std::size_t first = kNone;
    bool removed = false;
    // Section 0 is left out because it must always exist. Going from the end, `first` is
    // overwritten until it holds the lowest removed index, and nothing below that index has moved,
    // so new sections can be put there.
    for (std::size_t s = secs_.size(); s-- > 1;) {
      if (starts_with(header(s), path)) {
        secs_.erase(secs_.begin() + static_cast<std::ptrdiff_t>(s));
        first = s;
        removed = true;
      }
    }
    // The headers at or below the path are gone; what remains are entries in sections above it,
    // either dotted keys or parts of inline tables.
    for (std::size_t s = 0; s < secs_.size(); ++s) {
      Path h = header(s);
      auto& body = secs_[s].body;
      for (std::size_t i = body.size(); i-- > 0;) {
        Path full = concat(h, syntax::names(body[i].key));
        if (starts_with(full, path)) {
          body.erase(body.begin() + static_cast<std::ptrdiff_t>(i));
          removed = true;
        } else if (body[i].value.is_inline && full.size() < path.size() && starts_with(path, full)) {
          removed = remove_in_inline(body[i].value, slice(path, full.size())) || removed;
        }
      }
    }
    return {first, removed};
  }

  // Changes the plain name and its written form together and leaves the white space around the
  // part as it was.
  void rename_parts(std::vector<KeyPart>& key, std::size_t index, const std::string& name) {
    key[index].name = name;
    key[index].raw = format_key(name);
  }

  void rename_in_inline(Val& value, const Path& base, const Path& path, const std::string& name) {
    for (auto& entry : value.entries) {
      Path full = concat(base, syntax::names(entry.key));
      if (starts_with(full, path)) {
        // Index of the renamed part within this entry's own key. For path {a, b, c} and `b = { c =
        // 1 }` under [a], the base is {a, b} and the index is 3 - 1 - 2 = 0. The base is always
        // shorter than the path, so this cannot wrap around.
        rename_parts(entry.key, path.size() - 1 - base.size(), name);
      } else if (entry.value.is_inline && full.size() < path.size() && starts_with(path, full)) {
        rename_in_inline(entry.value, full, path, name);
      }
    }
  }

  void rename_all(const Path& path, const std::string& name) {
    // Position of the renamed key counted from the root; a header is written from the root too, so
    // there it is used unchanged.
    std::size_t d = path.size() - 1;
    for (std::size_t s = 0; s < secs_.size(); ++s) {
      Path h = header(s);
      if (s > 0 && starts_with(h, path)) {
        rename_parts(secs_[s].key, d, name);
        // Keys in this body are relative to the header, so the renamed part does not occur in
        // them.
        continue;
      }
      for (auto& entry : secs_[s].body) {
        Path full = concat(h, syntax::names(entry.key));
        if (starts_with(full, path)) {
          // The header's parts are subtracted: for path {a, b, c} and `b.c = 1` under [a], part 2
          // - 1 = 1 is renamed. A header as long as the path or longer cannot get here, because it
          // would have matched above.
          rename_parts(entry.key, d - h.size(), name);
        } else if (entry.value.is_inline && full.size() < path.size() && starts_with(path, full)) {
          rename_in_inline(entry.value, full, path, name);
        }
      }
    }
  }

  std::size_t header_section(const Path& path) const {
    for (std::size_t s = 1; s < secs_.size(); ++s) {
      if (!secs_[s].is_array && header(s) == path) return s;
    }
    return kNone;
  }

  EditResult<void> set(const Path& path, const Item& item) {
    // Chooses between three ways of writing: as a value, into the table's existing header section,
    // or as new sections. `path` must not be empty; Document::set checks that first.
    Path parent = slice(path, 0, path.size() - 1);
    const Item* parent_item = d_.tree_.find(parent);
    const Item* existing = d_.tree_.find(path);
    // Inside an inline table everything has to be inline, and a table that replaces an inline
    // table keeps that form.
    bool as_value = item.is_value() || (parent_item != nullptr && parent_item->is_inline_table()) ||
                    (existing != nullptr && existing->is_inline_table() && item.is_table());
    if (as_value) {
      if (existing != nullptr && existing->is_value()) {
        Val* site = find_val(path);
        if (site == nullptr) return std::unexpected(unverified("the value is not written anywhere"));
        // Built before the old value is touched, since the next lines move the old white space out
        // of it.
        VZ_TRY(Val val, make_val(item));
        val.prefix = std::move(site->prefix);
        val.suffix = std::move(site->suffix);
        *site = std::move(val);
        d_.rebuild_tree();
        return {};
      }
      if (existing != nullptr) {
        remove_all(path);
        // append_value looks up the parent in the tree, and the removal may have taken the parent
        // away too. `existing` points into the old tree and must not be used from here on.
        d_.rebuild_tree();
      }
      return append_value(parent, path.back(), item.is_value() ? item : item.to_inline());
    }
    std::vector<Section> fresh;
    EditResult<void> status;
    // A table known only from dotted keys or deeper headers has no header to keep, so it is
    // removed and written anew below.
    std::size_t in_place = item.is_table() && existing != nullptr && existing->is_table() ? header_section(path) : kNone;
    if (in_place != kNone) {
      // The forced header guarantees that the first fresh section is the table itself, which
      // front() relies on. The status is tested before any section is changed.
      emit(path, item, fresh, false, true, status);
      if (!status) return status;
      // Sub-tables go; the header line with its comments and position stays.
      for (std::size_t s = secs_.size(); s-- > 1;) {
        Path h = header(s);
        if (s != in_place && starts_with(h, path)) {
          secs_.erase(secs_.begin() + static_cast<std::ptrdiff_t>(s));
          // Erasing a section ahead of the header moves it down by one. With [a.b] at 1 and [a] at
          // 2, removing [a.b] leaves [a] at 1.
          if (s < in_place) --in_place;
        }
      }
      // Only the body is taken over; the fresh section's own header is dropped, and the remaining
      // sections go right behind the old header.
      secs_[in_place].body = std::move(fresh.front().body);
      fresh.erase(fresh.begin());
      insert_sections(in_place + 1, std::move(fresh));
      d_.rebuild_tree();
      return {};
    }
    std::size_t at = kNone;
    if (existing != nullptr) {
      at = remove_all(path).first;
      d_.rebuild_tree();
    }
    // Nothing with a header was removed, either because the item is new or because it was written
    // only in entry bodies, so there is no old position to reuse.
    if (at == kNone) at = family_end(parent);
    if (item.is_array_of_tables()) {
      for (const auto& element : item.elements()) emit(path, element, fresh, true, false, status);
    } else {
      emit(path, item, fresh, false, false, status);
    }
    if (!status) return status;
    insert_sections(at, std::move(fresh));
    d_.rebuild_tree();
    return {};
  }

 private:
  Document& d_;
  std::vector<Section>& secs_;
};

Document::Document() {
  // The root section, which the editor takes for granted at index 0.
  sections_.emplace_back();
  tree_ = Item::table();
}

std::expected<Document, ParseError> Document::parse(std::string_view text) {
  // The text is read twice: this parser decides what is valid and supplies the error, while
  // parse_syntax below supplies the fragments that edits work on.
  auto reference = detail::reference_parse(text);
  if (!reference) return std::unexpected(std::move(reference).error());
  std::size_t offset = 0;
  auto tree = detail::parse_syntax(text, &offset);
  ParseError lossy;
  lossy.message = "the TOML text is written in a form this editor cannot keep";
  if (!tree) {
    detail::locate(text, offset, lossy);
    return std::unexpected(std::move(lossy));
  }
  Document doc;
  doc.bom_ = tree->bom;
  doc.sections_ = std::move(tree->sections);
  doc.trailing_ = std::move(tree->trailing);
  // One CR LF anywhere is enough for new lines to use it; existing line ends keep their own form.
  doc.newline_ = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  // Empty text counts as ending in a line end, so lines added to it later will end with one.
  doc.final_newline_ = text.empty() || text.back() == '\n';
  doc.rebuild_tree();
  // Both readings must agree, and the fragments must give the text back; anything else is refused
  // rather than risk writing the file differently from how it was read.
  if (doc.render() != text || !same_data(doc.tree_, *reference)) return std::unexpected(std::move(lossy));
  return doc;
}

EditResult<Document> Document::from_table(const Item& root) {
  Document doc;
  for (std::size_t i = 0; i < root.size(); ++i) {
    // Each member goes through the normal checked edit, so the first one that cannot be written
    // ends the whole conversion.
    VZ_TRY_VOID(doc.set({root.keys()[i]}, root.elements()[i]));
  }
  return doc;
}

std::string Document::render() const { return detail::render_syntax(bom_, sections_, trailing_); }

// Replays the sections in text order into a fresh tree and then replaces the old one, so Item
// pointers taken from the old tree must not be used afterwards.
void Document::rebuild_tree() {
  Item root = Item::table();
  for (std::size_t s = 0; s < sections_.size(); ++s) {
    Item* target = &root;
    if (s > 0) {
      Path h = syntax::names(sections_[s].key);
      for (std::size_t k = 0; k < h.size() && target != nullptr; ++k) {
        bool last = k + 1 == h.size();
        Item* next = target->get_mut(h[k]);
        if (next == nullptr) {
          // Tables named on the way to the last part are marked implicit. If their own header
          // comes later, as with [a.b] before [a], the branch below makes them explicit.
          Item created = last && sections_[s].is_array ? Item::array_of_tables()
                         : last                        ? Item::table()
                                                       : Item::table(Item::Origin::kImplicit);
          target->set(h[k], std::move(created));
          next = target->get_mut(h[k]);
        } else if (last && !sections_[s].is_array && next->is_table()) {
          next->set_origin(Item::Origin::kExplicit);
        }
        // Each [[header]] adds an element. A header that passes through the array continues in its
        // newest element, so [a.b] after the second [[a]] puts b in the second one.
        if (next->is_array_of_tables()) {
          if (last) next->push_back(Item::table());
          next = &next->elements().back();
        }
        target = next->is_table_like() ? next : nullptr;
      }
    }
    // The header runs into something that is not a table, so its body has no place in the tree.
    // Such a loss shows up when parse or verify compares the data.
    if (target == nullptr) continue;
    for (const auto& entry : sections_[s].body) {
      Item* parent = detail::dotted_parent(*target, entry.key, false);
      if (parent == nullptr) continue;
      parent->set(entry.key.back().name, entry.value.is_inline ? detail::inline_item(entry.value) : entry.value.data);
    }
  }
  tree_ = std::move(root);
}

void Document::fix_line_ends() {
  // Collects the line ends in text order, because whether one may be empty depends only on whether
  // it is the last. Section 0 has no header line and adds only its entries.
  std::vector<std::string*> ends;
  for (std::size_t s = 0; s < sections_.size(); ++s) {
    if (s > 0) ends.push_back(&sections_[s].eol);
    for (auto& entry : sections_[s].body) ends.push_back(&entry.eol);
  }
  // A line that used to end the text without a line end may now have others after it. Adding `b =
  // 2` to a text that is just `a = 1` gives the first line a line end and leaves the new last line
  // without one.
  for (std::size_t i = 0; i + 1 < ends.size(); ++i) {
    if (ends[i]->empty()) *ends[i] = newline_;
  }
  if (ends.empty()) return;
  // Comment or blank lines after the last entry need a line break before them, even when the text
  // itself ends without one.
  if (!trailing_.empty() || final_newline_) {
    if (ends.back()->empty()) *ends.back() = newline_;
  } else {
    ends.back()->clear();
  }
}

EditResult<void> Document::verify(const Item& intended) {
  // Compares the intent with both the data read back from the text and the tree, so fragments and
  // tree cannot drift apart unnoticed. It only reports; restoring the old state is up to the
  // caller.
  auto reread = detail::reference_parse(render());
  if (!reread) return std::unexpected(unverified("the edited text is not valid TOML: " + reread.error().message));
  if (!same_data(*reread, intended) || !same_data(tree_, intended)) {
    return std::unexpected(unverified("the edited text does not hold the intended data"));
  }
  return {};
}

namespace {

// Checks the tables on the way to `path`'s parent: they may be missing, but what exists must be
// a table (or inline table).
EditResult<void> check_parents(const Item& root, const Path& path) {
  if (path.empty()) return std::unexpected(EditError{EditError::Code::kRootPath, 0, "the path names no key"});
  const Item* at = &root;
  // Stops before the last key, so an array of tables can be replaced, removed or renamed as a
  // whole, but not entered.
  for (std::size_t k = 0; k + 1 < path.size(); ++k) {
    const Item* next = at->get(path[k]);
    // Nothing exists from here on, so nothing can be in the way.
    if (next == nullptr) return {};
    if (next->is_array_of_tables()) {
      return std::unexpected(EditError{EditError::Code::kArrayOfTables, k + 1, "an array of tables is on the path"});
    }
    if (!next->is_table_like()) {
      return std::unexpected(EditError{EditError::Code::kNotTable, k + 1, "a value that is not a table is on the path"});
    }
    at = next;
  }
  return {};
}

// `root` after putting `item` at `path` (parents created as tables).
void intend_set(Item& root, const Path& path, Item item) {
  Item* at = &root;
  // Relies on check_parents having passed: each existing step is table-like, so get_mut finds the
  // next one.
  for (std::size_t k = 0; k + 1 < path.size(); ++k) {
    if (at->get(path[k]) == nullptr) at->set(path[k], Item::table());
    at = at->get_mut(path[k]);
  }
  at->set(path.back(), std::move(item));
}

// `root` after removing `path`; tables that only existed to hold it (implied or dotted) go too.
bool intend_remove(Item& root, const Path& path) {
  Item* parent = &root;
  for (std::size_t k = 0; k + 1 < path.size(); ++k) {
    parent = parent->get_mut(path[k]);
    if (parent == nullptr) return false;
  }
  if (!parent->remove(path.back())) return false;
  // Climbs from the direct parent towards the root and stops at the first table that still has
  // members or is explicit. With [a.b] as the only section, removing {a, b} leaves an empty
  // implicit `a`, which goes too, since no text would be left to show it.
  for (std::size_t n = path.size() - 1; n > 0; --n) {
    Path up(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(n));
    const Item* node = root.find(up);
    if (node == nullptr || !node->is_table() || node->size() != 0 || node->origin() == Item::Origin::kExplicit) break;
    Item* holder = &root;
    for (std::size_t k = 0; k + 1 < n; ++k) holder = holder->get_mut(up[k]);
    holder->remove(up.back());
  }
  return true;
}

}  // namespace

EditResult<void> Document::set(const Path& path, Item item) {
  if (item.is_none()) {
    // The flag saying whether anything was there is dropped, so setting none on a missing key
    // succeeds.
    VZ_TRY_VOID(remove(path));
    return {};
  }
  VZ_TRY_VOID(check_parents(tree_, path));
  // The intent is worked out from the data alone, before any text changes, so it can serve as an
  // independent check on the editor.
  Item intended = tree_;
  intend_set(intended, path, item);
  Document before = *this;
  auto done = DocumentEditor(*this).set(path, item);
  if (done) {
    // The editor may have added or removed the last line, so line ends are settled before the text
    // is rendered and checked.
    fix_line_ends();
    rebuild_tree();
    done = verify(intended);
  }
  if (!done) *this = std::move(before);
  return done;
}

EditResult<bool> Document::remove(const Path& path) {
  VZ_TRY_VOID(check_parents(tree_, path));
  Item intended = tree_;
  // With nothing to remove it returns before the document is copied or touched.
  if (!intend_remove(intended, path)) return false;
  Document before = *this;
  // The flag from remove_all is not needed: the intent already showed that the item exists, and
  // verify finds out whether it is really gone.
  DocumentEditor(*this).remove_all(path);
  fix_line_ends();
  rebuild_tree();
  auto done = verify(intended);
  if (!done) {
    *this = std::move(before);
    return std::unexpected(std::move(done).error());
  }
  return true;
}

EditResult<void> Document::rename(const Path& path, std::string new_key) {
  // Also rejects the empty path, which the `end() - 1` below depends on.
  VZ_TRY_VOID(check_parents(tree_, path));
  Path parent(path.begin(), path.end() - 1);
  const Item* holder = tree_.find(parent);
  if (holder == nullptr || !holder->contains(path.back())) {
    return std::unexpected(EditError{EditError::Code::kMissing, path.size(), "nothing to rename"});
  }
  // Tested before the clash check, where an unchanged name would be reported as taken by itself.
  if (path.back() == new_key) return {};
  if (holder->contains(new_key)) {
    return std::unexpected(EditError{EditError::Code::kExists, path.size(), "the new key is taken"});
  }
  Item intended = tree_;
  Item* target = &intended;
  for (const auto& key : parent) target = target->get_mut(key);
  target->rename(path.back(), new_key);
  Document before = *this;
  DocumentEditor(*this).rename_all(path, new_key);
  // No line is added or removed by a rename, so the line ends need no fixing here.
  rebuild_tree();
  auto done = verify(intended);
  if (!done) *this = std::move(before);
  return done;
}

}  // namespace vevodaz::formats::tomldoc
