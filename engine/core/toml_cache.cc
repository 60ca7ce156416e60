#include "engine/core/toml_cache.h"

#include <array>
#include <cstddef>
#include <exception>
#include <string>
#include <utility>

#include "engine/core/toml_read.h"

namespace vevodaz {

std::shared_ptr<const toml::table> parse_toml_shared(std::string_view text) {
  struct Entry {
    bool used = false;
    std::string text;
    std::shared_ptr<const toml::table> table;  // null: the text is not TOML
  };
  // A handful of providers take turns on one thread (failover); four entries cover them.
  constexpr std::size_t kEntries = 4;
  thread_local std::array<Entry, kEntries> recent;
  thread_local std::size_t next = 0;
  for (const Entry& entry : recent) {
    if (entry.used && entry.text == text) return entry.table;
  }
  std::shared_ptr<const toml::table> table;
  try {
    if (auto parsed = parse_toml(text)) table = std::make_shared<const toml::table>(std::move(*parsed));
  } catch (const std::exception&) {  // allocation failures
    table = nullptr;
  }
  Entry& slot = recent[next];
  next = (next + 1) % kEntries;
  slot.used = true;
  slot.text.assign(text);
  slot.table = table;
  return table;
}

}  // namespace vevodaz
