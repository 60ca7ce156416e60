/*
 * Checks the sanitizer on JSON bodies written as text: replacement in the three body shapes, the
 * capability question before sending, and the reading of upstream refusals. The first and third
 * tests are tables of cases, where a trace names the failing row. Bodies are compared as
 * serialized text, so the order of members counts as well as their values. Replacement edits a
 * body in place, so a fresh one is parsed before the next call.
 */
#include "engine/proxy/rectifiers/media_sanitizer.h"

#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "engine/proxy/error.h"

namespace vevodaz::proxy::media_sanitizer {
namespace {

namespace json = boost::json;

// Gives 22 + `payload` characters, the prefix and then that many 'A's. The length is a parameter
// because tool output treats long and short data URLs differently.
std::string png_data_url(std::size_t payload) { return "data:image/png;base64," + std::string(payload, 'A'); }

TEST(MediaSanitizer, ReplacesImagesInEveryBodyShape) {
  struct Case {
    const char* name;
    // Owned strings, because some rows are joined at run time from raw literals and a generated
    // URL.
    std::string body;
    std::string expected;
    std::size_t count;
  };
  // One URL on each side of the length limit for tool output: the one of 9022 characters is
  // replaced, the one of 322 is left alone.
  const std::string long_url = png_data_url(9000);
  const std::string short_url = png_data_url(300);
  // `count` is the number of pieces, not of markers. In the row with Gemini function-response
  // images one part is replaced and two are removed, which makes 3, while the two removed leave a
  // single note.
  const Case cases[] = {
      {"an image block keeps its cache_control",
       R"({"messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA"},"cache_control":{"type":"ephemeral"}},{"type":"text","text":"hi"}]}]})",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"[Unsupported Image]","cache_control":{"type":"ephemeral"}},{"type":"text","text":"hi"}]}]})",
       1},
      {"a long data URL as a tool message's whole content",
       R"({"messages":[{"role":"tool","tool_call_id":"c","content":")" + long_url + R"("}]})",
       R"({"messages":[{"role":"tool","tool_call_id":"c","content":"[Unsupported Image]"}]})", 1},
      {"a short data URL there is left alone",
       R"({"messages":[{"role":"tool","tool_call_id":"c","content":")" + short_url + R"("}]})",
       R"({"messages":[{"role":"tool","tool_call_id":"c","content":")" + short_url + R"("}]})", 0},
      {"an image inside a tool_result",
       R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"image","source":{}},{"type":"text","text":"ok"}]}]}]})",
       R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"[Unsupported Image]"},{"type":"text","text":"ok"}]}]}]})",
       1},
      {"Responses items",
       R"({"input":[{"type":"input_image","image_url":"https://x/y.png"},{"role":"user","content":[{"type":"input_image","image_url":"https://x"},{"type":"input_text","text":"a"}]}]})",
       R"({"input":[{"type":"input_text","text":"[Unsupported Image]"},{"role":"user","content":[{"type":"input_text","text":"[Unsupported Image]"},{"type":"input_text","text":"a"}]}]})",
       2},
      {"Gemini parts, any letter case; a PDF stays; function-response images are removed with a note",
       R"({"contents":[{"role":"user","parts":[{"inlineData":{"mimeType":"IMAGE/PNG","data":"AA"}},{"inline_data":{"mime_type":"application/pdf","data":"AA"}},)"
       R"({"functionResponse":{"name":"f","response":{"ok":true},"parts":[{"inlineData":{"mimeType":"image/png","data":"AA"}},{"text":"t"},{"fileData":{"mimeType":"image/jpeg","fileUri":"u"}}]}}]}]})",
       R"({"contents":[{"role":"user","parts":[{"text":"[Unsupported Image]"},{"inline_data":{"mime_type":"application/pdf","data":"AA"}},)"
       R"({"functionResponse":{"name":"f","response":{"ok":true,"vevodaz_media":"[Unsupported Image]"},"parts":[{"text":"t"}]}}]}]})",
       3},
      {"a body of several shapes: the image only in its Responses input",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"a"}]}],"input":[{"type":"input_image","image_url":"https://x"}]})",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"a"}]}],"input":[{"type":"input_text","text":"[Unsupported Image]"}]})",
       1},
      {"a body of several shapes: the image only in its Gemini contents",
       R"({"messages":[],"input":[{"role":"user","content":"hi"}],"contents":[{"parts":[{"fileData":{"mimeType":"image/webp","fileUri":"u"}}]}]})",
       R"({"messages":[],"input":[{"role":"user","content":"hi"}],"contents":[{"parts":[{"text":"[Unsupported Image]"}]}]})",
       1},
      {"odd shapes", R"({"messages":"x","input":7,"contents":{"parts":[]}})", R"({"messages":"x","input":7,"contents":{"parts":[]}})",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::value body = json::parse(c.body);
    // Detection has to be asked before the replacement below changes the body. A count of 0 must
    // go with finding no image, so the two walks are held to the same answer.
    EXPECT_EQ(contains_image_blocks(body), c.count > 0);
    EXPECT_EQ(replace_images_in_body(body), c.count);
    // The expected text is parsed and serialized as well, so spacing cannot make a difference.
    // Boost.JSON keeps members in insertion order, so a cache_control has to come after "type" and
    // "text".
    EXPECT_EQ(json::serialize(body), json::serialize(json::parse(c.expected)));
    // The markers must not be found as images again, so that a second pass has nothing to do.
    EXPECT_FALSE(contains_image_blocks(body));
  }
}

TEST(MediaSanitizer, PreventionFollowsTheProvidersSettingsAndTheBuiltInList) {
  // The blanks around %s make the model name " m1 ", so a match with "m1" in the settings also
  // tests the trimming. An image and a document stand side by side to exercise both replacements.
  const std::string with_image =
      R"({"model":" %s ","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"https://x"}},{"type":"document","source":{}}]}]})";
  auto body_for = [&](const std::string& model) {
    std::string text = with_image;
    text.replace(text.find("%s"), 2, model);
    return json::parse(text);
  };
  // The settings describe a model in two ways here: by a list of input modalities and by a plain
  // image flag.
  const json::value says_text_only =
      json::parse(R"({"models":[{"id":"m1","input_modalities":["text"]}]})");
  const json::value says_images = json::parse(R"({"models":[{"id":"m1","supports_image":true}]})");

  json::value body = body_for("m1");
  // One image plus one document make 2, and each gets its own marker.
  EXPECT_EQ(replace_images_for_text_only_model(body, says_text_only, true), 2u);
  EXPECT_EQ(json::serialize(body.at("messages").at(0).at("content")),
            R"([{"type":"text","text":"[Unsupported Image]"},{"type":"text","text":"[Unsupported Media]"}])");

  // The call above changed `body`, so it is built anew.
  body = body_for("m1");
  const std::string before = json::serialize(body);
  // With image support declared the document stays too, and the body must serialize exactly as
  // before.
  EXPECT_EQ(replace_images_for_text_only_model(body, says_images, true), 0u);
  EXPECT_EQ(json::serialize(body), before);

  // The built-in list is switched on here as well, so the 0 also depends on "m1" not being on it.
  body = body_for("m1");
  EXPECT_EQ(replace_images_for_text_only_model(body, json::object{}, true), 0u);  // nothing says so
}

TEST(MediaSanitizer, RecognisesImageRefusals) {
  struct Case {
    std::uint16_t status;
    const char* body;
    bool image;
  };
  // Several rows differ from a neighbour in one respect: the fixed 404 phrase against free wording
  // with 404, a refusal with and without a media word, and a clear refusal under 500, which is not
  // an accepted status. The row with just "media" shows that a media word without a refusal is not
  // enough.
  const Case cases[] = {
      {404, R"({"error":{"message":"No endpoints found that support IMAGE input"}})", true},
      {404, R"({"error":{"message":"image input is not supported"}})", false},
      {400, R"({"error":{"message":"This model does not support image input"}})", true},
      {400, R"({"error":{"message":"Unsupported parameter: top_k"}})", false},
      {500, R"({"error":{"message":"image input is not supported"}})", false},
      {422, R"({"message":"model only supports text"})", true},
      {400, R"({"detail":"content.type 参数非法, 取值范围 ['text']"})", true},
      {400, R"({"error":{"code":"vision","reason":"unsupported"}})", true},  // judged by the whole body's text
      {415, "vision is unsupported here", true},                             // not JSON: the text itself
      {501, R"({"error":"media"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(is_unsupported_image_error(ProxyError::upstream(c.status, std::string(c.body))), c.image);
  }
  // An accepted status without a body gives false, as there is no text to judge.
  EXPECT_FALSE(is_unsupported_image_error(ProxyError::upstream(400, std::nullopt)));
}

}  // namespace
}  // namespace vevodaz::proxy::media_sanitizer
