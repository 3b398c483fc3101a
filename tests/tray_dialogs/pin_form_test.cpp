// The PIN dialog: what it accepts as a new PIN and the language file's
// messages for what it refuses, its keys and counters, the default-PIN
// prompt (over a fake module whose token reports "PIN to be changed") and the
// change dialog's place as the only one open.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QTest>

#include "CerMgrApis.h"
#include "HvButton.h"
#include "HvEdit.h"
#include "HvPanel.h"
#include "ProjectBase.h"
#include "dialog_test_support.h"
#include "upinsetfrm.h"

using namespace pruvell;
using dialogtest::box;
using dialogtest::lines_of;

namespace {

// Fixture for the dialog tests. Each test gets its own user directories and a message log under
// their root, and English texts are loaded. Teardown releases any loaded module, drops the log
// variable and resets the texts, so no test sees another's state.
class PinForm : public ::testing::Test {
  protected:
    // The log path must be in the environment before any dialog shows a box, because the tests
    // read the boxes back from this file with lines_of.
    void SetUp() override {
        messages_ = dirs_.root() + "/messages";
        setenv("TAVREL_MESSAGE_LOG", messages_.c_str(), 1);
        // English texts are loaded so that Text(key), and the captions compared below, resolve to
        // the strings the assertions spell out.
        dialogtest::load_english(dirs_.root());
    }
    void TearDown() override {
        (void)uninit_pkcs11();
        unsetenv("TAVREL_MESSAGE_LOG");
        ResetTexts();
    }
    // Waits until the window is active, so that focus changes and key clicks sent by the tests
    // reach its boxes. The ASSERT in this void helper returns only from the helper, so a caller
    // goes on after a failed wait.
    static void show(QWidget* w) {
        w->show();
        QApplication::setActiveWindow(w);
        ASSERT_TRUE(QTest::qWaitForWindowActive(w));
    }
    traytest::user_dirs dirs_;
    std::string messages_;
};

// One parameter row: the new PIN and its confirmation, the kind of box expected (nullptr when the
// PIN is accepted) and the key for its text.
struct new_pin_case {
    const char* name;
    const char* pin1;
    const char* pin2;
    const char* kind; // the box shown, or nullptr: accepted
    const char* key;  // its text
    // The token's minimum PIN length handed to the form. Only too_short raises it, to 8; the
    // form's maximum is always 32.
    uint32_t token_min = 4;
};
// Makes gtest print the row's name instead of the struct's bytes in failure messages.
void PrintTo(const new_pin_case& c, std::ostream* os) {
    *os << c.name;
}

// Any character the user can type is taken: the token alone sets the rule.
const new_pin_case new_pin_cases[] = {
    {"accepted", "Abcd1234", "Abcd1234", nullptr, nullptr},
    {"shortest_the_token_takes", "1234", "1234", nullptr, nullptr},
    {"longest_the_token_takes", "abcdefgh12345678ABCDEFGH!@#$%^&*",
     "abcdefgh12345678ABCDEFGH!@#$%^&*", nullptr, nullptr},
    {"punctuation", "Abcd-1234!", "Abcd-1234!", nullptr, nullptr},
    {"blank", "Abcd 1234", "Abcd 1234", nullptr, nullptr},
    {"letter_outside_ascii", "Pässwort12", "Pässwort12", nullptr, nullptr},
    {"digit_outside_ascii", "abcd١٢٣٤", "abcd١٢٣٤", nullptr, nullptr},
    {"confirmation_differs", "Abcd1234", "Abcd1235", "question", "S_PIN_equal"},
    {"differing_lengths_are_a_mismatch_first", "Abcd12", "Abcd1234", "question", "S_PIN_equal"},
    {"too_short", "Abc1234", "Abc1234", "information", "(8--32)", 8},
    // 11 characters the box takes, 33 bytes for the token, whose limit
    // counts the bytes of the PIN (PKCS#11 v2.20 ulMaxPinLen).
    {"more_bytes_than_the_token_takes", "密码密码密码密码密码密", "密码密码密码密码密码密",
     "information", "(4--32)"},
};

class NewPin : public PinForm, public ::testing::WithParamInterface<new_pin_case> {};

} // namespace

TEST_P(NewPin, is_accepted_or_refused_with_the_language_files_message) {
    const new_pin_case& c = GetParam();
    // Maximum 32, the row's minimum, and mode 0, which is the change mode shown by
    // both_modes_show_their_texts.
    TUPinSetForm form(nullptr, 32, c.token_min, 0);
    show(&form);
    // A fixed old PIN of 8 characters, so that only the new PIN decides the outcome.
    form.edtUPin->setText(QStringLiteral("58204716"));
    form.edtNewUPin1->setText(QString::fromUtf8(c.pin1));
    form.edtNewUPin2->setText(QString::fromUtf8(c.pin2));
    // Checks the box kept every character. The 32-character row would be cut by any limit below
    // 32, and the 11 Chinese characters fit because the box counts characters, not bytes.
    ASSERT_EQ(form.edtNewUPin1->text(), QString::fromUtf8(c.pin1)) << "the box holds it all";
    // Enter in the confirmation box confirms even while OK is disabled for a
    // PIN shorter than the minimum; a click on OK when it is enabled.
    if (form.btnOK->isEnabled())
        QTest::mouseClick(form.btnOK, Qt::LeftButton);
    else
        QTest::keyClick(form.edtNewUPin2, Qt::Key_Return);
    // Accepted: the dialog closes with mrOk and the log stays empty, since no box was shown.
    if (c.kind == nullptr) {
        EXPECT_EQ(form.result(), mrOk);
        EXPECT_FALSE(form.isVisible());
        EXPECT_TRUE(lines_of(messages_).empty());
        return;
    }
    // Refused: the dialog stays open with no result.
    EXPECT_TRUE(form.isVisible()) << "the dialog stays open";
    EXPECT_EQ(form.result(), 0);
    // A key starting with '(' is a length range appended to a fixed sentence, for example
    // "...length requirements!(8--32)" for too_short. Any other key is looked up in the language
    // file, for example S_PIN_equal.
    const QString text =
        c.key[0] == '(' ? QStringLiteral("User PIN code does not meet the length requirements!") +
                              QString::fromLatin1(c.key)
                        : Text(QString::fromLatin1(c.key));
    // Exactly one box is expected, of the row's kind and with that text.
    EXPECT_EQ(lines_of(messages_), std::vector<std::string>{box(c.kind, text)});
}

// The name generator makes each case appear as Cases/NewPin.<row name>.
INSTANTIATE_TEST_SUITE_P(Cases, NewPin, ::testing::ValuesIn(new_pin_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// NewPinLengthRange turns the token's maximum and minimum into the range the dialog enforces. A
// minimum of 0 becomes 1, a maximum above 32767 is capped there, and any pair no PIN can meet
// (maximum 0, or maximum below minimum) gives 8..16.
TEST(PinLengths, the_tokens_own_limits_or_the_stated_range_when_they_hold_no_pin) {
    const struct {
        uint32_t token_max, token_min;
        int min, max;
    } cases[] = {
        {16, 4, 4, 16},
        {32, 4, 4, 32},
        {12, 10, 10, 12},
        {8, 8, 8, 8},
        {16, 0, 1, 16},        // an empty PIN is never taken
        {100000, 6, 6, 32767}, // no more than a box holds
        // Limits that no PIN meets: the range the dialog's text states.
        {0, 0, 8, 16},
        {0, 4, 8, 16},
        {4, 16, 8, 16},
    };
    // Each failure message names the maximum/minimum pair that produced it.
    for (const auto& c : cases) {
        const TPinLengthRange r = NewPinLengthRange(c.token_max, c.token_min);
        EXPECT_EQ(r.min, c.min) << c.token_max << "/" << c.token_min;
        EXPECT_EQ(r.max, c.max) << c.token_max << "/" << c.token_min;
    }
}

TEST_F(PinForm, ok_follows_the_minimum_and_the_boxes_hold_no_more_than_the_maximum) {
    const struct {
        uint32_t max, min;
        int old_max; // the old-PIN box: 16, or the token's maximum when it is longer
    } cases[] = {{16, 8, 16}, {32, 4, 32}};
    for (const auto& c : cases) {
        const int min = static_cast<int>(c.min), max = static_cast<int>(c.max);
        // The first max characters of a 36-character string, so pin is always exactly max long,
        // for example "abcdefghijklmnop" for 16.
        const QString pin = QStringLiteral("abcdefghijklmnopqrstuvwxyz0123456789").left(max);
        TUPinSetForm form(nullptr, c.max, c.min, 0);
        show(&form);
        EXPECT_TRUE(form.btnOK->isEnabled()) << "enabled before the first new-PIN event";
        EXPECT_EQ(form.edtUPin->maxLength(), c.old_max);
        EXPECT_EQ(form.edtNewUPin1->maxLength(), max);
        EXPECT_EQ(form.edtNewUPin2->maxLength(), max);

        // Focus arrives through the event loop, so the test waits for it. Entering the new-PIN box
        // is what disables OK.
        form.edtNewUPin1->setFocus();
        ASSERT_TRUE(dialogtest::wait_for([&] { return form.edtNewUPin1->hasFocus(); }));
        EXPECT_FALSE(form.btnOK->isEnabled()) << max;
        // Label5 counts the characters in the first new-PIN box: with min 8 it reads "8".
        QTest::keyClicks(form.edtNewUPin1, pin.left(min));
        EXPECT_EQ(form.Label5->text(), QString::number(min));
        EXPECT_FALSE(form.btnOK->isEnabled()) << "the confirmation is still empty";
        form.edtNewUPin2->setFocus();
        ASSERT_TRUE(dialogtest::wait_for([&] { return form.edtNewUPin2->hasFocus(); }));
        EXPECT_EQ(form.Label5->text(), QString()) << "the counter is cleared on exit";
        // One character short in the confirmation (7 for min 8) keeps OK disabled, and the eighth
        // character enables it. Label6 counts this box.
        QTest::keyClicks(form.edtNewUPin2, pin.left(min - 1));
        EXPECT_EQ(form.Label6->text(), QString::number(min - 1));
        EXPECT_FALSE(form.btnOK->isEnabled()) << min - 1 << " characters with a minimum of " << min;
        QTest::keyClicks(form.edtNewUPin2, pin.mid(min - 1, 1));
        EXPECT_TRUE(form.btnOK->isEnabled()) << max;

        // Keys typed past the limit are dropped: the box holds pin and the counter reads max, for
        // example "16".
        QTest::keyClicks(form.edtNewUPin2, pin.mid(min) + QStringLiteral("ABCDEFGH"));
        EXPECT_EQ(form.edtNewUPin2->text(), pin);
        EXPECT_EQ(form.Label6->text(), QString::number(max));
    }
}

TEST_F(PinForm, enter_and_down_move_on_and_enter_in_the_confirmation_confirms) {
    TUPinSetForm form(nullptr, 16, 4, 0);
    show(&form);
    form.edtUPin->setFocus();
    ASSERT_TRUE(dialogtest::wait_for([&] { return form.edtUPin->hasFocus(); }));
    // Label4 counts the old PIN's characters, here 3.
    QTest::keyClicks(form.edtUPin, QStringLiteral("abc"));
    EXPECT_EQ(form.Label4->text(), QStringLiteral("3"));
    QTest::keyClick(form.edtUPin, Qt::Key_Return);
    EXPECT_TRUE(form.edtNewUPin1->hasFocus());
    EXPECT_EQ(form.edtUPin->text(), QStringLiteral("abc")) << "Enter is not typed";
    QTest::keyClicks(form.edtNewUPin1, QStringLiteral("Abcd1234"));
    QTest::keyClick(form.edtNewUPin1, Qt::Key_Down);
    EXPECT_TRUE(form.edtNewUPin2->hasFocus());
    QTest::keyClicks(form.edtNewUPin2, QStringLiteral("Abcd1234"));

    // With a minimum of 4, an old PIN of 3 characters makes Enter in the confirmation do nothing.
    // After 4 characters the same key closes the dialog with mrOk.
    QTest::keyClick(form.edtNewUPin2, Qt::Key_Return);
    EXPECT_TRUE(form.isVisible()) << "an old PIN of 3 characters: Enter does nothing";
    form.edtUPin->setText(QStringLiteral("abcd"));
    QTest::keyClick(form.edtNewUPin2, Qt::Key_Return);
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(form.result(), mrOk);
}

TEST_F(PinForm, both_modes_show_their_texts) {
    TUPinSetForm change(nullptr, 16, 4, 0);
    show(&change);
    EXPECT_EQ(change.windowTitle(), QStringLiteral("Change User PIN"));
    EXPECT_EQ(change.Label7->text(), Text(u"P_SetPINInfo"));
    EXPECT_EQ(change.Label1->text(), QStringLiteral("Old User PIN"));
    EXPECT_EQ(change.btnNO->Caption(), QStringLiteral("Cancel(&C)"));
    EXPECT_FALSE(change.Panel2->isVisible());
    // The change mode hides Panel2 and sizes the window to its group box plus 30 on each side.
    EXPECT_EQ(change.width(), change.HvGroupBox1->width() + 30);
    EXPECT_EQ(change.height(), change.HvGroupBox1->height() + 30);
    EXPECT_EQ(change.edtUPin->echoMode(), QLineEdit::Password);
    change.edtUPin->setText(QStringLiteral("5820"));
    change.edtNewUPin1->setText(QStringLiteral("Abcd1234"));
    change.edtNewUPin2->setText(QStringLiteral("Abcd12"));
    dialogtest::keep_picture(&change, "pin_dialog_change.png");

    // Prompt mode shows Panel2 instead of the group box, and the window takes exactly Panel2's
    // size.
    TUPinSetForm prompt(nullptr, 16, 4, TUPinSetForm::prompt_mode);
    prompt.cbDefaultPIN->setChecked(true);
    show(&prompt);
    EXPECT_EQ(prompt.windowTitle(), QStringLiteral("Information"));
    EXPECT_EQ(prompt.lmsg->text(), Text(u"K_DefaultUPINInfo"));
    EXPECT_EQ(prompt.cbDefaultPIN->text(), QStringLiteral("Show this notification next time"));
    EXPECT_EQ(prompt.btn1->Caption(), QStringLiteral("Yes(&Y)"));
    EXPECT_EQ(prompt.btn2->Caption(), QStringLiteral("No(&N)"));
    EXPECT_FALSE(prompt.HvGroupBox1->isVisible());
    EXPECT_EQ(prompt.size(), prompt.Panel2->size());
    dialogtest::keep_picture(&prompt, "pin_dialog_prompt.png");
}

TEST_F(PinForm, an_open_change_dialog_is_brought_forward_instead_of_a_second) {
    TUPinSetForm open(nullptr, 16, 4, 0);
    show(&open);
    // The script's handlers are run in turn on the modal dialogs that open; seen() counts those
    // dialogs.
    dialogtest::modal_script script;
    TQ9Info token;
    token.MaxPinLen = 16;
    token.MinPinLen = 4;
    // With a change dialog already showing, ChangeUserPin returns 0 and opens nothing, so the
    // script sees no dialog.
    EXPECT_EQ(ChangeUserPin(nullptr, 0, token), 0);
    EXPECT_EQ(script.seen(), 0) << "no second dialog";
    EXPECT_TRUE(open.isVisible());
}

TEST_F(PinForm, a_login_that_fails_for_another_reason_than_the_pin_gives_its_code) {
    // No token library: token_login answers "not initialised", which says
    // nothing about the PIN.
    dialogtest::modal_script script;
    // The only handler fills in a valid change and confirms through btnOKClick directly, without
    // clicking the button.
    script.then([](QWidget* w) {
        auto* form = qobject_cast<TUPinSetForm*>(w);
        ASSERT_NE(form, nullptr);
        form->edtUPin->setText(QStringLiteral("58204716"));
        form->edtNewUPin1->setText(QStringLiteral("Abcd1234"));
        form->edtNewUPin2->setText(QStringLiteral("Abcd1234"));
        form->btnOKClick();
    });
    TQ9Info token;
    token.MaxPinLen = 16;
    token.MinPinLen = 4;
    EXPECT_EQ(ChangeUserPin(nullptr, 0, token), 0);
    // ChangeUserPin still returns 0. The box carries the code in decimal from QString::number:
    // 0x0D000001 gives "Set Failed ErrorCode218103809".
    EXPECT_EQ(lines_of(messages_),
              std::vector<std::string>{box("information", QStringLiteral("Set Failed ErrorCode") +
                                                              QString::number(0x0D000001u))});
}

TEST_F(PinForm, cancel_or_an_empty_old_pin_changes_nothing) {
    dialogtest::modal_script script;
    // Handlers are consumed in order: the first ChangeUserPin call is cancelled with Escape, and
    // the second gets a valid new PIN but an empty old PIN.
    script.then([](QWidget* w) { QTest::keyClick(w, Qt::Key_Escape); });
    script.then([](QWidget* w) {
        auto* form = qobject_cast<TUPinSetForm*>(w);
        form->edtNewUPin1->setText(QStringLiteral("Abcd1234"));
        form->edtNewUPin2->setText(QStringLiteral("Abcd1234"));
        form->btnOKClick();
    });
    TQ9Info token;
    token.MaxPinLen = 16;
    token.MinPinLen = 4;
    EXPECT_EQ(ChangeUserPin(nullptr, 0, token), 0);
    EXPECT_EQ(ChangeUserPin(nullptr, 0, token), 0);
    EXPECT_EQ(script.seen(), 2);
    // An empty log means no box was shown for either call.
    EXPECT_TRUE(lines_of(messages_).empty()) << "no token call was made";
}

// The default-PIN prompt, on a fake module whose one token says its user PIN
// is still to be changed.
class DefaultPinPrompt : public PinForm {
  protected:
    // The base SetUp runs first, and HasFatalFailure stops here if it failed, because its ASSERTs
    // only return from it. FAKE_TOKENS is set before init_pkcs11 so the fake module shows its one
    // token, which is then connected at index 0.
    void SetUp() override {
        PinForm::SetUp();
        if (HasFatalFailure()) return;
        setenv("FAKE_TOKENS", "1", 1);
        ASSERT_EQ(init_pkcs11(FAKE_TOKEN_MODULE), 0u);
        uint32_t ids[32], count = 32;
        ASSERT_EQ(token_find(ids, &count), 0u);
        ASSERT_EQ(count, 1u);
        ASSERT_EQ(token_connect(0), 0u);
        token_.MaxPinLen = 16;
        token_.MinPinLen = 8;
    }
    // The variable is dropped before the base teardown releases the module.
    void TearDown() override {
        unsetenv("FAKE_TOKENS");
        PinForm::TearDown();
    }
    // The file CheckDefaultPin writes its record to and ReadConfig reads back below.
    QString config_path() const { return DataDirectory() + QStringLiteral("MgrConfig.ini"); }
    TQ9Info token_;
};

TEST_F(DefaultPinPrompt, unchecked_and_no_is_remembered_and_asks_no_more) {
    // CertDay 12 marks the record, so the stored file can show that this same record was written.
    TConfigInfo config; // DefaultPINMode 1
    config.CertDay = 12;
    bool flag_while_open = false;
    dialogtest::modal_script script;
    script.then([&](QWidget* w) {
        auto* prompt = qobject_cast<TUPinSetForm*>(w);
        ASSERT_NE(prompt, nullptr);
        EXPECT_EQ(prompt->Mode(), TUPinSetForm::prompt_mode);
        EXPECT_TRUE(prompt->cbDefaultPIN->isChecked());
        // Records the open-dialog flag from inside the prompt, while it is showing.
        flag_while_open = PinDialogOpen();
        // The click at (5, 10) unchecks the box, which the DefaultPINMode of 0 checked below bears
        // out. No then answers the prompt.
        QTest::mouseClick(prompt->cbDefaultPIN, Qt::LeftButton, {}, QPoint(5, 10));
        QTest::mouseClick(prompt->btn2, Qt::LeftButton);
    });
    CheckDefaultPin(nullptr, 0, token_, config);
    EXPECT_EQ(script.seen(), 1) << "no change dialog after No";
    EXPECT_TRUE(flag_while_open);
    EXPECT_FALSE(PinDialogOpen());
    // The unchecked box sets DefaultPINMode to 0 both in the caller's record and in the stored
    // file, and the stored CertDay of 12 shows the whole record was written.
    EXPECT_EQ(config.DefaultPINMode, 0);
    TConfigInfo stored;
    ASSERT_EQ(ReadConfig(config_path(), stored), 0);
    EXPECT_EQ(stored.DefaultPINMode, 0);
    EXPECT_EQ(stored.CertDay, 12) << "the main form's record is what is written";

    // With DefaultPINMode 0 the same call returns without any dialog.
    CheckDefaultPin(nullptr, 0, token_, config);
    EXPECT_EQ(script.seen(), 1) << "DefaultPINMode 0: no prompt";
}

TEST_F(DefaultPinPrompt, yes_opens_the_change_dialog_and_cancel_ends_the_loop) {
    TConfigInfo config;
    dialogtest::modal_script script;
    // The first handler answers Yes on the prompt, which opens the change dialog as the second
    // modal.
    script.then([](QWidget* w) {
        QTest::mouseClick(qobject_cast<TUPinSetForm*>(w)->btn1, Qt::LeftButton);
    });
    int change_mode = -1;
    script.then([&](QWidget* w) {
        auto* form = qobject_cast<TUPinSetForm*>(w);
        ASSERT_NE(form, nullptr);
        change_mode = form->Mode();
        // The change dialog's limit comes from token_.MaxPinLen, 16; Cancel on it ends
        // CheckDefaultPin.
        EXPECT_EQ(form->edtNewUPin1->maxLength(), 16);
        QTest::mouseClick(form->btnNO, Qt::LeftButton);
    });
    CheckDefaultPin(nullptr, 0, token_, config);
    EXPECT_EQ(script.seen(), 2);
    EXPECT_EQ(change_mode, 0);
    // The box was never unchecked, so DefaultPINMode keeps its 1, and the flag is cleared once the
    // dialogs are gone.
    EXPECT_EQ(config.DefaultPINMode, 1) << "the box stayed checked";
    EXPECT_FALSE(PinDialogOpen());
}
