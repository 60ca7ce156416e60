/*
 * Pins the media converters by comparing compact JSON text, with the word none standing for an
 * empty result. Single parts are parsed by media_json, converted, and written by media_text; whole
 * tool outputs go through alternate_text, which also shows the error flag. The tables cover which
 * URL forms are taken or refused, and how text, placeholders and images are ordered in a tool
 * result. A last test checks that the caller's value stays as it was.
 */
#include "engine/proxy/codex_anthropic/media.h"

#include <string>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"

namespace vevodaz::proxy::providers::transform_codex_anthropic {
namespace {

namespace bj = boost::json;

// A bad literal is recorded as a failure and the test goes on with a JSON null. A row that expects
// none would still match then, so the recorded failure is the one to look at.
bj::value media_json(std::string_view text) {
  auto parsed = formats::json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : bj::value();
}

// T must be something a JSON value can be built from. A block is an object and its text starts
// with {, so it cannot be mistaken for none.
template <typename T>
std::string media_text(const std::optional<T>& value) {
  return value ? formats::json::write_compact(bj::value(*value)).value() : std::string("none");
}

// A PNG data URL long enough (8192 bytes or more) to count as an image inside a tool output.
std::string long_png_url() { return "data:image/png;base64," + std::string(9000, 'A'); }

// The refusals mark the edges: no comma, another scheme, a leading space, an empty string, a url
// that is a number, and a bare string in place of a part. An empty payload after the comma still
// gives a block, and an upper-case URL is passed on in its own letter case.
TEST(CodexAnthropicMedia, ImageBlocksFromEveryUrlForm) {
  struct Case {
    const char* part;
    const char* block;
  };
  const Case cases[] = {
      {R"({"type":"input_image","image_url":"data:image/png;base64,iVBO"})",
       R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBO"}})"},
      {R"({"type":"input_image","image_url":"DATA:image/jpeg;base64,/9j/"})",
       R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"/9j/"}})"},
      // A header without ";base64" is read the same way; nothing before ";" or "," is the default type.
      {R"({"image_url":"data:image/gif,R0lG"})",
       R"({"type":"image","source":{"type":"base64","media_type":"image/gif","data":"R0lG"}})"},
      {R"({"image_url":"data:;base64,AAAA"})",
       R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}})"},
      {R"({"image_url":"data:,AAAA"})",
       R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}})"},
      {R"({"image_url":"data:image/png;base64,"})",
       R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":""}})"},
      {R"({"image_url":"data:image/png;base64"})", "none"},
      {R"({"image_url":{"url":"https://example.com/a.png","detail":"high"}})",
       R"({"type":"image","source":{"type":"url","url":"https://example.com/a.png"}})"},
      {R"({"image_url":"HTTP://EXAMPLE.COM/A.PNG"})",
       R"({"type":"image","source":{"type":"url","url":"HTTP://EXAMPLE.COM/A.PNG"}})"},
      {R"({"image_url":"ftp://example.com/a.png"})", "none"},
      {R"({"image_url":" https://example.com/a.png"})", "none"},
      {R"({"image_url":""})", "none"},
      {R"({"image_url":{"url":7}})", "none"},
      {R"({"type":"input_image","file_id":"file_123"})", "none"},
      {R"("data:image/png;base64,AAAA")", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part);
    EXPECT_EQ(media_text(image_block_from_input_image(media_json(c.part))), c.block);
  }
}

// Stricter than for images: an upper-case scheme or an empty payload gives none. When a part has
// both members, an https file_url wins over file_data. An empty filename leaves the title out, and
// a filename beside a file_id alone does not make a document.
TEST(CodexAnthropicMedia, DocumentBlocksByUrlOrInlineData) {
  struct Case {
    const char* part;
    const char* block;
  };
  const Case cases[] = {
      {R"({"type":"input_file","file_url":"https://example.com/a.pdf","file_data":"data:application/pdf;base64,JVBE","filename":"a.pdf"})",
       R"({"type":"document","source":{"type":"url","url":"https://example.com/a.pdf"},"title":"a.pdf"})"},
      {R"({"type":"input_file","file_data":"data:application/pdf;base64,JVBE","filename":"a.pdf"})",
       R"({"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"JVBE"},"title":"a.pdf"})"},
      {R"({"file_data":"data:text/plain;base64,aGk=","filename":""})",
       R"({"type":"document","source":{"type":"base64","media_type":"text/plain","data":"aGk="}})"},
      {R"({"file_data":"data:;base64,JVBE"})",
       R"({"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"JVBE"}})"},
      // A file URL of another scheme falls through to the data.
      {R"({"file_url":"file:///tmp/a.pdf","file_data":"data:application/pdf;base64,JVBE"})",
       R"({"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"JVBE"}})"},
      {R"({"file_url":"HTTPS://example.com/a.pdf"})", "none"},
      {R"({"file_data":"DATA:application/pdf;base64,JVBE"})", "none"},
      {R"({"file_data":"data:application/pdf;base64,"})", "none"},
      {R"({"file_data":"data:application/pdf;base64"})", "none"},
      {R"({"file_id":"file_9","filename":"a.pdf"})", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part);
    EXPECT_EQ(media_text(document_block_from_input_file(media_json(c.part))), c.block);
  }
}

// The flag follows the JSON as a word, so one comparison covers both, and rows without the suffix
// also check that the flag is unset.
std::string alternate_text(const bj::value& output) {
  auto media = alternate_image_tool_result_content(output);
  if (!media) return "none";
  return formats::json::write_compact(bj::value(media->content)).value() + (media->is_error ? " error" : "");
}

TEST(CodexAnthropicMedia, ToolOutputsWithImagesBecomeTextAndNativeImages) {
  const std::string png = long_png_url();
  // Must match the payload in long_png_url, since the expected image block carries what is left
  // once the header is cut off. 9000 is over the 8192 needed, while the AAAA row is far below it
  // and counts as no image.
  const std::string data = std::string(9000, 'A');
  const std::string image_block =
      R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":")" + data + R"("}})";
  // The type is text and not input_text because the placeholder part is converted like other text
  // parts. Where the image sat inside JSON text or an object, the placeholder keeps its input_text
  // form within the canonical JSON.
  const std::string placeholder = R"({"type":"text","text":"[vevodaz: tool result media attached as native media]"})";
  const std::string png_part = R"({"type":"input_image","image_url":")" + png + R"("})";
  struct Case {
    std::string name;
    bj::value output;
    std::string expected;
  };
  // Where an image stands decides whether it is found: as the whole string, in an array, in JSON
  // text or under content it is, under result it is not. A remote image part needs no minimum
  // length. The three-element array shows the order: see, placeholder, sorted JSON, and then the
  // image block.
  const Case cases[] = {
      {"a string that is only an image", bj::string(png), "[" + placeholder + "," + image_block + "]"},
      {"a short data URL is no image", bj::string("data:image/png;base64,AAAA"), "none"},
      {"a string without images", bj::string("plain"), "none"},
      {"an object without images", media_json(R"({"b":1,"a":2})"), "none"},
      {"an array with text, an image and another part",
       media_json(R"([{"type":"input_text","text":"see"},)" + png_part + R"(,{"type":"other","b":1,"a":2}])"),
       R"([{"type":"text","text":"see"},)" + placeholder + R"(,{"type":"text","text":"{\"a\":2,\"b\":1,\"type\":\"other\"}"},)" +
           image_block + "]"},
      {"the error marker flags the result and is not sent",
       media_json(R"([{"type":"input_text","text":"[vevodaz:tool-result-error]"},)" + png_part + "]"),
       "[" + placeholder + "," + image_block + "] error"},
      {"a remote image part",
       media_json(R"([{"type":"input_image","image_url":{"url":"https://example.com/a.png"}}])"),
       "[" + placeholder + R"(,{"type":"image","source":{"type":"url","url":"https://example.com/a.png"}}])"},
      {"JSON text holding an image part: canonical JSON with the placeholder part",
       bj::string(R"([{"type":"input_image","image_url":")" + png + R"("}])"),
       R"([{"type":"text","text":"[{\"text\":\"[vevodaz: tool result media attached as native media]\",\"type\":\"input_text\"}]"},)" +
           image_block + "]"},
      {"an image under another member of an object is not found",
       media_json(R"({"result":)" + png_part + "}"), "none"},
      {"an object whose content holds the image",
       media_json(R"({"content":[)" + png_part + R"(],"ok":true})"),
       R"([{"type":"text","text":"{\"content\":[{\"text\":\"[vevodaz: tool result media attached as native media]\",\"type\":\"input_text\"}],\"ok\":true}"},)" +
           image_block + "]"},
      {"long base64 left beside an image is clamped",
       media_json(R"([{"type":"input_text","text":")" + std::string(16384, 'Q') + R"("},)" + png_part + "]"),
       R"([{"type":"text","text":"[vevodaz: omitted 16384 bytes]"},)" + placeholder + "," + image_block + "]"},
      {"an empty text part gives an empty block",
       media_json(R"([{"type":"output_text","text":""},)" + png_part + "]"),
       R"([{"type":"text","text":""},)" + placeholder + "," + image_block + "]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(alternate_text(c.output), c.expected);
  }
}

// Guards the copy made inside the converter: taking images out of the argument itself would leave
// the caller with placeholders where its URLs were.
TEST(CodexAnthropicMedia, TheOutputItselfIsNeverChanged) {
  const bj::value output = media_json(R"([{"type":"input_image","image_url":")" + long_png_url() + R"("}])");
  // Copying a JSON value is deep, so a change inside output would not reach this one.
  const bj::value before = output;
  // Without an image the converter returns before it copies or replaces anything, and the
  // comparison below would prove nothing.
  ASSERT_TRUE(alternate_image_tool_result_content(output).has_value());
  EXPECT_EQ(output, before);
}

}  // namespace
}  // namespace vevodaz::proxy::providers::transform_codex_anthropic
