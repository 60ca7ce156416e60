#include "engine/proxy/claude_gemini/url.h"

#include <string>

#include <gtest/gtest.h>

namespace vevodaz::proxy::gemini_url {
namespace {

constexpr const char* kStream = "/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse";
constexpr const char* kBuilt = "https://o.example/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse";
constexpr const char* kVertex =
    "https://us-central1-aiplatform.googleapis.com/v1/projects/P/locations/L/publishers/google/models/M:generateContent";

struct UrlCase {
  const char* base;
  const char* endpoint;
  bool full;
  const char* expected;
};

class GeminiUrlTable : public ::testing::TestWithParam<UrlCase> {};

TEST_P(GeminiUrlTable, Resolves) {
  const UrlCase& c = GetParam();
  EXPECT_EQ(resolve_gemini_native_url(c.base, c.endpoint, c.full), c.expected) << c.base << " + " << c.endpoint;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GeminiUrlTable,
    ::testing::Values(
        // The examples.
        UrlCase{"https://o.example", kStream, false, kBuilt},
        UrlCase{"https://o.example/v1beta/", kStream, false, kBuilt},
        UrlCase{"https://o.example/v1", kStream, false, kBuilt},
        UrlCase{"https://o.example/v1beta/openai", kStream, false, kBuilt},
        UrlCase{"https://o.example/v1beta/models/other:generateContent", kStream, false, kBuilt},
        UrlCase{"https://o.example/api/gemini", kStream, false,
                "https://o.example/api/gemini/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse"},
        UrlCase{"https://o.example/api?key=K", kStream, false,
                "https://o.example/api/v1beta/models/gemini-2.5-pro:streamGenerateContent?key=K&alt=sse"},
        UrlCase{kVertex, kStream, true,
                "https://us-central1-aiplatform.googleapis.com/v1/projects/P/locations/L/publishers/google/models/"
                "M:generateContent?alt=sse"},
        UrlCase{"https://o.example/custom/generate", kStream, true, "https://o.example/custom/generate?alt=sse"},
        UrlCase{"https://generativelanguage.googleapis.com/v1beta", kStream, true,
                "https://generativelanguage.googleapis.com/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse"},
        UrlCase{"https://o.example/v1beta/models/other:generateContent", kStream, true, kBuilt},
        // Slashes, suffixes, queries and fragments.
        UrlCase{"https://o.example//api//", "///v1beta/x", false, "https://o.example//api/v1beta/x"},
        UrlCase{"https://o.example/openai/responses", kStream, false, kBuilt},
        UrlCase{"https://o.example/api/v1beta/openai/chat/completions/", kStream, false,
                "https://o.example/api/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse"},
        UrlCase{"https://o.example/p?a=1&&b=2", "/x?&c=3&", false, "https://o.example/p/x?a=1&b=2&c=3"},
        UrlCase{"https://o.example/p?", "/x", false, "https://o.example/p/x"},
        UrlCase{"https://o.example/p#frag?q=1", "/x", false, "https://o.example/p/x"},
        UrlCase{"localhost:8080", "/x", false, "localhost:8080/x"},
        UrlCase{"https://o.example", "", false, "https://o.example/"},
        UrlCase{"https://o.example/v1/projects/P/locations/L/publishers/google/models/M:streamGenerateContent",
                "/v1beta/models/g:generateContent", true,
                "https://o.example/v1/projects/P/locations/L/publishers/google/models/M:streamGenerateContent"},
        UrlCase{"https://EUROPE-WEST4-AIPLATFORM.GOOGLEAPIS.COM/v1", kStream, true,
                "https://EUROPE-WEST4-AIPLATFORM.GOOGLEAPIS.COM/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse"},
        UrlCase{"https://user@aiplatform.googleapis.com:443/custom", kStream, true,
                "https://user@aiplatform.googleapis.com:443/custom?alt=sse"},
        UrlCase{"https://o.example/", kStream, true, kBuilt},
        UrlCase{"https://o.example/x/openai/chat/completions", kStream, true,
                "https://o.example/x/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse"}));

TEST(GeminiUrl, SplitsAndMerges) {
  EXPECT_EQ(split_origin_and_path("https://h:1/a/b"), std::make_pair(std::string_view("https://h:1"), std::string_view("/a/b")));
  EXPECT_EQ(split_origin_and_path("h/a"), std::make_pair(std::string_view("h/a"), std::string_view()));
  EXPECT_EQ(merge_queries(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(merge_queries("&", ""), std::nullopt);
  EXPECT_EQ(merge_queries("a=1&a=1", "a=1"), "a=1&a=1&a=1");
}

}  // namespace
}  // namespace vevodaz::proxy::gemini_url
