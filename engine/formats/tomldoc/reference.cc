/*
 * Has toml++ read a text and copies its tree, node by node, into an Item that can be compared with
 * another reading. Dates and times become fixed-width text on the way. When toml++ rejects the
 * text, its line and column are walked back to a byte offset, from which locate() fills in the
 * whole position.
 */
#include "engine/formats/tomldoc/reference.h"

#include <fmt/format.h>
#include <toml++/toml.h>

namespace vevodaz::formats::tomldoc::detail {
namespace {

std::string date_text(const toml::date& d) { return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day); }

std::string time_text(const toml::time& t) {
  // The fraction is padded to nine digits, so half a second becomes ".500000000" however it was
  // written.
  return fmt::format("{:02}:{:02}:{:02}.{:09}", t.hour, t.minute, t.second, t.nanosecond);
}

Item convert(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: {
      Item out = Item::table();
      for (const auto& [key, child] : *node.as_table()) out.set(std::string(key.str()), convert(child));
      return out;
    }
    case toml::node_type::array: {
      Item out = Item::array();
      for (const auto& child : *node.as_array()) out.push_back(convert(child));
      return out;
    }
    case toml::node_type::string: return Item::string(node.as_string()->get());
    case toml::node_type::integer: return Item::integer(node.as_integer()->get());
    case toml::node_type::floating_point: return Item::floating(node.as_floating_point()->get());
    case toml::node_type::boolean: return Item::boolean(node.as_boolean()->get());
    case toml::node_type::date:
      return Item::datetime(Item::Type::kLocalDate, date_text(node.as_date()->get()));
    case toml::node_type::time:
      return Item::datetime(Item::Type::kLocalTime, time_text(node.as_time()->get()));
    case toml::node_type::date_time: {
      const auto& dt = node.as_date_time()->get();
      std::string text = date_text(dt.date) + "T" + time_text(dt.time);
      if (!dt.offset) return Item::datetime(Item::Type::kLocalDateTime, text);
      int minutes = dt.offset->minutes;
      // The sign is printed separately because division would lose it for small offsets: -30
      // minutes gives "-00:30", though -30 / 60 is 0. An offset of -90 gives "-01:30".
      text += fmt::format("{}{:02}:{:02}", minutes < 0 ? '-' : '+', std::abs(minutes) / 60, std::abs(minutes) % 60);
      return Item::datetime(Item::Type::kOffsetDateTime, text);
    }
    case toml::node_type::none: break;
  }
  return {};
}

}  // namespace

void locate(std::string_view text, std::size_t offset, ParseError& error) {
  // An offset beyond the text is moved to its end, which keeps the loop below in bounds.
  offset = std::min(offset, text.size());
  error.offset = offset;
  error.line = 1;
  error.column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++error.line;
      error.column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++error.column;
    }
  }
}

std::expected<Item, ParseError> reference_parse(std::string_view text) {
  try {
    toml::table table = toml::parse(text);
    return convert(table);
  } catch (const toml::parse_error& e) {
    // This handler has to precede the general one, since the toml++ error is itself a
    // std::exception.
    ParseError error;
    error.message = std::string(e.description());
    // toml++ counts 1-based lines and characters; turn that back into a byte offset.
    std::size_t line = e.source().begin.line;
    std::size_t column = e.source().begin.column;
    std::size_t i = 0;
    if (line > 0) {
      for (std::size_t l = 1; l < line && i < text.size(); ++i) {
        if (text[i] == '\n') ++l;
      }
      for (std::size_t c = 1; c < column && i < text.size();) {
        // Steps over one whole character, its first byte and then its continuation bytes, for each
        // column after the first.
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
        ++c;
      }
    }
    locate(text, i, error);
    return std::unexpected(std::move(error));
  } catch (const std::exception& e) {
    // Other exceptions carry no source position, so just the message is filled in.
    ParseError error;
    error.message = e.what();
    return std::unexpected(std::move(error));
  }
}

}  // namespace vevodaz::formats::tomldoc::detail
