// Every text the program shows can be drawn: the fonts it draws with have a
// glyph for each character of the compiled-in texts, of both language files
// it ships and of its fixed texts. The forms draw with the language's font
// ("FontName", "FontSize"; Tahoma is no Debian font, so fontconfig picks
// another); message boxes, balloons and the tray menu with the application's
// font. Qt falls back to other installed fonts for the characters a font
// lacks, so each text is laid out as Qt lays it out for painting and the
// glyphs it was given are checked: Chinese needs a CJK font installed
// (scripts/deps.sh), which this test tells when it is missing.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QGlyphRun>
#include <QRawFont>
#include <QTextLayout>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "FixedTexts.h"
#include "ResStrs.h"
#include "test_env.h"

using namespace pruvell;

namespace {

struct shown_text {
    std::string where; // the key and the language, or the fixed text's place
    QString text;
};

// The characters of `text` that come out of `font` as no glyph, with Qt's
// fallback to other fonts: a character is missing when its glyphs include
// index 0 (every font's "missing glyph" box) or the font it was given to does
// not have it.
std::vector<char32_t> MissingGlyphs(const QString& text, const QFont& font) {
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine())
        line.setLineWidth(1e6);
    layout.endLayout();
    std::vector<char32_t> missing;
    for (qsizetype i = 0; i < text.size();) {
        const char32_t c = text.at(i).isHighSurrogate() && i + 1 < text.size()
                               ? QChar::surrogateToUcs4(text.at(i), text.at(i + 1))
                               : text.at(i).unicode();
        const int length = QChar::requiresSurrogates(c) ? 2 : 1;
        if (QChar::isPrint(c)) {
            const QList<QGlyphRun> runs = layout.glyphRuns(static_cast<int>(i), length);
            bool drawn = !runs.isEmpty();
            for (const QGlyphRun& run : runs) {
                if (!run.rawFont().supportsCharacter(c)) drawn = false;
                for (const quint32 glyph : run.glyphIndexes())
                    if (glyph == 0) drawn = false;
            }
            if (!drawn) missing.push_back(c);
        }
        i += length;
    }
    return missing;
}

QString Describe(const QFont& font) {
    return QStringLiteral("%1 %2pt (resolved to %3)")
        .arg(font.family())
        .arg(font.pointSizeF())
        .arg(QFontInfo(font).family());
}

} // namespace

TEST(Glyphs, every_text_the_program_shows_has_a_glyph_in_the_fonts_it_draws_with) {
    traytest::user_dirs dirs;
    std::vector<shown_text> texts;
    // Message boxes, balloons and the tray menu; then the forms' font of each
    // language, with the language's own texts.
    std::vector<QFont> fonts{QApplication::font()};
    const auto take_texts = [&](const char* language) {
        for (const TTextRow& row : text_rows)
            texts.push_back(
                {std::string(row.key) + " (" + language + ")", Text(QString::fromLatin1(row.key))});
        const QFont form = FormFont(QApplication::font());
        if (std::find(fonts.begin(), fonts.end(), form) == fonts.end()) fonts.push_back(form);
    };
    ResetTexts();
    take_texts("compiled-in");
    for (const auto& [language, name] : {std::pair{TLanguage::english, "EN_1033.lng"},
                                         std::pair{TLanguage::vietnamese, "VN_1066.lng"}}) {
        const std::string path = dirs.root() + "/" + name;
        traytest::write_text(path, LanguageFileBytes(language).toStdString());
        ASSERT_EQ(LoadLanguageFile(QString::fromStdString(path)), TLanguageLoad::loaded);
        take_texts(name);
    }
    ResetTexts();
    for (size_t i = 0; i < static_cast<size_t>(TFixedText::count); ++i)
        texts.push_back({"fixed text " + std::to_string(i), FixedText(static_cast<TFixedText>(i))});

    for (const QFont& font : fonts) {
        // Each missing character once, with the first text that has it.
        std::map<char32_t, const shown_text*> missing;
        for (const shown_text& t : texts)
            for (const char32_t c : MissingGlyphs(t.text, font))
                missing.emplace(c, &t);
        if (missing.empty()) continue;
        std::string list;
        int listed = 0;
        for (const auto& [c, t] : missing) {
            if (++listed > 12) {
                list += "\n  ...";
                break;
            }
            list += "\n  " + QString::asprintf("U+%04X '", static_cast<unsigned>(c)).toStdString() +
                    QString::fromUcs4(&c, 1).toStdString() + "' in " + t->where + ": \"" +
                    t->text.toStdString() + "\"";
        }
        ADD_FAILURE() << missing.size() << " characters have no glyph in "
                      << Describe(font).toStdString() << " nor in any font Qt falls back to"
                      << " (is a font with Chinese glyphs installed? scripts/deps.sh installs "
                         "fonts-wqy-microhei):"
                      << list;
    }
}
