/*
 * Implements a numeric spin edit: a line edit holding an extended-precision number, plus an
 * embedded pair of repeating arrow buttons (THvSpinButtons) that can also stand alone. Button
 * clicks, the arrow and page keys and the mouse wheel all lead into StepUp/StepDown. These read
 * the text through Value, let OnChanging veto the new number, then write it back through SetValue,
 * which clamps it and formats it with FormatNumber. Typed characters, paste, cut, editing
 * shortcuts and the context menu are filtered so only number-shaped text gets in. Geometry changes
 * re-run PlaceSpinButtons, which positions the buttons and reserves text margins for them; both
 * return early while the control is loading.
 */
#include "HvSpnEdt.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLocale>
#include <QMenu>
#include <QMouseEvent>
#include <QStyleHints>
#include <QWheelEvent>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace hv {

// ------------------------------------------------------------ THvSpinButtons

THvSpinButtons::THvSpinButtons(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::NoFocus); // TabStop False
    // Both buttons are created before the glyph setters below, so ChildGlyphChanged can tell them
    // apart by comparing with upRight_.
    upRight_ = MakeChildButton();
    downLeft_ = MakeChildButton();
    // Both buttons start without a custom glyph; ChildGlyphChanged then gives a button without one
    // the arrow style of the current direction.
    SetGlyphUpRight(std::nullopt);
    SetGlyphDownLeft(std::nullopt);
    // Default size; LayoutChildren splits it between the two buttons according to orientation_.
    resize(16, 25);
    LayoutChildren();
    // Parent-colour tracking is set up last, so both buttons exist when applyColor reaches them.
    watchParent();
    adoptParentColor();
}

THvControlButton* THvSpinButtons::MakeChildButton() {
    auto* b = new THvControlButton(this);
    // The lambda captures b so one handler serves both buttons; any button that is not upRight_
    // reports DownLeftClick.
    connect(b, &THvControlButton::clicked, this, [this, b] {
        if (b == upRight_)
            emit UpRightClick();
        else
            emit DownLeftClick();
    });
    // The press hook hands back ChildPressed's answer on whether focus could be taken.
    b->OnMouseDown = [this](THvControlButton* child) { return ChildPressed(child); };
    b->OnGlyphChanged = [this](THvControlButton* child) { ChildGlyphChanged(child); };
    // Repeat clicks let a held button keep firing, timed by SetDelay and SetInitialDelay.
    b->SetRepeatClicks(true);
    b->SetNumGlyphs(2);
    b->show();
    return b;
}

// Before a press, focus goes to the focus control (the spin edit when embedded) or, without one,
// to this widget if it takes tab focus, and the result is whether focus landed. When nothing needs
// focus (already focused, disabled, hidden or not tab-focusable), it returns true.
bool THvSpinButtons::ChildPressed(THvControlButton*) {
    QWidget* fc = focusControl_;
    if (fc && (fc->focusPolicy() & Qt::TabFocus) && fc->isEnabled() && fc->isVisible() &&
        !fc->hasFocus()) {
        fc->setFocus(Qt::MouseFocusReason);
        // A control that refuses the focus (e.g. one that validates on exit)
        // keeps the press from happening at all.
        return fc->hasFocus();
    }
    // Reached only when there is no focus control or it cannot or need not take focus.
    if ((focusPolicy() & Qt::TabFocus) && !hasFocus() && isEnabled() && isVisible()) {
        setFocus(Qt::MouseFocusReason);
        return hasFocus();
    }
    return true;
}

// With sdLeftRight the upRight_ button gets cbsRight and downLeft_ gets cbsLeft; any other
// direction gives up/down arrows.
int THvSpinButtons::roleStyle(bool upRight) const {
    if (direction_ == sdLeftRight) return upRight ? cbsRight : cbsLeft;
    return upRight ? cbsUp : cbsDown;
}

// Records whether the button now has its own (non-null) glyph and switches it to cbsNone so the
// glyph is drawn, or back to the direction's arrow style. The custom flags feed IsStored.
void THvSpinButtons::ChildGlyphChanged(THvControlButton* child) {
    const bool upRight = child == upRight_;
    const bool custom = !child->Glyph().isNull();
    (upRight ? customUpRight_ : customDownLeft_) = custom;
    child->SetStyle(custom ? cbsNone : roleStyle(upRight));
}

void THvSpinButtons::SetGlyphUpRight(const std::optional<Surface>& glyph) {
    upRight_->SetGlyph(glyph.value_or(Surface()));
}

void THvSpinButtons::SetGlyphDownLeft(const std::optional<Surface>& glyph) {
    downLeft_->SetGlyph(glyph.value_or(Surface()));
}

void THvSpinButtons::SetGlyphUpRightImage(const QImage& img) {
    // A null image clears the glyph in the same way as std::nullopt.
    SetGlyphUpRight(img.isNull() ? std::nullopt : std::optional<Surface>(Surface::fromImage(img)));
}

void THvSpinButtons::SetGlyphDownLeftImage(const QImage& img) {
    SetGlyphDownLeft(img.isNull() ? std::nullopt : std::optional<Surface>(Surface::fromImage(img)));
}

void THvSpinButtons::SetDirection(int v) {
    if (direction_ == v) return;
    direction_ = v;
    // Changing direction drops both custom glyphs, so the buttons fall back to the arrow styles of
    // the new direction.
    SetGlyphUpRight(std::nullopt);
    SetGlyphDownLeft(std::nullopt);
    update();
}

void THvSpinButtons::SetOrientation(int v) {
    if (orientation_ == v) return;
    orientation_ = v;
    // Halving or doubling the width keeps each button's size: a 32-wide horizontal pair becomes 16
    // wide when vertical. Any value other than orVertical doubles. Skipped while loading.
    if (!IsLoading()) resize(v == orVertical ? width() / 2 : width() * 2, height());
    update();
}

void THvSpinButtons::SetFlat(bool v) {
    if (flat_ == v) return;
    flat_ = v;
    upRight_->SetFlat(v);
    downLeft_->SetFlat(v);
}

void THvSpinButtons::SetColor(int v) {
    // Setting the colour already in color_ returns here and leaves parent-colour following as it
    // was.
    if (color_ == v) return;
    // An explicit colour ends parent-colour following, and watchParent then stops watching the
    // parent.
    parentColor_ = false;
    watchParent();
    applyColor(v);
}

// Sets the colour without touching parentColor_; used for explicit colours and for those adopted
// from the parent.
void THvSpinButtons::applyColor(int v) {
    color_ = v;
    upRight_->SetColor(v);
    downLeft_->SetColor(v);
}

void THvSpinButtons::SetParentColor(bool v) {
    if (parentColor_ == v) return;
    parentColor_ = v;
    watchParent();
    adoptParentColor();
}

void THvSpinButtons::adoptParentColor() {
    // Does nothing while not following the parent or while there is no parent.
    if (parentColor_ && parentWidget()) applyColor(ParentColorOf(this));
}

void THvSpinButtons::watchParent() {
    // Re-targets the watch to the current parent, or to nullptr while not following its colour;
    // called again whenever parentColor_ or the parent changes.
    parentWatch_.Watch(this, parentColor_ ? parentWidget() : nullptr);
}

bool THvSpinButtons::eventFilter(QObject* watched, QEvent* e) {
    // A palette change on the watched parent re-reads its colour; the event is still passed on,
    // not consumed here.
    if (parentWatch_.IsPaletteChange(watched, e)) adoptParentColor();
    return QWidget::eventFilter(watched, e);
}

bool THvSpinButtons::event(QEvent* e) {
    // The custom ParentColorChangedEvent is consumed after the parent colour is re-read.
    if (e->type() == ParentColorChangedEvent) {
        adoptParentColor();
        return true;
    }
    // On reparenting, the watch moves to the new parent before its colour is adopted; the event
    // still reaches QWidget.
    if (e->type() == QEvent::ParentChange) {
        watchParent();
        adoptParentColor();
    }
    return QWidget::event(e);
}

void THvSpinButtons::SetDelay(int v) {
    upRight_->SetDelay(v);
    downLeft_->SetDelay(v);
}

void THvSpinButtons::SetInitialDelay(int v) {
    upRight_->SetInitialDelay(v);
    downLeft_->SetInitialDelay(v);
}

void THvSpinButtons::SetEnabledAll(bool v) {
    // Returns early when this widget's enabled state already matches, so the children only change
    // along with it.
    if (isEnabled() == v) return;
    setEnabled(v);
    upRight_->setEnabled(v);
    downLeft_->setEnabled(v);
}

THvSpinButtons::Layout THvSpinButtons::LayoutFor(int w, int h) const {
    // Vertical: upRight_ on top, with the lower half taking any odd pixel (h = 25 gives heights 12
    // and 13). Horizontal: upRight_ on the right, taking the odd pixel of w.
    if (orientation_ == orVertical) return {QRect(0, 0, w, h / 2), QRect(0, h / 2, w, h - h / 2)};
    return {QRect(w / 2, 0, w - w / 2, h), QRect(0, 0, w / 2, h)};
}

void THvSpinButtons::LayoutChildren() {
    // Skipped while loading, and during construction before both children exist.
    if (IsLoading() || !upRight_ || !downLeft_) return;
    const Layout l = LayoutFor(width(), height());
    upRight_->setGeometry(l.upRight);
    downLeft_->setGeometry(l.downLeft);
}

void THvSpinButtons::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    LayoutChildren();
}

// Up always clicks upRight_ and Down clicks downLeft_, whatever the direction; the event still
// goes on to QWidget.
void THvSpinButtons::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Up) upRight_->Click();
    if (e->key() == Qt::Key_Down) downLeft_->Click();
    QWidget::keyPressEvent(e);
}

// Tells a property writer what to save: colour properties only when not taken from the parent,
// glyph properties only when a custom glyph was set, and everything else always.
bool THvSpinButtons::IsStored(const char* name) const {
    if (qstrcmp(name, "Color") == 0 || qstrcmp(name, "ParentColor") == 0) return !parentColor_;
    if (qstrcmp(name, "GlyphUpRight") == 0 || qstrcmp(name, "NumGlyphsUpRight") == 0)
        return customUpRight_;
    if (qstrcmp(name, "GlyphDownLeft") == 0 || qstrcmp(name, "NumGlyphsDownLeft") == 0)
        return customDownLeft_;
    return true;
}

// ------------------------------------------------------------ THvSpinEdit

THvSpinEdit::THvSpinEdit(QWidget* parent) : THvCustomEdit(parent) {
    // The buttons are a child of the edit; PlaceSpinButtons later positions them inside its frame.
    spin_ = new THvSpinButtons(this);
    spin_->resize(17, 17);
    spin_->UpRightButton()->InSpinEdit = true;
    spin_->DownLeftButton()->InSpinEdit = true;
    // ChildPressed gives focus to the edit rather than to the buttons, so the edit's enter
    // handling runs before a click steps.
    spin_->SetFocusControl(this);
    // The buttons are no text: the arrow over them, whichever cursor the edit
    // shows at the moment.
    spin_->setCursor(Qt::ArrowCursor);
    spin_->SetColor(Color()); // the buttons take the edit's colour, as their parent's
    spin_->show();
    // Each click steps by increment_ along the same path as the arrow keys, including the
    // read-only beep and the OnChanging veto.
    connect(spin_, &THvSpinButtons::UpRightClick, this, [this] { StepUp(increment_); });
    connect(spin_, &THvSpinButtons::DownLeftClick, this, [this] { StepDown(increment_); });
    setAcceptDrops(false);
    resize(47, height());
    SetAlignment(taRightJustify);
    // The initial 0 is formatted with the current decimals_ and clamped to the current range.
    SetValue(0);
    PlaceSpinButtons();
}

// Parses text in the locale's notation: surrounding spaces and one leading '+' are dropped, the
// locale separator becomes '.', and from_chars must consume the rest. Empty, partial, non-finite
// or malformed text gives nullopt. With a ',' locale, '1.5' is refused and '1,5' reads as 1.5.
std::optional<THvSpinEdit::Extended> THvSpinEdit::ParseNumber(const QString& text) {
    QString t = text.trimmed();
    const QString sep = QLocale().decimalPoint();
    if (sep != QLatin1String(".")) {
        // A '.' would otherwise read as the separator once the locale's separator is swapped in,
        // so it is refused.
        if (t.contains(QLatin1Char('.'))) return std::nullopt;
        t.replace(sep, QLatin1String("."));
    }
    // from_chars refuses a leading '+', so one is stripped; '+-1' still fails.
    if (t.startsWith(QLatin1Char('+'))) t.remove(0, 1);
    const std::string s = t.toStdString();
    if (s.empty()) return std::nullopt;
    Extended v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Requiring end to reach the string's end refuses trailing text such as '12abc'; isfinite
    // refuses the 'inf' and 'nan' that from_chars accepts.
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

namespace {

// The significant digits the fixed format writes an extended value with, and
// those of the general format.
constexpr int kNumberPrecision = 18;
constexpr int kGeneralPrecision = 15;
// Digits printed past the place a number is rounded at. A long double that is
// not exactly half way there differs from the half by far more than these
// show, so "5" and zeros after the place means exactly half.
constexpr int kGuardDigits = 40;

// A printed magnitude ("123.4567") rounded to `keep` digits after the point,
// halves away from zero as the toolkit's float formats round; a carry may
// lengthen the integer part ("9.96" to "10.0").
std::string RoundHalfAway(const std::string& printed, int keep) {
    // Worked example: ("2.345", 2) keeps "2.34", and the dropped '5' rounds it to "2.35". ("9.96",
    // 1) keeps "9.9", the carry turns both 9s to 0s and a 1 is prepended, giving "10.0".
    const std::size_t point = printed.find('.');
    const std::size_t firstDropped = point + 1 + std::size_t(keep);
    std::string kept = printed.substr(0, keep == 0 ? point : firstDropped);
    // The first dropped digit alone decides: '5' or more means at least half. Only magnitudes are
    // passed, so rounding up is away from zero.
    if (firstDropped < printed.size() && printed[firstDropped] >= '5') {
        auto digit = kept.rbegin();
        for (; digit != kept.rend(); ++digit) {
            // The point is stepped over so a carry passes from the first decimal into the integer
            // part.
            if (*digit == '.') continue;
            if (*digit != '9') break;
            *digit = '0';
        }
        // Every digit was a 9: the carry adds a leading 1.
        if (digit == kept.rend())
            kept.insert(0, 1, '1');
        else
            ++*digit;
    }
    return kept;
}

// The magnitude a rounded to `precision` significant digits: the digits and
// the power of ten of the first one (0 for zero).
std::pair<std::string, int> SignificantDigits(long double a, int precision) {
    char buf[128];
    // Scientific notation with precision - 1 decimals plus the guard digits: for precision 3 and a
    // = 123.45 this is '1.23450…e+02'.
    std::snprintf(buf, sizeof buf, "%.*Le", precision - 1 + kGuardDigits, a);
    const char* e = std::strchr(buf, 'e');
    int exp = std::atoi(e + 1);
    // Worked example: a = 9.996, precision 3. The mantissa rounds to "10.00", its size of 5
    // exceeds 4 so exp becomes 1, and erasing the point and resizing gives "100".
    std::string mantissa = RoundHalfAway(std::string(buf, std::size_t(e - buf)), precision - 1);
    if (mantissa.size() > std::size_t(precision) + 1) ++exp; // 9.99... became 10.0...
    std::erase(mantissa, '.');
    mantissa.resize(std::size_t(precision));
    return {mantissa, a == 0 ? 0 : exp};
}

// The general format's scientific form of digits d1 d2 ... (trailing zeros
// dropped) times ten to exp: "1.5E25", "1E18", "1E-6".
std::string ScientificText(std::string digits, int exp) {
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();
    // digits must hold at least one digit; the first stands before the point.
    std::string text(1, digits[0]);
    if (digits.size() > 1) text += '.' + digits.substr(1);
    return text + 'E' + std::to_string(exp);
}

QString WithSign(long double v, std::string text) {
    // A value that rounds to zero is shown without a sign.
    if (std::signbit(v) && text.find_first_of("123456789") != std::string::npos)
        text.insert(0, 1, '-');
    QString s = QString::fromLatin1(text);
    // The locale separator is swapped in last, so all the digit logic above works with '.' only.
    s.replace(QLatin1Char('.'), QLocale().decimalPoint());
    return s;
}

} // namespace

// Formats v with `decimals` places (clamped to 0..18) and at most 18 significant digits. The three
// branches depend on whether the integer part, the decimals or the 18-digit precision ends first.
QString THvSpinEdit::FormatNumber(Extended v, int decimals) {
    if (std::isnan(v)) return QStringLiteral("NAN");
    if (std::isinf(v)) return v < 0 ? QStringLiteral("-INF") : QStringLiteral("INF");
    const int d = std::clamp(decimals, 0, kNumberPrecision);
    const Extended a = std::fabs(v);
    // exp is the power of ten of the leading digit after rounding to 18 digits, so exp + 1 counts
    // the integer digits of values of 1 or more.
    const auto [digits, exp] = SignificantDigits(a, kNumberPrecision);
    std::string text;
    // 1.5e25 has exp 25: 26 integer digits exceed 18, so it prints as '1.5E25'.
    if (exp + 1 > kNumberPrecision) {
        // An integer part longer than the precision.
        text = ScientificText(digits, exp);
    } else if (exp + 1 + d <= kNumberPrecision) {
        // The decimals end within the precision: rounded there.
        char buf[128];
        // Worked example: a = 1234.5678, d = 2. exp is 3 and 4 + 2 <= 18, so the value is printed
        // with 42 decimals and rounded to '1234.57'.
        std::snprintf(buf, sizeof buf, "%.*Lf", d + kGuardDigits, a);
        text = RoundHalfAway(buf, d);
        const int integerDigits = int(std::min(text.find('.'), text.size()));
        // A carry in the rounding that adds an integer digit beyond the precision switches to the
        // scientific form, as in the first branch.
        if (integerDigits > kNumberPrecision) text = ScientificText("1", integerDigits - 1);
    } else {
        // The precision ends first (so the integer part has a digit): the
        // decimals after it are zeros.
        text = digits.substr(0, std::size_t(exp) + 1) + '.' + digits.substr(std::size_t(exp) + 1);
        const std::size_t shown = text.size() - text.find('.') - 1;
        // In this branch d exceeds the decimals shown here (17 - exp), so the padding count is
        // always positive.
        text.append(std::size_t(d) - shown, '0');
    }
    return WithSign(v, text);
}

// Uses 15 significant digits, fixed notation for exponents -5..14 and scientific notation
// otherwise: 0.1 gives '0.1', 1e15 gives '1E15' and 0.0000012 gives '1.2E-6'.
QString THvSpinEdit::FormatGeneral(Extended v) {
    if (std::isnan(v)) return QStringLiteral("NAN");
    if (std::isinf(v)) return v < 0 ? QStringLiteral("-INF") : QStringLiteral("INF");
    const auto [digits, exp] = SignificantDigits(std::fabs(v), kGeneralPrecision);
    // Fixed while the integer part fits the precision and the value is at
    // least 0.00001; trailing zeros and a bare point are dropped.
    if (exp >= kGeneralPrecision || exp < -5) return WithSign(v, ScientificText(digits, exp));
    // When exp < 0, -exp - 1 zeros follow the point before the digits: 0.00123 (exp -3) starts
    // '0.00' and ends '0.00123' after trimming.
    std::string text = exp < 0 ? "0." + std::string(std::size_t(-exp - 1), '0') + digits
                               : digits.substr(0, std::size_t(exp) + 1) + '.' +
                                     digits.substr(std::size_t(exp) + 1);
    // The text always contains a point, so trimming stops there at the latest; zero becomes '0.'
    // and then '0'.
    while (text.back() == '0')
        text.pop_back();
    if (text.back() == '.') text.pop_back();
    return WithSign(v, text);
}

// Unparsable text yields min_ and leaves the text as it is. Empty text yields blankValue_ when
// blanks are allowed. Otherwise min_ is written into the edit in general format and read back, so
// the result matches what is shown.
THvSpinEdit::Extended THvSpinEdit::Value() {
    const QString t = text();
    if (!t.isEmpty()) return ParseNumber(t).value_or(min_);
    if (allowBlank_) return blankValue_;
    const QString general = FormatGeneral(min_);
    setText(general);
    return ParseNumber(general).value_or(min_);
}

// Rounds Value() to an int: 2.5 gives 2 and 3.5 gives 4. A result outside the int range reports a
// range error and returns nullopt.
std::optional<int> THvSpinEdit::ValueAsInteger() {
    const Extended r = std::nearbyint(Value()); // the default rounding: ties to even
    if (r < Extended(std::numeric_limits<int>::min()) ||
        r > Extended(std::numeric_limits<int>::max())) {
        ShowRangeError(this);
        return std::nullopt;
    }
    return int(r);
}

THvSpinEdit::Extended THvSpinEdit::ClampToRange(Extended v) const {
    // Clamps only while a range is in force, meaning min_ and max_ differ or checkRange_ is set;
    // with both at 0 and checkRange_ off, any value passes.
    if (max_ != min_ || checkRange_) {
        if (v < min_) return min_;
        if (v > max_) return max_;
    }
    return v;
}

// Writes the clamped, formatted value and keeps the caret near where it was. If the text grew by
// any amount the caret moves one right; if it shrank, one left, but not below 0. A caret at 1 in
// '9.5' moves to 2 in '10.5'. Skipped without a parent or with selected text.
void THvSpinEdit::SetValue(Extended v) {
    const bool hasParent = parentWidget() != nullptr;
    const bool noSelection = hasParent && !hasSelectedText();
    const int pos = hasParent ? cursorPosition() : 0;
    const int l0 = hasParent ? int(text().size()) : 0;
    setText(FormatNumber(ClampToRange(v), decimals_));
    if (noSelection) {
        const int l1 = int(text().size());
        setCursorPosition(l1 == l0 ? pos : l1 > l0 ? pos + 1 : std::max(pos - 1, 0));
    }
}

void THvSpinEdit::SetDecimals(int v) {
    // Held to 0..255, although FormatNumber shows at most 18 decimals; the current value is
    // reformatted.
    v = std::clamp(v, 0, 255);
    if (decimals_ == v) return;
    decimals_ = v;
    SetValue(Value());
}

void THvSpinEdit::SetIntegersOnly(bool v) {
    if (integersOnly_ == v) return;
    integersOnly_ = v;
    // Turning integer mode on forces 0 decimals and rounds the value to nearest, ties to even.
    // Turning it off leaves decimals_ at 0.
    if (v) {
        decimals_ = 0;
        SetValue(std::nearbyint(Value()));
    }
}

void THvSpinEdit::SetCheckRange(bool v) {
    if (checkRange_ == v) return;
    checkRange_ = v;
    // Re-applies the value so a newly enforced range clamps it at once.
    SetValue(Value());
}

void THvSpinEdit::SetMin(Extended v) {
    if (v == min_) return;
    min_ = v;
    // Raising min_ above max_ drags max_ along, so min_ <= max_ after this setter; the value is
    // then re-clamped.
    if (min_ > max_) max_ = min_;
    SetValue(Value());
    update();
}

void THvSpinEdit::SetMax(Extended v) {
    if (v == max_) return;
    max_ = v;
    // Lowering max_ below min_ drags min_ along, in the same way.
    if (max_ < min_) min_ = max_;
    SetValue(Value());
    update();
}

void THvSpinEdit::SetAllowKeyEdit(bool v) {
    allowKeyEdit_ = v;
    // Drops are accepted only while typing is allowed, matching the key filters.
    setAcceptDrops(v);
}

void THvSpinEdit::SetButtonWidth(int v) {
    if (buttonWidth_ == v) return;
    // Negative widths become 0. A horizontal pair is two button-widths wide.
    buttonWidth_ = std::max(v, 0);
    spin_->resize(spin_->Orientation() == orVertical ? buttonWidth_ : 2 * buttonWidth_,
                  spin_->height());
    PlaceSpinButtons();
    update();
}

void THvSpinEdit::SetOrientation(int v) {
    // The spin orientation also changes the buttons' width, so they are placed again.
    spin_->SetOrientation(v);
    PlaceSpinButtons();
    update();
}

void THvSpinEdit::SetFrameStyle(int v) {
    THvCustomEdit::SetFrameStyle(v);
    PlaceSpinButtons();
}

void THvSpinEdit::SetFlatButtons(bool v) {
    THvCustomEdit::SetFlatButtons(v);
    spin_->SetFlat(v);
    PlaceSpinButtons();
}

THvControlButton* THvSpinEdit::ButtonOf(TSpinButtonType b) const {
    // Any value other than sbDown maps to the up/right button.
    return b == sbDown ? spin_->DownLeftButton() : spin_->UpRightButton();
}

bool THvSpinEdit::ConfirmStep(Extended newValue) {
    bool allow = true;
    // OnChanging may veto the step by clearing allow; with no handler every step is allowed.
    if (OnChanging) OnChanging(this, newValue, allow);
    return allow;
}

void THvSpinEdit::NotifyStep(TSpinButtonType b) {
    if (OnButtonClick) OnButtonClick(this, b);
}

// A read-only edit beeps instead of stepping. OnChanging sees the unclamped Value() + amount,
// SetValue then clamps it, and OnButtonClick fires only after an accepted step.
void THvSpinEdit::StepUp(Extended amount) {
    if (isReadOnly()) {
        InvalidKeyBeep();
        return;
    }
    const Extended n = Value() + amount;
    if (ConfirmStep(n)) {
        SetValue(n);
        NotifyStep(sbUp);
    }
}

// Mirrors StepUp with the amount subtracted, and reports sbDown.
void THvSpinEdit::StepDown(Extended amount) {
    if (isReadOnly()) {
        InvalidKeyBeep();
        return;
    }
    const Extended n = Value() - amount;
    if (ConfirmStep(n)) {
        SetValue(n);
        NotifyStep(sbDown);
    }
}

// Digits, signs and, unless integersOnly_ is set, a one-character locale separator may be typed;
// control codes below 32 other than 13 pass too. Without key editing, every printable character
// and backspace (8) is refused.
bool THvSpinEdit::AcceptsTypedChar(QChar key) const {
    const QString sep = QLocale().decimalPoint();
    const char16_t k = key.unicode();
    bool ok = false;
    if (k <= 255) {
        ok = k == '+' || k == '-' || (k >= '0' && k <= '9') ||
             (!integersOnly_ && sep.size() == 1 && key == sep[0]);
    }
    // Control codes such as Ctrl+C pass; 13 (Enter) does not.
    if (!ok && k < 32 && k != 13) ok = true;
    const QString t = text();
    // A separator is refused if the text already has one outside the selection: with '.5' selected
    // in '1.5', typing '.' is accepted.
    if (ok && sep.size() == 1 && key == sep[0] && !integersOnly_) {
        if (!hasSelectedText())
            ok = !t.contains(sep);
        else
            ok = !t.contains(sep) || selectedText().contains(sep);
    }
    // '-' at position 0 of '12' passes; in '-12' it passes only if all of '-12' is selected.
    if (ok && (k == '+' || k == '-')) {
        // SelStart: a selection's start, wherever its caret is.
        const int selStart = hasSelectedText() ? selectionStart() : cursorPosition();
        if (selStart == 0 && !t.contains(QLatin1Char('+')) && !t.contains(QLatin1Char('-')))
            ok = true;
        else
            ok = selectedText().size() == t.size() && hasSelectedText();
    }
    if (!allowKeyEdit_ && (k >= 32 || k == 8)) ok = false;
    return ok;
}

// Runs the base handler first. Page Up/Down then step by pageSize_, Up/Down step by increment_,
// and key is cleared to 0 for these; other keys are left as they are. Delete is cleared with a
// beep while key editing is off.
void THvSpinEdit::KeyDown(int& key, Qt::KeyboardModifiers mods) {
    THvCustomEdit::KeyDown(key, mods);
    if (!allowKeyEdit_ && key == Qt::Key_Delete) {
        key = 0;
        InvalidKeyBeep();
        return;
    }
    switch (key) {
    case Qt::Key_PageUp:
        StepUp(pageSize_);
        break;
    case Qt::Key_PageDown:
        StepDown(pageSize_);
        break;
    case Qt::Key_Up:
        StepUp(increment_);
        break;
    case Qt::Key_Down:
        StepDown(increment_);
        break;
    default:
        return;
    }
    key = 0;
}

// A character must pass the base filter and then AcceptsTypedChar, which beeps on refusal.
bool THvSpinEdit::KeyPress(QChar ch) {
    if (!THvCustomEdit::KeyPress(ch)) return false;
    if (!AcceptsTypedChar(ch)) {
        InvalidKeyBeep();
        return false;
    }
    return true;
}

namespace {

// Qt's editing bindings besides paste and cut: none is a typed key, and
// they vary with the platform's key scheme (under X11 Ctrl+K deletes to the
// end of the line and Ctrl+U the whole line).
bool IsEditingBinding(const QKeyEvent* e) {
    static constexpr QKeySequence::StandardKey editing[] = {
        QKeySequence::Undo,
        QKeySequence::Redo,
        QKeySequence::Delete,
        QKeySequence::Backspace,
        QKeySequence::DeleteStartOfWord,
        QKeySequence::DeleteEndOfWord,
        QKeySequence::DeleteEndOfLine,
        QKeySequence::DeleteCompleteLine,
    };
    return std::ranges::any_of(editing, [e](QKeySequence::StandardKey k) { return e->matches(k); });
}

} // namespace

void THvSpinEdit::keyPressEvent(QKeyEvent* e) {
    // The Backspace and Delete keys, with any modifier, go to the key
    // filters, which refuse them without key editing.
    if (e->key() != Qt::Key_Backspace && e->key() != Qt::Key_Delete) {
        // Paste and cut are ignored unless the text may be edited.
        if ((e->matches(QKeySequence::Paste) || e->matches(QKeySequence::Cut)) && !PasteAllowed()) {
            // Returning without the base handler keeps QLineEdit from acting; accepting stops the
            // event from reaching the parent.
            e->accept();
            return;
        }
        // With key editing off, undo, redo and the delete shortcuts would change the text without
        // passing the key filters, so they are swallowed.
        if (!allowKeyEdit_ && IsEditingBinding(e)) {
            e->accept();
            return;
        }
    }
    THvCustomEdit::keyPressEvent(e);
}

QMenu* THvSpinEdit::CreateContextMenu() {
    // Qt's standard menu of an edit, whose actions carry no names to find
    // them by; without key editing only Copy and Select All stay.
    auto* menu = new QMenu(this);
    const bool editable = allowKeyEdit_ && !isReadOnly();
    const bool shown = echoMode() == QLineEdit::Normal;
    const bool shortcuts = QGuiApplication::styleHints()->showShortcutsInContextMenus();
    // Each label goes through QLineEdit's translation context, so Qt's own translations apply; the
    // native shortcut is appended after a tab when the platform shows shortcuts in menus.
    auto add = [&](const char* name, const char* text, QKeySequence::StandardKey key, bool enabled,
                   auto slot) {
        QString label = QCoreApplication::translate("QLineEdit", text);
        if (shortcuts && key != QKeySequence::UnknownKey)
            label += QLatin1Char('\t') + QKeySequence(key).toString(QKeySequence::NativeText);
        QAction* a = menu->addAction(label, this, slot);
        a->setObjectName(QLatin1String(name));
        a->setEnabled(enabled);
    };
    const bool selected = hasSelectedText();
    // Undo, redo and Delete need key editing and a writable edit; cut and paste follow
    // PasteAllowed instead. Cut and copy also need a selection in Normal echo mode, so masked text
    // cannot be copied from this menu.
    add("edit-undo", "&Undo", QKeySequence::Undo, editable && isUndoAvailable(), &QLineEdit::undo);
    add("edit-redo", "&Redo", QKeySequence::Redo, editable && isRedoAvailable(), &QLineEdit::redo);
    menu->addSeparator();
    add("edit-cut", "Cu&t", QKeySequence::Cut, PasteAllowed() && selected && shown,
        &QLineEdit::cut);
    add("edit-copy", "&Copy", QKeySequence::Copy, selected && shown, &QLineEdit::copy);
    add("edit-paste", "&Paste", QKeySequence::Paste,
        PasteAllowed() && !QGuiApplication::clipboard()->text().isEmpty(), &QLineEdit::paste);
    add("edit-delete", "Delete", QKeySequence::UnknownKey, editable && selected, &QLineEdit::del);
    menu->addSeparator();
    // Select All is disabled when the text is empty or already fully selected.
    add("select-all", "Select All", QKeySequence::SelectAll,
        !text().isEmpty() && selectedText() != text(), &QLineEdit::selectAll);
    return menu;
}

void THvSpinEdit::contextMenuEvent(QContextMenuEvent* e) {
    QMenu* menu = CreateContextMenu();
    // popup returns at once, so WA_DeleteOnClose is what frees the menu once it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(e->globalPos());
}

void THvSpinEdit::mouseReleaseEvent(QMouseEvent* e) {
    // The middle button pastes the X selection: the same gate as paste.
    if (e->button() == Qt::MiddleButton && !PasteAllowed()) {
        e->accept();
        return;
    }
    THvCustomEdit::mouseReleaseEvent(e);
}

void THvSpinEdit::wheelEvent(QWheelEvent* e) {
    // One step per notch of 120: a high-resolution wheel or a touchpad
    // reports a notch in parts, which add up until they make one.
    constexpr int kWheelNotch = 120;
    // The wheel's own direction, also where the system inverts scrolling.
    const int delta = e->inverted() ? -e->angleDelta().y() : e->angleDelta().y();
    // Turned back, the part of a notch the other way is dropped.
    if ((delta < 0 && wheelAccumulator_ > 0) || (delta > 0 && wheelAccumulator_ < 0))
        wheelAccumulator_ = 0;
    wheelAccumulator_ += delta;
    const Extended step = (e->modifiers() & Qt::ControlModifier) ? pageSize_ : increment_;
    // Two touchpad events of 60 make one step, and a single 240 event makes two; with Ctrl held
    // each step is pageSize_.
    while (std::abs(wheelAccumulator_) >= kWheelNotch) {
        if (wheelAccumulator_ < 0) {
            wheelAccumulator_ += kWheelNotch;
            StepDown(step);
        } else {
            wheelAccumulator_ -= kWheelNotch;
            StepUp(step);
        }
    }
    // The event is accepted even when no step is taken, so a partial notch does not scroll a
    // parent.
    e->accept();
}

void THvSpinEdit::EnterControl() {
    THvCustomEdit::EnterControl();
    UpdateTextMargins();
    // Auto-select is skipped while the left button is down, so a focusing click places the caret
    // instead of selecting.
    if (AutoSelect() && !(QApplication::mouseButtons() & Qt::LeftButton)) selectAll();
}

void THvSpinEdit::ExitControl() {
    THvCustomEdit::ExitControl();
    UpdateTextMargins();
    if (allowBlank_ && text().isEmpty()) return;
    // On leaving, the text is written back formatted and clamped. Unparsable or empty text becomes
    // min_, and empty text stays empty only when blanks are allowed.
    SetValue(ParseNumber(text()).value_or(min_));
}

void THvSpinEdit::UpdateFrame(bool isMouse, bool value) {
    THvCustomEdit::UpdateFrame(isMouse, value);
    if (!FlatButtons()) return;
    // With flat buttons, the button colour follows the frame state: FlatButtonColor while value is
    // set or the edit is focused, the edit colour otherwise.
    spin_->SetColor((value || IsFocusedFlag()) ? FlatButtonColor() : Color());
}

void THvSpinEdit::ColorChanged() {
    // The embedded buttons take the edit's colour.
    if (spin_) spin_->SetColor(Color());
}

void THvSpinEdit::ReadOnlyChange() {
    // Read-only hides the buttons; PlaceSpinButtons then calls UpdateTextMargins, which clears the
    // margins for a read-only edit.
    spin_->setVisible(!isReadOnly());
    PlaceSpinButtons();
}

// Places the buttons along the right edge, or at the left in right-to-left layouts. The offsets
// depend on whether a frame or 3D look is shown and whether theming is active; the text margins
// are then reserved for the buttons.
void THvSpinEdit::PlaceSpinButtons() {
    if (IsLoading()) return;
    const int lh = FontLineHeight(font());
    if (lh > height()) {
        resize(width(), lh); // the resize places the buttons again
        return;
    }
    if (!spin_) return;
    const int wb = spin_->width(), w = width(), h = height();
    // Child positions of the original are client coordinates, inside the
    // two-pixel non-client frame.
    constexpr int nc = 2;
    QRect r;
    if (layoutDirection() == Qt::RightToLeft)
        r = QRect(0, 0, wb, h - 4);
    else if (FrameVisible() || Ctl3D())
        r = ThemeServicesActive() ? QRect(w - wb - 3, -1, wb, h - 2)
                                  : QRect(w - wb - 4, 0, wb, h - 4);
    else
        r = QRect(w - wb - 1, 1, wb, h - 2);
    spin_->setGeometry(r.translated(nc, nc));
    UpdateTextMargins();
}

// The margin on the buttons' side is their width plus 2: 17 + 2 = 19 pixels on the right for
// left-to-right text. Read-only clears the margins even while loading.
void THvSpinEdit::UpdateTextMargins() {
    if (isReadOnly()) {
        setTextMargins(0, 0, 0, 0);
        return;
    }
    if (IsLoading()) return;
    const int wb = spin_ ? spin_->width() : 0;
    if (layoutDirection() == Qt::RightToLeft)
        setTextMargins(wb + 2, 0, 0, 0);
    else
        setTextMargins(0, 0, wb + 2, 0);
}

TRect THvSpinEdit::GetEditRect() const {
    TRect r = THvCustomEdit::GetEditRect();
    // Unless read-only, the buttons' width plus 2 is cut from the right edge of the base rect.
    if (!isReadOnly()) r.Right -= spin_->width() + 2;
    return r;
}

void THvSpinEdit::resizeEvent(QResizeEvent* e) {
    THvCustomEdit::resizeEvent(e);
    PlaceSpinButtons();
}

void THvSpinEdit::changeEvent(QEvent* e) {
    THvCustomEdit::changeEvent(e);
    // Enabling or disabling syncs the buttons and, with flat buttons, resets their colour to the
    // edit's. A font change only refreshes the margins and the buttons' enabled state.
    if (e->type() == QEvent::EnabledChange) {
        UpdateTextMargins();
        spin_->SetEnabledAll(isEnabled());
        if (FlatButtons()) spin_->SetColor(Color());
    } else if (e->type() == QEvent::FontChange) {
        UpdateTextMargins();
        spin_->SetEnabledAll(isEnabled());
    }
}

void THvSpinEdit::Loaded() {
    THvCustomEdit::Loaded();
    // PlaceSpinButtons and UpdateTextMargins return early while loading, so placement runs here
    // once loading ends.
    PlaceSpinButtons();
}

// Increment, Min, Max and PageSize are stored only when they differ from 1, 0, 100 and 10, and the
// button glyph properties only when customised.
bool THvSpinEdit::IsStored(const char* name) const {
    if (qstrcmp(name, "Increment") == 0) return increment_ != 1;
    if (qstrcmp(name, "Min") == 0) return min_ != 0;
    if (qstrcmp(name, "Max") == 0) return max_ != 100;
    if (qstrcmp(name, "PageSize") == 0) return pageSize_ != 10;
    if (qstrcmp(name, "ButtonUpGlyph") == 0 || qstrcmp(name, "ButtonUpNumGlyphs") == 0)
        return spin_->HasCustomGlyphUpRight();
    if (qstrcmp(name, "ButtonDownGlyph") == 0 || qstrcmp(name, "ButtonDownNumGlyphs") == 0)
        return spin_->HasCustomGlyphDownLeft();
    return THvCustomEdit::IsStored(name);
}

bool THvSpinEdit::ReadObsoleteProperty(const QString& name, const QVariant& value) {
    // FlatButtonParentColor is read and dropped; returning true marks it handled, so the base
    // reader is not called for it.
    if (name == QLatin1String("FlatButtonParentColor"))
        return THvOldPropReader::SkipBoolean(value), true;
    return THvCustomEdit::ReadObsoleteProperty(name, value);
}

} // namespace hv
