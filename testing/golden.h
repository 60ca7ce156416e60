// Golden files: compare bytes (and mode) that code wrote against a file kept in testdata/.
//
//   EXPECT_GOLDEN(written_path, "testdata/settings_first_save.json", 0600);
//   EXPECT_GOLDEN_TEXT(rendered, "testdata/render.toml");
//
// Run with VEVODAZ_UPDATE_GOLDEN=1 to rewrite the goldens from what the code produced; review the
// diff before committing. Golden paths are relative to the test's source folder (the test's
// working directory).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace vevodaz::testing {

::testing::AssertionResult matches_golden_text(std::string_view actual, const std::filesystem::path& golden);
::testing::AssertionResult matches_golden_file(const std::filesystem::path& actual,
                                               const std::filesystem::path& golden,
                                               std::optional<unsigned> mode);

}  // namespace vevodaz::testing

#define EXPECT_GOLDEN_TEXT(actual, golden) EXPECT_TRUE(::vevodaz::testing::matches_golden_text((actual), (golden)))
#define EXPECT_GOLDEN(actual_path, golden, mode) \
  EXPECT_TRUE(::vevodaz::testing::matches_golden_file((actual_path), (golden), (mode)))
