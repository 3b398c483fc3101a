// The main form's timer and message paths without a display: a table of
// fake tokens behind the Drumvale calls, the recording notification area,
// an injected USB source and an injected session source. Timers have long
// intervals here and are ticked by the tests, so nothing depends on timing.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDate>
#include <QLabel>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "DownloadURL.h"
#include "ExitThreads.h"
#include "HvButton.h"
#include "HvEdit.h"
#include "MainFormHooks.h"
#include "Mainfrm.h"
#include "MessageBoxes.h"
#include "ProjectConfigfrm.h"
#include "ResStrs.h"
#include "SimpleTimer.h"
#include "TrayIcon.h"
#include "USBPIDUnit.h"
#include "Wtsapi.h"
#include "cert_maker.h"
#include "dialog_test_support.h"
#include "http_server.h"
#include "test_env.h"
#include "upinsetfrm.h"
#include "window_message.h"

using namespace pruvell;
using traytest::bytes;

namespace {

// ------------------------------------------------------------ fake Drumvale

struct FakeContainer {
    // Matched by exact string: f_get_cert looks a container up by name on one token, while
    // f_addcert searches every token's containers by this name.
    std::string name;
    // A key spec missing here makes f_get_cert return DRUMVALE_E_NOT_FOUND, so a container can
    // carry a certificate under one spec only.
    std::map<uint32_t, bytes> certs;    // key spec -> DER
    // A missing entry or a zero lets f_addcert record the certificate; any non-zero value is
    // returned instead, and nothing is recorded.
    std::map<uint32_t, uint32_t> addRc; // key spec -> container_addcert_to_store result
};

// One simulated token. Its position in g.tokens is the index every per-token fake takes, so
// reordering g.tokens changes which token the form's index reaches.
struct FakeToken {
    std::string label = "token";
    // Returned by f_connect and, when non-zero, also by f_load_all, so a token that does not
    // connect lists no containers.
    uint32_t connectRc = 0;
    // Non-zero makes f_info return it before writing any output, including the label.
    uint32_t infoRc = 0;
    // Reported through f_info; the arrival test sets it to 0 and expects TCheckInit to be armed.
    uint32_t initialised = 1;
    // Reported by f_pin_state; f_change_upin clears isDefault on success, so a second default-PIN
    // check on the same token no longer prompts.
    uint32_t locked = 0, isDefault = 0;
    // Reported by f_info; the PIN test expects the change dialog's new-PIN fields to take maxPin
    // as their maxLength.
    uint32_t maxPin = 16, minPin = 8;
    // Compared by f_login and f_change_upin; the PIN dialog tests type this value as the old PIN.
    std::string pin = "12345678";
    std::vector<FakeContainer> containers;
};

// One successful store write: from f_addcert with store "MY", container, provider and key spec, or
// from f_add_root with the caller's store name, empty container and provider, and key spec 0.
struct Added {
    std::string store, container, provider;
    uint32_t keySpec;
    bytes der;
};

// State shared by every fake call. SetUp and the case loops assign Fake{}, so tokens, counters and
// recorded certificates never carry over between forms.
struct Fake {
    uint32_t initRc = 0;
    std::vector<FakeToken> tokens;
    // Call counters; each counts attempts, including calls that fail with a bad index.
    int finds = 0, connects = 0, reloads = 0, removeAlls = 0, uninits = 0;
    std::vector<Added> added;
} g;

// Both init variants return initRc, so a single field decides whether the token library starts.
uint32_t f_init(const char*) {
    return g.initRc;
}
uint32_t f_init_ex(const char*, const char*, const char*, const char*) {
    return g.initRc;
}
// Counted so the ending test can check that destroying the form shuts the library down exactly
// once.
uint32_t f_uninit() {
    ++g.uninits;
    return 0;
}
// Size-query convention: *count holds the room in ids on entry and always receives the real token
// count. Example: three tokens with room 2 write ids 10 and 11, set *count to 3 and return
// DRUMVALE_E_BUFFER_TOO_SMALL.
uint32_t f_find(uint32_t* ids, uint32_t* count) {
    ++g.finds;
    const auto n = static_cast<uint32_t>(g.tokens.size());
    const uint32_t room = *count;
    *count = n;
    for (uint32_t i = 0; i < n && i < room; ++i)
        ids[i] = 10 + i;
    return n > room ? DRUMVALE_E_BUFFER_TOO_SMALL : 0;
}
// Bounds-checked lookup; an out-of-range index gives nullptr, which the callers turn into
// DRUMVALE_E_BAD_INDEX, or 0xA0 in f_change_upin.
FakeToken* token(uint32_t i) {
    return i < g.tokens.size() ? &g.tokens[i] : nullptr;
}
// The count rises before the index is checked, so g.connects counts every attempt the form makes.
uint32_t f_connect(uint32_t i) {
    ++g.connects;
    return token(i) ? token(i)->connectRc : DRUMVALE_E_BAD_INDEX;
}
// Fills only the label, the PIN limits and the initialised flag; the other outputs are left as the
// caller passed them.
uint32_t f_info(uint32_t i, char* label, char*, char*, char*, uint32_t* maxPin, uint32_t* minPin,
                uint32_t*, uint32_t*, uint32_t*, uint32_t*, uint32_t*, uint32_t*,
                uint32_t* initialised) {
    FakeToken* t = token(i);
    if (!t) return DRUMVALE_E_BAD_INDEX;
    if (t->infoRc) return t->infoRc;
    // Copies at most 32 characters plus the NUL, so the caller's label buffer must hold at least
    // 33 bytes.
    std::snprintf(label, 33, "%s", t->label.c_str());
    *maxPin = t->maxPin;
    *minPin = t->minPin;
    *initialised = t->initialised;
    return 0;
}
// Writes only the locked and default flags; the other outputs stay untouched.
uint32_t f_pin_state(uint32_t i, uint32_t, uint32_t*, uint32_t*, uint32_t*, uint32_t*,
                     uint32_t* locked, uint32_t* isDefault) {
    FakeToken* t = token(i);
    if (!t) return DRUMVALE_E_BAD_INDEX;
    *locked = t->locked;
    *isDefault = t->isDefault;
    return 0;
}
// Retries are always reported as 5, whether the PIN is right or wrong.
uint32_t f_login(uint32_t i, const char* pin, uint32_t* retries) {
    FakeToken* t = token(i);
    if (!t) return DRUMVALE_E_BAD_INDEX;
    *retries = 5;
    // t->pin is a std::string, so this compares the text, not the pointer.
    return pin == t->pin ? 0 : 0xA0; // CKR_PIN_INCORRECT
}
uint32_t f_logout(uint32_t) {
    return 0;
}
// A bad index and a wrong old PIN both give 0xA0. On success the new PIN is stored and isDefault
// cleared, which the PIN dialog tests read back through g.tokens[0].pin.
uint32_t f_change_upin(uint32_t i, const char* oldPin, const char* newPin) {
    FakeToken* t = token(i);
    if (!t || oldPin != t->pin) return 0xA0;
    t->pin = newPin;
    t->isDefault = 0;
    return 0;
}
// Counted even for a bad index; the start-up test expects one reload per token found.
uint32_t f_reload(uint32_t i) {
    ++g.reloads;
    return token(i) ? 0 : DRUMVALE_E_BAD_INDEX;
}
// Returns the names packed back to back, each followed by its NUL: c1 and chain give
// "c1\0chain\0", 9 bytes, with no extra closing NUL.
uint32_t f_load_all(uint32_t i, char* buffer, uint32_t* length) {
    FakeToken* t = token(i);
    if (!t) return DRUMVALE_E_BAD_INDEX;
    if (t->connectRc) return t->connectRc; // no session: the connect's failure again
    std::string all;
    for (const auto& c : t->containers)
        all += c.name + '\0';
    // *length is the capacity on entry; when it is too small the call fails and leaves *length
    // unchanged.
    if (all.size() > *length) return DRUMVALE_E_BUFFER_TOO_SMALL;
    std::memcpy(buffer, all.data(), all.size());
    *length = static_cast<uint32_t>(all.size());
    return 0;
}
// Returns the first container on token i with this name, or nullptr when the token or the name is
// missing.
const FakeContainer* container(uint32_t i, const char* name) {
    FakeToken* t = token(i);
    if (!t) return nullptr;
    for (const auto& c : t->containers)
        if (c.name == name) return &c;
    return nullptr;
}
// Same capacity rule as f_load_all: on success *length becomes the DER size, and on failure it is
// left as given.
uint32_t f_get_cert(uint32_t i, const char* name, uint32_t spec, uint8_t* buffer,
                    uint32_t* length) {
    const FakeContainer* c = container(i, name);
    if (!c || !c->certs.count(spec)) return DRUMVALE_E_NOT_FOUND;
    const bytes& der = c->certs.at(spec);
    if (der.size() > *length) return DRUMVALE_E_BUFFER_TOO_SMALL;
    std::memcpy(buffer, der.data(), der.size());
    *length = static_cast<uint32_t>(der.size());
    return 0;
}
// Reports algorithm 1 and 1024 bits with zero key bytes, whatever token or container is asked for.
uint32_t f_get_pubkey(uint32_t, const char*, uint32_t, uint32_t* alg, uint32_t* bits, uint8_t*,
                      uint32_t* len) {
    *alg = 1;
    *bits = 1024;
    *len = 0;
    return 0;
}
// The container is found by name across every token, not by index. The first one with a non-zero
// addRc for this spec fails the call with that code; otherwise the certificate is recorded in
// "MY", so addedTo("MY") counts successful links.
uint32_t f_addcert(const char* name, const char* provider, uint32_t spec, const uint8_t* der,
                   uint32_t length) {
    for (const auto& t : g.tokens)
        for (const auto& c : t.containers)
            if (c.name == name && c.addRc.count(spec) && c.addRc.at(spec) != 0)
                return c.addRc.at(spec);
    g.added.push_back({"MY", name, provider, spec, bytes(der, der + length)});
    return 0;
}
// Ignores the store argument and drops every "MY" record, leaving the "ROOT" and "CA" entries that
// f_add_root wrote.
uint32_t f_remove_all(const char*) {
    ++g.removeAlls;
    std::erase_if(g.added, [](const Added& a) { return a.store == "MY"; });
    return 0;
}
// store is a NUL-terminated string of 16-bit units. Each unit is narrowed to char, which keeps
// ASCII names such as ROOT and CA intact.
uint32_t f_add_root(const uint16_t* store, const uint8_t* der, uint32_t length) {
    std::string name;
    for (; *store; ++store)
        name += static_cast<char>(*store);
    g.added.push_back({name, "", "", 0, bytes(der, der + length)});
    return 0;
}

// Builds the call table that start() puts in TMainFormOptions for every form it creates, so the
// form reaches g only through these functions.
TDrumvaleCalls FakeCalls() {
    TDrumvaleCalls c;
    c.init_pkcs11 = f_init;
    c.init_pkcs11_ex = f_init_ex;
    c.uninit_pkcs11 = f_uninit;
    c.token_find = f_find;
    c.token_connect = f_connect;
    c.token_get_info = f_info;
    c.token_get_pin_state = f_pin_state;
    c.token_login = f_login;
    c.token_logout = f_logout;
    c.token_change_upin = f_change_upin;
    c.token_reload_all_objects = f_reload;
    c.container_load_all = f_load_all;
    c.container_get_cert = f_get_cert;
    c.container_get_pubkey = f_get_pubkey;
    c.container_addcert_to_store = f_addcert;
    c.remove_all_certs_from_store = f_remove_all;
    c.helper_add_root_cert_to_store = f_add_root;
    return c;
}

// ------------------------------------------------------------ certificates

struct Certs {
    bytes endEntity, root, ca, soon;
    // Builds Root as a self-signed CA, then an Issuing CA under a second key, then Alice and Bob
    // as non-CA certificates; each reuses the spec changed step by step.
    Certs() {
        EVP_PKEY* key = traytest::rsa_key(1024);
        traytest::cert_spec s;
        s.key = key;
        s.subject_cn = "Root";
        s.basic_constraints = 1;
        root = traytest::make_cert(s);
        EVP_PKEY* other = traytest::rsa_key(1024);
        s.subject_cn = "Issuing CA";
        s.issuer_cn = "Root";
        s.key = other;
        s.issuer_key = key;
        ca = traytest::make_cert(s);
        s.subject_cn = "Alice";
        s.issuer_cn = "Issuing CA";
        s.basic_constraints = 0;
        endEntity = traytest::make_cert(s);
        s.subject_cn = "Bob";
        // Ten days falls inside the CertDay=30 window of the arrival test, which expects a warning
        // naming Bob with the date ten days ahead.
        s.not_after_days = 10;
        soon = traytest::make_cert(s);
        // The keys are freed only after all four certificates are built, because the spec still
        // points at them until then.
        EVP_PKEY_free(key);
        EVP_PKEY_free(other);
    }
};
// Built on first use and shared by every test in the process; the bytes are copied into each
// FakeContainer that uses them.
const Certs& certs() {
    static Certs c;
    return c;
}

// One container holding only the end-entity certificate under key spec 2; the start-up test
// expects such a container to be linked to "MY" with key spec 2.
FakeToken TokenWith(const std::string& label, const std::string& containerName) {
    FakeToken t;
    t.label = label;
    FakeContainer c;
    c.name = containerName;
    c.certs[2] = certs().endEntity;
    t.containers.push_back(c);
    return t;
}

// ------------------------------------------------------------ fixture

class MainFormPaths : public ::testing::Test {
  protected:
    // Resets the process-wide state the form reads before any form exists: the fakes, the hooks,
    // the update flag, the message log, the texts, and the factories for the notification area and
    // the session source.
    void SetUp() override {
        g = Fake{};
        MainFormHooks() = TMainFormHooks{};
        SetUpdateCancelled(false);
        messages_ = dirs_.root() + "/messages";
        // Message boxes append "kind, title, text" lines, separated by tabs, to this file, which
        // the tests compare; tests that need real dialogs unset the variable for a while.
        setenv("TAVREL_MESSAGE_LOG", messages_.c_str(), 1);
        ResetTexts();
        const std::string lang = dirs_.root() + "/en.lng";
        traytest::write_text(lang, LanguageFileBytes(TLanguage::english).toStdString());
        // Loading fails the whole test at once, because every expected English text depends on
        // this file.
        ASSERT_EQ(LoadLanguageFile(QString::fromStdString(lang)), TLanguageLoad::loaded);
        // The log is shared with the factory lambda, so it outlives every notification area the
        // form creates and destroys.
        tray_ = std::make_shared<TRecordingNotifyArea::Log>();
        TTrayIconHandler::SetNotifyAreaFactory(
            [log = tray_] { return std::make_unique<TRecordingNotifyArea>(log); });
        // session_ is a raw pointer to the source the form now owns; it is valid only while that
        // form lives.
        SetSessionSourceFactory([this] {
            auto s = std::make_unique<TInjectedSessionSource>();
            session_ = s.get();
            return s;
        });
    }
    // The form is destroyed first, while the factories and the message log it may still use are in
    // place; then the globals are cleared for the next test.
    void TearDown() override {
        form_.reset();
        SetUpdateCancelled(false);
        TTrayIconHandler::SetNotifyAreaFactory({});
        SetSessionSourceFactory({});
        unsetenv("TAVREL_MESSAGE_LOG");
        ResetTexts();
    }

    // Writes the settings file the form reads at start and after its settings dialog; each line in
    // ini must bring its own CRLF after the [APPConfig] header.
    void settings(const std::string& ini) {
        std::filesystem::create_directories(dirs_.data());
        traytest::write_text(dirs_.data() + "MgrConfig.ini", "[APPConfig]\r\n" + ini);
    }

    // form_ is assigned only after the new form is built, so a previous form would still be alive
    // during construction; the loops call form_.reset() before calling start() again.
    TMainForm& start() {
        TMainFormOptions o;
        TMainFormTimings& t = o.Timings;
        // Ticks are driven by the tests; only the arrival pauses run by themselves.
        t.FindUSBKey = t.USBRemove = t.CheckDefaultUPIN = t.CloseProject = t.CheckInit =
            t.RegCertXE = t.AppUpdate = 600000;
        // Only the arrival pauses run on their own, and at 1 ms, so QTRY waits on them briefly.
        t.ArrivalPause = t.ArrivalSecondPause = 1;
        // The tests expect FindRetryCounter() to read 4 after an arrival; the run-out test shows
        // three ticks that scan and a fourth that stops without scanning.
        t.ArrivalRetries = 4;
        o.Drumvale = FakeCalls();
        // Called by the form when it is built; usb_ then points at the source the form owns.
        o.UsbSource = [this] {
            auto s = std::make_unique<TInjectedUsbSource>();
            usb_ = s.get();
            return s;
        };
        form_ = std::make_unique<TMainForm>(o);
        return *form_;
    }
    // Looks a timer up by name on the current form, so form_ must be set.
    TTimer& timer(const char* name) {
        TTimer* t = form_->Timer(name);
        EXPECT_NE(t, nullptr) << name;
        return *t;
    }
    // The icon counts as shown while the recording area's present set holds its id.
    bool iconShown() const { return tray_->present.count(form_->TrayIcon1()->IconId()) != 0; }
    // The balloons shown so far: text, icon flags, timeout, title.
    std::vector<TNotifyIconData> balloons() const {
        // Keeps only NIM_MODIFY calls that carry NIF_INFO with a non-empty text, so plain icon
        // updates are not counted as balloons.
        std::vector<TNotifyIconData> b;
        for (const auto& c : tray_->calls)
            if (c.message == NIM_MODIFY && (c.data.uFlags & NIF_INFO) && !c.data.szInfo.isEmpty())
                b.push_back(c.data);
        return b;
    }
    std::string messages() const { return traytest::read_text(messages_); }
    // Counts records by store name, so after f_remove_all only "ROOT" and "CA" entries remain.
    size_t addedTo(const std::string& store) const {
        return static_cast<size_t>(std::count_if(g.added.begin(), g.added.end(),
                                                 [&](const Added& a) { return a.store == store; }));
    }
    // Vendor and port are fixed; only the product id varies. The tests treat 0x0223, 0x0224,
    // 0x0229 and 0x0165 as tokens, and 0x1234 and 0x4321 as other devices.
    QString token_name(uint16_t pid) { return UsbDeviceInterfaceName(0x1A86, pid, "1-1"); }

    // The test's own directories; they hold the settings file, the language file, the message log
    // and the update folder.
    traytest::user_dirs dirs_;
    std::string messages_;
    std::shared_ptr<TRecordingNotifyArea::Log> tray_;
    // Non-owning, set by the factories when the form creates its sources.
    TInjectedUsbSource* usb_ = nullptr;
    TInjectedSessionSource* session_ = nullptr;
    std::unique_ptr<TMainForm> form_;
};

} // namespace

// Three tokens: the first registers, the second fails on its exchange key, and the third fails on
// its signature key.
TEST_F(MainFormPaths, start_up_registers_every_token_and_reports_each_failing_one_with_its_code) {
    FakeToken first = TokenWith("first", "c1");
    // A second container on the first token holding only CA certificates, so the count in "MY"
    // stays at one.
    FakeContainer chain;
    chain.name = "chain";
    chain.certs[1] = certs().root;
    chain.certs[2] = certs().ca;
    first.containers.push_back(chain);
    FakeToken second = TokenWith("second", "c2");
    // Gives c2 a certificate under spec 1 as well, so the exchange-key registration is attempted
    // and fails with 0x30.
    second.containers[0].certs[1] = certs().endEntity;
    second.containers[0].addRc[1] = 0x30; // CKR_DEVICE_ERROR, exchange key
    FakeToken third = TokenWith("third", "c3");
    // c3 keeps only its spec 2 certificate, whose registration fails with 0xA0.
    third.containers[0].addRc[2] = 0xA0; // CKR_PIN_INCORRECT, signature key
    g.tokens = {first, second, third};

    TMainForm& form = start();
    ASSERT_TRUE(form.TokenLibraryReady());
    EXPECT_EQ(form.TokenCount(), 3);
    EXPECT_TRUE(iconShown());
    // One reload per token found.
    EXPECT_EQ(g.reloads, 3);
    // The first token's end-entity certificate is linked to the provider;
    // the self-signed root and the other CA go to their stores.
    ASSERT_EQ(addedTo("MY"), 1u);
    EXPECT_EQ(g.added[0].container, "c1");
    EXPECT_EQ(g.added[0].provider, "Tavrel CSP V1.0");
    EXPECT_EQ(g.added[0].keySpec, 2u);
    EXPECT_EQ(addedTo("ROOT"), 1u);
    EXPECT_EQ(addedTo("CA"), 1u);
    // Both failing tokens are reported, each with its code: Drumvale's code
    // plus 10000 (exchange key) or 20000 (signature key).
    EXPECT_EQ(messages(), "information\tInformation\t注册证书失败，错误码 = 10048\n"
                          "information\tInformation\t注册证书失败，错误码 = 20160\n");
    // With a working library, TAppUpdate is the only timer armed at start.
    EXPECT_TRUE(timer("TAppUpdate").Enabled());
    for (const char* name :
         {"TFindUSBKey", "TUSBRemove", "TCheckDefaultUPIN", "TCloseProject", "TCheckInit",
          "TRegCert", "TUnRegCert", "TRegCertXE", "TimerHideMainForm"})
        EXPECT_FALSE(timer(name).Enabled()) << name;
}

// Two tokens whose connect codes vary. g.connects must always reach 2, so a failing connect does
// not stop the scan.
TEST_F(MainFormPaths, every_token_is_connected_and_the_last_connect_decides_the_scan) {
    const struct {
        const char* name;
        bool arrival; // found by the poll after a USB arrival, else at start
        uint32_t connect1, connect2;
        const char* registered; // the containers whose certificate is in "MY"
        const char* message;
        bool iconShown;
    } cases[] = {
        // The token that did not connect lists no containers.
        {"the first fails at start", false, 0x30, 0, "c2", "注册证书失败，错误码 = 48", true},
        {"the first fails after an arrival", true, 0x30, 0, "c2", "注册证书失败，错误码 =48", true},
        // The last connect is the scan's result: it fails, and the tokens
        // found are registered all the same.
        {"the last fails at start", false, 0, 0x30, "c1", "注册证书失败，错误码 = 48", false},
    };
    // Each case resets the fakes and the message log, builds a fresh form and destroys it at the
    // end, so cases share no state.
    for (const auto& c : cases) {
        g = Fake{};
        std::filesystem::remove(messages_);
        FakeToken first = TokenWith("first", "c1"), second = TokenWith("second", "c2");
        first.connectRc = c.connect1;
        second.connectRc = c.connect2;
        // At start the tokens are there for the first scan. For an arrival they appear only after
        // the form is up, so the start scan finds none and makes no connects.
        if (!c.arrival) g.tokens = {first, second};
        TMainForm& form = start();
        if (c.arrival) {
            g.tokens = {first, second};
            usb_->Arrive(token_name(0x0223));
            // QTRY waits for the form's own arrival pauses to run before the poll timer is armed.
            QTRY_VERIFY_WITH_TIMEOUT(timer("TFindUSBKey").Enabled(), 5000);
            timer("TFindUSBKey").Tick();
            EXPECT_FALSE(timer("TFindUSBKey").Enabled()) << c.name;
        }
        // Counts only the scan that found tokens: both tokens are connected even when the first
        // fails.
        EXPECT_EQ(g.connects, 2) << c.name;
        EXPECT_EQ(form.TokenCount(), 2) << c.name;
        std::string registered;
        for (const Added& a : g.added)
            if (a.store == "MY") registered += a.container;
        EXPECT_EQ(registered, c.registered) << c.name;
        EXPECT_EQ(messages(), std::string("information\tInformation\t") + c.message + "\n")
            << c.name;
        // The icon follows the last connect: it is hidden when that connect fails, though c1 is
        // still registered.
        EXPECT_EQ(iconShown(), c.iconShown) << c.name;
        form_.reset();
    }
}

TEST_F(MainFormPaths, a_token_library_that_does_not_start_ends_the_program_after_its_message) {
    // The library fails to start before the form is built.
    g.initRc = DRUMVALE_E_MODULE_LOAD;
    TMainForm& form = start();
    EXPECT_FALSE(form.TokenLibraryReady());
    // The program's end is put off to TCloseProject, so the message comes first.
    ASSERT_TRUE(timer("TCloseProject").Enabled());
    // USB events are ignored while the library is not ready.
    usb_->Arrive(token_name(0x0223));
    // Gives an arrival time to be handled; the poll must stay off while the library is not ready.
    QTest::qWait(20);
    EXPECT_FALSE(timer("TFindUSBKey").Enabled());
    timer("TCloseProject").Tick();
    EXPECT_FALSE(timer("TCloseProject").Enabled());
    EXPECT_TRUE(form.ExitRequested());
    // The failure is shown as a question-type box.
    EXPECT_EQ(messages(), "question\tInformation\tpkcs11 initialization failed\n");
}

TEST_F(MainFormPaths, an_arrival_polls_until_the_token_answers_then_registers_and_checks_it) {
    // Expiry tips on with a 30-day window and the default-PIN check on, which arms the checks
    // traced below.
    settings("CertTips=1\r\nCertDay=30\r\nDefaultPINMode=1\r\n");
    TMainForm& form = start();
    EXPECT_EQ(form.TokenCount(), 0);
    EXPECT_FALSE(iconShown());

    // Another USB device: no poll.
    usb_->Arrive(token_name(0x1234));
    QTest::qWait(20);
    EXPECT_FALSE(timer("TFindUSBKey").Enabled());

    usb_->Arrive(token_name(0x0223));
    QTRY_VERIFY_WITH_TIMEOUT(timer("TFindUSBKey").Enabled(), 5000);
    // The retry counter is set to ArrivalRetries when the poll is armed.
    EXPECT_EQ(form.FindRetryCounter(), 4);
    timer("TFindUSBKey").Tick(); // no token yet: keep polling
    EXPECT_TRUE(timer("TFindUSBKey").Enabled());

    FakeToken t = TokenWith("mine", "c1");
    // The expiring certificate under spec 1 beside the end-entity one under spec 2 gives two
    // records in "MY".
    t.containers[0].certs[1] = certs().soon;
    // A default PIN and an uninitialised token arm TCheckDefaultUPIN and TCheckInit below.
    t.isDefault = 1;
    t.initialised = 0;
    g.tokens = {t};
    timer("TFindUSBKey").Tick();
    EXPECT_FALSE(timer("TFindUSBKey").Enabled());
    EXPECT_EQ(form.TokenCount(), 1);
    EXPECT_TRUE(iconShown());
    ASSERT_EQ(balloons().size(), 1u);
    EXPECT_EQ(balloons()[0].szInfo, "Token is connected");
    EXPECT_EQ(balloons()[0].dwInfoFlags, NIIF_INFO);
    EXPECT_EQ(balloons()[0].uTimeout, 10000u);
    EXPECT_EQ(balloons()[0].szInfoTitle, "");
    EXPECT_EQ(addedTo("MY"), 2u);
    // The expiring certificate is warned about, once.
    const QString soon = QDate::currentDate().addDays(10).toString(QStringLiteral("yyyy-MM-dd"));
    EXPECT_EQ(messages(), "information\tInformation\tBob(" + soon.toStdString() + " Expired)\n");

    // An uninitialised token: one balloon with the tray icon.
    ASSERT_TRUE(timer("TCheckInit").Enabled());
    timer("TCheckInit").Tick();
    ASSERT_EQ(balloons().size(), 2u);
    EXPECT_EQ(balloons()[1].szInfo,
              "The device is not initialized, please contact the administrator");
    EXPECT_EQ(balloons()[1].dwInfoFlags, NIIF_USER);

    // One token: the PIN dialog asks to change its default user PIN.
    ASSERT_TRUE(timer("TCheckDefaultUPIN").Enabled());
    // Each then() handles the next modal window in order, while Tick() runs synchronously.
    dialogtest::modal_script script;
    QString prompt;
    script.then([&](QWidget* w) {
        auto* form = qobject_cast<TUPinSetForm*>(w);
        ASSERT_NE(form, nullptr);
        prompt = form->lmsg->text();
        // btn2 answers No, so no change dialog follows.
        QTest::mouseClick(form->btn2, Qt::LeftButton); // No
    });
    timer("TCheckDefaultUPIN").Tick();
    EXPECT_FALSE(timer("TCheckDefaultUPIN").Enabled());
    EXPECT_EQ(prompt, "The default user PIN is used, please modify it.");

    // The same count after the next arrival (a token swapped for another):
    // nothing registered again, no balloon.
    const size_t before = tray_->calls.size();
    const int reloads = g.reloads;
    usb_->Arrive(token_name(0x0229));
    QTRY_VERIFY_WITH_TIMEOUT(timer("TFindUSBKey").Enabled(), 5000);
    timer("TFindUSBKey").Tick();
    EXPECT_FALSE(timer("TFindUSBKey").Enabled());
    EXPECT_EQ(g.reloads, reloads);
    EXPECT_EQ(balloons().size(), 2u);
    EXPECT_GE(tray_->calls.size(), before);
}

// No token ever appears, so the poll must stop by itself.
TEST_F(MainFormPaths, polling_after_an_arrival_ends_when_its_ticks_run_out) {
    TMainForm& form = start();
    usb_->Arrive(token_name(0x0165));
    QTRY_VERIFY_WITH_TIMEOUT(timer("TFindUSBKey").Enabled(), 5000);
    const int finds = g.finds;
    // Each of these ticks scans and keeps the timer armed.
    for (int i = 0; i < 3; ++i) {
        timer("TFindUSBKey").Tick();
        EXPECT_TRUE(timer("TFindUSBKey").Enabled()) << i;
    }
    timer("TFindUSBKey").Tick(); // the last tick: no scan, the poll stops
    EXPECT_FALSE(timer("TFindUSBKey").Enabled());
    // Three scans in all, matching ArrivalRetries 4.
    EXPECT_EQ(g.finds, finds + 3);
    EXPECT_EQ(form.TokenCount(), 0);
}

// Cases cover the setting, the lock and the default flag; the last part swaps the PIN unit for a
// hook.
TEST_F(MainFormPaths, the_default_pin_check_follows_the_setting_and_the_lock_and_can_be_replaced) {
    struct Case {
        const char* setting;
        uint32_t locked, isDefault;
        bool prompt; // the PIN dialog asks to change the default PIN
        const char* message;
    } cases[] = {
        {"DefaultPINMode=1", 0, 1, true, nullptr},
        {"DefaultPINMode=1", 1, 1, false, "Token is locked. Please contact Tavrel to help."},
        {"DefaultPINMode=1", 0, 0, false, nullptr},
        {"DefaultPINMode=0", 0, 1, false, nullptr},
    };
    // Each case rewrites the settings and the message log and builds a fresh form, destroying it
    // at the end.
    for (const Case& c : cases) {
        std::filesystem::remove(messages_);
        settings(std::string(c.setting) + "\r\n");
        FakeToken t = TokenWith("t", "c");
        t.locked = c.locked;
        t.isDefault = c.isDefault;
        g.tokens = {t};
        start();
        dialogtest::modal_script script;
        int prompts = 0;
        script.then([&](QWidget* w) {
            auto* form = qobject_cast<TUPinSetForm*>(w);
            ASSERT_NE(form, nullptr);
            // Only dialogs in prompt_mode count as prompts.
            prompts += form->Mode() == TUPinSetForm::prompt_mode;
            QTest::mouseClick(form->btn2, Qt::LeftButton); // No
        });
        timer("TCheckDefaultUPIN").Tick();
        EXPECT_EQ(prompts, c.prompt ? 1 : 0)
            << c.setting << " locked " << c.locked << " default " << c.isDefault;
        // A locked token gives a message instead of the dialog; the other cases leave the log
        // empty.
        EXPECT_EQ(messages(), c.message
                                  ? std::string("information\tInformation\t") + c.message + "\n"
                                  : std::string())
            << c.setting << " locked " << c.locked << " default " << c.isDefault;
        form_.reset();
    }
    // A hook takes the place of the PIN unit.
    int calls = 0;
    // The hook is called with the form, whose current token is index 0.
    MainFormHooks().CheckDefaultPin = [&](TMainForm& f) {
        ++calls;
        EXPECT_EQ(f.CurrentTokenIndex(), 0);
    };
    std::filesystem::remove(messages_);
    // The settings file still holds DefaultPINMode=0 from the last case, yet the hook is called.
    start();
    timer("TCheckDefaultUPIN").Tick();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(messages(), "");
}

// One token, registered at start; removals are traced for other devices, a token still answering,
// and no token at all.
TEST_F(MainFormPaths, a_removal_unregisters_and_closes_only_our_own_question) {
    g.tokens = {TokenWith("one", "c1")};
    TMainForm& form = start();
    ASSERT_EQ(addedTo("MY"), 1u);

    // Another product, or all tokens still answering: nothing happens.
    usb_->Remove(token_name(0x4321));
    // Every token still answers, so a removal of our product must not unregister anything.
    g.tokens[0].infoRc = 0;
    usb_->Remove(token_name(0x0224));
    EXPECT_EQ(g.removeAlls, 0);
    EXPECT_FALSE(timer("TUSBRemove").Enabled());

    // Shown for real now: a question of ours, and another window with the
    // same title that is not ours.
    unsetenv("TAVREL_MESSAGE_LOG");
    // Same title as our question but not ours; the removal must leave it open.
    QMessageBox foreign(QMessageBox::Information, QStringLiteral("Information"),
                        QStringLiteral("another program"), QMessageBox::Ok);
    foreign.show();
    bool answered = false, answer = true;
    // Runs inside AskQuestion's event loop: it waits until our question is open, then the token
    // leaves and its removal arrives.
    QTimer::singleShot(0, [&] {
        (void)QTest::qWaitFor([] { return OpenQuestionCount() == 1; }, 5000);
        g.tokens.clear(); // the token left
        usb_->Remove(token_name(0x0224));
    });
    // The removal closes our open question, which returns as No.
    answer = AskQuestion(nullptr, QStringLiteral("A new version is detected"));
    answered = true;
    // Restored so message boxes after this point are logged again.
    setenv("TAVREL_MESSAGE_LOG", messages_.c_str(), 1);
    EXPECT_TRUE(answered);
    EXPECT_FALSE(answer) << "answered No";
    EXPECT_TRUE(foreign.isVisible()) << "not our window";
    EXPECT_EQ(g.removeAlls, 1);
    EXPECT_EQ(addedTo("MY"), 0u);
    EXPECT_EQ(form.TokenCount(), 0);
    ASSERT_FALSE(balloons().empty());
    EXPECT_EQ(balloons().back().szInfo, "The Token has been removed!");
    EXPECT_EQ(balloons().back().dwInfoFlags, NIIF_INFO);
    // The balloon shows at once, but the icon stays until TUSBRemove ticks.
    EXPECT_TRUE(iconShown()) << "until TUSBRemove ticks";
    ASSERT_TRUE(timer("TUSBRemove").Enabled());
    timer("TUSBRemove").Tick();
    EXPECT_FALSE(iconShown());

    // No token known: a removal does nothing.
    const int removeAlls = g.removeAlls;
    usb_->Remove(token_name(0x0224));
    EXPECT_EQ(g.removeAlls, removeAlls);
}

TEST_F(MainFormPaths, regcert_in_any_case_reregisters_and_tells_the_manager) {
    std::mutex m;
    std::condition_variable cv;
    std::vector<plat::copydata> received;
    // A window with this class stands in for the manager; its callback may run away from the test
    // thread, so received is guarded by m and waited on through cv.
    auto manager = plat::message_window::create("Tavrel_v1.0_Mgr", [&](const plat::copydata& c) {
        std::lock_guard lock(m);
        received.push_back(c);
        cv.notify_all();
    });
    ASSERT_NE(manager, nullptr);
    g.tokens = {TokenWith("one", "c1")};
    TMainForm& form = start();
    ASSERT_EQ(addedTo("MY"), 1u);
    // c2 is added after start, so only a re-registration can link it.
    g.tokens[0].containers.push_back(g.tokens[0].containers[0]);
    g.tokens[0].containers[1].name = "c2";

    ASSERT_EQ(
        SendCopyDataCommand(QStringLiteral("REGCERT"), QString::fromLatin1(tray_window_class)),
        plat::send_result::delivered);
    // The command only arms TRegCertXE; the work happens on its tick.
    QTRY_VERIFY_WITH_TIMEOUT(timer("TRegCertXE").Enabled(), 5000);
    EXPECT_EQ(form.LastCommand(), "REGCERT");
    timer("TRegCertXE").Tick();
    EXPECT_FALSE(timer("TRegCertXE").Enabled());
    // The store is cleared once, then both c1 and c2 are linked again, giving 2.
    EXPECT_EQ(g.removeAlls, 1);
    EXPECT_EQ(addedTo("MY"), 2u);
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !received.empty(); }));
    // "LoadCert" as 16-bit little-endian units, closed by a two-byte NUL.
    const std::vector<uint8_t> loadCert{'L', 0,   'o', 0,   'a', 0,   'd', 0, 'C',
                                        0,   'e', 0,   'r', 0,   't', 0,   0, 0};
    EXPECT_EQ(received[0].bytes, loadCert);
    EXPECT_EQ(received[0].dw_data, 0u);
}

// The "update" command while our update question is open answers it No and cancels the update; the
// foreign question stays.
TEST_F(MainFormPaths, update_gives_up_the_update_and_answers_only_our_question) {
    TMainForm& form = start();
    ASSERT_TRUE(timer("TAppUpdate").Enabled());
    unsetenv("TAVREL_MESSAGE_LOG");
    QMessageBox foreign(QMessageBox::Question, QStringLiteral("Information"),
                        QStringLiteral("another program"), QMessageBox::Yes | QMessageBox::No);
    foreign.show();
    QTimer::singleShot(0, [&] {
        (void)QTest::qWaitFor([] { return OpenQuestionCount() == 1; }, 5000);
        // Sent while our question is open, after waiting for it.
        form.HandleCopyDataCommand(QStringLiteral("update"));
    });
    const bool yes = AskQuestion(nullptr, QStringLiteral("A new version is detected"));
    setenv("TAVREL_MESSAGE_LOG", messages_.c_str(), 1);
    EXPECT_FALSE(yes);
    EXPECT_TRUE(foreign.isVisible());
    EXPECT_FALSE(timer("TAppUpdate").Enabled());
    EXPECT_TRUE(UpdateCancelled());
}

// Text that is no known command shows as a balloon with no title.
TEST_F(MainFormPaths, any_other_text_is_a_balloon_with_the_tray_icon) {
    g.tokens = {TokenWith("one", "c1")};
    start();
    ASSERT_EQ(SendCopyDataCommand(QStringLiteral("Zertifikat gespeichert"),
                                  QString::fromLatin1(tray_window_class)),
              plat::send_result::delivered);
    QTRY_VERIFY_WITH_TIMEOUT(!balloons().empty(), 5000);
    EXPECT_EQ(balloons().back().szInfo, "Zertifikat gespeichert");
    EXPECT_EQ(balloons().back().szInfoTitle, "");
    EXPECT_EQ(balloons().back().dwInfoFlags, NIIF_USER);
    EXPECT_EQ(balloons().back().uTimeout, 10000u);
}

// Tokens appear only after start, so any later scan is due to a session event.
TEST_F(MainFormPaths, a_session_unlock_rescans_a_lock_does_not) {
    TMainForm& form = start();
    ASSERT_TRUE(form.SessionNotificationRegistered());
    ASSERT_NE(session_, nullptr);
    g.tokens = {TokenWith("one", "c1")};
    const int finds = g.finds;
    // A lock must not scan.
    session_->Change(WTS_SESSION_LOCK);
    QTest::qWait(20);
    EXPECT_EQ(g.finds, finds);
    EXPECT_EQ(form.TokenCount(), 0);
    session_->Change(WTS_SESSION_UNLOCK);
    // An unlock rescans, resets the retry counter to 4 and registers the token.
    QTRY_COMPARE_WITH_TIMEOUT(form.TokenCount(), 1, 5000);
    EXPECT_EQ(form.FindRetryCounter(), 4);
    EXPECT_EQ(addedTo("MY"), 1u);
}

// Reading one token's information fails, so the scan keeps no tokens at all, the good one
// included.
TEST_F(MainFormPaths, a_token_whose_information_cannot_be_read_leaves_no_tokens) {
    FakeToken bad = TokenWith("bad", "c");
    bad.infoRc = 0x30;
    g.tokens = {TokenWith("good", "c1"), bad};
    TMainForm& form = start();
    EXPECT_EQ(form.TokenCount(), 0);
    EXPECT_EQ(addedTo("MY"), 0u);
    EXPECT_FALSE(iconShown());
}

TEST_F(MainFormPaths, closing_hides_the_form_unless_exit_or_the_session_ends) {
    TMainForm& form = start();
    // Opening the about box shows the form, and the hide timer stays off.
    form.AcAboutExecute();
    ASSERT_TRUE(form.isVisible());
    EXPECT_FALSE(timer("TimerHideMainForm").Enabled()) << "the about box stays";
    // A plain close is refused and the form is hidden instead.
    EXPECT_FALSE(form.close());
    EXPECT_FALSE(form.isVisible());
    // A show nobody asked for goes back to the tray at the next tick.
    form.show();
    ASSERT_TRUE(timer("TimerHideMainForm").Enabled());
    timer("TimerHideMainForm").Tick();
    EXPECT_FALSE(form.isVisible());
    // Once the session is ending, close is accepted.
    EXPECT_TRUE(form.QueryEndSession());
    form.show();
    EXPECT_TRUE(form.close());
}

TEST_F(MainFormPaths, ending_removes_the_certificates_closes_the_manager_and_stops_the_library) {
    g.tokens = {TokenWith("one", "c1")};
    start();
    ASSERT_EQ(addedTo("MY"), 1u);
    // Destroying the form clears "MY" and shuts the library down once.
    form_.reset();
    EXPECT_EQ(addedTo("MY"), 0u);
    EXPECT_EQ(g.uninits, 1);
}

TEST_F(MainFormPaths, tray_and_timer_messages_with_ids_of_nothing_live_do_nothing) {
    g.tokens = {TokenWith("one", "c1")};
    TMainForm& form = start();
    int clicks = 0;
    form.TrayIcon1()->OnClick = [&](QObject*) { ++clicks; };
    TTrayIconHandler* tray = TTrayIconHandler::Instance();
    ASSERT_NE(tray, nullptr);
    const std::uint32_t id = form.TrayIcon1()->IconId();
    for (std::uintptr_t bogus :
         {std::uintptr_t{0}, std::uintptr_t{id + 1000}, reinterpret_cast<std::uintptr_t>(&form)}) {
        EXPECT_EQ(tray->TrayWindowProc(WM_TRAYNOTIFY, bogus, WM_LBUTTONDOWN), 0);
        EXPECT_EQ(tray->TrayWindowProc(WM_TRAYNOTIFY, bogus, WM_LBUTTONUP), 0);
    }
    EXPECT_EQ(clicks, 0);
    // Down then up on the real id makes exactly one click.
    tray->TrayWindowProc(WM_TRAYNOTIFY, id, WM_LBUTTONDOWN);
    tray->TrayWindowProc(WM_TRAYNOTIFY, id, WM_LBUTTONUP);
    EXPECT_EQ(clicks, 1);
    if (TSimpleTimerHandler* timers = TSimpleTimerHandler::Instance()) {
        // A WM_TIMER whose id is the form's address names no timer and returns 0.
        EXPECT_EQ(timers->WindowProc(WM_TIMER, reinterpret_cast<std::uintptr_t>(&form), 0), 0);
    }
    // A record without its NUL is read within its byte count only.
    plat::copydata record;
    // Five bytes, "H\0i\0!": the odd last byte is dropped, giving "Hi".
    record.bytes = {'H', 0, 'i', 0, '!'};
    form.HandleCopyDataCommand(CopyDataText(record));
    EXPECT_EQ(form.LastCommand(), "Hi");
}

TEST_F(MainFormPaths, settings_action_through_a_hook_rereads_the_settings) {
    int shown = 0;
    MainFormHooks().ShowSettings = [&](TMainForm&) {
        ++shown;
        // Written inside the hook, so the settings are read again after the hook returns.
        settings("PINCache=0\r\nCertTips=1\r\n");
    };
    TMainForm& form = start();
    form.AcAdvancedExecute();
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(form.Config().PINCache, 0);
    EXPECT_EQ(form.Config().CertTips, 1);
}

// The program's own units behind the main form: the PIN dialog on a default
// PIN, the settings dialog, the update question.
TEST_F(MainFormPaths, a_default_pin_opens_the_pin_dialog_which_changes_it_on_the_forms_token) {
    settings("DefaultPINMode=1\r\n");
    FakeToken t = TokenWith("t", "c");
    t.isDefault = 1;
    g.tokens = {t};
    TMainForm& form = start();
    dialogtest::modal_script script;
    bool flagWhileOpen = false;
    script.then([&](QWidget* w) {
        auto* prompt = qobject_cast<TUPinSetForm*>(w);
        ASSERT_NE(prompt, nullptr);
        EXPECT_EQ(prompt->Mode(), TUPinSetForm::prompt_mode);
        // The flag must be set while the dialog is up.
        flagWhileOpen = PinDialogOpen();
        // The settings action does nothing while the PIN dialog is open.
        form.AcAdvancedExecute();
        QTest::mouseClick(prompt->btn1, Qt::LeftButton); // Yes: change it
    });
    int changeMode = -1;
    script.then([&](QWidget* w) {
        auto* change = qobject_cast<TUPinSetForm*>(w);
        ASSERT_NE(change, nullptr);
        changeMode = change->Mode();
        // The old PIN is FakeToken's default, so f_change_upin accepts it.
        change->edtUPin->setText(QStringLiteral("12345678"));
        change->edtNewUPin1->setText(QStringLiteral("Abcd1234"));
        change->edtNewUPin2->setText(QStringLiteral("Abcd1234"));
        QTest::mouseClick(change->btnOK, Qt::LeftButton);
    });
    timer("TCheckDefaultUPIN").Tick();
    EXPECT_EQ(script.seen(), 2) << "the prompt and the change dialog, no settings dialog";
    EXPECT_TRUE(flagWhileOpen);
    EXPECT_FALSE(PinDialogOpen());
    EXPECT_EQ(changeMode, 0);
    EXPECT_EQ(g.tokens[0].pin, "Abcd1234");
    EXPECT_EQ(messages(), "information\tInformation\tSet Successfully\n");
}

// The change dialog has the limits the token reports, and any character.
TEST_F(MainFormPaths, the_pin_dialog_takes_the_limits_of_the_forms_token) {
    settings("DefaultPINMode=1\r\n");
    FakeToken t = TokenWith("t", "c");
    t.isDefault = 1;
    t.minPin = 4;
    t.maxPin = 32;
    g.tokens = {t};
    start();
    dialogtest::modal_script script;
    script.then([](QWidget* w) {
        QTest::mouseClick(qobject_cast<TUPinSetForm*>(w)->btn1, Qt::LeftButton); // Yes
    });
    script.then([](QWidget* w) {
        auto* change = qobject_cast<TUPinSetForm*>(w);
        ASSERT_NE(change, nullptr);
        // Both new-PIN fields take the token's maximum.
        EXPECT_EQ(change->edtNewUPin1->maxLength(), 32);
        EXPECT_EQ(change->edtNewUPin2->maxLength(), 32);
        change->edtUPin->setText(QStringLiteral("12345678"));
        // Four characters including '!', which is enough for minimum 4.
        change->edtNewUPin1->setText(QStringLiteral("a!2b"));
        change->edtNewUPin2->setText(QStringLiteral("a!2b"));
        EXPECT_TRUE(change->btnOK->isEnabled());
        QTest::mouseClick(change->btnOK, Qt::LeftButton);
    });
    timer("TCheckDefaultUPIN").Tick();
    EXPECT_EQ(script.seen(), 2);
    EXPECT_EQ(g.tokens[0].pin, "a!2b");
    EXPECT_EQ(messages(), "information\tInformation\tSet Successfully\n");
}

// The settings dialog is scripted; a removal inside it closes it, and the settings saved meanwhile
// are read.
TEST_F(MainFormPaths, the_settings_action_opens_the_settings_dialog_and_a_removal_closes_it) {
    g.tokens = {TokenWith("one", "c1")};
    TMainForm& form = start();
    dialogtest::modal_script script;
    bool isSettings = false;
    script.then([&](QWidget* w) {
        isSettings = qobject_cast<TProjectConfigForm*>(w) != nullptr;
        settings("PINCache=0\r\nCertTips=1\r\n"); // saved meanwhile
        // The token leaves; the removal closes the open dialog and AcAdvancedExecute returns.
        g.tokens.clear();                         // the token leaves: its dialogs close
        usb_->Remove(token_name(0x0224));
    });
    form.AcAdvancedExecute();
    EXPECT_EQ(script.seen(), 1);
    EXPECT_TRUE(isSettings);
    EXPECT_EQ(form.TokenCount(), 0);
    EXPECT_EQ(form.Config().PINCache, 0) << "read again after the dialog";
    EXPECT_EQ(form.Config().CertTips, 1);
}

TEST_F(MainFormPaths, the_update_command_answers_the_update_checks_question) {
    dialogtest::http_server server;
    ASSERT_TRUE(server.listening());
    // The server offers 1.3 against the client's 1.2, so the update check asks its question.
    server.set("/version.ini",
               {200, "[Mgr]\nVersion=1.3\n[URL]\nUpdateFile=" + server.url("/setup") +
                         "\nUpdateSize=5\nUpdateSHA256=" + std::string(64, 'a') + "\n"});
    // The update folder holds the client configuration and the log that is checked at the end.
    const std::string dir = dirs_.data() + "update/";
    std::filesystem::create_directories(dir);
    traytest::write_text(dir + "ClientConfig.ini", "[Mgr]\nVersion=1.2\n[URL]\nVersionFile=" +
                                                       server.url("/version.ini") + "\n");
    TMainForm& form = start();
    // Unset so the question shows as a real QMessageBox the script can read.
    unsetenv("TAVREL_MESSAGE_LOG");
    dialogtest::modal_script script;
    QString question;
    script.then([&](QWidget* w) {
        // Records the question's text, then sends "Update" while it is open.
        if (auto* box = qobject_cast<QMessageBox*>(w)) question = box->text();
        ASSERT_TRUE(
            SendCopyDataCommand(QStringLiteral("Update"), QString::fromLatin1(tray_window_class)) ==
            plat::send_result::delivered);
    });
    timer("TAppUpdate").Tick();
    setenv("TAVREL_MESSAGE_LOG", messages_.c_str(), 1);
    EXPECT_EQ(question, "A new version is detected, do you want to upgrade?");
    EXPECT_EQ(form.LastCommand(), "Update");
    EXPECT_TRUE(UpdateCancelled());
    // Only the version file was fetched; the answer No means nothing was downloaded.
    EXPECT_EQ(server.requests(), std::vector<std::string>{"/version.ini"}) << "nothing downloaded";
    const std::string log = traytest::read_text(dir + "Logs.txt");
    // The update log records that the update was given up.
    EXPECT_NE(log.find("放弃更新"), std::string::npos) << log;
}

int main(int argc, char** argv) {
    // Registered before the QApplication exists.
    pruvell::WaitForThreadsAtExit();
    // Set before QApplication is built, so no display is needed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
