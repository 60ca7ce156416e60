#include "engine/proxy/privacy_filter/filter.h"

#include <string>

#include <gtest/gtest.h>

namespace vevodaz::proxy::privacy_filter {
namespace {

struct DetectCase {
  const char* name;
  std::string text;
  std::string language;
  std::string expected;  // the redacted text
  std::size_t count;
};

TEST(PrivacyFilterDetect, RedactsWhatLeavesTheMachineAndLeavesLookAlikes) {
  const std::string bearer_token = "Qx7Lm2Vp9Rk4Zt8Wn3Hs6JdB";  // 24 distinct bytes: entropy 4.58
  const std::vector<DetectCase> cases = {
      {"plain prose", "Refactor the parser so that it keeps comments.", "en",
       "Refactor the parser so that it keeps comments.", 0},
      {"git remote", "clone git@github.com:org/repo.git first", "en", "clone git@github.com:org/repo.git first", 0},
      {"address before colon and space", "mail bob@example.com: hi", "en", "mail [EMAIL]: hi", 1},
      {"ssh line", "run ssh deploy@build.example.com now", "en", "run ssh deploy@build.example.com now", 0},
      {"mobile alone", "call 13812345678 now", "en", "call [PHONE] now", 1},
      {"mobile inside digits", "ref 9913812345678", "en", "ref 9913812345678", 0},
      {"loopback and wildcard", "127.0.0.1 0.0.0.0 255.255.255.255", "en", "127.0.0.1 0.0.0.0 255.255.255.255", 0},
      {"private address", "host 10.1.2.3 up", "en", "host [IP] up", 1},
      {"leading zero", "host 10.01.2.3 up", "en", "host [IP] up", 1},
      {"five parts", "v 1.2.3.4.5", "en", "v 1.2.3.4.5", 0},
      {"visa without card word", "pay 4111111111111111 ok", "en", "pay [BANK_CARD] ok", 1},
      {"luhn failure", "pay 4111111111111112 ok", "en", "pay 4111111111111112 ok", 0},
      {"17 digits with card word", "卡号 12345678901234569", "zh", "卡号 [银行卡]", 1},
      {"17 digits with card no", "card no: 12345678901234569", "en", "card no: [BANK_CARD]", 1},
      {"17 digits without card word", "id 12345678901234569", "en", "id 12345678901234569", 0},
      {"identity card", "证件 11010519491231002X 。", "en", "证件 [ID_CARD] 。", 1},
      {"credential value", "password: hunter2abc", "en", "password: [SECRET]", 1},
      {"masked value", "password: ****", "en", "password: ****", 0},
      {"bullets", "password: \u2022\u2022\u2022\u2022", "en", "password: \u2022\u2022\u2022\u2022", 0},
      {"type name", "password: null", "en", "password: null", 0},
      {"symbols only", "pwd=!#$%^&", "en", "pwd=[SECRET]", 1},
      {"bearer token", "Authorization: Bearer " + bearer_token, "en", "Authorization: Bearer [SECRET]", 1},
      {"same token without context", "value " + bearer_token + " end", "en", "value " + bearer_token + " end", 0},
      {"path without context", "see Qx7Lm2Vp9Rk4/Zt8Wn3Hs6JdBc9 now", "en", "see Qx7Lm2Vp9Rk4/Zt8Wn3Hs6JdBc9 now", 0},
      {"already labelled", "密码：[密钥]", "zh", "密码：[密钥]", 0},
      {"phone in chinese", "电话 13812345678", "zh", "电话 [电话]", 1},
      {"zh-CN is english", "tel 13812345678", "zh-CN", "tel [PHONE]", 1},
      {"ko is english", "tel 13812345678", "ko", "tel [PHONE]", 1},
      {"same start: longer or earlier kind wins", "token=bob@example.com", "en", "token=[EMAIL]", 1},
      {"aws key by the published rules", "key AKIAZ3MHALP4QRSTVWXY here", "en", "key [SECRET] here", 1},
      {"placeholder", "api_key=YOUR_API_KEY_HERE", "en", "api_key=YOUR_API_KEY_HERE", 0},
      {"an ssh word that was part of a secret", "token Qx7Lm2Vp9Rk4Zt8Wn3Hs6ssh bob@example.com", "en",
       "token [SECRET] [EMAIL]", 2},
      {"an ssh command before a secret", "ssh deploy@build.example.com token Qx7Lm2Vp9Rk4Zt8Wn3Hs6JdB", "en",
       "ssh deploy@build.example.com token [SECRET]", 1},
      {"a label after a credential word", "token=[EMAIL] and pwd=[IP]", "en", "token=[EMAIL] and pwd=[IP]", 0},
  };
  const Filter& filter = shared_filter();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Redacted r = filter.redact_cow(c.text, RedactionLabels::for_language(c.language));
    EXPECT_EQ(r.count, c.count);
    EXPECT_EQ(r.text.value_or(c.text), c.expected);
    EXPECT_EQ(r.text.has_value(), c.count > 0);
    // A second pass over redacted text changes nothing.
    if (r.text) {
      const Redacted again = filter.redact_cow(*r.text, RedactionLabels::for_language(c.language));
      EXPECT_EQ(again.count, 0u);
      EXPECT_FALSE(again.text.has_value());
    }
  }
}

TEST(PrivacyFilterDetect, FindingsAreSortedAndDisjoint) {
  const std::string text = "a@b.io 10.1.2.3 password: hunter2abc a@b.io";
  const auto found = shared_filter().detect(text);
  ASSERT_EQ(found.size(), 4u);
  for (std::size_t i = 1; i < found.size(); ++i) EXPECT_LE(found[i - 1].end, found[i].start);
  EXPECT_EQ(found[0], (Finding{0, 6, FindingKind::Email}));
  EXPECT_EQ(found[1], (Finding{7, 15, FindingKind::Ip}));
  EXPECT_EQ(text.substr(found[2].start, found[2].end - found[2].start), "hunter2abc");
}

TEST(PrivacyFilterLabels, LanguageCodesSelectExactly) {
  EXPECT_EQ(RedactionLabels::for_language("zh-TW").of(FindingKind::Credential), "[金鑰]");
  EXPECT_EQ(RedactionLabels::for_language("ja").of(FindingKind::Phone), "[電話番号]");
  EXPECT_EQ(RedactionLabels::for_language("tr").of(FindingKind::IdCard), "[KİMLİK_NO]");
  EXPECT_EQ(RedactionLabels::for_language("zh").of(FindingKind::BankCard), "[银行卡]");
  for (const char* code : {"en", "", "zh-tw", "zh-CN", "ru"}) {
    EXPECT_EQ(RedactionLabels::for_language(code).of(FindingKind::Email), "[EMAIL]") << code;
  }
}

}  // namespace
}  // namespace vevodaz::proxy::privacy_filter
