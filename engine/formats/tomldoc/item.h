// Item: one TOML value or table as data, kept apart from the document it was read from.
//
//   Item provider = Item::table();
//   provider.set("name", Item::string("custom"));
//   provider.set("base_url", Item::string("https://api.example.com/v1"));
//   doc.set({"model_providers", "custom"}, provider);      // written with the document's layout
//
//   const Item* model = doc.get({"model"});
//   if (model && model->as_string()) use(*model->as_string());
//   value_text(*model);                                     // "\"gpt-5\"": as written, no comment
//
// A value read from a document remembers how it was written (`repr`): copied elsewhere it is
// written the same way (a literal string stays literal, 0x10 stays hex). Changing an array or an
// inline table through this type forgets that form, since it no longer matches. Tables carry
// their `origin` (a [header], only implied by deeper headers, or made by dotted keys), which
// decides whether a table written into a document gets a header of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vevodaz::formats::tomldoc {

// A key path from the document root; every segment is a decoded key.
using Path = std::vector<std::string>;

class Item {
 public:
  enum class Type : std::uint8_t {
    kNone,
    kString,
    kInteger,
    kFloat,
    kBoolean,
    kOffsetDateTime,
    kLocalDateTime,
    kLocalDate,
    kLocalTime,
    kArray,
    kInlineTable,
    kTable,
    kArrayOfTables,
  };
  enum class Origin : std::uint8_t {
    kExplicit,  // written with its own [header] (or meant to be)
    kImplicit,  // only implied by deeper headers: no header of its own
    kDotted,    // made by dotted keys (a.b = 1)
  };

  Item() = default;  // none
  static Item string(std::string value);
  static Item integer(std::int64_t value);
  static Item floating(double value);
  static Item boolean(bool value);
  // `text` must be a TOML date/time of the given type (for example "1979-05-27T07:32:00Z").
  static Item datetime(Type type, std::string text);
  static Item array(std::vector<Item> elements = {});
  static Item inline_table();
  static Item table(Origin origin = Origin::kExplicit);
  static Item array_of_tables();

  Type type() const { return type_; }
  bool is_none() const { return type_ == Type::kNone; }
  // Anything that is written after "key =": scalars, arrays, inline tables.
  bool is_value() const { return type_ >= Type::kString && type_ <= Type::kInlineTable; }
  bool is_table() const { return type_ == Type::kTable; }
  bool is_inline_table() const { return type_ == Type::kInlineTable; }
  bool is_table_like() const { return is_table() || is_inline_table(); }
  bool is_array() const { return type_ == Type::kArray; }
  bool is_array_of_tables() const { return type_ == Type::kArrayOfTables; }
  bool is_datetime() const { return type_ >= Type::kOffsetDateTime && type_ <= Type::kLocalTime; }

  // Scalar contents; null / nullopt when the item is of another type.
  const std::string* as_string() const { return type_ == Type::kString ? &text_ : nullptr; }
  std::optional<std::int64_t> as_integer() const;
  std::optional<double> as_float() const;
  std::optional<bool> as_bool() const;
  // The date/time as written; empty for other types.
  const std::string& datetime_text() const;

  // Elements of an array or tables of an array of tables.
  const std::vector<Item>& elements() const { return children_; }
  std::vector<Item>& elements();  // forgets the written form
  void push_back(Item item);      // forgets the written form

  // Members of a table or inline table, in order.
  const std::vector<std::string>& keys() const { return keys_; }
  std::size_t size() const { return children_.size(); }
  const Item* get(std::string_view key) const;
  Item* get_mut(std::string_view key);  // forgets the written form
  bool contains(std::string_view key) const { return get(key) != nullptr; }
  // Replaces the member in its place, or appends it. Forgets the written form.
  void set(std::string key, Item item);
  // Removes the member, keeping the others' order; false when absent. Forgets the written form.
  bool remove(std::string_view key);
  // Renames a member in its place; false when `from` is absent or `to` present.
  bool rename(std::string_view from, std::string to);
  // The item at `path` below this one through tables and inline tables; null when a key is
  // missing or something that is not table-like is on the way. The empty path is this item.
  const Item* find(const Path& path) const;

  Origin origin() const { return origin_; }
  void set_origin(Origin origin) { origin_ = origin; }
  bool implicit() const { return origin_ == Origin::kImplicit; }
  void set_implicit(bool implicit) { origin_ = implicit ? Origin::kImplicit : Origin::kExplicit; }

  // How the value was written in the document it came from (the value alone, no comment).
  const std::optional<std::string>& repr() const { return repr_; }
  void set_repr(std::optional<std::string> repr) { repr_ = std::move(repr); }

  // The item as an inline value: tables become inline tables and arrays of tables arrays of
  // inline tables, recursively. Values are returned unchanged.
  Item to_inline() const;
  // The TOML text of a value: its written form when it has one, else the default form
  // ("text" with escapes, shortest round-trip floats, [a, b], { k = v }). Tables are rendered
  // as inline tables.
  std::string to_toml() const;

 private:
  Type type_ = Type::kNone;
  Origin origin_ = Origin::kExplicit;
  bool bool_ = false;
  std::int64_t int_ = 0;
  double float_ = 0;
  std::string text_;                // string contents or date/time text
  std::vector<std::string> keys_;   // table members' keys, parallel to children_
  std::vector<Item> children_;      // members, array elements or tables
  std::optional<std::string> repr_;
};

// The value written as TOML without its surrounding white space and comments.
std::string value_text(const Item& value);
// Whether two values are written the same way (apart from surrounding white space and comments).
bool same_value(const Item& a, const Item& b);
// Whether two items mean the same data: same members (in any order), same values, same date/time
// instants as written (1979-05-27 07:32:00Z equals 1979-05-27T07:32:00+00:00); tables equal inline
// tables and arrays of tables equal arrays of tables written inline. Written forms are ignored.
bool same_data(const Item& a, const Item& b);

// A key as TOML writes it: bare when it may be, else a basic quoted string.
std::string format_key(std::string_view key);
// A basic quoted string with the escapes TOML requires.
std::string format_string(std::string_view text);
// The shortest text that reads back as `value` (always with a "." or an exponent).
std::string format_float(double value);
// A date/time text in one comparable form (components, 9 fraction digits, offset as +HH:MM);
// empty when it is not one.
std::string canonical_datetime(std::string_view text);

}  // namespace vevodaz::formats::tomldoc
