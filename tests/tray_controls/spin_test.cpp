// The spin edit's value in its text: parsing, clamping, stepping and the
// key filter; and the spin buttons.
#include "HvPanel.h"
#include "HvSpnEdt.h"
#include "param_name.h"
#include "widget_support.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QInputMethodEvent>
#include <QMenu>
#include <QMenuBar>
#include <QWheelEvent>

#include <vector>

using namespace hv;

namespace {

// The plain line edit gives the focus a second control in the same window, which the enter and
// exit handling of the spin edit needs.
struct SpinWindow : ShownWindow {
    THvSpinEdit* spin = new THvSpinEdit(window.get());
    QLineEdit* other = new QLineEdit(window.get());
    SpinWindow() {
        spin->setGeometry(10, 10, 80, 24);
        other->setGeometry(10, 60, 80, 24);
    }
};

// One wheel event at a point inside the widget with a vertical angle delta of dy; 120 is one
// notch, and inverted marks the delta as coming from inverted scrolling.
void Wheel(QWidget* w, int dy, Qt::KeyboardModifiers mods, bool inverted = false) {
    QWheelEvent e(QPointF(5, 5), QPointF(w->mapToGlobal(QPoint(5, 5))), QPoint(), QPoint(0, dy),
                  Qt::NoButton, mods, Qt::NoScrollPhase, inverted);
    QApplication::sendEvent(w, &e);
}

} // namespace

// When ok is false ParseNumber must give no value, and value is not checked.
struct ParseCase {
    const char* text;
    bool ok;
    double value;
};
class TraySpinParse : public ::testing::TestWithParam<ParseCase> {};
TEST_P(TraySpinParse, Parse) {
    const auto v = THvSpinEdit::ParseNumber(GetParam().text);
    ASSERT_EQ(v.has_value(), GetParam().ok);
    if (v) {
        EXPECT_DOUBLE_EQ(double(*v), GetParam().value);
    }
}
// Spaces around the number, a leading plus and an exponent ("1e2" reads as 100) are accepted;
// empty text, trailing letters, "inf" and a doubled sign are refused.
INSTANTIATE_TEST_SUITE_P(Texts, TraySpinParse,
                         ::testing::Values(ParseCase{"12", true, 12},
                                           ParseCase{" -3.5 ", true, -3.5},
                                           ParseCase{"+7", true, 7}, ParseCase{"1e2", true, 100},
                                           ParseCase{"", false, 0}, ParseCase{"12a", false, 0},
                                           ParseCase{"inf", false, 0}, ParseCase{"--1", false, 0}),
                         [](const ::testing::TestParamInfo<ParseCase>& info) {
                             // The signs and the point by name: " -3.5 " and "--1"
                             // would otherwise read alike.
                             std::string text;
                             // Spells each sign, point and space out before param_name sees the
                             // text: " -3.5 " becomes "_space__minus_3_point_5_space_", while
                             // "--1" becomes "_minus__minus_1".
                             for (const char* p = info.param.text; *p != '\0'; ++p)
                                 text += *p == '-'   ? std::string("_minus_")
                                         : *p == '+' ? std::string("_plus_")
                                         : *p == '.' ? std::string("_point_")
                                         : *p == ' ' ? std::string("_space_")
                                                     : std::string(1, *p);
                             return test_support::param_name(text);
                         });

// Fixed notation with at most 18 significant digits, padded with zeros to
// the decimals; an integer part longer than that is written in scientific
// notation.
struct FormatCase {
    const char* name;
    long double value;
    int decimals;
    // The exact text FormatNumber must return.
    const char* text;
};
class TraySpinFormat : public ::testing::TestWithParam<FormatCase> {};
TEST_P(TraySpinFormat, Format) {
    EXPECT_EQ(THvSpinEdit::FormatNumber(GetParam().value, GetParam().decimals),
              QString(GetParam().text));
}
INSTANTIATE_TEST_SUITE_P(
    Values, TraySpinFormat,
    ::testing::Values(
        FormatCase{"EighteenDecimals", 1234.56789L, 18, "1234.567890000000000000"},
        FormatCase{"ThirdsToEighteenDigits", 1000.0L / 3, 18, "333.333333333333333000"},
        FormatCase{"CarryIntoTheIntegerPart", 9.9996L, 3, "10.000"},
        FormatCase{"NegativeThirds", -1000.0L / 3, 18, "-333.333333333333333000"},
        FormatCase{"EighteenIntegerDigits", 123456789012345678.0L, 0, "123456789012345678"},
        FormatCase{"NineteenIntegerDigits", 1e18L, 2, "1E18"},
        FormatCase{"ScientificKeepsTheDigits", -1.5e25L, 2, "-1.5E25"},
        FormatCase{"HalfRoundsUp", 2.5L, 0, "3"},
        FormatCase{"NegativeHalfRoundsAwayFromZero", -2.5L, 0, "-3"},
        FormatCase{"ExactEighthToTwoDecimals", 0.125L, 2, "0.13"},
        FormatCase{"BelowHalfStaysDown", 1.005, 2, "1.00"},
        FormatCase{"NinesCarryAtTheEighteenthDigit", 0.9999999999999999999L, 18,
                   "1.000000000000000000"}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

struct GeneralCase {
    const char* name;
    long double value;
    const char* text;
};
class TraySpinGeneral : public ::testing::TestWithParam<GeneralCase> {};
// Fifteen significant digits: 1234567890123456 loses its sixteenth digit, and that 6 rounds the 5
// before it up, giving "1.23456789012346E15". The cases show fixed notation from 1e-5 up to
// fifteen integer digits, and scientific notation outside that.
TEST_P(TraySpinGeneral, FifteenDigitsFixedOrScientific) {
    EXPECT_EQ(THvSpinEdit::FormatGeneral(GetParam().value), QString(GetParam().text));
}
INSTANTIATE_TEST_SUITE_P(
    Values, TraySpinGeneral,
    ::testing::Values(
        GeneralCase{"Zero", 0.0L, "0"}, GeneralCase{"WholeNumber", 100000.0L, "100000"},
        GeneralCase{"NegativeFraction", -0.5L, "-0.5"},
        GeneralCase{"SmallestFixed", 1e-5L, "0.00001"}, GeneralCase{"BelowFixed", 1e-6L, "1E-6"},
        GeneralCase{"FifteenIntegerDigits", 123456789012345.0L, "123456789012345"},
        GeneralCase{"SixteenIntegerDigits", 1234567890123456.0L, "1.23456789012346E15"},
        GeneralCase{"Large", 1e20L, "1E20"},
        GeneralCase{"ThirdToFifteenDigits", 1.0L / 3, "0.333333333333333"}),
    [](const ::testing::TestParamInfo<GeneralCase>& info) { return std::string(info.param.name); });

// An emptied text is refilled with Min in the general format.
TEST(TraySpinEdit, EmptyTextReadsAsMinInTheGeneralFormat) {
    THvSpinEdit spin;
    // Max is raised first: setting Min above the default Max would push Max up to it, and a Min
    // equal to Max switches the range off.
    spin.SetMax(1e9L);
    spin.SetMin(100000);
    spin.setText("");
    EXPECT_EQ(spin.Value(), 100000);
    // Written as "100000", not in scientific notation, because six integer digits fall within the
    // general format's fixed range.
    EXPECT_EQ(spin.text(), QString("100000"));
}

TEST(TraySpinEdit, NewShowsZeroAndDecimalsPad) {
    THvSpinEdit spin;
    EXPECT_EQ(spin.text(), QString("0"));
    // The new edit's own size, which the tray layout relies on.
    EXPECT_EQ(spin.width(), 47);
    EXPECT_EQ(spin.Alignment(), taRightJustify);
    spin.SetIntegersOnly(false);
    spin.SetDecimals(2);
    EXPECT_EQ(spin.text(), QString("0.00"));
    // -0.001 rounds to zero at two decimals and is written without a minus sign.
    EXPECT_EQ(THvSpinEdit::FormatNumber(-0.001L, 2), QString("0.00"));
}

TEST(TraySpinEdit, MaxOfTheSettingsDialog) {
    SpinWindow w;
    // Key editing on, so typed digits reach the text and the clamp on leaving can be seen.
    w.spin->SetAllowKeyEdit(true);
    w.spin->SetMax(365);
    w.show();
    w.spin->SetValue(365);
    // Already at Max, a step up leaves the value at 365.
    w.spin->StepUp(1);
    EXPECT_EQ(w.spin->text(), QString("365"));
    w.spin->SetValue(360);
    w.spin->setFocus();
    // PageUp steps by 10, so 360 would become 370; the range holds it at 365.
    QTest::keyClick(w.spin, Qt::Key_PageUp);
    EXPECT_EQ(w.spin->text(), QString("365"));
    w.spin->selectAll();
    // While the edit keeps the focus, a typed value above Max stays as typed.
    QTest::keyClicks(w.spin, "400");
    EXPECT_EQ(w.spin->text(), QString("400"));
    w.other->setFocus();
    // Moving the focus to the other control is what clamps "400" back to Max.
    EXPECT_EQ(w.spin->text(), QString("365"));
}

// The exit handling (rewriting "400" to the Max of 365) and the enter
// handling (selecting all) run when the focus moves between controls of the
// window; the edit's own menu and a change of the active window leave the
// text, the selection and the focus colour as they were.
struct FocusCase {
    const char* name;
    void (*act)(SpinWindow& w);
    const char* text;
    const char* selected;
    bool focusColour;
};
class TraySpinFocus : public ::testing::TestWithParam<FocusCase> {};
// The shared setup leaves "400" in the edit, "40" selected and the focus colour shown; each case
// then moves the focus its own way, and the row gives the text, the selection and the colour
// expected afterwards.
TEST_P(TraySpinFocus, EnterAndExitRunOnlyBetweenControlsOfTheWindow) {
    SpinWindow w;
    w.spin->SetAllowKeyEdit(true);
    w.spin->SetMax(365);
    w.spin->SetFocusColor(clYellow);
    w.show();
    // The focus arrives with the tab reason, as from another control; the cases then expect the
    // typed "400" as the whole text.
    w.spin->setFocus(Qt::TabFocusReason);
    QTest::keyClicks(w.spin, "400");
    // A partial selection gives each case something to keep or lose: "40".
    w.spin->setSelection(0, 2);
    ASSERT_EQ(w.spin->Color(), clYellow);
    GetParam().act(w);
    EXPECT_EQ(w.spin->text(), QString(GetParam().text));
    EXPECT_EQ(w.spin->selectedText(), QString(GetParam().selected));
    EXPECT_EQ(w.spin->Color(), GetParam().focusColour ? clYellow : clWindow);
}

namespace {

// Another top-level window takes the activation, then gives it back.
void ActivateElsewhereAndBack(SpinWindow& w, QWidget* focusMeanwhile) {
    // A separate top-level window, so the spin edit's window really loses activation.
    QWidget elsewhere;
    elsewhere.resize(100, 50);
    elsewhere.show();
    QApplication::setActiveWindow(&elsewhere);
    // These ASSERTs end only this helper, not the test; the test's own expectations still run
    // afterwards.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&elsewhere));
    ASSERT_FALSE(w.spin->hasFocus());
    // The focus moves here while the window is inactive; when the window is activated again, the
    // expected text shows whether the exit handling ran.
    if (focusMeanwhile) focusMeanwhile->setFocus();
    QApplication::setActiveWindow(w.window.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.window.get()));
}

} // namespace

INSTANTIATE_TEST_SUITE_P(
    Reasons, TraySpinFocus,
    ::testing::Values(FocusCase{"OwnContextMenu",
                                [](SpinWindow& w) {
                                    // The clipboard is preset, so the later check proves that the
                                    // copy action wrote "40".
                                    QApplication::clipboard()->setText("before");
                                    QContextMenuEvent open(QContextMenuEvent::Keyboard,
                                                           QPoint(5, 5),
                                                           w.spin->mapToGlobal(QPoint(5, 5)));
                                    QApplication::sendEvent(w.spin, &open);
                                    // The menu opened by the event is reached as the application's
                                    // active popup.
                                    auto* menu =
                                        qobject_cast<QMenu*>(QApplication::activePopupWidget());
                                    ASSERT_NE(menu, nullptr);
                                    EXPECT_EQ(w.spin->text(),
                                              QString("400")); // while the menu is open
                                    // Found by object name, the same name the menu test below
                                    // lists among the enabled actions.
                                    QAction* copy = menu->findChild<QAction*>("edit-copy");
                                    ASSERT_NE(copy, nullptr);
                                    copy->trigger();
                                    menu->close();
                                    // The copy takes the selection "40", so the selection survived
                                    // opening the menu.
                                    EXPECT_EQ(QApplication::clipboard()->text(), QString("40"));
                                    EXPECT_TRUE(w.spin->hasFocus());
                                },
                                "400", "40", true},
                      FocusCase{"MenuBarTakesTheKeyboardAndGivesItBack",
                                [](SpinWindow& w) {
                                    auto* bar = new QMenuBar(w.window.get());
                                    bar->addMenu("&File");
                                    bar->show();
                                    // With the menu bar focus reason, the focus leaves the edit;
                                    // the text must still be "400", so no exit handling ran.
                                    bar->setFocus(Qt::MenuBarFocusReason);
                                    ASSERT_TRUE(bar->hasFocus());
                                    EXPECT_EQ(w.spin->text(), QString("400"));
                                    // The same reason brings the focus back, and the selection is
                                    // expected to be "40", not all of the text.
                                    w.spin->setFocus(Qt::MenuBarFocusReason);
                                },
                                "400", "40", true},
                      FocusCase{"WindowDeactivatedAndActivatedAgain",
                                [](SpinWindow& w) {
                                    ActivateElsewhereAndBack(w, nullptr);
                                    EXPECT_TRUE(w.spin->hasFocus());
                                },
                                "400", "40", true},
                      FocusCase{"TabToAnotherControl",
                                [](SpinWindow& w) {
                                    // A real move to another control runs the exit handling: 400
                                    // becomes 365, the selection is gone and the colour is back to
                                    // clWindow.
                                    QTest::keyClick(w.spin, Qt::Key_Tab);
                                    EXPECT_TRUE(w.other->hasFocus());
                                },
                                "365", "", false},
                      FocusCase{"AnotherControlFocusedWhileTheWindowWasInactive",
                                [](SpinWindow& w) {
                                    // The other control is focused while the window is inactive;
                                    // after reactivation the focus is there, and the spin edit has
                                    // been clamped to 365.
                                    ActivateElsewhereAndBack(w, w.other);
                                    EXPECT_TRUE(w.other->hasFocus());
                                },
                                "365", "", false}),
    [](const ::testing::TestParamInfo<FocusCase>& info) { return std::string(info.param.name); });

TEST(TraySpinEdit, RangeOffAndRangeForced) {
    THvSpinEdit spin;
    // Min and Max are both 0, so the range is off and 42 is kept.
    spin.SetMax(0);
    spin.SetValue(42);
    EXPECT_EQ(spin.text(), QString("42"));
    // CheckRange forces the range even with Min equal to Max: 42 becomes 0, and -5 is held at 0 as
    // well.
    spin.SetCheckRange(true);
    EXPECT_EQ(spin.text(), QString("0"));
    spin.SetValue(-5);
    EXPECT_EQ(spin.text(), QString("0"));
}

TEST(TraySpinEdit, MinAndMaxPushEachOther) {
    THvSpinEdit spin;
    spin.SetValue(50);
    // Min above Max raises Max to 200; with both at 200 the range is off, so 50 stays.
    spin.SetMin(200);
    EXPECT_EQ(double(spin.Max()), 200);
    EXPECT_EQ(spin.text(), QString("50")); // Min = Max: the range is off
    spin.SetCheckRange(true);
    EXPECT_EQ(spin.text(), QString("200"));
    // Max below Min lowers Min to -10, and with CheckRange on the value follows to -10.
    spin.SetMax(-10);
    EXPECT_EQ(double(spin.Min()), -10);
    EXPECT_EQ(spin.text(), QString("-10"));
}

TEST(TraySpinEdit, EmptyTextReadsAsMinOrBlank) {
    SpinWindow w;
    w.spin->SetMin(5);
    w.spin->setText("");
    EXPECT_EQ(double(w.spin->Value()), 5);
    EXPECT_EQ(w.spin->text(), QString("5"));
    // With blanks allowed, an empty text reads as BlankValue (-1) and stays empty instead of being
    // refilled with Min.
    w.spin->SetAllowBlank(true);
    w.spin->SetBlankValue(-1);
    w.spin->setText("");
    EXPECT_EQ(double(w.spin->Value()), -1);
    EXPECT_EQ(w.spin->text(), QString(""));
    w.show();
    w.spin->setFocus();
    // Leaving the edit keeps the blank text too.
    w.other->setFocus();
    EXPECT_EQ(w.spin->text(), QString(""));
}

TEST(TraySpinEdit, WithoutKeyEditOnlyStepsChangeTheText) {
    SpinWindow w;
    BeepCounter beeps;
    w.show();
    w.spin->setFocus();
    w.spin->setCursorPosition(1);
    // Without key editing, the digit, Backspace and Delete each beep and leave "0": three beeps in
    // all.
    QTest::keyClicks(w.spin, "7");
    QTest::keyClick(w.spin, Qt::Key_Backspace);
    QTest::keyClick(w.spin, Qt::Key_Delete);
    EXPECT_EQ(w.spin->text(), QString("0"));
    EXPECT_EQ(beeps.count, 3);
    // Up steps by 1 and PageUp by 10: 0, 1, 11, then Down gives 10.
    QTest::keyClick(w.spin, Qt::Key_Up);
    EXPECT_EQ(w.spin->text(), QString("1"));
    QTest::keyClick(w.spin, Qt::Key_PageUp);
    EXPECT_EQ(w.spin->text(), QString("11"));
    QTest::keyClick(w.spin, Qt::Key_Down);
    EXPECT_EQ(w.spin->text(), QString("10"));
    Wheel(w.spin, 120, Qt::NoModifier);
    EXPECT_EQ(w.spin->text(), QString("11"));
    // With Ctrl a notch steps by 10, like PageUp: a notch down from 11 gives 1.
    Wheel(w.spin, -120, Qt::ControlModifier);
    EXPECT_EQ(w.spin->text(), QString("1"));
}

// One step per notch of 120, however the wheel reports it.
struct WheelCase {
    const char* name;
    std::vector<int> deltas;
    // The text after all deltas, starting from 10.
    const char* text; // from 10
};
class TraySpinWheel : public ::testing::TestWithParam<WheelCase> {};
TEST_P(TraySpinWheel, OneStepPerNotch) {
    THvSpinEdit spin;
    spin.SetValue(10);
    for (int dy : GetParam().deltas)
        Wheel(&spin, dy, Qt::NoModifier);
    EXPECT_EQ(spin.text(), QString(GetParam().text));
}
// Partial notches add up (40 three times gives one step). TurnedBackDown shows that a turn the
// other way drops what was gathered: summing would give 80 - 120 = -40, less than a notch, and
// leave "10", but the expected text is "9".
INSTANTIATE_TEST_SUITE_P(Deltas, TraySpinWheel,
                         ::testing::Values(WheelCase{"TwoNotchesAtOnce", {240}, "12"},
                                           WheelCase{"PartOfANotch", {40}, "10"},
                                           WheelCase{"ThreePartsMakeANotch", {40, 40, 40}, "11"},
                                           WheelCase{"HalvesDown", {-60, -60, -60}, "9"},
                                           WheelCase{"BackAndForth", {40, -40, 40}, "10"},
                                           WheelCase{"TurnedBackDown", {80, -120}, "9"},
                                           WheelCase{"TurnedBackUp", {-100, 120}, "11"}),
                         [](const ::testing::TestParamInfo<WheelCase>& info) {
                             return std::string(info.param.name);
                         });

// Where the system inverts scrolling, the wheel turned up still steps up.
TEST(TraySpinEdit, InvertedScrollingFollowsTheWheel) {
    THvSpinEdit spin;
    spin.SetValue(10);
    // Inverted, a negative delta is the wheel turned up: 10 becomes 11, then two notches of 240
    // step down to 9.
    Wheel(&spin, -120, Qt::NoModifier, true);
    EXPECT_EQ(spin.text(), QString("11"));
    Wheel(&spin, 240, Qt::NoModifier, true);
    EXPECT_EQ(spin.text(), QString("9"));
}

// Typed "125" with key editing on, caret after the 1; then each row's way to
// change the text with key editing as the row has it.
struct KeyEditCase {
    const char* name;
    bool allowKeyEdit;
    // The one way this row changes the text.
    void (*act)(THvSpinEdit* spin);
    const char* text;
};
class TraySpinKeyEdit : public ::testing::TestWithParam<KeyEditCase> {};
TEST_P(TraySpinKeyEdit, OnlyWhatTheKeyFilterTakesChangesTheText) {
    SpinWindow w;
    w.spin->SetAllowKeyEdit(true);
    w.show();
    w.spin->setFocus();
    w.spin->selectAll();
    // Everything is selected first, so "125" replaces the "0" instead of joining it.
    QTest::keyClicks(w.spin, "125");
    // Key editing is switched to the row's setting only after the typing, so every row starts from
    // the same "125".
    w.spin->SetAllowKeyEdit(GetParam().allowKeyEdit);
    w.spin->setCursorPosition(1);
    GetParam().act(w.spin);
    EXPECT_EQ(w.spin->text(), QString(GetParam().text));
}

namespace {

// Ctrl with a letter, as a keyboard sends it: the key and its control
// character (QTest would give the letter itself as the text).
void ControlChord(THvSpinEdit* spin, Qt::Key letter) {
    // A control character is the letter's offset from A plus one: Key_Z (0x5A) minus Key_A (0x41)
    // plus 1 gives 26.
    const QString text(QChar(char16_t(letter - Qt::Key_A + 1)));
    QKeyEvent press(QEvent::KeyPress, letter, Qt::ControlModifier, text);
    QApplication::sendEvent(spin, &press);
    QKeyEvent release(QEvent::KeyRelease, letter, Qt::ControlModifier, text);
    QApplication::sendEvent(spin, &release);
}

void Commit(THvSpinEdit* spin, const QString& text, int replaceFrom = 0, int replaceLength = 0) {
    QInputMethodEvent e;
    // replaceFrom counts from the caret: with the caret at 1, (-1, 1) replaces the "1" before it.
    e.setCommitString(text, replaceFrom, replaceLength);
    QApplication::sendEvent(spin, &e);
}

// An input method's composition over the whole text, then what it commits.
void ComposeOverAll(THvSpinEdit* spin, const QString& composing, const QString& committed) {
    spin->selectAll();
    // A composition (preedit) with no attributes; the check below expects the whole text to stay
    // selected while it runs.
    QInputMethodEvent e(composing, {});
    QApplication::sendEvent(spin, &e);
    EXPECT_EQ(spin->selectedText(), spin->text());
    Commit(spin, committed);
}

} // namespace

// Traces from "125" with the caret at 1: with key editing on, Ctrl+Z undoes back to the "0", and
// Ctrl+Backspace deletes the "1" before the caret, leaving "25". A committed "5x-" keeps only the
// 5 ("x" is refused, and so is "-" away from the start), giving "1525". A "9" replacing one
// character before the caret gives "925".
INSTANTIATE_TEST_SUITE_P(
    Edits, TraySpinKeyEdit,
    ::testing::Values(
        // Ctrl+K, Ctrl+U and Ctrl+D edit only under X11's key scheme, which
        // the offscreen platform does not have: spin_x11_test.cpp.
        KeyEditCase{"CtrlZ", false, [](THvSpinEdit* spin) { ControlChord(spin, Qt::Key_Z); },
                    "125"},
        // Bound to word deletion in every key scheme.
        KeyEditCase{"CtrlBackspace", false,
                    [](THvSpinEdit* spin) {
                        QTest::keyClick(spin, Qt::Key_Backspace, Qt::ControlModifier);
                    },
                    "125"},
        KeyEditCase{
            "CtrlDelete", false,
            [](THvSpinEdit* spin) { QTest::keyClick(spin, Qt::Key_Delete, Qt::ControlModifier); },
            "125"},
        KeyEditCase{"CtrlBackspaceWithKeyEdit", true,
                    [](THvSpinEdit* spin) {
                        QTest::keyClick(spin, Qt::Key_Backspace, Qt::ControlModifier);
                    },
                    "25"},
        KeyEditCase{"CtrlZWithKeyEdit", true,
                    [](THvSpinEdit* spin) { ControlChord(spin, Qt::Key_Z); }, "0"},
        KeyEditCase{"MenuHasOnlyCopyAndSelectAll", false,
                    [](THvSpinEdit* spin) {
                        // Pasting would have something to take, yet paste must not be among the
                        // enabled actions.
                        QApplication::clipboard()->setText("9");
                        spin->setSelection(0, 2);
                        QContextMenuEvent open(QContextMenuEvent::Keyboard, QPoint(5, 5),
                                               spin->mapToGlobal(QPoint(5, 5)));
                        QApplication::sendEvent(spin, &open);
                        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
                        ASSERT_NE(menu, nullptr);
                        QStringList enabled;
                        // Names of the enabled actions, separators left out.
                        for (QAction* a : menu->actions())
                            if (a->isEnabled() && !a->isSeparator()) enabled << a->objectName();
                        EXPECT_EQ(enabled, (QStringList{"edit-copy", "select-all"}));
                        menu->close();
                    },
                    "125"},
        KeyEditCase{"InputMethodDigit", false, [](THvSpinEdit* spin) { Commit(spin, "7"); }, "125"},
        KeyEditCase{"InputMethodDeletesBeforeTheCaret", false,
                    [](THvSpinEdit* spin) { Commit(spin, "", -1, 1); }, "125"},
        KeyEditCase{"InputMethodTextThroughTheFilter", true,
                    [](THvSpinEdit* spin) { Commit(spin, "5x-"); }, "1525"},
        KeyEditCase{"InputMethodReplacesAroundTheCaret", true,
                    [](THvSpinEdit* spin) { Commit(spin, "9", -1, 1); }, "925"},
        KeyEditCase{"CompositionKeepsTheSelectionWithoutKeyEdit", false,
                    [](THvSpinEdit* spin) { ComposeOverAll(spin, "7", "7"); }, "125"},
        KeyEditCase{"CompositionOfARefusedCharacter", true,
                    [](THvSpinEdit* spin) { ComposeOverAll(spin, "x", "x"); }, "125"},
        KeyEditCase{"CompositionCommittedReplacesTheSelection", true,
                    [](THvSpinEdit* spin) { ComposeOverAll(spin, "7", "7"); }, "7"}),
    [](const ::testing::TestParamInfo<KeyEditCase>& info) { return std::string(info.param.name); });

TEST(TraySpinEdit, WithKeyEditTypingAndDeletingWork) {
    SpinWindow w;
    BeepCounter beeps;
    w.spin->SetAllowKeyEdit(true);
    w.show();
    w.spin->setFocus();
    w.spin->setText("12");
    // Delete at the start removes the "1".
    w.spin->setCursorPosition(0);
    QTest::keyClick(w.spin, Qt::Key_Delete);
    EXPECT_EQ(w.spin->text(), QString("2"));
    QTest::keyClick(w.spin, Qt::Key_End);
    // The 5 is taken and the x is refused with a beep, so "25" and a count of one.
    QTest::keyClicks(w.spin, "5x");
    EXPECT_EQ(w.spin->text(), QString("25"));
    EXPECT_EQ(beeps.count, 1); // for the x
    QTest::keyClick(w.spin, Qt::Key_Backspace);
    EXPECT_EQ(w.spin->text(), QString("2"));
}

TEST(TraySpinEdit, IntegersOnlyRoundsTiesToEven) {
    THvSpinEdit spin;
    spin.SetIntegersOnly(false);
    spin.SetDecimals(1);
    // 2.5 rounds to the even 2 once integers only is switched on, and Decimals drops to 0; 3.5
    // rounds to the even 4, both through ValueAsInteger and in the text.
    spin.SetValue(2.5L);
    spin.SetIntegersOnly(true);
    EXPECT_EQ(spin.text(), QString("2"));
    EXPECT_EQ(spin.Decimals(), 0);
    spin.SetIntegersOnly(false);
    spin.SetDecimals(1);
    spin.SetValue(3.5L);
    EXPECT_EQ(spin.ValueAsInteger(), 4);
    spin.SetIntegersOnly(true);
    EXPECT_EQ(spin.text(), QString("4"));
}

// The nearest integer, ties to even, decides: the range error comes only for
// a rounded value outside 32 bits.
struct IntegerCase {
    const char* name;
    long double value;
    std::optional<int> expected; // none: the range error
};
class TraySpinValueAsInteger : public ::testing::TestWithParam<IntegerCase> {};
TEST_P(TraySpinValueAsInteger, NearestIntegerOrTheRangeError) {
    QStringList errors;
    // The handler records each message and checks that the control it gets is the spin edit.
    SetRangeErrorHandler([&](QWidget* control, const QString& m) {
        EXPECT_NE(qobject_cast<THvSpinEdit*>(control), nullptr);
        errors << m;
    });
    THvSpinEdit spin;
    spin.SetIntegersOnly(false);
    spin.SetDecimals(1);
    // The range off lets values such as 1e30 reach ValueAsInteger unclamped.
    spin.SetMax(0); // Min = Max: the range is off
    spin.SetValue(GetParam().value);
    const std::optional<int> got = spin.ValueAsInteger();
    // Removed before the checks, so the handler, which holds errors by reference, is not left
    // installed past this test's locals.
    SetRangeErrorHandler(nullptr);
    EXPECT_EQ(got, GetParam().expected);
    EXPECT_EQ(errors, GetParam().expected ? QStringList() : QStringList{RangeErrorMessage()});
}
// Ties go to even: 2147483647.5 rounds to 2147483648, outside 32 bits, so the range error comes;
// 2147483646.5 stays at 2147483646, and -2147483648.5 goes to the even -2147483648, written as
// -2147483647 - 1 because 2147483648 does not fit an int before its minus is applied.
// -2147483648.6 rounds to -2147483649 and is refused.
INSTANTIATE_TEST_SUITE_P(
    Values, TraySpinValueAsInteger,
    ::testing::Values(IntegerCase{"Largest", 2147483647.4L, 2147483647},
                      IntegerCase{"TieAboveLargest", 2147483647.5L, std::nullopt},
                      IntegerCase{"TieBelowLargest", 2147483646.5L, 2147483646},
                      IntegerCase{"TieToSmallest", -2147483648.5L, -2147483647 - 1},
                      IntegerCase{"BelowSmallest", -2147483648.6L, std::nullopt},
                      IntegerCase{"Huge", 1e30L, std::nullopt},
                      IntegerCase{"NegativeTie", -2.5L, -2}),
    [](const ::testing::TestParamInfo<IntegerCase>& info) { return std::string(info.param.name); });

TEST(TraySpinEdit, TypedCharacterRules) {
    SpinWindow w;
    w.spin->SetAllowKeyEdit(true);
    w.spin->SetIntegersOnly(false);
    w.show();
    w.spin->setText("1.5");
    w.spin->setCursorPosition(3);
    // With the caret after "1.5", a second point would be refused; once the ".5" is selected, the
    // point would replace itself and is accepted.
    EXPECT_FALSE(w.spin->AcceptsTypedChar('.')); // a second separator
    w.spin->setSelection(1, 2);                  // ".5" selected
    EXPECT_TRUE(w.spin->AcceptsTypedChar('.'));
    w.spin->setCursorPosition(0);
    // A minus is accepted only where the text would start with it: at position 0 or over a
    // selection starting at 0.
    EXPECT_TRUE(w.spin->AcceptsTypedChar('-'));
    w.spin->setCursorPosition(2);
    EXPECT_FALSE(w.spin->AcceptsTypedChar('-'));
    w.spin->selectAll();
    EXPECT_TRUE(w.spin->AcceptsTypedChar('-'));
    // A selection made left to right from the start: its caret is at the
    // end, its start at 0.
    w.spin->setSelection(0, 2);
    ASSERT_EQ(w.spin->cursorPosition(), 2);
    EXPECT_TRUE(w.spin->AcceptsTypedChar('-'));
    // From 3 back by two selects "1.", so the selection starts at 1 and the minus is refused.
    w.spin->setSelection(3, -2); // right to left from the end: the start is 1
    ASSERT_EQ(w.spin->cursorPosition(), 1);
    EXPECT_FALSE(w.spin->AcceptsTypedChar('-'));
    w.spin->setText("-1");
    w.spin->setCursorPosition(0);
    // A plus is refused even at the start, as are letters and a carriage return (13); backspace
    // (8) passes as an editing key.
    EXPECT_FALSE(w.spin->AcceptsTypedChar('+'));
    EXPECT_FALSE(w.spin->AcceptsTypedChar('x'));
    EXPECT_FALSE(w.spin->AcceptsTypedChar(QChar(13)));
    EXPECT_TRUE(w.spin->AcceptsTypedChar(QChar(8)));
    w.spin->SetIntegersOnly(true);
    w.spin->setText("1");
    EXPECT_FALSE(w.spin->AcceptsTypedChar('.'));
}

TEST(TraySpinEdit, VetoedStepChangesNothing) {
    THvSpinEdit spin;
    int clicks = 0;
    long double seen = 0;
    // OnChanging sees the proposed value and may veto it: 0 to 1 is allowed, and 1 to 2 is vetoed.
    spin.OnChanging = [&](THvSpinEdit*, long double v, bool& allow) {
        seen = v;
        allow = v < 2;
    };
    spin.OnButtonClick = [&](THvSpinEdit*, TSpinButtonType) { ++clicks; };
    spin.StepUp(1);
    spin.StepUp(1);
    EXPECT_EQ(spin.text(), QString("1"));
    EXPECT_EQ(double(seen), 2);
    // Only the allowed step reached OnButtonClick.
    EXPECT_EQ(clicks, 1);
    spin.SetMax(5);
    spin.OnChanging = nullptr;
    spin.StepUp(10); // OnChanging would see 11; the value is clamped
    EXPECT_EQ(spin.text(), QString("5"));
}

TEST(TraySpinEdit, ReadOnlyHidesTheButtonsAndRefusesSteps) {
    THvSpinEdit spin;
    BeepCounter beeps;
    spin.SetReadOnly(true);
    // Read-only hides the buttons and gives the text its whole width, with no right margin.
    EXPECT_FALSE(spin.SpinButtons()->isVisibleTo(&spin));
    EXPECT_EQ(spin.textMargins().right(), 0);
    spin.StepUp(1);
    EXPECT_EQ(spin.text(), QString("0"));
    // A step while read-only is refused with a beep.
    EXPECT_EQ(beeps.count, 1);
    spin.SetReadOnly(false);
    EXPECT_TRUE(spin.SpinButtons()->isVisibleTo(&spin));
    // The right margin is the buttons' width plus 2.
    EXPECT_EQ(spin.textMargins().right(), spin.SpinButtons()->width() + 2);
}

TEST(TraySpinEdit, ButtonsSitInsideTheFrameAndTheTextLeavesThemRoom) {
    THvSpinEdit spin;
    spin.resize(80, 24);
    // The geometry is checked after show because a hidden widget gets its resize event only then.
    spin.show(); // a hidden widget gets its resize event when shown
    // (W - Wb - 4, 0, Wb, H - 4) in client coordinates, inside the
    // two-pixel frame.
    EXPECT_EQ(spin.SpinButtons()->geometry(), QRect(80 - 17 - 4 + 2, 2, 17, 20));
    // With the default button width of 17, the margin is 17 + 2 = 19, and the edit rect is the 61
    // pixels left of it.
    EXPECT_EQ(spin.textMargins().right(), 19);
    EXPECT_EQ(spin.GetEditRect(), Rect(0, 0, 80 - 19, 24));
    spin.SetButtonWidth(20);
    EXPECT_EQ(spin.SpinButtons()->width(), 20);
    // Width 20 moves the buttons to 80 - 20 - 4 + 2 = 58.
    EXPECT_EQ(spin.SpinButtons()->x(), 80 - 20 - 4 + 2);
    spin.SetOrientation(orHorizontal);
    // Horizontal puts the two buttons side by side: 2 × 20.
    EXPECT_EQ(spin.SpinButtons()->width(), 40);
}

TEST(TraySpinEdit, TheButtonsShowTheArrowWhileTheTextShowsTheIBeam) {
    SpinWindow w;
    w.show();
    // Point (20, 12) lies in the text, left of the buttons, which start at x 61 in an 80-pixel
    // edit.
    QTest::mouseMove(w.window->windowHandle(), w.spin->mapTo(w.window.get(), QPoint(20, 12)));
    EXPECT_EQ(w.spin->cursor().shape(), Qt::IBeamCursor);
    EXPECT_EQ(w.spin->ButtonOf(sbUp)->cursor().shape(), Qt::ArrowCursor);
    EXPECT_EQ(w.spin->ButtonOf(sbDown)->cursor().shape(), Qt::ArrowCursor);
}

TEST(TraySpinEdit, ClickingTheButtonsSteps) {
    SpinWindow w;
    w.show();
    auto* up = w.spin->ButtonOf(sbUp);
    auto* down = w.spin->ButtonOf(sbDown);
    EXPECT_EQ(up->Style(), cbsUp);
    EXPECT_EQ(down->Style(), cbsDown);
    // Two steps up and one down from 0: 1.
    QTest::mouseClick(up, Qt::LeftButton, {}, QPoint(3, 3));
    QTest::mouseClick(up, Qt::LeftButton, {}, QPoint(3, 3));
    QTest::mouseClick(down, Qt::LeftButton, {}, QPoint(3, 3));
    EXPECT_EQ(w.spin->text(), QString("1"));
    EXPECT_TRUE(w.spin->hasFocus()); // the press focused the edit first
}

TEST(TraySpinButtons, LayoutOrientationAndDirection) {
    THvSpinButtons sb;
    // Vertical, 16 wide by default; with 25 rows the up button gets the top 12 and the down button
    // the 13 below.
    EXPECT_EQ(sb.size(), QSize(16, 25));
    auto l = sb.LayoutFor(16, 25);
    EXPECT_EQ(l.upRight, QRect(0, 0, 16, 12));
    EXPECT_EQ(l.downLeft, QRect(0, 12, 16, 13));
    sb.SetOrientation(orHorizontal);
    EXPECT_EQ(sb.width(), 32);
    // Horizontal, 33 wide: down-left gets 16 on the left and up-right the remaining 17 on the
    // right.
    l = sb.LayoutFor(33, 10);
    EXPECT_EQ(l.upRight, QRect(16, 0, 17, 10));
    EXPECT_EQ(l.downLeft, QRect(0, 0, 16, 10));
    sb.SetDirection(sdLeftRight);
    EXPECT_EQ(sb.UpRightButton()->Style(), cbsRight);
    EXPECT_EQ(sb.DownLeftButton()->Style(), cbsLeft);
    // A glyph replaces the arrow (style cbsNone) and is stored only for the button given it;
    // clearing it brings the direction's arrow back.
    sb.SetGlyphUpRight(Surface(32, 16));
    EXPECT_EQ(sb.UpRightButton()->Style(), cbsNone);
    EXPECT_TRUE(sb.IsStored("GlyphUpRight"));
    EXPECT_FALSE(sb.IsStored("GlyphDownLeft"));
    sb.SetGlyphUpRight(std::nullopt);
    EXPECT_EQ(sb.UpRightButton()->Style(), cbsRight);
}

// A stand-alone pair takes its parent's colour onto both faces until it is
// given one of its own.
TEST(TraySpinButtons, ParentColorPaintsTheFacesInTheParentsColour) {
    THvPanel panel;
    panel.SetColor(clYellow);
    auto* sb = new THvSpinButtons(&panel);
    // A new pair follows its parent, and neither colour property is stored while it does.
    EXPECT_TRUE(sb->ParentColor());
    EXPECT_FALSE(sb->IsStored("Color"));
    EXPECT_FALSE(sb->IsStored("ParentColor"));
    // (3, 3) is inside the bevel and beside the arrow on both buttons.
    EXPECT_EQ(RenderControl(sb->UpRightButton()).pixel(3, 3), clYellow);
    EXPECT_EQ(RenderControl(sb->DownLeftButton()).pixel(3, 3), clYellow);
    // The pair follows a later change of the panel's colour.
    panel.SetColor(clRed);
    EXPECT_EQ(sb->Color(), clRed);
    EXPECT_EQ(RenderControl(sb->DownLeftButton()).pixel(3, 3), clRed);

    // Its own colour ends ParentColor and stores both properties; from then on the panel's blue is
    // ignored until SetParentColor(true) takes it again.
    sb->SetColor(clWhite);
    EXPECT_FALSE(sb->ParentColor());
    EXPECT_TRUE(sb->IsStored("Color"));
    EXPECT_TRUE(sb->IsStored("ParentColor"));
    panel.SetColor(clBlue);
    EXPECT_EQ(RenderControl(sb->UpRightButton()).pixel(3, 3), clWhite);
    sb->SetParentColor(true);
    EXPECT_EQ(RenderControl(sb->UpRightButton()).pixel(3, 3), clBlue);

    // A parent outside the control set lends its background colour.
    QWidget plain;
    QPalette p = plain.palette();
    p.setColor(plain.backgroundRole(), QColor(0x12, 0x34, 0x56));
    plain.setPalette(p);
    // On a plain QWidget the pair reads the colour of the parent's background role, and follows a
    // later palette change.
    auto* onPlain = new THvSpinButtons(&plain);
    EXPECT_EQ(onPlain->Color(), TColor(RGB(0x12, 0x34, 0x56)));
    p.setColor(plain.backgroundRole(), QColor(0x65, 0x43, 0x21));
    plain.setPalette(p);
    EXPECT_EQ(RenderControl(onPlain->UpRightButton()).pixel(3, 3), TColor(RGB(0x65, 0x43, 0x21)));
}

TEST(TraySpinButtons, RepeatClicksAfterTheInitialDelay) {
    ShownWindow w;
    auto* sb = new THvSpinButtons(w.window.get());
    w.show();
    int ups = 0;
    QObject::connect(sb, &THvSpinButtons::UpRightClick, [&] { ++ups; });
    auto* up = sb->UpRightButton();
    QTest::mousePress(up, Qt::LeftButton, {}, QPoint(2, 2));
    // The press starts the repeat timer with a 400 ms initial delay.
    ASSERT_NE(up->RepeatTimer(), nullptr);
    EXPECT_TRUE(up->RepeatTimer()->isActive());
    EXPECT_EQ(up->RepeatTimer()->interval(), 400);
    // Calling the timer's timeout through invokeMethod runs one repeat at once, without waiting;
    // after the first repeat the interval drops to 100 ms.
    QMetaObject::invokeMethod(up->RepeatTimer(), "timeout"); // the first repeat
    EXPECT_EQ(ups, 1);
    EXPECT_EQ(up->RepeatTimer()->interval(), 100);
    QMetaObject::invokeMethod(up->RepeatTimer(), "timeout");
    EXPECT_EQ(ups, 2);
    QTest::mouseRelease(up, Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_EQ(ups, 3); // the release inside adds one
    // The release stops the repeats.
    EXPECT_FALSE(up->RepeatTimer()->isActive());
}

TEST(TraySpinEdit, ColourChangesReachTheSpinButtons) {
    THvSpinEdit spin;
    EXPECT_EQ(spin.SpinButtons()->Color(), spin.Color());
    spin.SetColor(clYellow);
    // The edit's colour reaches the pair and each of its buttons.
    EXPECT_EQ(spin.SpinButtons()->Color(), clYellow);
    EXPECT_EQ(spin.ButtonOf(sbUp)->Color(), clYellow);
    EXPECT_EQ(spin.ButtonOf(sbDown)->Color(), clYellow);
    // A flat button's face shows it.
    spin.SetFlatButtons(true);
    THvControlButton* up = spin.ButtonOf(sbUp);
    EXPECT_EQ(RenderControl(up).pixel(1, 1), clYellow);
    // So does the colour the edit takes by its state.
    spin.setEnabled(false);
    // Disabling the edit gives it clBtnFace, and the pair follows.
    EXPECT_EQ(spin.SpinButtons()->Color(), clBtnFace);
}

TEST(TraySpinEdit, GlyphPropertiesAreTheSpinButtonsOwn) {
    THvSpinEdit spin;
    Surface glyph(16, 8, TColor(0xFF00FF));
    glyph.setPixel(3, 3, clNavy);
    EXPECT_FALSE(spin.IsStored("ButtonUpGlyph"));
    // A glyph by default holds two cells (ButtonUpNumGlyphs 2), so the 16 × 8 glyph is two 8 × 8
    // cells; with one cell, the whole 16 × 8 is the cell.
    spin.SetButtonUpGlyph(glyph);
    THvControlButton* up = spin.ButtonOf(sbUp);
    EXPECT_EQ(up->Glyph().width(), 16);
    EXPECT_EQ(up->Style(), cbsNone);
    EXPECT_EQ(spin.ButtonUpGlyph().pixel(3, 3), clNavy);
    EXPECT_TRUE(spin.IsStored("ButtonUpGlyph"));
    EXPECT_TRUE(spin.IsStored("ButtonUpNumGlyphs"));
    EXPECT_EQ(spin.ButtonUpNumGlyphs(), 2);
    spin.SetButtonUpNumGlyphs(1);
    EXPECT_EQ(up->NumGlyphs(), 1);
    EXPECT_EQ(up->GlyphCellSize(), (TPoint{16, 8}));

    // By name, as a form stream sets them.
    QImage down(12, 6, QImage::Format_RGB32);
    down.fill(Qt::white);
    // setProperty returns true only for a declared property, so these ASSERTs check that the names
    // exist.
    ASSERT_TRUE(spin.setProperty("ButtonDownGlyph", down));
    ASSERT_TRUE(spin.setProperty("ButtonDownNumGlyphs", 3));
    EXPECT_EQ(spin.ButtonOf(sbDown)->Glyph().width(), 12);
    EXPECT_EQ(spin.ButtonOf(sbDown)->NumGlyphs(), 3);
    EXPECT_EQ(spin.property("ButtonDownGlyph").value<QImage>().size(), QSize(12, 6));
    EXPECT_TRUE(spin.IsStored("ButtonDownGlyph"));

    // No glyph: the arrow of the button's role again.
    spin.SetDirection(sdLeftRight);
    spin.SetButtonUpGlyph(std::nullopt);
    // An empty QImage set by name clears the glyph, like std::nullopt, and ButtonDownNumGlyphs is
    // no longer stored even though it was set to 3.
    spin.setProperty("ButtonDownGlyph", QImage());
    EXPECT_EQ(up->Style(), cbsRight);
    EXPECT_EQ(spin.ButtonOf(sbDown)->Style(), cbsLeft);
    EXPECT_FALSE(spin.IsStored("ButtonUpGlyph"));
    EXPECT_FALSE(spin.IsStored("ButtonDownNumGlyphs"));
}
