#include "engine/proxy/privacy_filter/labels.h"

namespace vevodaz::proxy::privacy_filter {
namespace {

constexpr RedactionLabels kEnglish{{"[EMAIL]", "[PHONE]", "[ID_CARD]", "[BANK_CARD]", "[IP]", "[SECRET]"}};
constexpr RedactionLabels kChinese{{"[邮箱]", "[电话]", "[身份证]", "[银行卡]", "[IP]", "[密钥]"}};
constexpr RedactionLabels kTraditional{{"[電子郵件]", "[電話]", "[身分證]", "[銀行卡]", "[IP]", "[金鑰]"}};
constexpr RedactionLabels kJapanese{{"[メール]", "[電話番号]", "[身分証]", "[銀行カード]", "[IP]", "[シークレット]"}};
constexpr RedactionLabels kTurkish{{"[E-POSTA]", "[TELEFON]", "[KİMLİK_NO]", "[BANKA_KARTI]", "[IP]", "[GİZLİ_ANAHTAR]"}};

}  // namespace

const RedactionLabels& RedactionLabels::for_language(std::string_view code) {
  if (code == "zh-TW") return kTraditional;
  if (code == "zh") return kChinese;
  if (code == "ja") return kJapanese;
  if (code == "tr") return kTurkish;
  return kEnglish;
}

}  // namespace vevodaz::proxy::privacy_filter
