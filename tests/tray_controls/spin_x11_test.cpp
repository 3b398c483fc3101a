// The spin edit's key filter against the editing keys that only X11's key
// scheme binds (the X11, KDE and GNOME schemes alike): Ctrl+K deletes to the
// end of the line, Ctrl+U the whole line, Ctrl+D the character after the
// caret. The offscreen platform binds none of them, so these rows run on
// Qt's xcb platform, on an Xvfb server of their own (a display the server
// picks; no window manager), and the keys are typed through that server.
// Each row first shows that the key edits a plain line edit here, then that
// the spin edit takes it only with AllowKeyEdit.
#include "HvSpnEdt.h"
#include "widget_support.h"
#include "x11_tray_host.h"

#include <QApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QLocale>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

using namespace hv;

namespace {

test_support::x11_tray_host g_host;

struct XWindow {
    std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
    THvSpinEdit* spin = new THvSpinEdit(window.get());
    QLineEdit* plain = new QLineEdit(window.get());
    XWindow() {
        window->resize(200, 100);
        spin->setGeometry(10, 10, 80, 24);
        plain->setGeometry(10, 50, 80, 24);
    }
    // No window manager: the window is activated by the program itself.
    void show() {
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitFor([this] { return window->isActiveWindow(); }, 5000));
    }
};

// Counts the releases of one key that reach a widget.
class KeyReleases : public QObject {
  public:
    KeyReleases(QWidget* w, Qt::Key key) : w_(w), key_(key) { w_->installEventFilter(this); }
    ~KeyReleases() override { w_->removeEventFilter(this); }
    int count() const { return count_; }

  protected:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::KeyRelease && static_cast<QKeyEvent*>(e)->key() == key_) ++count_;
        return false;
    }

  private:
    QWidget* w_;
    Qt::Key key_;
    int count_ = 0;
};

// The X server's keyboard, on a connection of the test's own: key press and
// release events sent to a window, which Qt's xcb platform turns into key
// events as it does a real keyboard's (the key, the modifiers of the event's
// state, the text of the server's keymap).
class Keyboard {
  public:
    Keyboard() : c_(xcb_connect(nullptr, nullptr)) {
        if (xcb_connection_has_error(c_) != 0) return;
        const xcb_setup_t* setup = xcb_get_setup(c_);
        root_ = xcb_setup_roots_iterator(setup).data->root;
        min_ = setup->min_keycode;
        const int codes = setup->max_keycode - setup->min_keycode + 1;
        xcb_get_keyboard_mapping_reply_t* map = xcb_get_keyboard_mapping_reply(
            c_, xcb_get_keyboard_mapping(c_, min_, static_cast<uint8_t>(codes)), nullptr);
        if (map == nullptr) return;
        per_code_ = map->keysyms_per_keycode;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
        keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(map));
        std::free(map);
    }
    ~Keyboard() { xcb_disconnect(c_); }
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;
    bool ok() const { return root_ != 0 && per_code_ > 0; }

    // Ctrl with the letter, typed into the focus widget of w's window; true
    // once w has seen the key's release.
    bool ControlChord(QWidget* w, Qt::Key letter) {
        // The keysyms of the small letters are their ASCII codes.
        const xcb_keycode_t code = KeyCode(static_cast<xcb_keysym_t>('a' + (letter - Qt::Key_A)));
        if (code == 0) {
            ADD_FAILURE() << "no key of the server's keymap types the letter";
            return false;
        }
        const KeyReleases released(w, letter);
        const auto window = static_cast<xcb_window_t>(w->window()->winId());
        for (const uint8_t type : {XCB_KEY_PRESS, XCB_KEY_RELEASE}) {
            xcb_key_press_event_t e;
            std::memset(&e, 0, sizeof e);
            e.response_type = type;
            e.detail = code;
            e.time = XCB_CURRENT_TIME;
            e.root = root_;
            e.event = window;
            e.state = XCB_MOD_MASK_CONTROL;
            e.same_screen = 1;
            xcb_send_event(c_, 0, window,
                           type == XCB_KEY_PRESS ? XCB_EVENT_MASK_KEY_PRESS
                                                 : XCB_EVENT_MASK_KEY_RELEASE,
                           reinterpret_cast<const char*>(&e));
        }
        xcb_flush(c_);
        return QTest::qWaitFor([&] { return released.count() > 0; }, 5000);
    }

  private:
    xcb_keycode_t KeyCode(xcb_keysym_t sym) const {
        for (size_t i = 0; per_code_ > 0 && i < keysyms_.size(); ++i)
            if (keysyms_[i] == sym) return static_cast<xcb_keycode_t>(min_ + i / per_code_);
        return 0;
    }

    xcb_connection_t* c_;
    xcb_window_t root_ = 0;
    xcb_keycode_t min_ = 0;
    size_t per_code_ = 0;
    std::vector<xcb_keysym_t> keysyms_;
};

} // namespace

struct BoundKeyCase {
    const char* name;
    Qt::Key letter;                    // with Ctrl
    QKeySequence::StandardKey binding; // what the key is bound to here
    const char* edited;                // "125", caret after the 1, once it acted
};

void PrintTo(const BoundKeyCase& c, std::ostream* os) {
    *os << c.name;
}

class TraySpinBoundKeys : public ::testing::TestWithParam<BoundKeyCase> {
  protected:
    void SetUp() override {
        if (!g_host.skip_reason().empty()) GTEST_SKIP() << g_host.skip_reason();
        ASSERT_TRUE(g_host.start_error().empty()) << g_host.start_error();
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        ASSERT_TRUE(QKeySequence::keyBindings(GetParam().binding)
                        .contains(QKeySequence(Qt::ControlModifier | GetParam().letter)))
            << "the key scheme here does not bind the key";
        keyboard_ = std::make_unique<Keyboard>();
        ASSERT_TRUE(keyboard_->ok()) << "no connection to the test's X server";
        ASSERT_NO_FATAL_FAILURE(w_.show());
        // The key is bound here: it edits a plain line edit.
        w_.plain->setText(QStringLiteral("125"));
        w_.plain->setFocus();
        w_.plain->setCursorPosition(1);
        ASSERT_TRUE(keyboard_->ControlChord(w_.plain, GetParam().letter));
        ASSERT_EQ(w_.plain->text().toStdString(), GetParam().edited)
            << "the key does not edit a line edit here";
    }
    // "125" typed into the spin edit, key editing then set as asked, the
    // caret after the 1, and the chord.
    std::string SpinTextAfterChord(bool allowKeyEdit) {
        w_.spin->SetAllowKeyEdit(true);
        w_.spin->setFocus();
        w_.spin->selectAll();
        QTest::keyClicks(w_.spin, "125");
        EXPECT_EQ(w_.spin->text().toStdString(), "125");
        w_.spin->SetAllowKeyEdit(allowKeyEdit);
        w_.spin->setCursorPosition(1);
        EXPECT_TRUE(keyboard_->ControlChord(w_.spin, GetParam().letter));
        return w_.spin->text().toStdString();
    }
    XWindow w_;
    std::unique_ptr<Keyboard> keyboard_;
    BeepCounter beeps_;
};

TEST_P(TraySpinBoundKeys, WithoutKeyEditTheTextStays) {
    EXPECT_EQ(SpinTextAfterChord(false), "125");
}

TEST_P(TraySpinBoundKeys, WithKeyEditTheKeyEdits) {
    EXPECT_EQ(SpinTextAfterChord(true), GetParam().edited);
}

INSTANTIATE_TEST_SUITE_P(
    X11KeyScheme, TraySpinBoundKeys,
    ::testing::Values(BoundKeyCase{"CtrlK", Qt::Key_K, QKeySequence::DeleteEndOfLine, "1"},
                      BoundKeyCase{"CtrlU", Qt::Key_U, QKeySequence::DeleteCompleteLine, ""},
                      BoundKeyCase{"CtrlD", Qt::Key_D, QKeySequence::Delete, "15"}),
    [](const ::testing::TestParamInfo<BoundKeyCase>& info) {
        return std::string(info.param.name);
    });

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    g_host.start_display("320x200x24");
    // Qt's own key scheme for X11, not a platform theme plug-in's, and no
    // session bus of whoever runs the test.
    ::unsetenv("QT_QPA_PLATFORMTHEME");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("QT_QPA_PLATFORM", g_host.running() ? "xcb" : "offscreen");
    int rc = 0;
    {
        QApplication app(argc, argv);
        QLocale::setDefault(QLocale::c());
        rc = RUN_ALL_TESTS();
    }
    g_host.stop();
    return rc;
}
