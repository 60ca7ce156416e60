/*
 * Checks produced bytes against a stored golden and returns a gtest result that explains a
 * mismatch. The file variant reads the output, checks its mode if one is given, then passes the
 * bytes to the text variant. That one compares them, or in update mode overwrites the golden and
 * succeeds without comparing.
 */
#include "testing/golden.h"

#include <cstdlib>
#include <fstream>

#include "testing/temp_home.h"

namespace vevodaz::testing {
namespace {

bool update_mode() {
  const char* v = std::getenv("VEVODAZ_UPDATE_GOLDEN");
  // Only the exact value "1" enables rewriting; "true" or an empty value still compares.
  return v != nullptr && std::string_view(v) == "1";
}

std::string first_difference(std::string_view a, std::string_view b) {
  // When one text is a prefix of the other, i stops at the shorter size and its excerpt is empty;
  // "abc" against "abd" gives byte 2.
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  auto excerpt = [&](std::string_view s) { return std::string(s.substr(i, 40)); };
  return "first difference at byte " + std::to_string(i) + ": actual \"" + excerpt(a) + "\" vs golden \"" +
         excerpt(b) + "\" (sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) + ")";
}

}  // namespace

::testing::AssertionResult matches_golden_text(std::string_view actual, const std::filesystem::path& golden) {
  if (update_mode()) {
    std::filesystem::create_directories(golden.parent_path().empty() ? "." : golden.parent_path());
    std::ofstream out(golden, std::ios::binary | std::ios::trunc);
    out.write(actual.data(), static_cast<std::streamsize>(actual.size()));
    return ::testing::AssertionSuccess() << "golden rewritten";
  }
  auto expected = read_file(golden);
  if (!expected) return ::testing::AssertionFailure() << "golden file missing: " << golden;
  if (*expected != actual) return ::testing::AssertionFailure() << golden << ": " << first_difference(actual, *expected);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult matches_golden_file(const std::filesystem::path& actual, const std::filesystem::path& golden,
                                               std::optional<unsigned> mode) {
  auto bytes = read_file(actual);
  if (!bytes) return ::testing::AssertionFailure() << "cannot read " << actual;
  // Checked before the text step, so a wrong mode fails in update mode too and leaves the golden
  // untouched.
  if (mode && file_mode(actual) != *mode) {
    return ::testing::AssertionFailure() << actual << " has mode 0" << std::oct << file_mode(actual)
                                         << ", expected 0" << *mode;
  }
  return matches_golden_text(*bytes, golden);
}

}  // namespace vevodaz::testing
