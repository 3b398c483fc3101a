/*
 * Runs the tray program's main form, which is also its about box: the constructor builds the
 * widgets, applies the texts, starts the token library and opens the tray window that takes
 * commands from other programs. Tokens are found and connected through options_.Drumvale into the
 * tokens_ table, whose first tokenCount_ entries hold the tokens now present, and their
 * certificates are registered in the certificate stores. USB arrival and removal callbacks,
 * session changes and commands received by the tray window drive the single-shot work of the named
 * TTimer children, each of which stops itself when it ticks. The form hides instead of closing
 * unless exitRequested_ or sessionEnding_ is set, and the destructor undoes the start-up in a
 * fixed order.
 */
#include "Mainfrm.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFont>
#include <QFrame>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSessionManager>
#include <QTimer>

#include <cstdio>
#include <vector>

#include "CallIAQ9ProApis.h"
#include "DialogSupport.h"
#include "DownloadURL.h"
#include "MainFormHooks.h"
#include "MessageBoxes.h"
#include "ProjectConfigfrm.h"
#include "PruvellMain.h"
#include "ResStrs.h"
#include "TrayIcon.h"
#include "USBPIDUnit.h"
#include "Wtsapi.h"
#include "shell_open.h"
#include "untFunctionSysInfo.h"
#include "upinsetfrm.h"

// The program's resources live in the static library of its units.
static void InitPruvellResources() {
    // Without this call the ":/MAINICON.png" resource used by ApplyMainFormTexts cannot be found,
    // because the resources are linked from a static library.
    Q_INIT_RESOURCE(Pruvell);
}

namespace pruvell {

TMainFormHooks& MainFormHooks() {
    // One hook set for the whole process; tests or other units can fill it to replace the default
    // PIN check or the settings dialog.
    static TMainFormHooks hooks;
    return hooks;
}

bool IsTokenProductId(uint32_t pid) {
    // Only USB devices with one of these product ids start a token scan on arrival or a check on
    // removal.
    return pid == 0x0165 || pid == 0x0223 || pid == 0x0224 || pid == 0x0229;
}

// ------------------------------------------------------------ TTimer

TTimer::TTimer(QObject* owner, const char* name, int interval, std::function<void()> onTimer)
    : QObject(owner), timer_(new QTimer(this)), onTimer_(std::move(onTimer)) {
    // The object name lets TMainForm::Timer find this timer by name among the form's direct
    // children.
    setObjectName(QString::fromLatin1(name));
    timer_->setInterval(interval);
    // The QTimer is a child of this object, so it is destroyed with it; its timeout goes through
    // Tick so the handler runs on a copy.
    connect(timer_, &QTimer::timeout, this, [this] { Tick(); });
}

bool TTimer::Enabled() const {
    return timer_->isActive();
}

void TTimer::SetEnabled(bool value) {
    if (value)
        timer_->start();
    else
        timer_->stop();
}

int TTimer::Interval() const {
    return timer_->interval();
}

void TTimer::SetInterval(int value) {
    timer_->setInterval(value);
}

void TTimer::Tick() {
    if (auto f = onTimer_) f(); // a copy: the handler may end the form
}

// ------------------------------------------------------------ construction

TMainForm::TMainForm(TMainFormOptions options, QWidget* parent)
    : QWidget(parent), options_(std::move(options)) {
    InitPruvellResources();
    setObjectName(QStringLiteral("MainForm"));
    // The widgets must exist before ApplyMainFormTexts sets their texts and before trayIcon1_ is
    // used below.
    BuildForm();
    // FormCreate.
    ApplyMainFormTexts();
    trayIcon1_->Loaded();
    // Creates the USB watcher, reads the configuration and starts the token library; if the
    // library does not start, TCloseProject is enabled and the form ends only after this
    // constructor has returned and the event loop runs.
    StartUpMainForm();
    // The result is kept so the destructor unregisters only a registration that succeeded.
    sessionRegistered_ = RegisterSessionNotification(this, NOTIFY_FOR_THIS_SESSION);
    // Filtering the whole application lets eventFilter see mouse releases on Label7 and Label8 as
    // well as the session events sent to this form.
    qApp->installEventFilter(this); // the session hook
    connect(qApp, &QGuiApplication::commitDataRequest, this,
            [this](QSessionManager&) { QueryEndSession(); });
    // The tray window: commands from the token library and other programs.
    trayWindow_ = std::make_unique<TCopyDataWindow>(QString::fromLatin1(tray_window_class));
    // A tray window that cannot listen is only reported; the form still runs, without commands
    // from other programs.
    if (!trayWindow_->listening())
        std::fprintf(stderr, "Pruvell: the tray window %s could not be opened\n",
                     tray_window_class);
    // Every command text received by the tray window goes through HandleCopyDataCommand on this
    // form.
    connect(trayWindow_.get(), &TCopyDataWindow::commandReceived, this,
            &TMainForm::HandleCopyDataCommand);
}

void TMainForm::BuildForm() {
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(401, 234);
    // With no primary screen the form keeps its default position.
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());

    auto label = [this](const char* name, int x, int y, int w, int h) {
        auto* l = new QLabel(this);
        l->setObjectName(QString::fromLatin1(name));
        l->setGeometry(x, y, w, h);
        return l;
    };
    Image1 = label("Image1", 16, 16, 48, 48);
    Image1->setScaledContents(true);
    Label1 = label("Label1", 80, 16, 305, 22);
    QFont titleFont = Label1->font();
    titleFont.setBold(true);
    Label1->setFont(titleFont);
    lversion = label("lversion", 80, 42, 305, 18);
    Label4 = label("Label4", 80, 72, 80, 18);
    Label7 = label("Label7", 165, 72, 220, 18);
    Label5 = label("Label5", 80, 96, 80, 18);
    Label8 = label("Label8", 165, 96, 220, 18);
    Label6 = label("Label6", 80, 124, 305, 36);
    Label6->setWordWrap(true);
    // Label7 and Label8 are styled as links; the clicks themselves come through eventFilter, as
    // QLabel has no clicked signal.
    for (QLabel* link : {Label7, Label8}) {
        link->setCursor(Qt::PointingHandCursor);
        link->setStyleSheet(QStringLiteral("color: #0000c0; text-decoration: underline;"));
    }
    auto* bevel = new QFrame(this);
    bevel->setObjectName(QStringLiteral("Bevel1"));
    bevel->setFrameShape(QFrame::HLine);
    bevel->setFrameShadow(QFrame::Sunken);
    bevel->setGeometry(12, 176, 377, 4);
    Button1 = new QPushButton(this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(306, 194, 80, 26);
    connect(Button1, &QPushButton::clicked, this, &TMainForm::Button1Click);

    auto action = [this](const char* name, void (TMainForm::*slot)()) {
        auto* a = new QAction(this);
        a->setObjectName(QString::fromLatin1(name));
        // A null slot leaves the action unconnected, as for AcCheceSystem, which only gets its
        // text.
        if (slot) connect(a, &QAction::triggered, this, slot);
        return a;
    };
    AcCheceSystem = action("AcCheceSystem", nullptr);
    AcShowMain = action("AcShowMain", &TMainForm::AcShowMainExecute);
    AcExit = action("AcExit", &TMainForm::AcExitExecute);
    AcAdvanced = action("AcAdvanced", &TMainForm::AcAdvancedExecute);
    AcAbout = action("AcAbout", &TMainForm::AcAboutExecute);

    popupMenu1_ = new TPopupMenu(this);
    popupMenu1_->setObjectName(QStringLiteral("PopupMenu1"));
    popupMenu1_->addAction(AcShowMain);
    popupMenu1_->addAction(AcAdvanced);
    popupMenu1_->addAction(AcExit);
    // The menu holds three actions; the default one is AcShowMain.
    popupMenu1_->setDefaultAction(AcShowMain);

    trayIcon1_ = new TTrayIcon(this);
    trayIcon1_->setObjectName(QStringLiteral("TrayIcon1"));
    trayIcon1_->SetCycleInterval(400);
    trayIcon1_->PopupMenu = popupMenu1_;
    trayIcon1_->OnClick = [](QObject*) {
        QCoreApplication::processEvents(); // TrayIcon1Click
    };
    trayIcon1_->OnStartup = [](QObject*, bool& showMainForm) {
        // Setting the flag to false keeps the form hidden when the tray icon starts.
        showMainForm = false; // TrayIcon1Startup: the form stays hidden at start
    };

    const TMainFormTimings& t = options_.Timings;
    auto timer = [this](const char* name, int interval, void (TMainForm::*tick)()) {
        // Each TTimer calls back through a pointer to a member function bound to this form, so the
        // timer names here match the handler names below.
        return new TTimer(this, name, interval, [this, tick] { (this->*tick)(); });
    };
    // None of these timers is started here; each is enabled by the code that needs it and stops
    // itself on its first tick.
    TFindUSBKey = timer("TFindUSBKey", t.FindUSBKey, &TMainForm::TFindUSBKeyTimer);
    TUSBRemove = timer("TUSBRemove", t.USBRemove, &TMainForm::TUSBRemoveTimer);
    TCheckDefaultUPIN =
        timer("TCheckDefaultUPIN", t.CheckDefaultUPIN, &TMainForm::TCheckDefaultUPINTimer);
    TCloseProject = timer("TCloseProject", t.CloseProject, &TMainForm::TCloseProjectTimer);
    TCheckInit = timer("TCheckInit", t.CheckInit, &TMainForm::TCheckInitTimer);
    // Two timers of the form that nothing starts; their ticks only stop them.
    TRegCert = new TTimer(this, "TRegCert", t.RegCert, [this] { TRegCert->SetEnabled(false); });
    TUnRegCert =
        new TTimer(this, "TUnRegCert", t.UnRegCert, [this] { TUnRegCert->SetEnabled(false); });
    TRegCertXE = timer("TRegCertXE", t.RegCertXE, &TMainForm::TRegCertXETimer);
    TAppUpdate = timer("TAppUpdate", t.AppUpdate, &TMainForm::TAppUpdateTimer);
    TimerHideMainForm =
        timer("TimerHideMainForm", t.HideMainForm, &TMainForm::TimerHideMainFormTimer);
}

TMainForm::~TMainForm() {
    // Removed first so no event reaches the filter of a half-destroyed form.
    qApp->removeEventFilter(this);
    // FormDestroy: the shut-down order.
    usb_.reset();
    // Certificates registered under this provider are removed from the store, the manager window
    // is told to close, and only then is the token library ended, as the removal still uses it.
    const QByteArray provider = ProviderName().toUtf8();
    (void)options_.Drumvale.remove_all_certs_from_store(provider.constData());
    (void)SendCopyDataCommand(QStringLiteral("CLOSE"), QString::fromLatin1(manager_window_class));
    (void)options_.Drumvale.uninit_pkcs11();
    if (sessionRegistered_) UnregisterSessionNotification(this);
    // The tray window goes last, so commands can no longer reach HandleCopyDataCommand once the
    // rest of the form has been torn down.
    trayWindow_.reset();
}

QString TMainForm::ProviderName() const {
    return Text(u"PROVIDER_NAME");
}

const TQ9Info& TMainForm::TokenInfo(int index) const {
    static const TQ9Info none{};
    // An index outside 0..max_tokens-1 yields a shared, default-built record instead of reading
    // past the table.
    return index >= 0 && index < max_tokens ? tokens_[static_cast<size_t>(index)] : none;
}

TTimer* TMainForm::Timer(const char* name) const {
    // Only direct children are searched, which all timers built in BuildForm are.
    return findChild<TTimer*>(QString::fromLatin1(name), Qt::FindDirectChildrenOnly);
}

// Also called after the settings change, so every text, the font and the tray hint follow the
// chosen language.
void TMainForm::ApplyMainFormTexts() {
    setFont(FormFont(font()));
    AcShowMain->setText(Text(u"Main_Form_PopupMenu_listMain"));
    AcAdvanced->setText(Text(u"Main_Form_PopupMenu_Advanced"));
    AcCheceSystem->setText(Text(u"Main_Form_PopupMenu_CheceSystem"));
    AcAbout->setText(Text(u"Main_Form_PopupMenu_About"));
    AcExit->setText(Text(u"Main_Form_PopupMenu_Close"));
    // The window title is the about text, as the form is shown only as the about box.
    setWindowTitle(Text(u"Main_Form_PopupMenu_About"));
    Label4->setText(Text(u"About_Form_Label_URL"));
    Label5->setText(Text(u"About_Form_Label_Email"));
    Label6->setText(Text(u"About_Form_label_CopyRight"));
    Label7->setText(Text(u"About_Form_Label_URL_Info"));
    Label8->setText(Text(u"About_Form_Label_Email_Info"));
    Label1->setText(Text(u"P_Caption"));
    lversion->setText(FileVersionString(QCoreApplication::applicationFilePath()));
    Button1->setText(Text(u"C_Btn_Confirm"));
    const QIcon icon(QStringLiteral(":/MAINICON.png"));
    Image1->setPixmap(icon.pixmap(48, 48));
    setWindowIcon(icon);
    trayIcon1_->SetIcon(icon);
    trayIcon1_->SetHint(Text(u"P_Caption"));
}

void TMainForm::StartUpMainForm() {
    // The retry counter starts at five; the arrival path overwrites it with the configured retry
    // count.
    findRetryCounter_ = 5;
    tokenCount_ = 0;
    currentTokenIndex_ = 0;
    // UsbSource is optional; without it the watcher is given a null source.
    usb_ = std::make_unique<TUSB>(options_.UsbSource ? options_.UsbSource() : nullptr);
    usb_->OnArrival = [this](TUSB* sender) { OnUsbArrival(sender); };
    usb_->OnRemoval = [this](TUSB* sender) { OnUsbRemoval(sender); };
    // The configuration is reset before it is read, so values from an earlier read do not carry
    // over.
    config_ = TConfigInfo{};
    QStringList problems;
    (void)ReadConfig(DataDirectory() + QStringLiteral("MgrConfig.ini"), config_, &problems);
    // Problems found while reading the configuration are only written to standard error; the
    // program goes on with what was read.
    for (const QString& p : problems)
        std::fprintf(stderr, "Pruvell: %s\n", p.toUtf8().constData());
    // The update check runs once, when TAppUpdate first ticks after its interval.
    TAppUpdate->SetEnabled(true);
    InitTokenLibrary();
    // The PIN-cache setting is published to other processes after the configuration is read.
    WriteCrossProcessValue(QString::number(config_.PINCache));
}

void TMainForm::InitTokenLibrary() {
    const QByteArray module = Text(u"PKCS11Name").toUtf8();
    // No configuration strings are set, so the plain start is used.
    const uint32_t rc = options_.Drumvale.init_pkcs11(module.constData());
    // On failure tokenLibraryReady_ stays false, so USB arrival and removal are ignored from then
    // on.
    if (rc != 0) {
        std::fprintf(stderr, "Pruvell: the token library \"%s\" did not start (0x%08X)\n",
                     module.constData(), rc);
        tokenLibraryReady_ = false;
        TCloseProject->SetEnabled(true);
        return;
    }
    tokenLibraryReady_ = true;
    // A scan whose last connect failed still leaves the tokens it found.
    (void)ScanTokens();
    // Every token whose certificates could not be registered is reported,
    // not only the last one: an earlier failure would otherwise pass unseen.
    RegisterAllTokens(true, true);
}

// ------------------------------------------------------------ tokens

uint32_t TMainForm::FindAndConnect() {
    // The table takes up to 32 token ids; count goes in as its capacity and comes back as the
    // number found.
    std::array<uint32_t, 32> ids{};
    uint32_t count = static_cast<uint32_t>(ids.size());
    uint32_t rc = options_.Drumvale.token_find(ids.data(), &count);
    // More tokens than the table holds: the first ones are looked after.
    if (rc == DRUMVALE_E_TOO_MANY_TOKENS) rc = 0;
    // Returns 1 for "no token" so that ScanTokens and the arrival polling treat an empty scan as a
    // failure.
    if (rc != 0 || count == 0) {
        tokenCount_ = 0;
        return 1;
    }
    // Clipped to the tokens_ table, so every later loop over tokenCount_ stays inside it.
    if (count > static_cast<uint32_t>(max_tokens)) count = max_tokens;
    // A token that does not connect keeps none of the others from it; the
    // last connect gives the result.
    uint32_t last = 0;
    // Tokens are connected by position 0..count-1; a failed connect in the middle is overwritten
    // by the next one's result.
    for (uint32_t i = 0; i < count; ++i)
        last = options_.Drumvale.token_connect(i);
    tokenCount_ = static_cast<int>(count);
    return last;
}

int TMainForm::ScanTokens() {
    // The count before the scan is kept so TFindUSBKeyTimer can tell whether the number of tokens
    // changed.
    previousTokenCount_ = tokenCount_;
    if (const uint32_t rc = FindAndConnect(); rc != 0) return static_cast<int>(rc);
    for (int i = 0; i < tokenCount_; ++i) {
        TQ9Info& info = tokens_[static_cast<size_t>(i)];
        // Each record is cleared before it is filled, so nothing from a token that was in this
        // slot before survives.
        info = TQ9Info{};
        const uint32_t rc = options_.Drumvale.token_get_info(
            static_cast<uint32_t>(i), info.Label, info.Manufacturer, info.Model, info.SerialNumber,
            &info.MaxPinLen, &info.MinPinLen, &info.Unused[0], &info.Unused[1], &info.Unused[2],
            &info.Unused[3], &info.Unused[4], &info.Unused[5], &info.Initialised);
        // Any token that does not answer empties the whole table, so tokenCount_ never counts a
        // record that was not read.
        if (rc != 0) {
            tokenCount_ = 0;
            return static_cast<int>(rc);
        }
    }
    // The tray icon is shown only while at least one token is present, and only after a scan that
    // succeeded.
    trayIcon1_->SetIconVisible(tokenCount_ > 0);
    currentTokenIndex_ = 0;
    return 0;
}

bool TMainForm::LoadContainerNames(int index, uint32_t& result) {
    TQ9Info& info = tokens_[static_cast<size_t>(index)];
    // Zero-filled so the names can be split even if the library writes fewer bytes than it
    // reports.
    std::vector<char> buffer(container_buffer_size, '\0');
    uint32_t length = container_buffer_size;
    result =
        options_.Drumvale.container_load_all(static_cast<uint32_t>(index), buffer.data(), &length);
    // Reset before the call is checked, so a failed load leaves the token with no containers to
    // walk.
    info.ContainerCount = 0;
    // More containers than the record holds: the first ones are walked.
    if (result != 0 && result != DRUMVALE_E_TOO_MANY_CONTAINERS) return false;
    // The too-many result is cleared so that callers see success for a clipped list.
    result = 0;
    for (const QString& n : SplitContainerNames(buffer.data(), length, container_buffer_size))
        info.ContainerNames[static_cast<size_t>(info.ContainerCount++)] = n;
    return true;
}

// Calls f(container, keySpec, certificate) for every certificate of the
// token that can be read, exchange key first; f returns false to stop.
template <typename F> void TMainForm::ForEachCertificate(int index, F&& f) {
    const TQ9Info& info = tokens_[static_cast<size_t>(index)];
    const auto token = static_cast<uint32_t>(index);
    std::vector<uint8_t> buffer(certificate_buffer_size);
    for (int c = 0; c < info.ContainerCount; ++c) {
        const QByteArray container = info.ContainerNames[static_cast<size_t>(c)].toUtf8();
        // Key spec 1 is tried before 2, so for each container the exchange-key certificate is
        // visited first.
        for (uint32_t keySpec : {1u, 2u}) {
            uint32_t length = certificate_buffer_size;
            // A failed read, an empty certificate or a length above the buffer skips this key spec
            // and goes on with the next.
            if (options_.Drumvale.container_get_cert(token, container.constData(), keySpec,
                                                     buffer.data(), &length) != 0 ||
                length == 0 || length > certificate_buffer_size)
                continue;
            uint32_t algorithm = 0, bits = 0, keyLength = 0;
            uint8_t key[257] = {};
            (void)options_.Drumvale.container_get_pubkey(token, container.constData(), keySpec,
                                                         &algorithm, &bits, key, &keyLength);
            TQ9CertInfo cert;
            // Only the first length bytes are parsed; a certificate that cannot be parsed is
            // skipped.
            if (ReadCertInfo({buffer.begin(), buffer.begin() + length}, cert) != 0) continue;
            cert.KeyAlgorithm = algorithm;
            cert.KeyBits = bits;
            if (!f(container, keySpec, cert)) return;
        }
    }
}

uint32_t TMainForm::RegisterTokenCertificates(int index) {
    // Also checked against max_tokens, so a stale tokenCount_ can never index past tokens_.
    if (index < 0 || index >= tokenCount_ || index >= max_tokens) return DRUMVALE_E_BAD_INDEX;
    uint32_t result = 0;
    if (!LoadContainerNames(index, result)) return result;
    const QByteArray provider = ProviderName().toUtf8();
    ForEachCertificate(
        index, [&](const QByteArray& container, uint32_t keySpec, const TQ9CertInfo& cert) {
            const auto length = static_cast<uint32_t>(cert.Der.size());
            // Kind 1 goes to the "ROOT" store and kind 2 to the "CA" store; kinds other than 0, 1
            // and 2 are skipped.
            if (cert.Kind == 1 || cert.Kind == 2) {
                const std::u16string store = cert.Kind == 1 ? u"ROOT" : u"CA";
                (void)options_.Drumvale.helper_add_root_cert_to_store(
                    reinterpret_cast<const uint16_t*>(store.c_str()), cert.Der.data(), length);
                return true;
            }
            if (cert.Kind != 0) return true;
            const uint32_t rc = options_.Drumvale.container_addcert_to_store(
                container.constData(), provider.constData(), keySpec, cert.Der.data(), length);
            if (rc == 0) return true;
            // The key spec is folded into the code: a library error 5 on key spec 2 becomes 20005,
            // on key spec 1 it becomes 10005; the walk stops at the first failure.
            result = rc + (keySpec == 1 ? 10000u : 20000u);
            return false;
        });
    return result;
}

void TMainForm::WarnExpiringCertificates(int index) {
    if (index < 0 || index >= tokenCount_ || index >= max_tokens) return;
    uint32_t result = 0;
    if (!LoadContainerNames(index, result)) return;
    ForEachCertificate(index, [&](const QByteArray&, uint32_t, const TQ9CertInfo& cert) {
        // With the tips turned off every certificate is passed over, though the containers were
        // still loaded.
        if (config_.CertTips != 1) return true;
        const int y = static_cast<int>(cert.NotAfter[0]), m = static_cast<int>(cert.NotAfter[1]),
                  d = static_cast<int>(cert.NotAfter[2]);
        // The not-after year, month and day are taken as stored in the certificate record and
        // compared against CertDay days.
        if (IsExpiringWithin(y, m, d, config_.CertDay)) {
            // The date is written with asprintf's layout, the year zero-padded to four digits and
            // month and day to two.
            const QString date = QString::asprintf(FixedTextUtf8(TFixedText::expiry_date), y, m, d);
            ShowMessage(this,
                        FormatText(FixedText(TFixedText::expiring_certificate),
                                   {cert.Subject, date, Text(u"K_EndTime")}),
                        TMessageKind::information, true);
        }
        return true;
    });
}

void TMainForm::ReportRegistrationFailure(uint32_t code, TFixedText pattern) {
    // The code fills the "%d" place of the fixed pattern.
    ShowMessage(this, FormatText(FixedText(pattern), {static_cast<long long>(code)}),
                TMessageKind::information, true);
}

void TMainForm::RegisterAllTokens(bool reload, bool reportFailures) {
    // A message box runs its own event loop, in which the form can be destroyed; the guard is
    // checked after each token.
    QPointer<TMainForm> self = this;
    for (int i = 0; i < tokenCount_; ++i) {
        // Reloading makes the library read the token's objects again before its certificates are
        // registered.
        if (reload) (void)options_.Drumvale.token_reload_all_objects(static_cast<uint32_t>(i));
        const uint32_t rc = RegisterTokenCertificates(i);
        // With reportFailures set, every failing token gets its own message, not just the last.
        if (rc != 0 && reportFailures)
            ReportRegistrationFailure(rc, TFixedText::registration_failed_at_start);
        if (!self) return; // a message box's loop may have ended the form
    }
}

void TMainForm::ShowBalloon(const QString& text, int iconKind) {
    trayIcon1_->ShowBalloonHint(QString(), text, iconKind, 10);
}

// ------------------------------------------------------------ USB and session

void TMainForm::OnUsbArrival(TUSB* sender) {
    // Arrivals are ignored until the library is ready, for a null sender and for devices with
    // other product ids.
    if (!tokenLibraryReady_ || !sender || !IsTokenProductId(sender->ProductId())) return;
    // The token's reader and card need a moment after the USB device appears.
    QPointer<TMainForm> self = this;
    // Two pauses in a row, then polling: the retry counter is set after the first pause and
    // TFindUSBKey starts after the second, each step skipped if the form is gone.
    QTimer::singleShot(options_.Timings.ArrivalPause, this, [self] {
        if (!self) return;
        self->findRetryCounter_ = self->options_.Timings.ArrivalRetries;
        QTimer::singleShot(self->options_.Timings.ArrivalSecondPause, self, [self] {
            if (self) self->TFindUSBKey->SetEnabled(true);
        });
    });
}

void TMainForm::OnUsbRemoval(TUSB* sender) {
    // Nothing is checked when no token was known.
    if (!tokenLibraryReady_ || !sender || !IsTokenProductId(sender->ProductId()) ||
        tokenCount_ == 0)
        return;
    // Each known token is asked for its info; the loop stops at the first one that does not
    // answer.
    bool allAnswer = true;
    for (int i = 0; i < tokenCount_ && allAnswer; ++i) {
        TQ9Info probe{};
        allAnswer = options_.Drumvale.token_get_info(
                        static_cast<uint32_t>(i), probe.Label, probe.Manufacturer, probe.Model,
                        probe.SerialNumber, &probe.MaxPinLen, &probe.MinPinLen, &probe.Unused[0],
                        &probe.Unused[1], &probe.Unused[2], &probe.Unused[3], &probe.Unused[4],
                        &probe.Unused[5], &probe.Initialised) == 0;
    }
    if (allAnswer) return; // the device that left was not one of our tokens
    // Certificates of the provider are cleared, the tokens still present are connected again and
    // only the ones that answer have their certificates registered again.
    const QByteArray provider = ProviderName().toUtf8();
    (void)options_.Drumvale.remove_all_certs_from_store(provider.constData());
    (void)FindAndConnect();
    for (int i = 0; i < tokenCount_; ++i) {
        TQ9Info& info = tokens_[static_cast<size_t>(i)];
        if (options_.Drumvale.token_get_info(
                static_cast<uint32_t>(i), info.Label, info.Manufacturer, info.Model,
                info.SerialNumber, &info.MaxPinLen, &info.MinPinLen, &info.Unused[0],
                &info.Unused[1], &info.Unused[2], &info.Unused[3], &info.Unused[4], &info.Unused[5],
                &info.Initialised) == 0)
            (void)RegisterTokenCertificates(i);
    }
    // Updated here so the next arrival scan compares against the count after the removal.
    previousTokenCount_ = tokenCount_;
    // Open dialogs may work on the token that left, so they are closed before the user is told.
    CloseDialogs();
    ShowBalloon(Text(u"K_Key_Remove"), 1);
    // TUSBRemove updates the tray icon's visibility once its interval has passed.
    TUSBRemove->SetEnabled(true);
}

void TMainForm::CloseDialogs() {
    // By window class, as the dialogs mark themselves; a dialog's modal
    // loop ends when it closes.
    for (const char16_t* cls : {u"TProjectConfigForm", u"TCheckSysForm", u"TUPinSetForm"})
        for (int n = 0; n < 8; ++n) {
            // At most eight windows of each class are closed; the loop stops when none is left or
            // one refuses to close.
            QWidget* w = FindWindowOfClass(QStringView(cls));
            if (w == nullptr || !w->close()) break;
        }
    // Only a question of ours is answered, never another program's window
    // that happens to have the same title.
    if (tokenCount_ <= 0) AnswerOpenQuestionsNo();
}

void TMainForm::RescanTokens() {
    // Pre-decremented: with the counter at 1 this call only stops TFindUSBKey and does no scan;
    // eventFilter sets it to 5 first, so a session change always scans.
    if (--findRetryCounter_ == 0) {
        TFindUSBKey->SetEnabled(false);
        return;
    }
    // A failed scan changes nothing else; no polling timer is started from here.
    if (ScanTokens() != 0) return;
    TFindUSBKey->SetEnabled(false);
    // Certificates are registered again without failure messages.
    RegisterAllTokens(true, false);
}

bool TMainForm::eventFilter(QObject* watched, QEvent* event) {
    // Label clicks are acted on, but the event is still passed on below.
    if (event->type() == QEvent::MouseButtonRelease) {
        if (watched == Label7) Label7Click();
        if (watched == Label8) Label8Click();
    }
    // Session changes reach this window; a connect or an unlock looks for
    // the tokens again.
    if (watched == this && SessionChangeWantsRescan(event)) {
        findRetryCounter_ = 5;
        RescanTokens();
    }
    // The base filter is always returned, so this filter never consumes an event.
    return QWidget::eventFilter(watched, event);
}

// ------------------------------------------------------------ commands

void TMainForm::HandleCopyDataCommand(const QString& text) {
    lastCommand_ = text;
    // Commands are compared without case: "RegCert" re-registers on the next TRegCertXE tick,
    // "Update" stops the pending update check, and any other text is shown as a balloon.
    if (text.compare(QLatin1String("RegCert"), Qt::CaseInsensitive) == 0) {
        TRegCertXE->SetEnabled(true);
    } else if (text.compare(QLatin1String("Update"), Qt::CaseInsensitive) == 0) {
        TAppUpdate->SetEnabled(false);
        CancelUpdate();
    } else {
        ShowBalloon(text, 4);
    }
    // Emitted for every command, whichever branch handled it.
    emit commandHandled(text);
}

// ------------------------------------------------------------ timers

void TMainForm::TFindUSBKeyTimer() {
    // Post-decremented: with the counter at 3 the first two ticks scan and the third stops
    // polling, so a counter of N gives at most N-1 scans.
    const int32_t counter = findRetryCounter_--;
    if (counter == 1) {
        TFindUSBKey->SetEnabled(false); // no token came
        return;
    }
    // A failed scan leaves the timer running, so the next tick tries again.
    if (ScanTokens() != 0) return; // keep polling
    TFindUSBKey->SetEnabled(false);
    // Nothing is announced when the scan found the same number of tokens as before.
    if (tokenCount_ == previousTokenCount_) return;
    QPointer<TMainForm> self = this;
    // A token arrived: the balloon is shown, the initialisation check is scheduled and the
    // configured URL may be opened before certificates are registered.
    ShowBalloon(Text(u"K_Key_Arrival"), 1);
    TCheckInit->SetEnabled(true);
    if (config_.URLOpenMode == 1) OpenUrl(this, config_.URL, config_.BrowserMode);
    for (int i = 0; i < tokenCount_; ++i) {
        (void)options_.Drumvale.token_reload_all_objects(static_cast<uint32_t>(i));
        if (const uint32_t rc = RegisterTokenCertificates(i); rc != 0)
            ReportRegistrationFailure(rc, TFixedText::registration_failed_on_arrival);
        // A failure message can run a loop in which the form ends; the guard stops the work at
        // once.
        if (!self) return;
    }
    if (config_.CertTips == 1)
        for (int i = 0; i < tokenCount_ && self; ++i)
            WarnExpiringCertificates(i);
    if (!self) return;
    // The default-PIN check and the main program are started only when exactly one token is
    // present.
    if (tokenCount_ == 1) {
        TCheckDefaultUPIN->SetEnabled(true);
        AcShowMainExecute();
    }
}

void TMainForm::TUSBRemoveTimer() {
    TUSBRemove->SetEnabled(false);
    trayIcon1_->SetIconVisible(tokenCount_ > 0);
}

void TMainForm::TCheckDefaultUPINTimer() {
    TCheckDefaultUPIN->SetEnabled(false);
    // A hook, when set, replaces the built-in check entirely.
    if (auto hook = MainFormHooks().CheckDefaultPin) {
        hook(*this);
        return;
    }
    // The built-in check needs currentTokenIndex_ to name a token now present.
    if (currentTokenIndex_ < 0 || currentTokenIndex_ >= tokenCount_) return;
    // The PIN check gets only these four library calls, taken from options_.Drumvale.
    TPinCalls calls;
    calls.token_get_pin_state = options_.Drumvale.token_get_pin_state;
    calls.token_login = options_.Drumvale.token_login;
    calls.token_logout = options_.Drumvale.token_logout;
    calls.token_change_upin = options_.Drumvale.token_change_upin;
    CheckDefaultPin(this, static_cast<uint32_t>(currentTokenIndex_),
                    tokens_[static_cast<size_t>(currentTokenIndex_)], config_, calls);
}

void TMainForm::TCloseProjectTimer() {
    TCloseProject->SetEnabled(false);
    ShowMessage(this, Text(u"K_pkcs11Init_Error"), TMessageKind::question);
    // Set before close so that closeEvent accepts the close instead of hiding the form.
    exitRequested_ = true;
    close();
    // The form is the program: its closing ends the message loop.
    QCoreApplication::exit(0);
}

void TMainForm::TCheckInitTimer() {
    TCheckInit->SetEnabled(false);
    // A single balloon is shown for the first token that is not initialised, however many there
    // are.
    for (int i = 0; i < tokenCount_; ++i)
        if (tokens_[static_cast<size_t>(i)].Initialised == 0) {
            ShowBalloon(Text(u"Init_Info"), 4);
            return;
        }
}

void TMainForm::TRegCertXETimer() {
    TRegCertXE->SetEnabled(false);
    // All certificates of the provider are cleared and registered again, and the manager window is
    // then told to load them.
    const QByteArray provider = ProviderName().toUtf8();
    (void)options_.Drumvale.remove_all_certs_from_store(provider.constData());
    RegisterAllTokens(true, false);
    (void)SendCopyDataCommand(QStringLiteral("LoadCert"),
                              QString::fromLatin1(manager_window_class));
}

void TMainForm::TAppUpdateTimer() {
    TAppUpdate->SetEnabled(false);
    // The check waits in event loops of its own; the form may end meanwhile.
    QPointer<TMainForm> self = this;
    // The callback tells the check to stop once the form is destroyed or an exit was asked for.
    pruvell::CheckForUpdate(this, [self] { return self.isNull() || self->exitRequested_; });
}

void TMainForm::TimerHideMainFormTimer() {
    TimerHideMainForm->SetEnabled(false);
    // The form was shown without being asked for; the tray icon takes it back out of sight.
    trayIcon1_->HideMainForm();
}

// ------------------------------------------------------------ actions

void TMainForm::AcShowMainExecute() {
    // The program's name comes from the language texts, trimmed and placed in the program
    // directory.
    const QString program = ProgramDirectory() + Text(u"CallMainAppName").trimmed();
    (void)plat::shell_open(program.toStdString());
}

void TMainForm::AcAdvancedExecute() {
    auto hook = MainFormHooks().ShowSettings;
    // Without a hook the built-in settings action runs, and the texts are reapplied only when it
    // reports a change.
    if (!hook) {
        if (ExecuteSettingsAction(this, config_, languageInfo_)) ApplyMainFormTexts();
        return;
    }
    // The hooked dialog is not opened while a PIN dialog is open.
    if (PinDialogOpen()) return;
    hook(*this);
    (void)ReadConfig(DataDirectory() + QStringLiteral("MgrConfig.ini"), config_);
    (void)ReadLanguageList(ProgramDirectory() + QStringLiteral("Languages/LanguageInfo.ini"),
                           languageInfo_);
    WriteCrossProcessValue(QString::number(config_.PINCache));
    ApplyMainFormTexts();
}

void TMainForm::AcAboutExecute() {
    // Set before show so that showEvent does not start the hide timer for this show.
    aboutRequested_ = true;
    trayIcon1_->ShowMainForm();
    show();
    raise();
    activateWindow();
}

void TMainForm::AcExitExecute() {
    // Set before close so that closeEvent accepts the close; exit then ends the event loop.
    exitRequested_ = true;
    close();
    QCoreApplication::exit(0);
}

void TMainForm::Button1Click() {
    // Cleared so that a later show the user did not ask for is hidden again.
    aboutRequested_ = false;
    hide();
}

void TMainForm::Label7Click() {
    (void)plat::shell_open(Label7->text().trimmed().toStdString());
}

void TMainForm::Label8Click() {
    (void)plat::shell_open(("mailto:" + Label8->text().trimmed()).toStdString());
}

bool TMainForm::QueryEndSession() {
    // Always agrees to the session ending; the flag lets the close that follows go through.
    sessionEnding_ = true;
    return true;
}

void TMainForm::closeEvent(QCloseEvent* event) {
    // Only an exit from the form or an ending session closes it; any other close hides the about
    // box.
    if (exitRequested_ || sessionEnding_) {
        event->accept();
        return;
    }
    event->ignore();
    aboutRequested_ = false;
    hide();
}

// The base handler runs first, so the show completes before the hide timer may start.
void TMainForm::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A show the user did not ask for (the toolkit showing the main form)
    // goes straight back to the tray; the about box stays until closed.
    if (!aboutRequested_) TimerHideMainForm->SetEnabled(true);
}

} // namespace pruvell
