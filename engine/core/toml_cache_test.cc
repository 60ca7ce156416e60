#include "engine/core/toml_cache.h"

#include <string>

#include <gtest/gtest.h>

namespace vevodaz {
namespace {

TEST(TomlCacheTest, RepeatedTextIsParsedOnce) {
  const std::string text = "model = \"m\"\n[t]\nk = 1\n";
  const auto first = parse_toml_shared(text);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->get_as<std::string>("model")->get(), "m");
  // An equal text held elsewhere gets the same table.
  EXPECT_EQ(parse_toml_shared(std::string(text)).get(), first.get());
  // A different text gets its own.
  const auto other = parse_toml_shared("model = \"n\"");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->get_as<std::string>("model")->get(), "n");
}

TEST(TomlCacheTest, TextThatIsNotTomlGivesNull) {
  EXPECT_EQ(parse_toml_shared("[[["), nullptr);
  EXPECT_EQ(parse_toml_shared("[[["), nullptr);
  EXPECT_NE(parse_toml_shared(""), nullptr);
}

TEST(TomlCacheTest, OldEntriesMakeRoomAndTablesOutliveThem) {
  const auto kept = parse_toml_shared("a = 1");
  for (int i = 0; i < 10; ++i) ASSERT_NE(parse_toml_shared("b = " + std::to_string(i)), nullptr);
  // Evicted from the thread's entries, the table is still whole for its holder; asking again parses anew.
  EXPECT_EQ(kept->get_as<std::int64_t>("a")->get(), 1);
  const auto again = parse_toml_shared("a = 1");
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again.get(), kept.get());
  EXPECT_EQ(again->get_as<std::int64_t>("a")->get(), 1);
}

}  // namespace
}  // namespace vevodaz
