/*
 * Holds one TOML value or table as plain data, writes it as TOML text and compares two of them.
 * Table members live in two parallel vectors, keys_ and children_, while arrays use children_
 * alone. A stored written form takes precedence in to_toml, so the methods that change members or
 * elements drop it. Nested items are written by recursion through to_inline and to_toml.
 * same_value compares the resulting text, while same_data ignores form and compares contents,
 * using canonical_datetime for dates and times.
 */
#include "engine/formats/tomldoc/item.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace vevodaz::formats::tomldoc {

Item Item::string(std::string value) {
  Item item;
  item.type_ = Type::kString;
  item.text_ = std::move(value);
  return item;
}

Item Item::integer(std::int64_t value) {
  Item item;
  item.type_ = Type::kInteger;
  item.int_ = value;
  return item;
}

Item Item::floating(double value) {
  Item item;
  item.type_ = Type::kFloat;
  item.float_ = value;
  return item;
}

Item Item::boolean(bool value) {
  Item item;
  item.type_ = Type::kBoolean;
  item.bool_ = value;
  return item;
}

Item Item::datetime(Type type, std::string text) {
  Item item;
  item.type_ = type;
  item.text_ = std::move(text);
  return item;
}

Item Item::array(std::vector<Item> elements) {
  Item item;
  item.type_ = Type::kArray;
  item.children_ = std::move(elements);
  return item;
}

Item Item::inline_table() {
  Item item;
  item.type_ = Type::kInlineTable;
  return item;
}

Item Item::table(Origin origin) {
  Item item;
  item.type_ = Type::kTable;
  item.origin_ = origin;
  return item;
}

Item Item::array_of_tables() {
  Item item;
  item.type_ = Type::kArrayOfTables;
  return item;
}

std::optional<std::int64_t> Item::as_integer() const {
  if (type_ != Type::kInteger) return std::nullopt;
  return int_;
}

std::optional<double> Item::as_float() const {
  if (type_ != Type::kFloat) return std::nullopt;
  return float_;
}

std::optional<bool> Item::as_bool() const {
  if (type_ != Type::kBoolean) return std::nullopt;
  return bool_;
}

const std::string& Item::datetime_text() const {
  static const std::string kEmpty;
  return is_datetime() ? text_ : kEmpty;
}

std::vector<Item>& Item::elements() {
  // Dropped on access, since later changes through the reference go unseen. On a table, adding or
  // removing elements this way would leave keys_ and children_ out of step.
  repr_.reset();
  return children_;
}

void Item::push_back(Item item) {
  repr_.reset();
  children_.push_back(std::move(item));
}

const Item* Item::get(std::string_view key) const {
  if (!is_table_like()) return nullptr;
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] == key) return &children_[i];
  }
  return nullptr;
}

Item* Item::get_mut(std::string_view key) {
  if (!is_table_like()) return nullptr;
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] == key) {
      // Only this level forgets its text. To change something deeper, reach it through get_mut at
      // each level, or an outer inline table would still print its old text.
      repr_.reset();
      return &children_[i];
    }
  }
  return nullptr;
}

void Item::set(std::string key, Item item) {
  repr_.reset();
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] == key) {
      children_[i] = std::move(item);
      return;
    }
  }
  keys_.push_back(std::move(key));
  children_.push_back(std::move(item));
}

bool Item::remove(std::string_view key) {
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] == key) {
      keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(i));
      children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(i));
      repr_.reset();
      return true;
    }
  }
  return false;
}

bool Item::rename(std::string_view from, std::string to) {
  // Also refuses renaming a key to itself, since `to` is then present. Without this check, two
  // members could share a key and get would find only the first.
  if (contains(to)) return false;
  for (auto& k : keys_) {
    if (k == from) {
      k = std::move(to);
      repr_.reset();
      return true;
    }
  }
  return false;
}

const Item* Item::find(const Path& path) const {
  const Item* at = this;
  for (const auto& key : path) {
    // get returns null for anything not table-like, so a path through an array or a scalar ends
    // here too.
    at = at->get(key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

Item Item::to_inline() const {
  if (type_ == Type::kTable || type_ == Type::kInlineTable) {
    Item out = Item::inline_table();
    // An inline table keeps its text. The members are then added to children_ directly, as
    // push_back would drop that text again.
    if (type_ == Type::kInlineTable) out.repr_ = repr_;
    out.keys_ = keys_;
    for (const auto& child : children_) out.children_.push_back(child.to_inline());
    out.origin_ = origin_ == Origin::kDotted ? Origin::kDotted : Origin::kExplicit;
    return out;
  }
  if (type_ == Type::kArrayOfTables) {
    Item out = Item::array();
    for (const auto& child : children_) out.children_.push_back(child.to_inline());
    return out;
  }
  return *this;
}

std::string format_key(std::string_view key) {
  // An empty key or one with other characters is quoted: a.b left bare would read as two nested
  // keys.
  bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  return bare ? std::string(key) : format_string(key);
}

std::string format_string(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Without the cast, bytes from 0x80 up could be negative and pass the c < 0x20 test, so UTF-8
    // text would come out as escapes.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string format_float(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a precision, to_chars gives the shortest text that reads back as the same double,
  // which fits easily in 64 characters.
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  std::string out(buf, res.ptr);
  // 3.0 comes out as "3", which TOML would read as an integer, so it becomes "3.0"; 1e+300 already
  // has an exponent and stays.
  if (out.find_first_of(".eEn") == std::string::npos) out += ".0";
  return out;
}

std::string Item::to_toml() const {
  if (repr_) return *repr_;
  switch (type_) {
    case Type::kNone: return "";
    case Type::kString: return format_string(text_);
    case Type::kInteger: return std::to_string(int_);
    case Type::kFloat: return format_float(float_);
    case Type::kBoolean: return bool_ ? "true" : "false";
    case Type::kOffsetDateTime:
    case Type::kLocalDateTime:
    case Type::kLocalDate:
    case Type::kLocalTime: return text_;
    case Type::kArray:
    case Type::kArrayOfTables: {
      std::string out = "[";
      for (std::size_t i = 0; i < children_.size(); ++i) {
        if (i > 0) out += ", ";
        out += children_[i].to_inline().to_toml();
      }
      return out + "]";
    }
    case Type::kInlineTable:
    case Type::kTable: {
      if (children_.empty()) return "{}";
      std::string out = "{ ";
      for (std::size_t i = 0; i < children_.size(); ++i) {
        if (i > 0) out += ", ";
        out += format_key(keys_[i]) + " = " + children_[i].to_inline().to_toml();
      }
      return out + " }";
    }
  }
  return "";
}

std::string value_text(const Item& value) { return value.to_toml(); }

// 0x10 and 16 differ here, as do two tables with the same members in another order, though
// same_data finds both pairs equal.
bool same_value(const Item& a, const Item& b) { return value_text(a) == value_text(b); }

namespace {

// Reads exactly n digits. On failure `i` stays put, though `out` may hold part of the number.
bool read_digits(std::string_view s, std::size_t& i, std::size_t n, int& out) {
  if (i + n > s.size()) return false;
  out = 0;
  for (std::size_t k = 0; k < n; ++k) {
    char c = s[i + k];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  i += n;
  return true;
}

}  // namespace

// Missing parts are filled in: "1979-05-27 07:32z" gives "1979-05-27T07:32:00.000000000+00:00".
// The offset is kept, not applied, so 07:32Z and 08:32+01:00 on one day stay different.
std::string canonical_datetime(std::string_view s) {
  std::size_t i = 0;
  std::string out;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // The '-' tells a date from a local time: "07:32:00.5" is also ten characters long but has a
  // digit at index 4.
  bool has_date = s.size() >= 10 && s[4] == '-';
  if (has_date) {
    if (!read_digits(s, i, 4, y) || s[i++] != '-' || !read_digits(s, i, 2, mo) || i >= s.size() ||
        s[i++] != '-' || !read_digits(s, i, 2, d)) {
      return "";
    }
    out += fmt::format("{:04}-{:02}-{:02}", y, mo, d);
    if (i == s.size()) return out;
    char sep = s[i++];
    if (sep != 'T' && sep != 't' && sep != ' ') return "";
    out += 'T';
  }
  if (!read_digits(s, i, 2, h) || i >= s.size() || s[i++] != ':' || !read_digits(s, i, 2, mi)) return "";
  if (i < s.size() && s[i] == ':') {
    ++i;
    if (!read_digits(s, i, 2, sec)) return "";
  }
  std::string frac;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') frac += s[i++];
  }
  // Pads or cuts to nine digits: "5" becomes "500000000", and digits past nanoseconds play no part
  // in comparisons.
  frac.resize(9, '0');
  out += fmt::format("{:02}:{:02}:{:02}.{}", h, mi, sec, frac);
  if (i == s.size()) return out;
  if (!has_date) return "";
  if ((s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) return out + "+00:00";
  if (s[i] != '+' && s[i] != '-') return "";
  int sign = s[i++] == '-' ? -1 : 1;
  int oh = 0, om = 0;
  if (!read_digits(s, i, 2, oh) || i >= s.size() || s[i++] != ':' || !read_digits(s, i, 2, om) || i != s.size()) {
    return "";
  }
  // The sign applies to the whole offset: -05:30 is -330 minutes and prints as -05:30 again.
  // -00:00 becomes 0 and prints as +00:00, equal to Z.
  int minutes = sign * (oh * 60 + om);
  return out + fmt::format("{}{:02}:{:02}", minutes < 0 ? '-' : '+', std::abs(minutes) / 60, std::abs(minutes) % 60);
}

bool same_data(const Item& a, const Item& b) {
  using T = Item::Type;
  if (a.is_table_like() || b.is_table_like()) {
    // With equal sizes and unique keys, finding each key of `a` in `b` is enough, so order plays
    // no part.
    if (!a.is_table_like() || !b.is_table_like() || a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      const Item* other = b.get(a.keys()[i]);
      if (other == nullptr || !same_data(a.elements()[i], *other)) return false;
    }
    return true;
  }
  bool a_list = a.is_array() || a.is_array_of_tables();
  bool b_list = b.is_array() || b.is_array_of_tables();
  if (a_list || b_list) {
    if (!a_list || !b_list || a.elements().size() != b.elements().size()) return false;
    for (std::size_t i = 0; i < a.elements().size(); ++i) {
      if (!same_data(a.elements()[i], b.elements()[i])) return false;
    }
    return true;
  }
  // No conversion between kinds: integer 1 and float 1.0 are different data.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case T::kNone: return true;
    case T::kString: return *a.as_string() == *b.as_string();
    case T::kInteger: return *a.as_integer() == *b.as_integer();
    case T::kFloat: {
      double x = *a.as_float(), y = *b.as_float();
      // NaN equals nothing under ==, so two NaNs are matched by hand; signbit below tells 0.0 from
      // -0.0, which == treats as equal.
      if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
      return x == y && std::signbit(x) == std::signbit(y);
    }
    case T::kBoolean: return *a.as_bool() == *b.as_bool();
    default: {
      std::string x = canonical_datetime(a.datetime_text());
      // Text that is no date/time gives "", and two of those are not taken as equal.
      return !x.empty() && x == canonical_datetime(b.datetime_text());
    }
  }
}

}  // namespace vevodaz::formats::tomldoc
