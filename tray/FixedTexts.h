// The texts the program shows that come from no language file: the
// certificate-registration failures (Chinese whatever the language), the
// names of the languages offered in the settings dialog, the layouts of
// composed messages and the marks put in place of hidden or unknown values.
// Every such text is listed here, so that whatever checks the program's texts
// (the fonts' glyphs, say) meets the new ones too.
#pragma once

#include <QString>

#include <cstddef>
#include <iterator>

namespace pruvell {

enum class TFixedText {
    registration_failed_at_start,   // a certificate of a token found at start
    registration_failed_on_arrival, // a certificate of a token that arrived
    expiring_certificate,           // subject, not-after date, "K_EndTime"
    expiry_date,                    // the not-after date in it (asprintf's layout)
    pin_length_out_of_range,        // "UPIN_E2", the shortest and longest PIN
    unknown_retries,                // in "K_OldCheck" when the token gives no count
    password_mask,                  // each character of a PIN being typed
    language_english,               // settings dialog, language list
    language_vietnamese,
    count
};

// UTF-8, in the order of TFixedText; "%d" and "%s" are FormatText's places
// (the date's are asprintf's).
inline constexpr const char* fixed_texts[] = {
    "注册证书失败，错误码 = %d",
    "注册证书失败，错误码 =%d",
    "%s(%s %s)",
    "%.4d-%.2d-%.2d",
    "%s(%d--%d)",
    "?",
    "*",
    "English",
    "Tiếng Việt",
};
static_assert(std::size(fixed_texts) == static_cast<size_t>(TFixedText::count));

inline const char* FixedTextUtf8(TFixedText which) {
    return fixed_texts[static_cast<size_t>(which)];
}

inline QString FixedText(TFixedText which) {
    return QString::fromUtf8(FixedTextUtf8(which));
}

} // namespace pruvell
