// The compiled-in texts of the eight tray languages (tray_texts.h chooses among them).
#pragma once

#include "engine/tray/texts/tray_texts.h"

namespace vevodaz::tray {

extern const TrayTexts kSimplifiedChinese;   // "zh", and every code we do not carry
extern const TrayTexts kTraditionalChinese;  // "zh-TW"
extern const TrayTexts kEnglish;             // "en"
extern const TrayTexts kJapanese;            // "ja"
extern const TrayTexts kKorean;              // "ko"
extern const TrayTexts kTurkish;             // "tr"
extern const TrayTexts kRussian;             // "ru"
extern const TrayTexts kGerman;              // "de"

}  // namespace vevodaz::tray
