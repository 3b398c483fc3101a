/*
 * Keeps every text the program shows in one process-wide table, built on first use. A
 * case-insensitive key index points to rows that start as the compiled-in defaults and can be
 * overwritten from a language file. Text looks keys up, FormFont reads the font keys through it,
 * LanguageFileBytes writes the shipped files, and FormatText fills a text's placeholders.
 */
#include "ResStrs.h"

#include <QFileInfo>
#include <QHash>

#include <vector>

#include "IniFiles.h"

namespace pruvell {

namespace {

struct text_table {
    std::vector<QString> texts;
    // Keys are stored lower-cased, so "FontName" and "fontname" find the same row.
    QHash<QString, int> index; // lower-case key -> row

    text_table() {
        for (int i = 0; i < text_key_count; ++i)
            index.insert(QString::fromLatin1(text_rows[i].key).toLower(), i);
        reset();
    }
    // Rebuilds the texts in row order, so texts[i] always belongs to text_rows[i];
    // LoadLanguageFile and Text rely on that index.
    void reset() {
        texts.clear();
        for (const TTextRow& r : text_rows)
            texts.push_back(QString::fromUtf8(r.chinese));
    }
};

text_table& table() {
    // A function-local static: built on the first call of any function here, with initialisation
    // that C++ makes thread-safe.
    static text_table t;
    return t;
}

QString stored_value(const char* value) {
    QString v = QString::fromUtf8(value);
    // The INI reader drops blanks at either end unless the value is quoted.
    if (v != v.trimmed()) v = u'"' + v + u'"';
    return v;
}

} // namespace

QString Text(QStringView key) {
    const text_table& t = table();
    const auto it = t.index.constFind(key.toString().toLower());
    // An unknown key gives an empty string, not the key itself.
    return it == t.index.constEnd() ? QString() : t.texts[static_cast<size_t>(*it)];
}

void ResetTexts() {
    table().reset();
}

QFont FormFont(QFont base) {
    const QString family = Text(u"FontName").trimmed();
    if (!family.isEmpty()) base.setFamily(family);
    bool ok = false;
    const int size = Text(u"FontSize").trimmed().toInt(&ok);
    // Only sizes 1 to 71 are taken; a value such as "12pt" fails toInt and keeps base's size.
    if (ok && size > 0 && size < 72) base.setPointSize(size);
    return base;
}

TLanguageLoad LoadLanguageFile(const QString& path) {
    if (!QFileInfo::exists(path)) return TLanguageLoad::missing;
    const TIniFile ini(path);
    if (ini.loadStatus() != TIniLoad::ok) return TLanguageLoad::unreadable;
    text_table& t = table();
    const QString section = QStringLiteral("Caption");
    for (int i = 0; i < text_key_count; ++i) {
        const TTextRow& r = text_rows[i];
        // Every row is overwritten, so a key absent from the file gets "" or " ", not its compiled
        // default.
        const QString missing = r.space_when_missing ? QStringLiteral(" ") : QString();
        t.texts[static_cast<size_t>(i)] =
            ini.ReadString(section, QString::fromLatin1(r.key), missing);
    }
    return TLanguageLoad::loaded;
}

QByteArray LanguageFileBytes(TLanguage language) {
    QString text = QStringLiteral("[Caption]\r\n");
    for (const TTextRow& r : text_rows) {
        const char* value = language == TLanguage::english ? r.english : r.vietnamese;
        // Keys are padded to 40 characters; a longer key is kept whole.
        text += QString::fromLatin1(r.key).leftJustified(40) + u'=' + stored_value(value) +
                QStringLiteral("\r\n");
    }
    return TIniFile::Encode(text, TIniEncoding::utf16le_bom);
}

QString FormatText(const QString& pattern, std::initializer_list<TFormatArg> args) {
    QString out;
    auto next = args.begin();
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern[i];
        if (c != u'%' || i + 1 >= pattern.size()) {
            out += c;
            continue;
        }
        const QChar d = pattern[i + 1];
        if (d == u'%') {
            out += u'%';
            ++i;
        } else if (d == u'd' && next != args.end() && next->is_integer()) {
            out += QString::number(next->number());
            ++next;
            ++i;
        } else if (d == u's' && next != args.end() && !next->is_integer()) {
            out += next->text();
            ++next;
            ++i;
        } else {
            // The argument is not used up. For example, FormatText("%d of %s", {"a"}) gives "%d of
            // a".
            out += c; // not a place we fill: kept as text
        }
    }
    return out;
}

} // namespace pruvell
