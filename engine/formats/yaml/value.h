// Value: one YAML value as data: null, bool, integer, float, string, sequence, mapping (ordered,
// keys of any kind) or a tagged value.
//
//   Value item = Value::mapping();
//   item.as_mapping()->set("id", Value("llm-pi-ai"));
//   item.as_mapping()->set("config", Value::mapping());
//   if (const Value* id = item.get("id"); id && id->is_string("llm-pi-ai")) ...
//   bool same = (a == b);   // tags count, mapping order does not, 1 and 1.0 differ
//
// Integers are one kind whatever their sign; they are held as int64 when they fit and as uint64
// above that, and compare by numeric value. A float never equals an integer. NaN equals NaN here
// (a read value always equals itself), and 0.0 equals -0.0.
//
// Tags are kept as written: "!!js" for the YAML core namespace, "!foo" for a local tag, and a
// verbatim tag as its text without the "!<...>" brackets ("tag:example.com,2000:x"). The core
// tags that only say what the reader would have chosen anyway (!!str, !!int, !!map, ...) are
// applied by the reader and never appear as a tagged value.
//
// Lookups by text key (`get`, `Mapping::find`, `Mapping::set`) look through tags: a mapping under
// a tag is searched, and a key "!t a" answers for "a". Structural comparison (`==`) does not.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vevodaz::formats::yaml {

class Value;

using Sequence = std::vector<Value>;

// An ordered mapping. Keys are values of any kind; the reader never produces two equal keys, and
// the editing operations below never add a second one for a text key.
class Mapping {
 public:
  using Entry = std::pair<Value, Value>;

  Mapping() = default;

  std::size_t size() const;
  bool empty() const;
  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<Entry>& entries() { return entries_; }
  std::vector<Entry>::const_iterator begin() const;
  std::vector<Entry>::const_iterator end() const;
  std::vector<Entry>::iterator begin();
  std::vector<Entry>::iterator end();

  // The value of the first entry whose key, looked at through tags, is the text `key`.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // The value of the entry whose key equals `key` structurally.
  const Value* find(const Value& key) const;
  bool contains(std::string_view key) const;

  // Sets the text key `key`: an entry found as `find` finds it keeps its place and its key as
  // written and takes `value`; otherwise a new entry is appended.
  void set(std::string_view key, Value value);
  // Appends an entry without looking for an equal key; the caller knows the key is new.
  void append(Value key, Value value);
  // Removes the entry found as `find` finds it; the last entry moves into its place. False when
  // there is none.
  bool swap_remove(std::string_view key);

  friend bool operator==(const Mapping& a, const Mapping& b);

 private:
  std::vector<Entry> entries_;
};

// A value carrying a tag. Copies are deep.
class Tagged {
 public:
  Tagged(std::string tag, Value value);
  Tagged(const Tagged& other);
  Tagged(Tagged&&) noexcept = default;
  Tagged& operator=(const Tagged& other);
  Tagged& operator=(Tagged&&) noexcept = default;
  ~Tagged();

  const std::string& tag() const { return tag_; }
  const Value& value() const { return *value_; }
  Value& value() { return *value_; }

  friend bool operator==(const Tagged& a, const Tagged& b);

 private:
  std::string tag_;
  std::unique_ptr<Value> value_;
};

class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kDouble, kString, kSequence, kMapping, kTagged };

  Value() = default;  // null
  Value(std::nullptr_t) {}  // NOLINT: null
  template <typename B>
    requires std::same_as<B, bool>
  Value(B b) : v_(b) {}  // NOLINT: exactly bool, never a pointer or number converted to bool
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I i) {  // NOLINT
    if constexpr (std::is_signed_v<I>) {
      v_ = static_cast<std::int64_t>(i);
    } else if (static_cast<std::uint64_t>(i) <= static_cast<std::uint64_t>(INT64_MAX)) {
      v_ = static_cast<std::int64_t>(i);
    } else {
      v_ = static_cast<std::uint64_t>(i);
    }
  }
  Value(double d) : v_(d) {}                      // NOLINT
  Value(std::string s) : v_(std::move(s)) {}      // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}    // NOLINT
  Value(Sequence s) : v_(std::move(s)) {}         // NOLINT
  Value(Mapping m) : v_(std::move(m)) {}          // NOLINT
  Value(Tagged t) : v_(std::move(t)) {}           // NOLINT

  static Value sequence() { return Value(Sequence{}); }
  static Value mapping() { return Value(Mapping{}); }
  static Value tagged(std::string tag, Value value) { return Value(Tagged(std::move(tag), std::move(value))); }

  Kind kind() const;
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_int() const { return kind() == Kind::kInt; }
  bool is_double() const { return kind() == Kind::kDouble; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_sequence() const { return kind() == Kind::kSequence; }
  bool is_mapping() const { return kind() == Kind::kMapping; }
  bool is_tagged() const { return kind() == Kind::kTagged; }
  // True when this is the string `text` (no tag).
  bool is_string(std::string_view text) const;

  std::optional<bool> as_bool() const;
  // The integer when it fits the type (a uint64 above INT64_MAX does not fit int64, a negative
  // one does not fit uint64). Floats are never converted.
  std::optional<std::int64_t> as_i64() const;
  std::optional<std::uint64_t> as_u64() const;
  std::optional<double> as_double() const;
  const std::string* as_string() const;
  const Sequence* as_sequence() const;
  Sequence* as_sequence();
  const Mapping* as_mapping() const;
  Mapping* as_mapping();
  const Tagged* as_tagged() const;
  Tagged* as_tagged();

  // This value with every tag around it taken away.
  const Value& untagged() const;
  Value& untagged();

  // When this value (through tags) is a mapping: the value under the text key `key` (through
  // tags). Null pointer otherwise.
  const Value* get(std::string_view key) const;
  Value* get(std::string_view key);

  // The name of the kind: "null", "bool", "integer", "float", "string", "sequence", "mapping",
  // "tagged".
  std::string_view kind_name() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Sequence, Mapping, Tagged> v_;
};

inline std::size_t Mapping::size() const { return entries_.size(); }
inline bool Mapping::empty() const { return entries_.empty(); }
inline std::vector<Mapping::Entry>::const_iterator Mapping::begin() const { return entries_.begin(); }
inline std::vector<Mapping::Entry>::const_iterator Mapping::end() const { return entries_.end(); }
inline std::vector<Mapping::Entry>::iterator Mapping::begin() { return entries_.begin(); }
inline std::vector<Mapping::Entry>::iterator Mapping::end() { return entries_.end(); }
inline bool Mapping::contains(std::string_view key) const { return find(key) != nullptr; }

// A hash that agrees with `==`: equal values hash alike (mappings regardless of order, integers
// regardless of how they are held, every NaN alike).
std::size_t hash_value(const Value& v);

}  // namespace vevodaz::formats::yaml
