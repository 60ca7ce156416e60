/*
 * Checks how tool media is recognised, converted and taken out of tool results, from a single
 * content part up to a whole tool output and the user message that carries its media. Two tables
 * feed small literals to the URL check and the part conversion; the later tests build nested or
 * long values and look at both halves of the outcome, the text left behind and the parts
 * collected. Expected parts are compared as serialised text, so member order counts as well as
 * content. Inputs for the size and depth limits are built in code, on the limit or close to it.
 */
#include "engine/proxy/providers/tool_media.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "engine/formats/json/reader.h"

namespace vevodaz::proxy::tool_media {
namespace {

namespace json = boost::json;

// Unwraps the reader's result at once, so every literal passed in must be valid JSON.
json::value parse(std::string_view text) { return formats::json::parse(text).value(); }

// Lets an absent result and a converted part be compared as plain strings. A JSON string holding
// the word none would serialise with quotes around it, so it cannot be mistaken for an absent
// result.
std::string show(const std::optional<json::value>& value) {
  return value ? json::serialize(*value) : std::string("none");
}

// A base64 image data URL of exactly `total` bytes.
std::string data_url_of_size(std::size_t total, std::string_view prefix = "data:image/png;base64,") {
  // The subtraction is unsigned, so `total` must be at least the prefix length or it wraps to a
  // huge count. The default prefix has 22 bytes: a total of 8192 gives 8170 bytes of "A".
  return std::string(prefix) + std::string(total - prefix.size(), 'A');
}

// The check looks only at the part before the first comma: an empty payload still passes, while a
// missing comma or one at the very start fails. Whether data follows the comma matters to the
// InlineImages scope, which the conversion table covers.
TEST(IsImageBase64DataUrl, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"data:image/png;base64,AAAA", true},
      {"DATA:Image/JPEG;BASE64,AAAA", true},
      {"data:image/png;base64,", true},
      {"data:image/png,AAAA", false},
      {"data:text/plain;base64,AAAA", false},
      {",data:image/png;base64", false},
      {"data:image/png;base64", false},
      {"https://example.com/a.png", false},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_image_base64_data_url(text), expected);
  }
}

// One row of the conversion table; `part` and `expected` are JSON text, parsed when the row runs.
struct ConvertCase {
  const char* name;
  const char* part;
  ToolMediaScope scope;
  const char* expected;  // "none" or the converted part
};

// Rows are grouped by where the image comes from: a "source" object, top-level "data", or
// "image_url", then files and audio. A source that names a non-image type settles the matter, so
// the PDF row gives none although image data sits beside it; an empty source object does not, and
// the top-level data is used instead.
TEST(ChatMediaPartFromToolPart, Table) {
  using enum ToolMediaScope;
  // A data URL is put together from the media type as written and the data, so "Image/WebP" with
  // "QUJD" becomes "data:Image/WebP;base64,QUJD" with its case kept. Data that already is a data
  // URL passes through without a second prefix.
  const ConvertCase cases[] = {
      {"anthropic base64 source", R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"QUJD"}})",
       AllMedia, R"({"type":"image_url","image_url":{"url":"data:image/jpeg;base64,QUJD"}})"},
      {"source without media type gets png", R"({"type":"image","source":{"data":"QUJD"}})", Images,
       R"({"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"}})"},
      {"source with non-string media type gets png", R"({"type":"image","source":{"mime_type":3,"data":"QUJD"}})", Images,
       R"({"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"}})"},
      {"source data already a data URL", R"({"type":"image","source":{"media_type":"image/gif","data":"DATA:IMAGE/gif;base64,R0"}})",
       InlineImages, R"({"type":"image_url","image_url":{"url":"DATA:IMAGE/gif;base64,R0"}})"},
      {"source URL untrimmed", R"({"type":"image","source":{"type":"url","url":" https://x/a.png "},"detail":"high"})", Images,
       R"({"type":"image_url","image_url":{"url":" https://x/a.png ","detail":"high"}})"},
      {"remote source is no inline image", R"({"type":"image","source":{"url":"https://x/a.png"}})", InlineImages, "none"},
      {"pdf source is not media despite top-level image data",
       R"({"type":"image","source":{"media_type":"application/pdf","data":"JVBE"},"data":"QUJD","mimeType":"image/png"})",
       AllMedia, "none"},
      {"top-level data with mimeType", R"({"type":"image","data":"QUJD","mimeType":"Image/WebP"})", AllMedia,
       R"({"type":"image_url","image_url":{"url":"data:Image/WebP;base64,QUJD"}})"},
      {"top-level data with a non-image type", R"({"type":"image","data":"QUJD","mime_type":"text/plain"})", AllMedia, "none"},
      {"empty source falls back to top-level data", R"({"type":"image","source":{},"data":"QUJD","mime_type":"image/png"})",
       AllMedia, R"({"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"}})"},
      {"loose remote URL is not media", R"({"image_url":"https://x/a.png"})", AllMedia, "none"},
      {"loose data URL", R"({"image_url":{"url":"Data:image/png;base64,QQ"}})", InlineImages,
       R"({"type":"image_url","image_url":{"url":"Data:image/png;base64,QQ"}})"},
      {"non-string type never converts", R"({"type":5,"image_url":"data:image/png;base64,QQ"})", AllMedia, "none"},
      {"typed remote URL: images", R"({"type":"image_url","image_url":"https://x/a.png"})", Images,
       R"({"type":"image_url","image_url":{"url":"https://x/a.png"}})"},
      {"typed remote URL: all media", R"({"type":"image_url","image_url":"https://x/a.png"})", AllMedia,
       R"({"type":"image_url","image_url":{"url":"https://x/a.png"}})"},
      {"typed remote URL: inline images", R"({"type":"image_url","image_url":"https://x/a.png"})", InlineImages, "none"},
      {"inline image needs data after the comma", R"({"type":"image_url","image_url":"data:image/png;base64,"})", InlineImages,
       "none"},
      {"blank URL", R"({"type":"input_image","image_url":"  "})", AllMedia, "none"},
      {"original detail becomes auto", R"({"type":"image_url","image_url":{"url":"u","detail":"original"}})", Images,
       R"({"type":"image_url","image_url":{"url":"u","detail":"auto"}})"},
      {"top-level detail only when the URL object has none",
       R"({"type":"input_image","image_url":{"url":"u","detail":"low"},"detail":"high"})", Images,
       R"({"type":"image_url","image_url":{"url":"u","detail":"low"}})"},
      {"top-level original detail copied then mapped", R"({"type":"input_image","image_url":"u","detail":"original"})", Images,
       R"({"type":"image_url","image_url":{"url":"u","detail":"auto"}})"},
      {"input file", R"({"type":"input_file","filename":"a.pdf","file_data":"JVBE","file_id":"f1"})", AllMedia,
       R"({"type":"file","file":{"file_id":"f1","file_data":"JVBE","filename":"a.pdf"}})"},
      {"input file with only a filename", R"({"type":"input_file","filename":"a.pdf"})", AllMedia, "none"},
      {"input file under images", R"({"type":"input_file","file_id":"f1"})", Images, "none"},
      {"input audio", R"({"type":"input_audio","input_audio":{"data":"UklG","format":"wav"}})", AllMedia,
       R"({"type":"input_audio","input_audio":{"data":"UklG","format":"wav"}})"},
      {"input audio as a string", R"({"type":"input_audio","input_audio":"UklG"})", AllMedia, "none"},
      {"input audio under inline images", R"({"type":"input_audio","input_audio":{"data":"UklG"}})", InlineImages, "none"},
      {"type compared exactly", R"({"type":"Image_URL","image_url":"https://x/a.png"})", AllMedia, "none"},
      {"not an object", R"("data:image/png;base64,QQ")", AllMedia, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto converted = chat_media_part_from_tool_part(parse(c.part), c.scope);
    // The expected text is parsed and serialised again, which evens out spacing but still compares
    // member order.
    EXPECT_EQ(show(converted), c.expected == std::string_view("none") ? "none" : json::serialize(parse(c.expected)));
  }
}

// Depth, the members followed, and strings are tried separately here, with results read from the
// return value alone since this walk changes nothing.
TEST(ToolOutputContainsMedia, WalksOnlyContentArraysAndJsonTextToLevel32) {
  constexpr const char* kImage = R"({"type":"image_url","image_url":"data:image/png;base64,QQ"})";
  // Each wrapper puts the image one level deeper: nested(2) is {"content":{"content":image}}, with
  // the image at level 2.
  auto nested = [&](int levels) {  // the image under `levels` levels of {"content": ...}
    std::string text = kImage;
    for (int i = 0; i < levels; ++i) text = R"({"content":)" + text + "}";
    return parse(text);
  };
  // The limit is inclusive: an image at level 32 is still examined, one at level 33 is not.
  EXPECT_TRUE(tool_output_contains_media_at_depth(nested(32), ToolMediaScope::Images, 0));
  EXPECT_FALSE(tool_output_contains_media_at_depth(nested(33), ToolMediaScope::Images, 0));
  // The image sits under "result", a member the walk does not enter, so media there stays
  // unnoticed.
  EXPECT_FALSE(tool_output_contains_media_at_depth(parse(std::string(R"({"result":)") + kImage + "}"),
                                                   ToolMediaScope::Images, 0));
  // This value is a JSON string whose text happens to be an object, unlike the parsed values
  // above, so finding the image shows that the walk reads JSON text.
  EXPECT_TRUE(tool_output_contains_media_at_depth(json::value(std::string(R"({"content":[)") + kImage + "]}"),
                                                  ToolMediaScope::Images, 0));
  // Text that opens like an object but does not parse counts as an ordinary string holding no
  // media.
  EXPECT_FALSE(tool_output_contains_media_at_depth(json::value("{not json"), ToolMediaScope::Images, 0));
  // A bare string has to reach 8192 bytes to count as an image, a limit that does not apply to the
  // short data URL inside `kImage`.
  EXPECT_TRUE(tool_output_contains_media_at_depth(json::value(data_url_of_size(8192)), ToolMediaScope::InlineImages, 0));
  EXPECT_FALSE(tool_output_contains_media_at_depth(json::value(data_url_of_size(8191)), ToolMediaScope::InlineImages, 0));
}

// The tool text is canonical JSON with sorted keys, hence "text" before "type", while the
// collected parts keep the order they were built in, with "type" first. The label naming the call
// comes ahead of its media, so the two can still be matched once the media has moved to another
// message.
TEST(PlanChatToolOutputMedia, AnthropicImageInAToolResultArray) {
  auto plan = plan_chat_tool_output_media_with_marker(
      parse(R"([{"type":"text","text":"shot"},{"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"/9j/4AAQ"}}])"),
      kChatMediaMovedMarker);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->text,
            R"([{"text":"shot","type":"text"},{"text":"[vevodaz: tool result media moved to the following user message]","type":"text"}])");
  json::array pending;
  queue_chat_tool_output_media(pending, "call_1", std::move(plan->parts));
  EXPECT_EQ(json::serialize(pending),
            R"([{"type":"text","text":"[vevodaz: media output of tool call call_1]"},)"
            R"({"type":"image_url","image_url":{"url":"data:image/jpeg;base64,/9j/4AAQ"}}])");
}

// The limit applies to the trimmed text. With two spaces before and a newline after, the first
// input is 8194 bytes long yet gives no plan, because 8191 remain after trimming.
TEST(PlanChatToolOutputMedia, WholeStringDataUrlFromItsLengthLimit) {
  const std::string below = "  " + data_url_of_size(8191) + "\n";
  EXPECT_FALSE(plan_chat_tool_output_media_with_marker(json::value(below), kChatMediaMovedMarker).has_value());

  const std::string at = "  " + data_url_of_size(8192) + "\n";
  auto plan = plan_chat_tool_output_media_with_marker(json::value(at), kChatMediaMovedMarker);
  ASSERT_TRUE(plan.has_value());
  // The output was itself a string, so the marker stands as plain text, without JSON quotes.
  EXPECT_EQ(plan->text, kChatMediaMovedMarker);
  ASSERT_EQ(plan->parts.size(), 1u);
  EXPECT_EQ(plan->parts[0].at("image_url").at("url").as_string(), data_url_of_size(8192));  // trimmed

  // Unicode white space around it is trimmed too (U+3000 before, U+00A0 after).
  auto wide = plan_chat_tool_output_media_with_marker(json::value("\u3000" + data_url_of_size(8192) + "\u00a0"), "[M]");
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(wide->parts[0].at("image_url").at("url").as_string(), data_url_of_size(8192));
}

// A string output that holds JSON is handled like the structure it encodes, and white space around
// it does not hinder that. The rewritten text comes out with sorted keys, so "content" moves ahead
// of "z". The remote URL is taken out as well, since a plan accepts images with any URL.
TEST(PlanChatToolOutputMedia, JsonTextOutputs) {
  auto plan = plan_chat_tool_output_media_with_marker(
      json::value(R"( {"z":1,"content":[{"type":"input_image","image_url":"https://x/a.png"}]} )"), "[M]");
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->text, R"({"content":[{"text":"[M]","type":"text"}],"z":1})");
  EXPECT_EQ(json::serialize(plan->parts), R"([{"type":"image_url","image_url":{"url":"https://x/a.png"}}])");

  // Without media there is no plan at all, so JSON text is not reformatted on the way and the
  // caller still holds the output as it was.
  EXPECT_FALSE(plan_chat_tool_output_media_with_marker(json::value(R"({"content":[{"type":"text","text":"x"}]})"), "[M]"));
  EXPECT_FALSE(plan_chat_tool_output_media_with_marker(parse(R"({"ok":true})"), "[M]"));
}

// Clamping is a follow-up to taking media out, not a service of its own: the same long string is
// shortened beside a file part and left whole where no media is found.
TEST(PlanChatToolOutputMedia, ClampsLeftoverBase64OnlyAfterAPlan) {
  const std::string base64(16385, 'Q');
  // Trimming decides whether the string is clamped, with 16385 bytes against a limit of 16384, but
  // the marker reports the full 16387.
  const std::string padded = " " + base64 + " ";  // 16387 bytes before trimming
  json::object output;
  output["content"] = parse(R"([{"type":"input_file","file_id":"f1"}])");
  output["log"] = padded;
  output["short"] = std::string(16383, 'Q');  // too short for bare base64
  // Caught by the "data:" rule alone: the 16-byte prefix and 8192 more make 8208 bytes, over the
  // limit for data strings but under the one for bare base64.
  output["url"] = "data:text/plain," + std::string(8192, 'x');

  auto plan = plan_chat_tool_output_media_with_marker(output, "[M]");
  ASSERT_TRUE(plan.has_value());
  // Parsed back so that each member can be checked without depending on the layout of the
  // canonical text.
  const json::value text = parse(plan->text);
  EXPECT_EQ(text.at("log").as_string(), "[vevodaz: omitted 16387 bytes]");
  EXPECT_EQ(text.at("short").as_string().size(), 16383u);
  EXPECT_EQ(text.at("url").as_string(), "[vevodaz: omitted 8208 bytes]");
  EXPECT_EQ(json::serialize(plan->parts), R"([{"type":"file","file":{"file_id":"f1"}}])");

  json::value without_media = parse(R"({"content":[{"type":"text","text":"x"}]})");
  without_media.as_object()["log"] = padded;
  // The plan takes its argument by value and works on a copy, so `without_media` reaches the next
  // call unchanged.
  EXPECT_FALSE(plan_chat_tool_output_media_with_marker(without_media, "[M]"));
  json::array pending;
  // Works in place, so the check after it shows that a count of zero also means an untouched
  // value.
  EXPECT_EQ(strip_and_clamp_media_from_tool_value(without_media, pending, ToolMediaScope::AllMedia, json::value("[M]"), "[M]"),
            0u);
  EXPECT_EQ(without_media.at("log").as_string(), padded);
}

TEST(StripMedia, ReplacesInPlaceAndClampsNestedJsonText) {
  // JSON text inside an array holds an image and a long base64 string: it is clamped before it is
  // written back as canonical JSON text.
  json::object inner;
  inner["content"] = parse(R"([{"type":"image_url","image_url":"data:image/png;base64,QQ"}])");
  // Exactly at the limit for bare base64, which is inclusive.
  inner["blob"] = std::string(16384, 'A');
  json::value value = json::array{json::value(json::serialize(inner)), json::value("plain")};
  json::array pending;
  const json::value replacement = parse(R"({"type":"text","text":"[Unsupported Image]"})");
  // Nested clamping has to happen before the inner object is written back. As JSON text it begins
  // with a brace and contains quotes, so neither clamping rule would match the string as a whole
  // and the blob would stay.
  EXPECT_EQ(strip_media_from_tool_value_at_depth(value, pending, ToolMediaScope::InlineImages, replacement,
                                                 kUnsupportedImageMarker, true, 0),
            1u);
  EXPECT_EQ(value.at(0).as_string(),
            R"({"blob":"[vevodaz: omitted 16384 bytes]","content":[{"text":"[Unsupported Image]","type":"text"}]})");
  EXPECT_EQ(value.at(1).as_string(), "plain");
  EXPECT_EQ(pending.size(), 1u);
}

// The order is a label and then its parts, call by call, gathered in one user message. Queuing an
// empty list adds no label, and flushing an empty queue adds no message.
TEST(FlushPendingChatToolMedia, OneUserMessageForAllToolResults) {
  json::array messages;
  json::array pending;
  flush_pending_chat_tool_media(messages, pending);
  EXPECT_TRUE(messages.empty());
  queue_chat_tool_output_media(pending, "a", json::array{});
  EXPECT_TRUE(pending.empty());

  queue_chat_tool_output_media(pending, "a", json::array{parse(R"({"type":"image_url","image_url":{"url":"u1"}})")});
  queue_chat_tool_output_media(pending, "b",
                               json::array{parse(R"({"type":"file","file":{"file_id":"f"}})"),
                                           parse(R"({"type":"image_url","image_url":{"url":"u2"}})")});
  flush_pending_chat_tool_media(messages, pending);
  EXPECT_TRUE(pending.empty());
  EXPECT_EQ(json::serialize(messages),
            R"([{"role":"user","content":[{"type":"text","text":"[vevodaz: media output of tool call a]"},)"
            R"({"type":"image_url","image_url":{"url":"u1"}},)"
            R"({"type":"text","text":"[vevodaz: media output of tool call b]"},)"
            R"({"type":"file","file":{"file_id":"f"}},{"type":"image_url","image_url":{"url":"u2"}}]}])");
  // The first flush emptied the queue, so a repeated call does not send the media twice.
  flush_pending_chat_tool_media(messages, pending);
  EXPECT_EQ(messages.size(), 1u);
}

}  // namespace
}  // namespace vevodaz::proxy::tool_media
