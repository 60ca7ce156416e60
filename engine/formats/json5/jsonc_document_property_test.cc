// Random but repeatable documents and edits: whatever the layout and whatever the edit, the text
// the editor returns reads back to exactly the wanted value, and reading it again and applying the
// same value changes nothing.
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>
#include <string>

#include "engine/formats/json5/jsonc_document.h"
#include "engine/formats/json5/reader.h"
#include "engine/formats/json5/round_trip.h"

namespace vevodaz::formats::json5 {
namespace {

namespace bj = boost::json;

// Every random choice in these tests comes from one seeded engine, so adding or moving a draw
// shifts everything generated after it. A seed repeats its documents only with the same standard
// library, since uniform_int_distribution leaves its mapping to the implementation.
class Random {
 public:
  explicit Random(std::uint32_t seed) : rng_(seed) {}
  // Gives 0 to n - 1; n must be at least 1, as 0 would ask for the empty range 0 to -1.
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return below(100) < percent; }
  template <typename T, std::size_t N>
  const T& pick(const T (&items)[N]) { return items[below(static_cast<int>(N))]; }

 private:
  std::mt19937 rng_;
};

// Names with a space or hyphen and the empty name need quotes; Infinity must be read as a name
// when used as a key. An object takes up to three different keys, so the list must hold at least
// three or the retry in TextWriter::key would not end.
const char* const kKeys[] = {"model", "provider", "a", "b", "$schema", "npm", "base-url", "ключ", "注释", "x y", "Infinity", ""};

// Writes a random JSON5 text; what it means is learnt by reading it back, not tracked here.
class TextWriter {
 public:
  // The line end and indent unit are drawn once per document, so one text does not mix them. pick
  // returns a reference into a temporary list, which lives just long enough for unit_ to copy the
  // string.
  TextWriter(Random& r, bool crlf) : r_(r), nl_(crlf ? "\r\n" : "\n"), unit_(r.pick({"  ", "    ", "\t"})) {}

  std::string document() {
    std::string out = r_.chance(20) ? "// settings" + nl_ : "";
    object(out, 0, true);
    if (r_.chance(30)) out += nl_;
    if (r_.chance(15)) out += "/* end */";
    return out;
  }

 private:
  std::string indent(int depth) const {
    std::string s;
    for (int i = 0; i < depth; ++i) s += unit_;
    return s;
  }

  std::string block_comment() { return r_.chance(15) ? " /* c */ " : ""; }

  // A key not yet used in the object: a repeated key is refused by the editor on purpose.
  void key(std::string& out, std::vector<std::string>& used) {
    std::string k = r_.pick(kKeys);
    while (std::find(used.begin(), used.end(), k) != used.end()) k = r_.pick(kKeys);
    used.push_back(k);
    // This test is enough for the names in kKeys; a name starting with a digit would need quotes
    // too, and a further condition here.
    const bool identifier = !k.empty() && k.find_first_of(" -") == std::string::npos;
    const int style = r_.below(3);
    // A name that cannot stand bare falls through to double quotes when style 0 is drawn.
    if (style == 0 && identifier) {
      out += k;
    } else if (style == 1) {
      out += "'" + k + "'";
    } else {
      out += "\"" + k + "\"";
    }
  }

  void scalar(std::string& out) {
    // Mixes spellings plain JSON lacks (hex, plus sign, bare points, single quotes) with ordinary
    // ones. 18446744073709551615 is 2^64 - 1, beyond a signed 64-bit integer. NaN and Infinity are
    // absent because JsoncDocument::parse would refuse the whole text.
    const char* const forms[] = {"0",   "1",  "-2",   "0x1F",   "+3",   ".5",     "5.",      "1e3",  "-0",
                                 "1.5", "true", "false", "null", "'s'", "\"d\"", "'it\\'s'", "\"\\u00e9\"",
                                 "'\xE5\xAF\x86'", "18446744073709551615"};
    out += r_.pick(forms);
  }

  void value(std::string& out, int depth) {
    // The fixed 99 selects a scalar and ends the recursion: the root object is at depth 0,
    // containers can follow at depths 1 and 2, and depth 3 holds scalars.
    const int roll = depth >= 3 ? 99 : r_.below(100);
    if (roll < 20) {
      object(out, depth, r_.chance(60));
    } else if (roll < 35) {
      array(out, depth, r_.chance(40));
    } else {
      scalar(out);
    }
  }

  void object(std::string& out, int depth, bool multiline) {
    out += "{";
    const int n = r_.below(4);
    std::vector<std::string> used;
    for (int i = 0; i < n; ++i) {
      if (multiline) {
        out += nl_ + indent(depth + 1);
        if (r_.chance(20)) out += "// note" + nl_ + indent(depth + 1);
      } else if (i > 0 || r_.chance(30)) {
        out += " ";
      }
      key(out, used);
      out += block_comment();
      out += r_.chance(80) ? ": " : ":";
      value(out, depth + 1);
      out += block_comment();
      if (i + 1 < n || r_.chance(40)) {
        out += ",";
        // A line comment is possible only here, where a line break follows from the next entry or
        // from the closing line; in a one-line object it would swallow the rest.
        if (multiline && r_.chance(25)) out += " // after";
      }
    }
    if (multiline && (n > 0 || r_.chance(50))) out += nl_ + indent(depth);
    out += "}";
  }

  void array(std::string& out, int depth, bool multiline) {
    out += "[";
    const int n = r_.below(4);
    for (int i = 0; i < n; ++i) {
      if (multiline) {
        out += nl_ + indent(depth + 1);
      } else if (i > 0) {
        out += " ";
      }
      value(out, depth + 1);
      if (i + 1 < n || r_.chance(40)) out += ",";
    }
    if (multiline && n > 0) out += nl_ + indent(depth);
    out += "]";
  }

  Random& r_;
  std::string nl_;
  std::string unit_;
};

bj::value random_value(Random& r, int depth) {
  const int roll = depth >= 3 ? 99 : r.below(100);
  if (roll < 15) {
    bj::object o;
    // A key drawn twice overwrites its earlier value, so the object can end up smaller than the
    // count drawn.
    for (int i = r.below(3); i > 0; --i) o[r.pick(kKeys)] = random_value(r, depth + 1);
    return o;
  }
  if (roll < 25) {
    bj::array a;
    for (int i = r.below(3); i > 0; --i) a.push_back(random_value(r, depth + 1));
    return a;
  }
  switch (r.below(8)) {
    case 0: return nullptr;
    case 1: return r.chance(50);
    case 2: return static_cast<std::int64_t>(r.below(2000) - 1000);
    // Quarters are exact in binary, so writing them as text loses nothing; 4 * 0.25 gives 1.0, a
    // whole number that must come back as a double.
    case 3: return r.below(9) * 0.25;
    case 4: return 1e20;
    // The last three bytes are U+2028, a line terminator in JSON5 that is still allowed inside a
    // string.
    case 5: return bj::string("line\nbreak \"quoted\" \xE2\x80\xA8");
    case 6: return static_cast<std::uint64_t>(18446744073709551615ull);
    default: return bj::string(r.pick(kKeys));
  }
}

// Changes a few places of `v` at random: new, removed and replaced members, arrays grown and
// shrunk, kinds changed.
void mutate(Random& r, bj::value& v, int depth) {
  if (v.is_object()) {
    bj::object& o = v.get_object();
    std::vector<std::string> keys;
    // Names are copied first because the loop below erases members, which would disturb an
    // iteration over the object itself.
    for (const auto& m : o) keys.emplace_back(m.key());
    for (const std::string& k : keys) {
      const int roll = r.below(100);
      // Of 100 rolls, 15 remove the member, 10 replace it, 35 change something inside it and 40
      // leave it alone.
      if (roll < 15) {
        o.erase(k);
      } else if (roll < 25) {
        o[k] = random_value(r, depth + 1);
      } else if (roll < 60) {
        mutate(r, o[k], depth + 1);
      }
    }
    if (r.chance(35)) o[r.pick(kKeys)] = random_value(r, depth + 1);
  } else if (v.is_array()) {
    bj::array& a = v.get_array();
    // A pop followed by a push replaces the last element and keeps the length.
    if (!a.empty() && r.chance(30)) a.pop_back();
    if (r.chance(30)) a.push_back(random_value(r, depth + 1));
    for (auto& e : a) {
      if (r.chance(40)) mutate(r, e, depth + 1);
    }
  } else if (r.chance(70) && depth > 0) {
    // Depth 0 is excluded because the root must stay an object for apply to accept it.
    v = random_value(r, depth);
  }
}

// 400 documents with three edits each make 1200 edits, and the closing check wants more than half
// of them to have changed the tree.
TEST(JsoncDocumentProperty, RandomEditsReadBackToTheWantedValue) {
  Random r(20240611);
  int edited = 0;
  for (int round = 0; round < 400; ++round) {
    const std::string text = TextWriter(r, r.chance(30)).document();
    auto tree = parse_tree(text);
    ASSERT_TRUE(tree) << text << "\n" << tree.error().error.to_string();
    ASSERT_EQ(render(*tree), text);
    auto doc = JsoncDocument::parse(text);
    ASSERT_TRUE(doc) << text << "\n" << doc.error().to_string();

    // Several edits in a row on one document, each checked on its own output.
    for (int step = 0; step < 3; ++step) {
      // Starts from the value left by the previous step, so edits pile up on one tree. It is a
      // copy, which keeps the document untouched until apply.
      bj::value wanted = doc->value();
      mutate(r, wanted, 0);
      auto changed = doc->apply(wanted);
      ASSERT_TRUE(changed) << text << "\nwanted " << bj::serialize(wanted) << "\n" << changed.error().to_string();
      auto out = doc->validated_source();
      ASSERT_TRUE(out) << text << "\nwanted " << bj::serialize(wanted) << "\n" << out.error().to_string();
      auto reread = parse(*out);
      ASSERT_TRUE(reread) << *out;
      ASSERT_EQ(*reread, wanted) << "from\n" << text << "\nwrote\n" << *out;
      if (*changed) ++edited;

      auto again = JsoncDocument::parse(*out);
      ASSERT_TRUE(again) << *out << "\n" << again.error().to_string();
      auto same = again->apply(wanted);
      ASSERT_TRUE(same);
      EXPECT_FALSE(*same) << *out;
      EXPECT_EQ(again->validated_source().value(), *out);
    }
  }
  // The generator must really exercise the editor.
  EXPECT_GT(edited, 600);
}

// Damaged texts (bytes flipped, cut, inserted) never crash the reader, the tree or the editor;
// the reader and the tree agree on what parses, and what parses renders back unchanged.
TEST(JsoncDocumentProperty, DamagedTextsAreReadConsistently) {
  Random r(7);
  const char alphabet[] = "{}[]:,'\"\\/*\n\r .+-0x1eE9aInfinityNaN\xE2\x80\xA8\xC3\xA9\xFF";
  int parsed = 0;
  for (int round = 0; round < 1500; ++round) {
    std::string text = TextWriter(r, r.chance(30)).document();
    // One to three damages; the loop stops on an empty text because below(0) has no valid range.
    for (int k = r.below(3) + 1; k > 0 && !text.empty(); --k) {
      const auto at = static_cast<std::size_t>(r.below(static_cast<int>(text.size())));
      switch (r.below(3)) {
        // The - 1 leaves out the terminating zero. Single bytes are drawn, so a multi-byte
        // character is usually broken into invalid UTF-8.
        case 0: text[at] = alphabet[r.below(sizeof(alphabet) - 1)]; break;
        case 1: text.erase(at, 1 + r.below(4)); break;
        default: text.insert(at, 1, alphabet[r.below(sizeof(alphabet) - 1)]); break;
      }
    }
    auto value = parse(text);
    auto tree = parse_tree(text);
    ASSERT_EQ(value.has_value(), tree.has_value()) << text;
    if (!tree) {
      EXPECT_EQ(tree.error().error, value.error()) << text;
      continue;
    }
    ++parsed;
    EXPECT_EQ(render(*tree), text);
    // A text that parses can still be refused here, for a root that is not an object or for NaN or
    // Infinity.
    auto doc = JsoncDocument::parse(text);
    if (!doc) continue;
    auto changed = doc->apply(doc->value());
    ASSERT_TRUE(changed) << text;
    EXPECT_FALSE(*changed);
    auto out = doc->validated_source();
    ASSERT_TRUE(out) << text << "\n" << out.error().to_string();
    EXPECT_EQ(*out, text);
  }
  // Guards against damage so heavy that nearly every round stops at the error comparison.
  EXPECT_GT(parsed, 100);
}

}  // namespace
}  // namespace vevodaz::formats::json5
