/*
 * Implements lookup, editing, deep copying, comparison and hashing over a tree of values. Equality
 * and hashing recurse through sequences, mappings and tags side by side, and they must change
 * together: comparing large mappings picks candidate keys by hash and confirms them with ==.
 * Lookups by text strip the tags from a key first, while structural lookups compare the tags as
 * well.
 */
#include "engine/formats/yaml/value.h"

#include <bit>
#include <cmath>
#include <functional>
#include <unordered_map>

namespace vevodaz::formats::yaml {
namespace {

// Mappings at least this large compare through a hash index instead of pairwise.
constexpr std::size_t kIndexedCompareSize = 16;

// Only string keys can match: the integer key 1 does not answer for the text "1".
bool key_is_text(const Value& key, std::string_view text) {
  const std::string* s = key.untagged().as_string();
  return s != nullptr && *s == text;
}

// The two arguments play different roles, so folding this over a sequence makes the order of its
// elements count.
std::size_t mix(std::size_t seed, std::size_t h) {
  return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

// ---- Mapping ----

const Value* Mapping::find(std::string_view key) const {
  // A linear scan where the first match wins. This matters when "a" and "!t a" are both present:
  // they are different keys structurally, but both answer for the text "a".
  for (const auto& [k, v] : entries_) {
    if (key_is_text(k, key)) return &v;
  }
  return nullptr;
}

Value* Mapping::find(std::string_view key) {
  for (auto& [k, v] : entries_) {
    if (key_is_text(k, key)) return &v;
  }
  return nullptr;
}

const Value* Mapping::find(const Value& key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Appending may reallocate the entries, so pointers obtained earlier from find or get must not be
// used after a call that adds a key.
void Mapping::set(std::string_view key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  entries_.emplace_back(Value(key), std::move(value));
}

void Mapping::append(Value key, Value value) { entries_.emplace_back(std::move(key), std::move(value)); }

bool Mapping::swap_remove(std::string_view key) {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (!key_is_text(entries_[i].first, key)) continue;
    // The check avoids moving the last entry onto itself. Removing "b" from a, b, c, d leaves a,
    // d, c, so callers that need the order kept cannot use this.
    if (i + 1 != entries_.size()) entries_[i] = std::move(entries_.back());
    entries_.pop_back();
    return true;
  }
  return false;
}

bool operator==(const Mapping& a, const Mapping& b) {
  // With equal sizes, finding every entry of a in b is enough, provided the keys of a are
  // distinct; append leaves that to its caller.
  if (a.size() != b.size()) return false;
  if (a.size() < kIndexedCompareSize) {
    for (const auto& [k, v] : a.entries_) {
      const Value* other = b.find(k);
      if (other == nullptr || !(*other == v)) return false;
    }
    return true;
  }
  // A multimap, because different keys may share a hash. It holds pointers into b's entries, which
  // stay unchanged during the comparison.
  std::unordered_multimap<std::size_t, const Mapping::Entry*> index;
  index.reserve(b.size());
  for (const auto& e : b.entries_) index.emplace(hash_value(e.first), &e);
  for (const auto& [k, v] : a.entries_) {
    auto [lo, hi] = index.equal_range(hash_value(k));
    bool found = false;
    for (auto it = lo; it != hi; ++it) {
      // An equal hash only makes a candidate, so a collision moves on to the next one. Once the
      // key itself matches, its value settles the answer for this entry.
      if (it->second->first == k) {
        if (!(it->second->second == v)) return false;
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

// ---- Tagged ----

Tagged::Tagged(std::string tag, Value value)
    : tag_(std::move(tag)), value_(std::make_unique<Value>(std::move(value))) {}

// Dereferences the other's pointer, which is null after a move, so a moved-from Tagged may be
// assigned to or destroyed but not copied or compared.
Tagged::Tagged(const Tagged& other) : tag_(other.tag_), value_(std::make_unique<Value>(*other.value_)) {}

Tagged& Tagged::operator=(const Tagged& other) {
  if (this != &other) {
    tag_ = other.tag_;
    // The copy is complete before the old value is released, so assigning from a tagged value
    // nested inside this one works.
    value_ = std::make_unique<Value>(*other.value_);
  }
  return *this;
}

// Defined here because deleting through the unique_ptr needs the complete Value, which the header
// declares only after this class.
Tagged::~Tagged() = default;

bool operator==(const Tagged& a, const Tagged& b) { return a.tag_ == b.tag_ && *a.value_ == *b.value_; }

// ---- Value ----

Value::Kind Value::kind() const {
  // The numbers follow the order of the alternatives in v_, so reordering the variant means
  // changing them here. Indexes 2 and 3 are the signed and unsigned holders of one integer kind.
  switch (v_.index()) {
    case 0: return Kind::kNull;
    case 1: return Kind::kBool;
    case 2:
    case 3: return Kind::kInt;
    case 4: return Kind::kDouble;
    case 5: return Kind::kString;
    case 6: return Kind::kSequence;
    case 7: return Kind::kMapping;
    default: return Kind::kTagged;
  }
}

bool Value::is_string(std::string_view text) const {
  const std::string* s = as_string();
  return s != nullptr && *s == text;
}

std::optional<bool> Value::as_bool() const {
  if (const bool* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const {
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  return std::nullopt;  // a uint64 is held only above INT64_MAX
}

std::optional<std::uint64_t> Value::as_u64() const {
  // Non-negative numbers up to INT64_MAX are held signed even when built from an unsigned type, so
  // this alternative has to be tried as well.
  if (const auto* i = std::get_if<std::int64_t>(&v_)) {
    if (*i >= 0) return static_cast<std::uint64_t>(*i);
    return std::nullopt;
  }
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
  return std::nullopt;
}

std::optional<double> Value::as_double() const {
  if (const double* d = std::get_if<double>(&v_)) return *d;
  return std::nullopt;
}

const std::string* Value::as_string() const { return std::get_if<std::string>(&v_); }
const Sequence* Value::as_sequence() const { return std::get_if<Sequence>(&v_); }
Sequence* Value::as_sequence() { return std::get_if<Sequence>(&v_); }
const Mapping* Value::as_mapping() const { return std::get_if<Mapping>(&v_); }
Mapping* Value::as_mapping() { return std::get_if<Mapping>(&v_); }
const Tagged* Value::as_tagged() const { return std::get_if<Tagged>(&v_); }
Tagged* Value::as_tagged() { return std::get_if<Tagged>(&v_); }

// Follows nested tags to the innermost value: "!a" around "!b" around 1 gives 1. The result refers
// into this value, or is this value when it has no tag, and lives no longer than it does.
const Value& Value::untagged() const {
  const Value* v = this;
  while (const Tagged* t = v->as_tagged()) v = &t->value();
  return *v;
}

Value& Value::untagged() {
  Value* v = this;
  while (Tagged* t = v->as_tagged()) v = &t->value();
  return *v;
}

// A key that is present with a null value gives a pointer to that null value, not a null pointer.
const Value* Value::get(std::string_view key) const {
  const Mapping* m = untagged().as_mapping();
  return m != nullptr ? m->find(key) : nullptr;
}

Value* Value::get(std::string_view key) {
  Mapping* m = untagged().as_mapping();
  return m != nullptr ? m->find(key) : nullptr;
}

std::string_view Value::kind_name() const {
  switch (kind()) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "integer";
    case Kind::kDouble: return "float";
    case Kind::kString: return "string";
    case Kind::kSequence: return "sequence";
    case Kind::kMapping: return "mapping";
    case Kind::kTagged: return "tagged";
  }
  return "null";
}

bool operator==(const Value& a, const Value& b) {
  // Every case below dereferences what the accessors return for both sides, which relies on the
  // kinds being equal.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kNull: return true;
    case Value::Kind::kBool: return *a.as_bool() == *b.as_bool();
    case Value::Kind::kInt: {
      // int64 holds every value up to INT64_MAX, uint64 only those above: the alternatives agree
      // exactly when the held alternative and number agree.
      return a.v_ == b.v_;
    }
    case Value::Kind::kDouble: {
      double x = *a.as_double();
      double y = *b.as_double();
      // The first test already treats 0.0 and -0.0 as equal; NaN needs the second because it never
      // equals itself.
      return x == y || (std::isnan(x) && std::isnan(y));
    }
    case Value::Kind::kString: return *a.as_string() == *b.as_string();
    case Value::Kind::kSequence: return *a.as_sequence() == *b.as_sequence();
    case Value::Kind::kMapping: return *a.as_mapping() == *b.as_mapping();
    case Value::Kind::kTagged: return *a.as_tagged() == *b.as_tagged();
  }
  return false;
}

std::size_t hash_value(const Value& v) {
  // The kind goes into the seed so that values such as 1 and 1.0, which are unequal, start from
  // different hashes.
  std::size_t seed = static_cast<std::size_t>(v.kind()) * 0x100000001b3ULL;
  switch (v.kind()) {
    case Value::Kind::kNull: return seed;
    case Value::Kind::kBool: return mix(seed, *v.as_bool() ? 1 : 2);
    case Value::Kind::kInt: {
      if (auto i = v.as_i64()) return mix(seed, std::hash<std::int64_t>()(*i));
      // Reached only for numbers above INT64_MAX, where as_u64 has a value.
      return mix(seed, std::hash<std::uint64_t>()(*v.as_u64()));
    }
    case Value::Kind::kDouble: {
      double d = *v.as_double();
      // NaNs can differ in their bits yet compare equal here, so all of them take one constant
      // instead of their bit pattern.
      if (std::isnan(d)) return mix(seed, 0x7ff8);
      if (d == 0.0) d = 0.0;  // -0.0 equals 0.0
      return mix(seed, std::hash<std::uint64_t>()(std::bit_cast<std::uint64_t>(d)));
    }
    case Value::Kind::kString: return mix(seed, std::hash<std::string>()(*v.as_string()));
    case Value::Kind::kSequence: {
      for (const Value& e : *v.as_sequence()) seed = mix(seed, hash_value(e));
      return seed;
    }
    case Value::Kind::kMapping: {
      // Order-independent: a sum of per-entry hashes.
      std::size_t sum = 0;
      // Mixing key with value before summing ties each pair together, so {a: 1, b: 2} and {a: 2,
      // b: 1} add up different terms. The unsigned sum may wrap without harm.
      for (const auto& [k, val] : *v.as_mapping()) sum += mix(hash_value(k), hash_value(val));
      return mix(seed, sum);
    }
    case Value::Kind::kTagged: {
      const Tagged& t = *v.as_tagged();
      return mix(mix(seed, std::hash<std::string>()(t.tag())), hash_value(t.value()));
    }
  }
  return seed;
}

}  // namespace vevodaz::formats::yaml
