/*
 * Checks how the coding text is read from headers and how bodies are decoded, mostly through
 * tables of cases run in one loop. Bodies are made with the compressors of the test support header
 * and passed to decompress_body_with_limit, either directly or through a helper that expects
 * success. The tests pin the edges: exactly the limit against one byte more, eight layers against
 * nine, and an undecoded body against a decoding error.
 */
#include "engine/proxy/upstream/content_encoding.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/proxy/http_message.h"
#include "engine/proxy/upstream/compress_test_support.h"
#include "testing/log_capture.h"

namespace vevodaz::proxy::content_encoding {
namespace {

using namespace ::vevodaz::proxy::test;

// Appends in list order and keeps repeated names as separate entries, which the cases with two
// content-encoding headers depend on.
HeaderMap headers(std::initializer_list<std::pair<std::string_view, std::string>> list) {
  HeaderMap map;
  for (const auto& [name, value] : list) map.append(name, value);
  return map;
}

// A nullopt from here can mean a failure or a body left undecoded; the expectation tells them
// apart by failing the test in the first case. The streamed message is evaluated only on failure,
// so error() is not called on a result that holds a value.
std::optional<std::string> decoded(std::string_view coding, std::string_view body, std::uint64_t limit = 1 << 20) {
  auto result = decompress_body_with_limit(coding, body, limit);
  EXPECT_TRUE(result.has_value()) << coding << ": " << result.error().to_string();
  return result ? *result : std::nullopt;
}

TEST(ContentEncoding, ReadsTheCodingTextOfTheHeaders) {
  struct Case {
    const char* name;
    HeaderMap headers;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"absent", headers({}), std::nullopt},
      {"capitals lower-cased", headers({{"Content-Encoding", "GZIP"}}), "gzip"},
      {"two headers joined in order", headers({{"content-encoding", "gzip"}, {"content-encoding", " br "}}),
       "gzip, br"},
      {"identity alone is none", headers({{"content-encoding", "identity"}}), std::nullopt},
      {"identity kept in the text", headers({{"content-encoding", "gzip, identity"}}), "gzip, identity"},
      {"empty pieces only", headers({{"content-encoding", " , ,"}}), std::nullopt},
      {"a value with a control byte is skipped", headers({{"content-encoding", "br\x01"}, {"content-encoding", "gzip"}}),
       "gzip"},
      {"a value with a non-ASCII byte is skipped", headers({{"content-encoding", "gz\xC3\xA9"}}), std::nullopt},
      {"blank value skipped", headers({{"content-encoding", "   "}, {"content-encoding", "zstd"}}), "zstd"},
  };
  for (const Case& c : cases) EXPECT_EQ(get_content_encoding(c.headers), c.expected) << c.name;
}

TEST(ContentEncoding, SupportsExactlyTheSixTokens) {
  for (std::string_view t : {"gzip", "x-gzip", "deflate", "br", "zstd", "zst"}) EXPECT_TRUE(is_single_supported(t)) << t;
  // Near misses: the check neither lower-cases nor trims, and "identity" counts as unsupported
  // because encoding_tokens is expected to drop it earlier.
  for (std::string_view t : {"GZIP", "compress", "identity", "", " gzip", "brotli"}) {
    EXPECT_FALSE(is_single_supported(t)) << t;
  }
}

TEST(ContentEncoding, DecodesEachCodingAndStacksLastAppliedFirst) {
  // Longer than one 64 KiB output buffer: 100000 bytes need a full round of 65536 and another of
  // 34464, so the loops must carry on after a full buffer.
  const std::string text(100000, 'a');
  const std::string varied = "{\"model\":\"x\",\"input\":\"\xE4\xBD\xA0\xE5\xA5\xBD\"}";
  struct Case {
    const char* coding;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {"gzip", gzip(text), text},
      {"x-gzip", gzip(varied), varied},
      {"deflate", zlib(varied), varied},
      {"deflate", raw_deflate(varied), varied},  // raw deflate after the zlib attempt fails
      {"br", brotli(text), text},
      {"zstd", zstd(varied), varied},
      {"zst", zstd(text), text},
      {"gzip, identity", gzip(varied), varied},
      // Applied gzip first, then br: br is removed first.
      {"gzip, br", brotli(gzip(varied)), varied},
      {"deflate, zstd, gzip", gzip(zstd(zlib(varied))), varied},
      // Only the first gzip member counts.
      {"gzip", gzip("first") + gzip("second"), "first"},
  };
  for (const Case& c : cases) EXPECT_EQ(decoded(c.coding, c.body), c.expected) << c.coding;
}

TEST(ContentEncoding, LeavesUnsupportedOrEmptyListsUndecoded) {
  testing::LogCapture logs;
  // A valid gzip body, so "gzip, compress" stays undecoded because of its unsupported token and
  // not because the data is bad.
  const std::string body = gzip("hello");
  for (std::string_view coding : {"", "identity", " , ", "gzip, compress", "compress"}) {
    auto result = decompress_body_with_limit(coding, body, 1000);
    ASSERT_TRUE(result.has_value()) << coding;
    EXPECT_EQ(*result, std::nullopt) << coding;
  }
  // Exactly one warning has this text: the warning names the whole coding list, so the case with
  // "compress" alone logs a different one, and the lists without tokens return before the check.
  EXPECT_EQ(logs.count("proxy::content_encoding", spdlog::level::warn, "不支持的 content-encoding: gzip, compress，跳过解压"),
            1);
}

TEST(ContentEncoding, CapsOutputAtTheLimitForEveryCoding) {
  const std::uint64_t limit = 4096;
  const std::string exact(limit, 'x');
  const std::string over(limit + 1, 'x');
  struct Coder {
    const char* coding;
    std::string (*encode)(std::string_view);
  };
  // deflate is paired with raw_deflate on purpose. A zlib body over the limit would be retried as
  // raw deflate and end as a Decode error, while raw data fails the zlib attempt and then reports
  // the limit.
  const Coder coders[] = {{"gzip", gzip}, {"br", brotli}, {"zstd", zstd}, {"deflate", raw_deflate}};
  for (const Coder& c : coders) {
    EXPECT_EQ(decoded(c.coding, c.encode(exact), limit), exact) << c.coding;
    auto result = decompress_body_with_limit(c.coding, c.encode(over), limit);
    ASSERT_FALSE(result.has_value()) << c.coding;
    EXPECT_EQ(result.error(), DecompressError::output_too_large(limit)) << c.coding;
    EXPECT_EQ(result.error().to_string(), "解压输出超过上限 4096 字节");
  }
}

TEST(ContentEncoding, ZlibOverTheLimitIsRetriedAsRawDeflateWhoseResultStands) {
  // 5000 bytes pass the limit of 100 in the zlib attempt. The raw attempt then takes the zlib
  // header for deflate data and fails, so its Decode error replaces OutputTooLarge.
  auto result = decompress_body_with_limit("deflate", zlib(std::string(5000, 'z')), 100);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, DecompressError::Kind::Decode);
}

TEST(ContentEncoding, StopsADecompressionBombAtTheCap) {
  // 64 MiB of zeros compress to a few tens of KiB; stacked twice the body is tiny.
  const std::string zeros(64u << 20, '\0');
  // Removing the outer layer gives the inner gzip, small enough for the 1 MiB cap; the second step
  // is the one that runs into it.
  const std::string bomb = gzip(gzip(zeros));
  // Guards the premise of the test: the input has to be tiny beside the 64 MiB it expands to.
  ASSERT_LT(bomb.size(), 200u * 1024);
  auto result = decompress_body_with_limit("gzip, gzip", bomb, 1u << 20);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), DecompressError::output_too_large(1u << 20));
}

TEST(ContentEncoding, ReportsCorruptTruncatedAndOverStackedBodiesAsDecodingErrors) {
  // Also the body of the nine-layer case, though it has a single layer: the count is refused
  // before any decoding, so the data is not looked at.
  const std::string good = gzip(std::string(1000, 'q'));
  struct Case {
    const char* name;
    std::string coding;
    std::string body;
  };
  const Case cases[] = {
      {"gzip garbage", "gzip", "not gzip at all"},
      {"gzip truncated", "gzip", good.substr(0, good.size() / 2)},
      {"br garbage", "br", "\xff\xff\xff\xff not brotli"},
      {"br truncated", "br", brotli(std::string(5000, 'b')).substr(0, 5)},
      {"zstd garbage", "zstd", "definitely not zstd"},
      {"zstd truncated", "zstd", zstd(std::string(5000, 'z')).substr(0, 8)},
      {"deflate garbage", "deflate", "\xff\xfe\xfd"},
      {"nine layers", "gzip, gzip, gzip, gzip, gzip, gzip, gzip, gzip, gzip", good},
  };
  for (const Case& c : cases) {
    auto result = decompress_body_with_limit(c.coding, c.body, 1 << 20);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind, DecompressError::Kind::Decode) << c.name;
    EXPECT_FALSE(result.error().to_string().empty()) << c.name;
  }
  // Eight layers are still decoded.
  std::string eight = "x";
  // Wraps the text as many times as kMaxLayers allows, so this is the longest list accepted; the
  // nine-layer case above is the shortest one refused.
  for (int i = 0; i < 8; ++i) eight = gzip(eight);
  EXPECT_EQ(decoded("gzip, gzip, gzip, gzip, gzip, gzip, gzip, gzip", eight), "x");
}

}  // namespace
}  // namespace vevodaz::proxy::content_encoding
