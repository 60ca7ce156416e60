// Random edits on the corpus: every edit either is refused without a change, or yields a text that
// toml++ reads back with the edited key holding exactly the new data and every other value as before.
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/formats/tomldoc/document.h"

namespace vevodaz::formats::tomldoc {
namespace {

// Binary mode hands CRLF line ends and a byte order mark to the parser as stored.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Values and table-like items by path, not descending into arrays of tables.
void collect(const Item& item, Path& at, std::map<Path, Item>& values, std::vector<Path>& tables) {
  // An inline table is table-like and also a value, so it lands in both lists. Tables are noted
  // before their members, which puts the root, with the empty path, at index 0 of `tables`.
  if (item.is_table_like()) {
    tables.push_back(at);
    for (std::size_t i = 0; i < item.size(); ++i) {
      // `at` is one shared buffer: the push is undone after the recursion, so the caller gets it
      // back as it was.
      at.push_back(item.keys()[i]);
      collect(item.elements()[i], at, values, tables);
      at.pop_back();
    }
  }
  if (item.is_value()) values[at] = item;
}

bool under(const Path& path, const Path& prefix) {
  // A path counts as under itself. The size test must come first, since std::equal reads as many
  // elements of `path` as `prefix` has.
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

Item random_value(std::mt19937& rng) {
  static const std::vector<std::string> kTexts = {"plain", "with \"quotes\"", "line\nbreak", "tab\tand \\",
                                                  "\u00e9\u4e2d\U0001F600", "", "'single'"};
  switch (rng() % 6) {
    case 0: return Item::string(kTexts[rng() % kTexts.size()]);
    // rng() gives 32 bits, so the result runs from -2000000000 to 2294967295: both signs, and
    // beyond what a signed 32-bit integer holds.
    case 1: return Item::integer(static_cast<std::int64_t>(rng()) - 2000000000);
    case 2: return Item::floating(static_cast<double>(rng()) / 7.0);
    case 3: return Item::boolean(rng() % 2 == 0);
    case 4: return Item::datetime(Item::Type::kLocalDate, "2024-02-29");
    default: return Item::array({Item::integer(rng() % 10), Item::string("x")});
  }
}

TEST(DocumentPropertyTest, RandomEditsMeanWhatWasAsked) {
  const std::vector<std::string> corpus = {"codex_config", "kimi_config", "grok_config", "cargo_like",
                                           "pyproject_like"};
  for (const auto& name : corpus) {
    for (unsigned seed = 1; seed <= 4; ++seed) {
      SCOPED_TRACE(name + " seed " + std::to_string(seed));
      // The seed fixes the whole sequence of edits, so the name and seed in the trace are enough
      // to repeat a failure.
      std::mt19937 rng(seed);
      auto parsed = Document::parse(read_bytes("testdata/" + name + ".toml"));
      ASSERT_TRUE(parsed);
      Document doc = std::move(*parsed);
      for (int step = 0; step < 40; ++step) {
        std::map<Path, Item> values;
        std::vector<Path> tables;
        Path at;
        // Earlier edits stay in `doc`, so the paths are collected again at each step. `values`
        // holds copies, which outlive the edit and are compared below.
        collect(doc.root(), at, values, tables);
        std::vector<Path> value_paths;
        for (const auto& [p, v] : values) value_paths.push_back(p);
        std::string before = doc.render();

        // 0 overwrites a value, 1 adds a value, 2 removes, 3 adds a table and 4 renames a table.
        // With no values to overwrite, 0 adds one instead.
        int op = static_cast<int>(rng() % 5);
        Path target;
        Path renamed_to;
        std::optional<Item> expect;  // the data expected at `target`; nullopt: absent
        bool ok = false;
        std::string what;
        if (op == 0 && !value_paths.empty()) {
          target = value_paths[rng() % value_paths.size()];
          expect = random_value(rng);
          auto r = doc.set(target, *expect);
          ok = r.has_value();
          what = r ? "" : r.error().message;
        } else if (op == 1 || op == 3 || (op == 0 && value_paths.empty())) {
          target = tables[rng() % tables.size()];
          target.push_back((op == 3 ? "t" : "k") + std::to_string(step));
          if (op == 3) {
            Item t = Item::table();
            t.set("inner", random_value(rng));
            // One key with a dot in it, not two nested keys: it has to be written quoted.
            t.set("dotted.key", random_value(rng));
            expect = t;
          } else {
            expect = random_value(rng);
          }
          auto r = doc.set(target, *expect);
          ok = r.has_value();
          what = r ? "" : r.error().message;
        } else if (op == 2) {
          bool pick_table = rng() % 3 == 0 && tables.size() > 1;
          // Index 0 is the root, which cannot be removed, so the draw starts at 1.
          target = pick_table ? tables[1 + rng() % (tables.size() - 1)]
                              : (value_paths.empty() ? tables.back() : value_paths[rng() % value_paths.size()]);
          if (target.empty()) continue;
          auto r = doc.remove(target);
          ok = r.has_value();
          what = r ? "" : r.error().message;
        } else {
          if (tables.size() < 2) continue;
          target = tables[1 + rng() % (tables.size() - 1)];
          // Only the last segment changes: {"a", "b"} becomes {"a", "renamed 7"} at step 7. The
          // space in the new name means the key must be quoted.
          renamed_to = Path(target.begin(), target.end() - 1);
          renamed_to.push_back("renamed " + std::to_string(step));
          auto r = doc.rename(target, renamed_to.back());
          ok = r.has_value();
          what = r ? "" : r.error().message;
        }
        ASSERT_TRUE(ok) << "op " << op << " failed: " << what;

        std::string after = doc.render();
        auto again = Document::parse(after);
        ASSERT_TRUE(again) << after;
        if (op == 2) {
          EXPECT_EQ(again->get(target), nullptr) << after;
        } else if (!renamed_to.empty()) {
          EXPECT_EQ(again->get(target), nullptr);
          EXPECT_NE(again->get(renamed_to), nullptr);
        } else {
          const Item* got = again->get(target);
          ASSERT_NE(got, nullptr) << after;
          EXPECT_TRUE(same_data(*got, *expect)) << after;
        }
        // Every other value is untouched (moved along with a renamed table).
        for (const auto& [path, value] : values) {
          if (under(path, target)) {
            if (renamed_to.empty()) continue;
            // A member of the renamed table keeps its tail under the new name: with target {"a",
            // "b"}, {"a", "b", "c"} is looked up as {"a", "renamed 7", "c"}.
            Path moved = renamed_to;
            moved.insert(moved.end(), path.begin() + static_cast<std::ptrdiff_t>(target.size()), path.end());
            const Item* got = again->get(moved);
            ASSERT_NE(got, nullptr);
            EXPECT_TRUE(same_data(*got, value));
            continue;
          }
          if (under(target, path)) continue;  // an inline table that holds the edit
          const Item* got = again->get(path);
          ASSERT_NE(got, nullptr) << "lost a value after op " << op << "\n" << before << "\n----\n" << after;
          // Stricter than same_data: 0x10 rewritten as 16 would fail here although the number is
          // the same.
          EXPECT_TRUE(same_value(*got, value));
        }
      }
    }
  }
}

}  // namespace
}  // namespace vevodaz::formats::tomldoc
