/*
 * Checks the eight-bytes-at-a-time scan against a plain byte loop, then checks it in use by
 * writing strings and parsing them back. The inputs shift a special byte through different
 * offsets, so that it falls inside a word, on a word boundary and in the tail shorter than eight
 * bytes.
 */
#include "engine/formats/json/string_scan.h"

#include <gtest/gtest.h>

#include <string>

#include <boost/json/value.hpp>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"

namespace vevodaz::formats::json {
namespace {

// Bytes next to the special ones in value, and UTF-8 bytes, which a word-at-a-time scan could
// mistake for them through a borrow between bytes.
constexpr unsigned char kPlain[] = {' ', '!', '#', '[', ']', 'a', 0x7F, 0x80, 0xA2, 0xDC, 0xE2, 0xFF};
constexpr unsigned char kSpecial[] = {0x00, 0x01, 0x1F, '"', '\\'};

// The reference answer: one byte at a time, with the text size standing for "none found".
std::size_t first_special(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (string_scan::is_special(static_cast<unsigned char>(text[i]))) return i;
  }
  return text.size();
}

TEST(StringScanTest, StopsAtTheFirstSpecialByteWhereverItIs) {
  for (unsigned char plain : kPlain) {
    // Lengths 0 to 20 cover empty input, a tail alone, and one or two full words with and without
    // a tail.
    for (std::size_t length = 0; length <= 20; ++length) {
      const std::string run(length, static_cast<char>(plain));
      EXPECT_EQ(string_scan::next_special(run.data(), run.data() + run.size()), run.data() + run.size())
          << "plain byte " << int(plain) << ", length " << length;
      for (unsigned char special : kSpecial) {
        for (std::size_t at = 0; at < length; ++at) {
          // A second special byte later in the same word must not hide the first.
          std::string text = run;
          text[at] = static_cast<char>(special);
          // The extra quote lands in the same word or the next, depending on `at`.
          if (at + 3 < length) text[at + 3] = '"';
          const char* stop = string_scan::next_special(text.data(), text.data() + text.size());
          EXPECT_EQ(static_cast<std::size_t>(stop - text.data()), first_special(text))
              << "plain byte " << int(plain) << ", special " << int(special) << " at " << at << " of " << length;
        }
      }
    }
  }
}

TEST(StringScanTest, WrittenStringsReadBackWhereverTheEscapesFall) {
  for (std::size_t at = 0; at < 18; ++at) {
    for (unsigned char special : kSpecial) {
      // Appending the byte as a char keeps 0x00 inside the string; a literal would end there.
      const std::string text = std::string(at, 'a') + static_cast<char>(special) + "caf\xC3\xA9 \xE6\xA8\xA1 end";
      const boost::json::value written(text);
      auto bytes = write_compact(written);
      ASSERT_TRUE(bytes.has_value());
      auto read = parse(*bytes);
      ASSERT_TRUE(read.has_value()) << *bytes;
      EXPECT_EQ(read->as_string(), text) << *bytes;
    }
  }
}

}  // namespace
}  // namespace vevodaz::formats::json
