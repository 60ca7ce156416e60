/*
 * Checks has_yaml_reference_tokens one line of YAML at a time against a table of hits and misses.
 * Each row pairs a line with the expected answer and one parameterised body compares the two, so a
 * new case needs only a new row. The hits put a tag, anchor, alias or merge key where a token can
 * start; the misses include the same characters inside quotes, comments and plain words.
 */
#include "engine/tools/omp_config.h"

#include <gtest/gtest.h>

#include <ostream>

#include <string>

namespace vevodaz::omp_config {
namespace {

struct ScanCase {
  std::string line;
  bool hit;
};

// gtest finds this by argument-dependent lookup and shows a case by outcome and byte length, so
// "-" prints as "miss 1B".
void PrintTo(const ScanCase& c, std::ostream* os) { *os << (c.hit ? "hit " : "miss ") << c.line.size() << "B"; }

class ReferenceTokenScanTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ReferenceTokenScanTest, FindsTagsAnchorsAliasesAndMergeKeysOnly) {
  EXPECT_EQ(has_yaml_reference_tokens(GetParam().line), GetParam().hit) << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(
    OmpConfig, ReferenceTokenScanTest,
    ::testing::Values(
        // Hits.
        ScanCase{"    baseURL: *gateway\n", true}, ScanCase{"- &anchor value", true}, ScanCase{"- &a", true},
        ScanCase{"code: !!js x", true}, ScanCase{"  <<: *base", true}, ScanCase{"<<: {}", true},
        ScanCase{"list: [a, *b]", true}, ScanCase{"map: {k: !t v}", true}, ScanCase{"? &k key", true},
        ScanCase{"!tag", true}, ScanCase{"key:\u3000*alias", true},
        // Misses.
        ScanCase{"url: https://example.com/*/models", false}, ScanCase{"name: 'a & b'", false},
        ScanCase{"name: rock&roll", false}, ScanCase{"key: value # see &anchor and *alias", false},
        ScanCase{"# &anchor", false}, ScanCase{"value: \"*\"", false}, ScanCase{"value: \"a\\\"*\"", false},
        ScanCase{"value: 'it''s *'", false}, ScanCase{"-&x", false}, ScanCase{"-", false}, ScanCase{"", false},
        ScanCase{"key: a#&b", false}, ScanCase{"x: <<", false}, ScanCase{"\"<<\": 1", false},
        ScanCase{"ratio: 3*4", false}, ScanCase{"text: don't *stop*", false},
        // A closing quote ends a token: what follows it does not start one.
        ScanCase{"a: 'x' *b", false}));

}  // namespace
}  // namespace vevodaz::omp_config
