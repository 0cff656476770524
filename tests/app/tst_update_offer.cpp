// The window's online update check against a signed catalog served over HTTPS by the local release
// server: which release each rule offers and in which dialog, what the decisions leave in the
// runtime state for the next start, the change-log window, a tampered catalog and a server that
// never answers.

#include "app/main_window.h"
#include "app/update_dialog.h"
#include "config/runtime_state.h"
#include "support/gui_support.h"
#include "support/http_test_server.h"
#include "support/loopback_listener.h"
#include "support/main_window_probe.h"
#include "support/release_signing.h"
#include "support/scripted_backend.h"
#include "support/test_support.h"
#include "support/test_timing.h"

#include <QAction>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QSslConfiguration>
#include <QTextEdit>
#include <QtTest>

using namespace tarnis;
using namespace tarnis::test;

namespace {

// Fixture folder holding the release server's certificate and key and the test CA certificate;
// initTestCase loads all three from here.
const QString TLS_DIR = QStringLiteral(TARNIS_FIXTURES_DIR "/tls");
// The version the window runs as: config() gives it to the manager and to every component, so each
// expected "x -> y" line that starts from the installed version starts from 2.0.0.
const QString MANAGER = QStringLiteral("2.0.0");

// One dialog as it came up: "manager[...]" or "components[...]" with the listed lines for the
// update dialog, the title and text for any other.
struct Seen {
    QString summary;
    QString title;
    QString text;
    // Filled only for the update dialog, from its "update_change_log" text box; stays empty for
    // every message box.
    QString change_log;
    // Text of the "update_change_log_problems" label of the update dialog, compared whole by the
    // change-log tests.
    QString change_log_problems;
};

// The dialog counts as the manager dialog only by its exact title; otherwise it is summarised as
// the components dialog. The list label's line breaks become '|', so two lines give "components[-
// API: 2.0.0 -> 2.0.1|- Web: 2.0.0 -> 2.0.1]"; without the label the brackets stay empty.
QString update_dialog_summary(QWidget* dialog) {
    const bool manager = dialog->windowTitle() == QLatin1String("Tarnis Manager update available");
    const auto* list = dialog->findChild<QLabel*>(QStringLiteral("update_components"));
    return (manager ? QStringLiteral("manager[") : QStringLiteral("components[")) +
           (list ? list->text().replace(QLatin1Char('\n'), QLatin1Char('|')) : QString()) + u']';
}

// Keeps only the JSON state of what read_runtime_state_file returns, so tests can ask runtime_text
// or contains on it directly.
OrderedJson state_of(const QString& path) {
    return read_runtime_state_file(path).state;
}

} // namespace

// Serves signed release documents over TLS from a temporary folder, stands in for the user through
// _answerer, records each dialog in _seen and each requested installation in _installs, and builds
// a fresh MainWindow per scenario through make_window.
class UpdateOfferTest : public QObject {
    Q_OBJECT

    ModalWatchdog _watchdog;
    // Holds the served "www" folder, the runtime state file and the hollowmark root for the whole
    // test case, so a served file stays between test functions until a test overwrites or removes
    // it.
    QTemporaryDir _dir;
    // Started once in initTestCase and shared by every test; its request log keeps growing, so
    // tests take its size before acting and compare against that.
    HttpTestServer _server;
    // The process-wide SSL configuration as it was before the test CA was added; cleanupTestCase
    // puts it back.
    QSslConfiguration _original;
    // Recreated in init and dropped in cleanup, so each test function answers dialogs through its
    // own instance.
    std::unique_ptr<DialogAnswerer> _answerer;
    // Update dialog answers in order: "install", "skip" or "later"; "later" when none is left.
    QStringList _update_answers;
    // Every dialog answered, in the order it came up; cleared in init and by tests between the
    // phases of one scenario.
    QList<Seen> _seen;
    // What the window's installer hook received, release and options; the hook only records, so
    // nothing is ever installed.
    QList<std::pair<UpdateInfo, OnlineInstallOptions>> _installs;
    // Shared with the window through its backend factory; make_window creates a new one for each
    // window, so calls() only show that window's commands.
    std::shared_ptr<ScriptedBackend> _backend;
    // Owned here so make_window and cleanup can drop the window before a new one or the next test
    // begins.
    std::unique_ptr<MainWindow> _window;

    // Path inside the served folder; with no name it is the folder itself, which initTestCase
    // creates and hands to the server as its root.
    QString www(const QString& name = QString()) const {
        return _dir.filePath(QStringLiteral("www/") + name);
    }
    // The runtime state file every window of this test reads and writes, so decisions taken in one
    // window are seen by the next one made.
    QString state_path() const { return _dir.filePath(QStringLiteral("runtime_state.json")); }

    // Update dialogs are told apart by object name and answered by clicking the button named
    // "update_" plus the action; every other dialog is recorded as a box with its title and text
    // and closed with Ok.
    void answer(QWidget* dialog) {
        Seen seen;
        seen.title = dialog->windowTitle();
        if (dialog->objectName() == QLatin1String("update_dialog")) {
            seen.summary = update_dialog_summary(dialog);
            if (auto* box = dialog->findChild<QTextEdit*>(QStringLiteral("update_change_log"))) {
                seen.change_log = box->toPlainText();
            }
            if (auto* problems = dialog->findChild<QLabel*>(QStringLiteral("update_change_log_problems"))) {
                seen.change_log_problems = problems->text();
            }
            _seen << seen;
            const QString action =
                _update_answers.isEmpty() ? UPDATE_ACTION_LATER : _update_answers.takeFirst();
            auto* button = dialog->findChild<QPushButton*>(QStringLiteral("update_") + action);
            QVERIFY(button);
            button->click();
            return;
        }
        // Marker that summaries() turns into "box:" followed by the title.
        seen.summary = QStringLiteral("box");
        seen.text = dialog_text(dialog);
        _seen << seen;
        press(dialog, QMessageBox::Ok);
    }

    // Writes a document into the served folder and signs it; `tamper` changes it after signing.
    void publish(const QString& name, const QByteArray& json, bool tamper = false) {
        // Creates the parent folders of the name inside the served folder before writing.
        QVERIFY(QDir().mkpath(QFileInfo(www(name)).absolutePath()));
        write_bytes(www(name), json);
        QString error;
        // sign_with_tool returns an empty result on failure and puts the reason into error, which
        // becomes the failure message.
        QVERIFY2(!sign_with_tool(www(name), &error).isEmpty(), qPrintable(error));
        if (tamper) {
            QByteArray changed = json;
            changed.replace("2.1.0", "2.9.0");
            // The document must contain "2.1.0"; otherwise the replacement changes nothing and the
            // file would still match its signature.
            QVERIFY(changed != json);
            write_bytes(www(name), changed);
        }
    }

    // Wraps the release objects in a "releases" array and appends any extra top-level members:
    // releases {"version": "1.9.0"} with extra "securityUpdates": {...} gives {"releases":
    // [{"version": "1.9.0"}],"securityUpdates": {...}}.
    void publish_catalog(const QByteArray& releases, const QByteArray& extra = {}) {
        publish(QStringLiteral("releases.json"),
                "{\"releases\": [" + releases + "]" + (extra.isEmpty() ? QByteArray() : "," + extra) + "}");
    }

    // Defaults with manager and components at 2.0.0, both URLs on the local server, the stable
    // channel and no check on start, so a check runs only when a test asks for it or a stored
    // marker forces one.
    AppConfig config() const {
        AppConfig config = AppConfig::defaults();
        config.app_version = MANAGER;
        // Sets each default component version, whatever the default set of components holds, to
        // the manager version.
        for (auto it = config.component_versions.begin(); it != config.component_versions.end(); ++it) {
            it.value() = MANAGER;
        }
        config.hollowmark_root = _dir.filePath(QStringLiteral("root"));
        config.update_catalog_url = _server.url(QStringLiteral("/releases.json"));
        config.update_check_url = _server.url(QStringLiteral("/lastBetaVersion.json"));
        config.update_channel = QStringLiteral("stable");
        config.update_check_on_start = false;
        return config;
    }

    // Drops any previous window before building the next, gives it a new scripted backend and the
    // shared state path, then uses the probe to trust the test signing keys, allow five seconds
    // per request and replace the online installer by a recorder. Passing shown as false keeps the
    // window hidden, which the pending-offer test needs.
    MainWindowProbe make_window(const AppConfig& config, bool shown = true) {
        // Done first so at most one window exists at a time.
        _window.reset();
        _backend = std::make_shared<ScriptedBackend>();
        MainWindow::Options options;
        options.backend_factory = test::backend_factory_of(_backend);
        options.runtime_state_path = state_path();
        _window = std::make_unique<MainWindow>(config, options);
        MainWindowProbe probe(*_window);
        // Keys matching what sign_with_tool signs with; documents signed with anything else fail
        // the signature check.
        probe.release_keys() = test_trusted_keys();
        probe.update_request_timeout_sec() = 5;
        probe.online_update_installer() = [this](const UpdateInfo& release,
                                                 const OnlineInstallOptions& options) {
            _installs.append({release, options});
        };
        if (shown) {
            _window->show();
        }
        return probe;
    }

    // Runs one check to its end, dialogs included.
    void run_check(MainWindowProbe& probe, bool manual) {
        probe.check_online_update(manual);
        // Fails when the window refuses to start a check, as a busy window does.
        QVERIFY(probe.is_checking_online_update());
        QTRY_VERIFY_WITH_TIMEOUT(!probe.is_checking_online_update(), scaled_ms(15000));
    }

    // One entry per dialog in order: the update dialog's summary as it stands, any other dialog as
    // "box:" and its title, e.g. "box:Tarnis is up to date".
    QStringList summaries() const {
        QStringList list;
        for (const Seen& seen : _seen) {
            list << (seen.summary == QLatin1String("box") ? QStringLiteral("box:") + seen.title
                                                          : seen.summary);
        }
        return list;
    }

    // Removes the old file before writing, so "{}" leaves an empty state rather than merging into
    // what an earlier test stored.
    void set_state(const OrderedJson& state) {
        QFile::remove(state_path());
        QVERIFY(write_runtime_state_file(state_path(), state));
    }

private Q_SLOTS:
    // The server presents the release-server certificate; the default SSL configuration gets the
    // test CA as its CA list (setCaCertificates replaces the list), and since it is process-wide
    // the window's requests trust the server without further setup.
    void initTestCase() {
        QVERIFY(_dir.isValid());
        QVERIFY(QDir().mkpath(www()));
        QVERIFY(_server.use_tls(TLS_DIR + "/release-server.crt.pem", TLS_DIR + "/release-server.key.pem"));
        _server.set_root_folder(www());
        QVERIFY(_server.start());
        _original = QSslConfiguration::defaultConfiguration();
        QSslConfiguration trusting = _original;
        trusting.setCaCertificates(QSslCertificate::fromPath(TLS_DIR + "/test-ca.crt.pem"));
        QSslConfiguration::setDefaultConfiguration(trusting);
    }
    // Restores the default SSL configuration that initTestCase replaced.
    void cleanupTestCase() { QSslConfiguration::setDefaultConfiguration(_original); }
    // Per-test reset: a new answerer, no recorded dialogs, installs or answers, no manifest and no
    // runtime state. The catalog is not removed; each test that needs one publishes its own over
    // it.
    void init() {
        _answerer = std::make_unique<DialogAnswerer>([this](QWidget* dialog) { answer(dialog); });
        _seen.clear();
        _installs.clear();
        _update_answers.clear();
        QFile::remove(www(QStringLiteral("lastBetaVersion.json")));
        QFile::remove(state_path());
    }
    // The window goes first, then the backend it shares, then the answerer that handled its
    // dialogs.
    void cleanup() {
        _window.reset();
        _backend.reset();
        _answerer.reset();
    }

    // Every dialog is answered "later", so a manager dialog is followed by the components one.
    void offer_rules_data() {
        QTest::addColumn<QByteArray>("releases");
        QTest::addColumn<QByteArray>("catalog_extra");
        QTest::addColumn<QByteArray>("state");
        // Entered into the configuration's stack image tags, split at the first '='.
        QTest::addColumn<QString>("pinned"); // "key=version" or empty
        QTest::addColumn<QString>("channel");
        QTest::addColumn<bool>("manual");
        QTest::addColumn<QStringList>("expected");
        // A manual check that finds nothing shows this box; a start-up check that finds nothing
        // shows no dialog, as the rows with an empty expected list show.
        const QStringList up_to_date{QStringLiteral("box:Tarnis is up to date")};
        // API is newer than the installed 2.0.0, web equals it, so only API is listed among the
        // components.
        const QByteArray manager_and_api =
            R"({"version": "2.1.0", "componentVersions": {"api": "2.1.0", "web": "2.0.0"}})";
        // With every answer "later", the manager dialog comes first and the components dialog
        // follows it.
        QTest::newRow("manager first, then the components")
            << manager_and_api << QByteArray() << QByteArray("{}") << ""
            << "stable" << false
            << QStringList{"manager[- Tarnis Manager: 2.0.0 -> 2.1.0]", "components[- API: 2.0.0 -> 2.1.0]"};
        // The catalog lists web before api, yet the dialog lists API before Web, so line order
        // does not follow the catalog.
        QTest::newRow("newer component under the same version")
            << QByteArray(R"({"version": "2.0.0", "componentVersions": {"web": "2.0.1", "api": "2.0.1"}})")
            << QByteArray() << QByteArray("{}") << ""
            << "stable" << false << QStringList{"components[- API: 2.0.0 -> 2.0.1|- Web: 2.0.0 -> 2.0.1]"};
        // web is pinned to 2.0.0 through its stack image tag, so only API remains in the list.
        QTest::newRow("a component pinned to a version is not listed")
            << QByteArray(R"({"version": "2.0.0", "componentVersions": {"web": "2.0.1", "api": "2.0.1"}})")
            << QByteArray() << QByteArray("{}") << "web=2.0.0"
            << "stable" << false << QStringList{"components[- API: 2.0.0 -> 2.0.1]"};
        // The only newer component is pinned, so nothing is offered; the check is manual, so the
        // up-to-date box appears.
        QTest::newRow("only a pinned component: nothing")
            << QByteArray(R"({"version": "2.0.0", "componentVersions": {"web": "2.0.1"}})") << QByteArray()
            << QByteArray("{}") << "web=2.0.0"
            << "stable" << true << up_to_date;
        // Web keeps version 2.0.0 but is marked changed in product release 2.0.1, which also
        // carries a manager release 2.0.1.
        const QByteArray redelivery =
            R"({"version": "2.0.1", "managerVersion": "2.0.1", "components": {"web": {"version": "2.0.0", "changed": true}}})";
        // The state records web as installed from product release 2.0.0, older than 2.0.1, so web
        // is offered again, its line showing the product releases 2.0.0 -> 2.0.1.
        QTest::newRow("redelivered web under its version, newer product release")
            << redelivery << QByteArray()
            << QByteArray(R"({"installed_component_product_releases": {"web": "2.0.0"}})") << ""
            << "stable" << false
            << QStringList{"manager[- Tarnis Manager: 2.0.0 -> 2.0.1]", "components[- Web: 2.0.0 -> 2.0.1]"};
        // The recorded product release already is 2.0.1, so only the manager is offered.
        QTest::newRow("redelivery already installed")
            << redelivery << QByteArray()
            << QByteArray(R"({"installed_component_product_releases": {"web": "2.0.1"}})") << ""
            << "stable" << false << QStringList{"manager[- Tarnis Manager: 2.0.0 -> 2.0.1]"};
        // With no product release recorded for web, its unchanged version is not offered; the
        // manager still is.
        QTest::newRow("unchanged version without a recorded product release")
            << redelivery << QByteArray() << QByteArray("{}") << ""
            << "stable" << false << QStringList{"manager[- Tarnis Manager: 2.0.0 -> 2.0.1]"};
        // A beta release, offered only on the beta channel.
        const QByteArray beta = R"({"version": "2.1.0-beta.1", "channel": "beta"})";
        QTest::newRow("beta on stable") << beta << QByteArray() << QByteArray("{}") << ""
                                        << "stable" << true << up_to_date;
        // " Preview " is not the beta channel, so the beta release stays hidden and the manual
        // check reports up to date.
        QTest::newRow("beta on preview") << beta << QByteArray() << QByteArray("{}") << ""
                                         << " Preview " << true << up_to_date;
        // " BETA", padded and upper-case, still counts as the beta channel.
        QTest::newRow("beta on beta")
            << beta << QByteArray() << QByteArray("{}") << ""
            << " BETA" << false << QStringList{"manager[- Tarnis Manager: 2.0.0 -> 2.1.0-beta.1]"};
        // 2.2.0 is offered although 2.1.0 comes after it in the list: the highest version wins,
        // not the last or first entry.
        QTest::newRow("newest feature release, not list order")
            << QByteArray(R"({"version": "2.0.1"}, {"version": "2.2.0"}, {"version": "2.1.0"})")
            << QByteArray() << QByteArray("{}") << ""
            << "stable" << false << QStringList{"manager[- Tarnis Manager: 2.0.0 -> 2.2.0]"};
        // The only feature release is older, but the security update listed for the current line
        // "2.0" (installed 2.0.0) offers 2.0.3.
        QTest::newRow("security update of the current line")
            << QByteArray(R"({"version": "1.9.0"})") << QByteArray(R"("securityUpdates": {"2.0": "2.0.3"})")
            << QByteArray("{}") << ""
            << "stable" << false << QStringList{"manager[- Tarnis Manager: 2.0.0 -> 2.0.3]"};
        // A newer feature release exists, so 2.0.2 is offered ahead of the security update 2.0.3.
        QTest::newRow("feature release before a security update")
            << QByteArray(R"({"version": "2.0.2"})") << QByteArray(R"("securityUpdates": {"2.0": "2.0.3"})")
            << QByteArray("{}") << ""
            << "stable" << false << QStringList{"manager[- Tarnis Manager: 2.0.0 -> 2.0.2]"};
        // The security update belongs to line "2.1", not to the installed 2.0 line, so nothing is
        // offered.
        QTest::newRow("security update of another line")
            << QByteArray(R"({"version": "1.9.0"})") << QByteArray(R"("securityUpdates": {"2.1": "2.1.3"})")
            << QByteArray("{}") << ""
            << "stable" << true << up_to_date;
        // The support entry for line "2.0" ends security updates in the past, so 2.0.3 is no
        // longer offered.
        QTest::newRow("security support ended")
            << QByteArray(R"({"version": "1.9.0"})")
            << QByteArray(
                   R"("securityUpdates": {"2.0": "2.0.3"}, "support": {"2.0": {"securityUpdatesUntil": "2020-01-31"}})")
            << QByteArray("{}") << ""
            << "stable" << true << up_to_date;
        // An older manager release offers nothing, even with a component version far above the
        // installed one.
        QTest::newRow("downgrade whatever its components")
            << QByteArray(R"({"version": "1.9.0", "componentVersions": {"web": "9.0.0"}})") << QByteArray()
            << QByteArray("{}") << ""
            << "stable" << true << up_to_date;
        // State with manager 2.1.0 skipped before.
        const QByteArray skipped_manager = R"({"skipped_manager_update_version": "2.1.0"})";
        // The skipped manager release is left out of the start-up check, but the components of the
        // same release still are offered.
        QTest::newRow("skipped manager: start-up check offers the components only")
            << manager_and_api << QByteArray() << skipped_manager << ""
            << "stable" << false << QStringList{"components[- API: 2.0.0 -> 2.1.0]"};
        // A manual check ignores the skip and shows both dialogs.
        QTest::newRow("skipped manager: a manual check offers it")
            << manager_and_api << QByteArray() << skipped_manager << ""
            << "stable" << true
            << QStringList{"manager[- Tarnis Manager: 2.0.0 -> 2.1.0]", "components[- API: 2.0.0 -> 2.1.0]"};
        // Skipped manager and no component change: the start-up check shows no dialog at all.
        QTest::newRow("skipped manager alone: start-up check stays silent")
            << QByteArray(R"({"version": "2.1.0"})") << QByteArray() << skipped_manager << ""
            << "stable" << false << QStringList{};
        // A release that changes only web, to 2.0.1.
        const QByteArray component_only = R"({"version": "2.0.0", "componentVersions": {"web": "2.0.1"}})";
        // The older state key with 2.0.0 still silences the start-up check for the components of
        // release 2.0.0.
        QTest::newRow("skipped components (legacy key): start-up check stays silent")
            << component_only << QByteArray() << QByteArray(R"({"skipped_update_version": "2.0.0"})") << ""
            << "stable" << false << QStringList{};
        // The identity joins manager and component versions, "manager=2.0.0;web=2.0.1"; a manual
        // check offers the components despite it.
        QTest::newRow("skipped components: a manual check offers them")
            << component_only << QByteArray()
            << QByteArray(R"({"skipped_component_update_identity": "manager=2.0.0;web=2.0.1"})") << ""
            << "stable" << true << QStringList{"components[- Web: 2.0.0 -> 2.0.1]"};
    }
    // Publishes the row's catalog and state, applies its channel and pin, runs one check and
    // compares the dialog summaries. Every update dialog is answered "later", so no row may lead
    // to an installation.
    void offer_rules() {
        QFETCH(QByteArray, releases);
        QFETCH(QByteArray, catalog_extra);
        QFETCH(QByteArray, state);
        QFETCH(QString, pinned);
        QFETCH(QString, channel);
        QFETCH(bool, manual);
        QFETCH(QStringList, expected);
        publish_catalog(releases, catalog_extra);
        set_state(OrderedJson::parse(state.toStdString()));
        AppConfig settings = config();
        settings.update_channel = channel;
        if (!pinned.isEmpty()) {
            // section(u'=', 1) takes everything after the first '=', so "web=2.0.0" pins key "web"
            // to "2.0.0".
            settings.stack_image_tags.insert(pinned.section(u'=', 0, 0), pinned.section(u'=', 1));
        }
        MainWindowProbe probe = make_window(settings);
        run_check(probe, manual);
        QCOMPARE(summaries(), expected);
        QVERIFY(_installs.isEmpty());
    }

    // "later", a restart, "skip", another restart, and "install" from a manual check.
    void decisions_outlive_restarts() {
        // Release 2.1.0 with a newer API; the state starts with a pending-component marker and a
        // legacy skip key, to see which decisions keep or clear them.
        publish_catalog(R"({"version": "2.1.0", "componentVersions": {"api": "2.1.0"}})");
        set_state(OrderedJson::parse(
            R"({"pending_component_update_after_manager": "x", "skipped_update_key": "k"})"));
        MainWindowProbe first = make_window(config());
        // Manual check with no answers queued, so both dialogs get "later".
        run_check(first, true);
        QCOMPARE(summaries(), (QStringList{"manager[- Tarnis Manager: 2.0.0 -> 2.1.0]",
                                           "components[- API: 2.0.0 -> 2.1.0]"}));
        OrderedJson state = state_of(state_path());
        // "later" on the manager stores its version as a reminder for the next start.
        QCOMPARE(runtime_text(state, runtime_key::PENDING_MANAGER_UPDATE_REMINDER_VERSION), "2.1.0");
        // "later" for the components stores nothing.
        QCOMPARE(runtime_text(state, runtime_key::SKIPPED_COMPONENT_UPDATE_VERSION), "");
        // The pending-component marker survives the first run unchanged.
        QCOMPARE(runtime_text(state, runtime_key::PENDING_COMPONENT_UPDATE_AFTER_MANAGER), "x");

        // The reminder forces the start-up check although checks on start are off.
        _seen.clear();
        // Second start: skip the manager, then skip the components.
        _update_answers = {UPDATE_ACTION_SKIP, UPDATE_ACTION_SKIP};
        // No explicit check: the stored reminder alone starts one, so the test waits until both
        // dialogs have appeared.
        make_window(config());
        QTRY_COMPARE_WITH_TIMEOUT(_seen.size(), 2, scaled_ms(15000));
        QCOMPARE(summaries(), (QStringList{"manager[- Tarnis Manager: 2.0.0 -> 2.1.0]",
                                           "components[- API: 2.0.0 -> 2.1.0]"}));
        state = state_of(state_path());
        // Skipping the manager stores its version and drops the reminder it answered.
        QCOMPARE(runtime_text(state, runtime_key::SKIPPED_MANAGER_UPDATE_VERSION), "2.1.0");
        QCOMPARE(runtime_text(state, runtime_key::PENDING_MANAGER_UPDATE_REMINDER_VERSION), "");
        // Skipping the components stores both the release version and the identity
        // "manager=2.1.0;api=2.1.0"; the pending marker and the legacy key are cleared with it.
        QCOMPARE(runtime_text(state, runtime_key::SKIPPED_COMPONENT_UPDATE_VERSION), "2.1.0");
        QCOMPARE(runtime_text(state, runtime_key::SKIPPED_COMPONENT_UPDATE_IDENTITY),
                 "manager=2.1.0;api=2.1.0");
        QCOMPARE(runtime_text(state, runtime_key::PENDING_COMPONENT_UPDATE_AFTER_MANAGER), "");
        QCOMPARE(runtime_text(state, runtime_key::LEGACY_SKIPPED_UPDATE_KEY), "");

        // Both skipped: the start-up check of the next start offers nothing.
        _seen.clear();
        AppConfig checking = config();
        checking.update_check_on_start = true;
        // Taken before the window exists, since the server's log holds requests of all earlier
        // tests.
        const qsizetype requests = _server.requests().size();
        MainWindowProbe third = make_window(checking);
        // Waits until the start-up check has reached the server, then until it has ended, before
        // asserting that it showed nothing.
        QTRY_VERIFY_WITH_TIMEOUT(_server.requests().size() > requests, scaled_ms(15000));
        TARNIS_TRY_VERIFY(!third.is_checking_online_update());
        QCOMPARE(summaries(), QStringList());

        // A manual check ignores the skips; installing the manager clears its skip.
        _update_answers = {UPDATE_ACTION_INSTALL};
        run_check(third, true);
        QCOMPARE(summaries(), QStringList{"manager[- Tarnis Manager: 2.0.0 -> 2.1.0]"});
        QCOMPARE(_installs.size(), 1);
        // The installer receives release 2.1.0 with the manager explicitly requested and the
        // components not.
        QCOMPARE(_installs.first().first.version, "2.1.0");
        QCOMPARE(_installs.first().second.update_manager, std::optional<bool>(true));
        QVERIFY(!_installs.first().second.update_components);
        state = state_of(state_path());
        // Installing clears the manager skip; the component skip stays.
        QCOMPARE(runtime_text(state, runtime_key::SKIPPED_MANAGER_UPDATE_VERSION), "");
        QCOMPARE(runtime_text(state, runtime_key::SKIPPED_COMPONENT_UPDATE_VERSION), "2.1.0");
    }

    // A components-only release found by a start-up check: installing from that dialog requests
    // the components and sets update_manager explicitly to false.
    void installing_components() {
        publish_catalog(R"({"version": "2.0.0", "componentVersions": {"web": "2.0.1"}})");
        _update_answers = {UPDATE_ACTION_INSTALL};
        MainWindowProbe probe = make_window(config());
        run_check(probe, false);
        QCOMPARE(summaries(), QStringList{"components[- Web: 2.0.0 -> 2.0.1]"});
        QCOMPARE(_installs.size(), 1);
        QCOMPARE(_installs.first().second.update_manager, std::optional<bool>(false));
        QVERIFY(_installs.first().second.update_components);
    }

    // With nothing recorded, the versions of the containers that run are the installed ones (not
    // the manager's own version); a recorded version still wins, and a row without a version
    // (the database, an unlabelled image) says nothing.
    void running_containers_count_as_installed_until_recorded() {
        // api and web are newer in the catalog, ingestion matches, remote-gateway equals the
        // configured 2.0.0; the state records only web, at 1.4.9.
        publish_catalog(R"({"version": "2.0.0", "componentVersions": {"api": "1.5.0", "ingestion": "1.3.2",)"
                        R"( "web": "1.5.0", "remote-gateway": "2.0.0"}})");
        set_state(OrderedJson::parse(R"({"installed_component_versions": {"web": "1.4.9"}})"));
        MainWindowProbe probe = make_window(config());
        // api runs 1.4.0 and is listed from there; web runs 1.4.1 but its recorded 1.4.9 is shown
        // instead; ingestion matches; remote-gateway's "latest" and the mongodb row, absent from
        // the catalog, add no line.
        probe.displayed_rows() = {{"tarnis-api", "api", "1.4.0", "running", "Up"},
                                  {"tarnis-ingestion", "ingestion", "1.3.2", "running", "Up"},
                                  {"tarnis-web", "web", "1.4.1", "running", "Up"},
                                  {"tarnis-remote-gateway", "remote-gateway", "latest", "running", "Up"},
                                  {"tarnis-mongodb", "mongodb", "7.0.14", "running", "Up"}};
        run_check(probe, true);
        QCOMPARE(summaries(), QStringList{"components[- API: 1.4.0 -> 1.5.0|- Web: 1.4.9 -> 1.5.0]"});
    }

    // An offline installation brings what its packages hold: what was recorded before goes, and the
    // versions that run then are the installed ones, so the release it installed is not offered again.
    void an_offline_installation_leaves_the_running_versions_installed() {
        // The catalog offers 1.5.0 for api and web; the state records pre-release versions for
        // both and a product release for api.
        publish_catalog(R"({"version": "2.0.0", "componentVersions": {"api": "1.5.0", "ingestion": "1.3.2",)"
                        R"( "web": "1.5.0"}})");
        set_state(OrderedJson::parse(R"({"installed_component_versions": {"api": "0.9.5-beta.1", "web": "0.9.5-beta.1"},)"
                                     R"( "installed_component_product_releases": {"api": "0.9.5-beta.1"}})"));
        MainWindowProbe probe = make_window(config());
        // The running containers already carry the catalog's versions.
        probe.displayed_rows() = {{"tarnis-api", "api", "1.5.0", "running", "Up"},
                                  {"tarnis-ingestion", "ingestion", "1.3.2", "running", "Up"},
                                  {"tarnis-web", "web", "1.5.0", "running", "Up"}};
        // A failed one changes nothing that was recorded.
        probe.record_offline_installation_outcome(CommandResult::failure(QStringLiteral("kein Platz")));
        // After the failed outcome the recorded pre-release versions still count, so both are
        // offered from 0.9.5-beta.1.
        run_check(probe, true);
        QCOMPARE(summaries(), QStringList{"components[- API: 0.9.5-beta.1 -> 1.5.0|- Web: 0.9.5-beta.1 -> 1.5.0]"});

        // After a successful outcome the recorded versions no longer count; the running 1.5.0 ones
        // do, so the manual check reports up to date.
        probe.record_offline_installation_outcome(CommandResult::success(QStringLiteral("Offline-Pakete vorbereitet")));
        _seen.clear();
        run_check(probe, true);
        QCOMPARE(summaries(), QStringList{"box:Tarnis is up to date"});
    }

    // A check that finds nothing settles the markers that forced it.
    void nothing_found_clears_the_markers() {
        // Only an older release, so nothing is found; a start-up check then shows no dialog.
        publish_catalog(R"({"version": "1.9.0"})");
        set_state(OrderedJson::parse(
            R"({"pending_component_update_after_manager": "x", "pending_manager_update_reminder_version": "2.1.0", "language": "en"})"));
        MainWindowProbe probe = make_window(config());
        run_check(probe, false);
        QCOMPARE(summaries(), QStringList());
        const OrderedJson state = state_of(state_path());
        QVERIFY(!state.contains(runtime_key::PENDING_COMPONENT_UPDATE_AFTER_MANAGER));
        QVERIFY(!state.contains(runtime_key::PENDING_MANAGER_UPDATE_REMINDER_VERSION));
        // Only the markers are removed; the unrelated language entry remains, so the state is not
        // rewritten from scratch.
        QCOMPARE(runtime_text(state, runtime_key::LANGUAGE), "en");
    }

    // Triggers the maintenance menu's update entry, as a user would, and checks the status label
    // during and after the check and the text of the up-to-date box.
    void manual_no_update_text() {
        publish_catalog(R"({"version": "2.0.0"})");
        MainWindowProbe probe = make_window(config());
        QAction* entry = nullptr;
        // Keeps the last action whose key is "update".
        for (const auto& [action, key] : probe.maintenance_actions()) {
            if (key == QLatin1String("update")) {
                entry = action;
            }
        }
        QVERIFY(entry);
        // A ready installation state, applied through update_control_state, before triggering.
        probe.installation_state() = QStringLiteral("ready");
        probe.update_control_state();
        entry->trigger();
        // The status text changes as soon as the entry is triggered, while the check is still
        // running.
        QCOMPARE(probe.status_label()->text(), "Checking online update ...");
        TARNIS_TRY_VERIFY(!probe.is_checking_online_update());
        QCOMPARE(_seen.size(), 1);
        QCOMPARE(_seen.first().title, "Tarnis is up to date");
        QCOMPARE(_seen.first().text, "No newer version is available. Current version: 2.0.0");
        // Once the check ends, the status line returns to the installation state.
        QCOMPARE(probe.status_label()->text(), "Status: ready");
    }

    // An offer found while the window is hidden waits until the window is brought to the front.
    void pending_offer_waits_for_the_window() {
        // A newer manager release found while the window is hidden.
        publish_catalog(R"({"version": "2.1.0"})");
        MainWindowProbe probe = make_window(config(), false);
        run_check(probe, false);
        // No dialog while hidden; the offer is kept as pending instead.
        QCOMPARE(_seen.size(), 0);
        QVERIFY(probe.pending_online_update());
        // While busy, prompting keeps the offer pending and shows nothing.
        probe.set_busy(true);
        probe.prompt_pending_online_update();
        QCOMPARE(_seen.size(), 0);
        QVERIFY(probe.pending_online_update());
        probe.set_busy(false);
        // Bringing the window up shows the offer once and clears the pending flag.
        _window->show_normal();
        TARNIS_TRY_COMPARE(_seen.size(), 1);
        QCOMPARE(summaries(), QStringList{"manager[- Tarnis Manager: 2.0.0 -> 2.1.0]"});
        QVERIFY(!probe.pending_online_update());
    }

    // On a busy window neither a manual nor a start-up check starts or contacts the server; only
    // the manual call produces a dialog, the "Action running" box, so two calls give one dialog.
    void busy_window_refuses_a_manual_check() {
        MainWindowProbe probe = make_window(config());
        const qsizetype requests = _server.requests().size();
        probe.set_busy(true);
        probe.check_online_update(true);
        probe.check_online_update(false);
        QVERIFY(!probe.is_checking_online_update());
        QCOMPARE(_seen.size(), 1);
        QCOMPARE(_seen.first().title, "Action running");
        QCOMPARE(_seen.first().text, "Please wait until the current action has finished.");
        QCOMPARE(_server.requests().size(), requests);
        probe.set_busy(false);
    }

    void tampered_catalog_is_refused() {
        const QByteArray release = R"({"version": "2.1.0"})";
        // Both the catalog and the manifest are served with content that no longer matches their
        // signatures.
        publish(QStringLiteral("releases.json"), "{\"releases\": [" + release + "]}", true);
        publish(QStringLiteral("lastBetaVersion.json"), release, true);
        MainWindowProbe probe = make_window(config());
        // A start-up check that fails shows no dialog.
        run_check(probe, false);
        QCOMPARE(_seen.size(), 0);
        // The manual check reports the failure with the signature reason; nothing is kept pending
        // and nothing installed.
        run_check(probe, true);
        QCOMPARE(summaries(), QStringList{"box:Update check failed"});
        QCOMPARE(_seen.first().text,
                 "The version information could not be loaded.\n\nUpdate manifest signature is invalid.");
        QVERIFY(!probe.pending_online_update());
        QVERIFY(_installs.isEmpty());
    }

    // Signed documents may carry an expiry and a sequence number: an expired one, or one older than a
    // document accepted before from the same URL (a replay), is refused with the reason; one without
    // them is read as before. The sequences accepted are kept in the runtime state.
    void replayed_or_expired_documents_are_refused_data() {
        QTest::addColumn<QByteArray>("catalog_members");
        // A null QByteArray publishes nothing, while the empty QByteArray("") used for the catalog
        // column still publishes a document, only without extra members.
        QTest::addColumn<QByteArray>("manifest_members"); // null: no manifest published
        QTest::addColumn<qint64>("accepted_before");      // both URLs; -1: nothing recorded
        QTest::addColumn<QString>("failure");             // a part of the failure text; empty: offered
        QTest::addColumn<QString>("recorded");            // the recorded sequences afterwards
        // "null" means the state holds no sequence entry at all afterwards.
        QTest::newRow("no members") << QByteArray("") << QByteArray() << qint64(-1) << "" << "null";
        // Unsequenced documents are accepted and leave the recorded 5 for both URLs as they were.
        QTest::newRow("no members after sequenced ones")
            << QByteArray("") << QByteArray() << qint64(5) << "" << R"({"{catalog}":5,"{manifest}":5})";
        // The catalog's 6 is above 5 and is recorded; the manifest URL keeps its 5.
        QTest::newRow("newer sequence") << QByteArray(R"("sequence": 6)") << QByteArray() << qint64(5) << ""
                                        << R"({"{catalog}":6,"{manifest}":5})";
        // Catalog 3 and manifest 4 are both below 5; the failure text names the manifest's 4, and
        // nothing recorded changes.
        QTest::newRow("replayed catalog and manifest")
            << QByteArray(R"("sequence": 3)") << QByteArray(R"("sequence": 4)") << qint64(5)
            << "has sequence 4, lower than the 5 accepted before: an older document is being replayed."
            << R"({"{catalog}":5,"{manifest}":5})";
        // A replayed catalog alone does not fail the check when the manifest is current: the offer
        // appears, 7 is recorded for the manifest and the catalog stays at 5.
        QTest::newRow("replayed catalog, current manifest")
            << QByteArray(R"("sequence": 3)") << QByteArray(R"("sequence": 7)") << qint64(5) << ""
            << R"({"{catalog}":5,"{manifest}":7})";
        // Expired: refused despite its sequence, and that sequence is not recorded.
        QTest::newRow("expired catalog") << QByteArray(R"("expiresAt": "2020-01-01T00:00:00Z", "sequence": 9)")
                                         << QByteArray() << qint64(-1) << "expired at 2020-01-01T00:00:00Z"
                                         << "null";
    }
    // Seeds the state with the same accepted sequence for both URLs, runs a manual check, and
    // checks the first dialog and the sequences stored afterwards, keyed by full URL.
    void replayed_or_expired_documents_are_refused() {
        QFETCH(QByteArray, catalog_members);
        QFETCH(QByteArray, manifest_members);
        QFETCH(qint64, accepted_before);
        QFETCH(QString, failure);
        QFETCH(QString, recorded);
        const QByteArray release = R"({"version": "2.1.0"})";
        publish_catalog(release, catalog_members);
        // init removed the manifest, so for rows with a null column the check URL serves nothing.
        if (!manifest_members.isNull()) {
            publish(QStringLiteral("lastBetaVersion.json"), R"({"version": "2.1.0", )" + manifest_members + "}");
        }
        const AppConfig settings = config();
        OrderedJson state = OrderedJson::object();
        if (accepted_before >= 0) {
            state[runtime_key::ACCEPTED_RELEASE_DOCUMENT_SEQUENCES] = {
                {settings.update_catalog_url.toStdString(), accepted_before},
                {settings.update_check_url.toStdString(), accepted_before}};
        }
        set_state(state);
        MainWindowProbe probe = make_window(settings);
        run_check(probe, true);
        QVERIFY(!summaries().isEmpty());
        if (failure.isEmpty()) {
            // With no failure expected, the first dialog must be an update dialog, not a box.
            QVERIFY2(!summaries().first().startsWith(QStringLiteral("box:")), qPrintable(summaries().join(u'|')));
        } else {
            QCOMPARE(summaries().first(), QStringLiteral("box:Update check failed"));
            QVERIFY2(_seen.first().text.contains(failure), qPrintable(_seen.first().text));
        }
        // A missing entry dumps as "null"; otherwise the compact dump must equal the row's text
        // with both placeholders replaced by the configured URLs.
        QCOMPARE(QString::fromStdString(
                     state_of(state_path()).value(runtime_key::ACCEPTED_RELEASE_DOCUMENT_SEQUENCES, OrderedJson()).dump()),
                 QString(recorded)
                     .replace(QStringLiteral("{catalog}"), settings.update_catalog_url)
                     .replace(QStringLiteral("{manifest}"), settings.update_check_url));
        QVERIFY(_installs.isEmpty());
    }

    void silent_server_times_out() {
        // A response that never answers; both documents of the check are served this way under
        // "/silent/".
        HttpResponse stall;
        stall.mode = HttpResponse::Body::Stall;
        _server.set_response(QStringLiteral("/silent/releases.json"), stall);
        _server.set_response(QStringLiteral("/silent/lastBetaVersion.json"), stall);
        AppConfig settings = config();
        settings.update_catalog_url = _server.url(QStringLiteral("/silent/releases.json"));
        settings.update_check_url = _server.url(QStringLiteral("/silent/lastBetaVersion.json"));
        MainWindowProbe probe = make_window(settings);
        // A 0.3-second request timeout, so the check gives up quickly while the test waits up to
        // 15 scaled seconds.
        probe.update_request_timeout_sec() = 0.3;
        probe.installation_state() = QStringLiteral("ready");
        probe.update_control_state();
        QSignalSpy requests(&_server, &HttpTestServer::request_received);
        probe.check_online_update(true);
        // Waits until a request has arrived, so the check is known to be in flight before the
        // window's controls are checked.
        QVERIFY(requests.wait(5000));
        // The window goes on while the server keeps silent.
        QVERIFY(probe.is_checking_online_update());
        // While the request hangs, the window is not busy and its controls stay enabled.
        QVERIFY(!probe.is_busy());
        QVERIFY(probe.maintenance_button()->isEnabled());
        QVERIFY(probe.main_buttons().value(QStringLiteral("stack_start"))->isEnabled());
        // A status refresh still runs during the check: the backend receives "ps" while the check
        // goes on.
        probe.main_buttons().value(QStringLiteral("status_refresh"))->click();
        TARNIS_TRY_VERIFY(_backend->calls().contains(QStringLiteral("ps")));
        QVERIFY(probe.is_checking_online_update());
        QCOMPARE(_seen.size(), 0);
        // When the timeout ends the check, it reports the failure with a text beginning "No data
        // from".
        QTRY_VERIFY_WITH_TIMEOUT(!probe.is_checking_online_update(), scaled_ms(15000));
        QCOMPARE(summaries(), QStringList{"box:Update check failed"});
        QVERIFY2(
            _seen.first().text.startsWith("The version information could not be loaded.\n\nNo data from "),
            qPrintable(_seen.first().text));
    }

    void update_dialog_change_log_per_phase() {
        // The change-log URLs are keyed by display label and given relative to the catalog; the
        // files are written into the served folder under "logs".
        publish_catalog(R"({"version": "2.1.0", "componentVersions": {"api": "2.1.0"}})",
                        R"("changeLogUrls": {"Tarnis Manager": "logs/manager.md", "API": "logs/api.md"})");
        write_bytes(www("logs/manager.md"), "# Manager\n\n## 2.1.0\n- Manager fix\n\n## 2.0.0\n- Old\n");
        write_bytes(www("logs/api.md"), "## 2.1.0\n- Faster queries\n");
        MainWindowProbe probe = make_window(config());
        run_check(probe, true);
        QCOMPARE(_seen.size(), 2);
        // The manager dialog shows only the manager's section for 2.1.0: neither the older 2.0.0
        // section nor the API log.
        QVERIFY2(_seen.at(0).change_log.contains("Manager fix"), qPrintable(_seen.at(0).change_log));
        QVERIFY(!_seen.at(0).change_log.contains("Faster queries"));
        QVERIFY(!_seen.at(0).change_log.contains("Old"));
        // The components dialog shows the API log and not the manager's.
        QVERIFY2(_seen.at(1).change_log.contains("Faster queries"), qPrintable(_seen.at(1).change_log));
        QVERIFY(!_seen.at(1).change_log.contains("Manager fix"));
    }

    // The change logs of a fresh installation come from beside the configured catalog, not from
    // the built-in release server; one that cannot be loaded is named with the reason, never by URL.
    void update_dialog_change_log_from_the_catalog_server_data() {
        // An empty api_log serves no file; an empty extra leaves the URLs at their default place
        // beside the catalog.
        QTest::addColumn<QByteArray>("api_log");
        QTest::addColumn<QByteArray>("extra");
        QTest::addColumn<QString>("change_log");
        QTest::addColumn<QString>("problems");
        // A loopback port with no listener, so a change log there cannot be reached.
        const QString unreachable = QStringLiteral("http://127.0.0.1:%1/api.md").arg(unused_loopback_port());
        // The API change log is found at "changeLogs/API/changeLog" beside the catalog.
        QTest::newRow("beside the catalog") << QByteArray("## 2.1.0\n- Faster queries\n") << QByteArray()
                                            << "Faster queries" << "";
        // No file there: no text, and the problem names HTTP 404 without the URL.
        QTest::newRow("missing") << QByteArray() << QByteArray() << ""
                                 << "API: changelog not available (the server answered HTTP 404)";
        // The catalog points "api" at the unreachable port instead.
        QTest::newRow("server not reachable")
            << QByteArray() << QByteArray(R"("changeLogUrls": {"api": ")" + unreachable.toUtf8() + R"("})") << ""
            << "API: changelog not available (server not reachable)";
    }
    // Runs a manual check for release 2.1.0, then checks the components dialog's change log and
    // problem line and, with the default URLs, which paths the window requested.
    void update_dialog_change_log_from_the_catalog_server() {
        QFETCH(QByteArray, api_log);
        QFETCH(QByteArray, extra);
        QFETCH(QString, change_log);
        QFETCH(QString, problems);
        const QString api_path = www("changeLogs/API/changeLog");
        // The served folder persists between rows, so the file of an earlier row is removed first.
        QFile::remove(api_path);
        if (!api_log.isEmpty()) {
            QVERIFY(QDir().mkpath(QFileInfo(api_path).absolutePath()));
            write_bytes(api_path, api_log);
        }
        publish_catalog(R"({"version": "2.1.0", "componentVersions": {"api": "2.1.0"}})", extra);
        const qsizetype before = _server.requests().size();
        MainWindowProbe probe = make_window(config());
        run_check(probe, true);
        QVERIFY2(summaries().last().startsWith("components[") && summaries().last().contains("API: 2.0.0 -> 2.1.0"),
                 qPrintable(summaries().join(", ")));
        const Seen& components = _seen.last();
        if (change_log.isEmpty()) {
            QCOMPARE(components.change_log, QString());
        } else {
            QVERIFY2(components.change_log.contains(change_log), qPrintable(components.change_log));
        }
        QCOMPARE(components.change_log_problems, problems);
        if (extra.isEmpty()) {
            QStringList targets;
            for (qsizetype i = before; i < _server.requests().size(); ++i) {
                // A request line such as "GET /path HTTP/1.1" split at spaces yields the path as
                // the second item.
                targets << QString::fromUtf8(_server.requests().at(i).split(' ').value(1));
            }
            QVERIFY2(targets.contains("/changeLogs/API/changeLog"), qPrintable(targets.join(", ")));
        }
    }

    void dialog_change_log_lines_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QString>("text_part");
        QTest::addColumn<QStringList>("problems");
        // The manager text yields an excerpt that contains its "- m" line.
        QTest::newRow("excerpt") << "en" << QStringList{"manager"} << "- m" << QStringList{};
        // Problems follow the order of the keys asked for, with display labels; web's text of
        // spaces counts as none, so its timeout is listed.
        QTest::newRow("failures in key order")
            << "en" << QStringList{"web", "api", "ingestion", "remote-agent"} << ""
            << QStringList{"Web: changelog not available (no answer in time)",
                           "API: changelog not available (the server answered HTTP 503)",
                           "Ingestion: changelog not available (server not reachable)",
                           "Remote Agent: changelog not available (transfer failed)"};
        // With "de" the same problems come out in German.
        QTest::newRow("German") << "de" << QStringList{"api", "ingestion"} << ""
                                << QStringList{"API: Changelog nicht verfügbar (der Server antwortete mit HTTP 503)",
                                               "Ingestion: Changelog nicht verfügbar (Server nicht erreichbar)"};
    }
    // Calls update_dialog_change_log directly on a release carrying URLs, texts and failures, with
    // no window or server.
    void dialog_change_log_lines() {
        QFETCH(QString, language);
        QFETCH(QStringList, keys);
        QFETCH(QString, text_part);
        QFETCH(QStringList, problems);
        UpdateInfo release;
        release.version = QStringLiteral("2.1.0");
        release.change_log_urls = {{"api", "https://a/log"}, {"web", "https://a/log"}, {"manager", "https://m/log"}};
        release.change_log_texts = {{"manager", "## 2.1.0\n- m"}, {"web", "  "}};
        release.change_log_problems = {{"api", {FetchFailure::HttpStatus, 503}},
                                       {"web", {FetchFailure::TimedOut, 0}},
                                       {"ingestion", {FetchFailure::Unreachable, 0}},
                                       {"remote-agent", {FetchFailure::Other, 0}}};
        const DialogChangeLog shown = update_dialog_change_log(language, release, keys);
        // The text is empty exactly when the row expects no text; no URL may appear in it.
        QCOMPARE(shown.text.isEmpty(), text_part.isEmpty());
        QVERIFY(shown.text.contains(text_part));
        QCOMPARE(shown.problems, problems);
        QVERIFY(!shown.text.contains("https://"));
    }

    // Configures change-log URLs for web, manager and a missing api file, opens the change-log
    // window and checks its ordering, its problem lines and the status line.
    void change_log_window() {
        write_bytes(www("cl/manager.md"), "## 2.1.0\n- Manager news\n\n## 2.0.0\n- Manager past\n");
        write_bytes(www("cl/web.md"), "# Web Changelog\n\n## 3.0.0\n- Web news\n");
        AppConfig settings = config();
        settings.update_change_log_urls = {{"web", _server.url("/cl/web.md")},
                                           {"manager", _server.url("/cl/manager.md")},
                                           {"api", _server.url("/cl/missing.md")}};
        MainWindowProbe probe = make_window(settings);
        probe.show_release_changelog();
        // Loading is asynchronous and shows its status text meanwhile.
        QVERIFY(probe.is_loading_changelog());
        QCOMPARE(probe.status_label()->text(), "Loading changelog ...");
        // A second request while loading opens no second window: one dialog only.
        probe.show_release_changelog();
        TARNIS_TRY_VERIFY(!probe.is_loading_changelog());
        QCOMPARE(_seen.size(), 1);
        QCOMPARE(_seen.first().title, "Tarnis Changelog");
        const QString text = _seen.first().text;
        // Whole change logs, the manager's section first, the missing one left out.
        const qsizetype manager = text.indexOf("Tarnis Manager");
        QVERIFY2(manager >= 0 && text.contains("Manager past"), qPrintable(text));
        QVERIFY2(text.indexOf("Web news") > manager, qPrintable(text));
        // The "##" headings do not appear in the window text.
        QVERIFY(!text.contains("##"));
        // The rest come from beside the catalog, where there are none: each is named once, below.
        QVERIFY2(text.indexOf("API: changelog not available (the server answered HTTP 404)") > text.indexOf("Web news"),
                 qPrintable(text));
        QVERIFY2(text.contains("Remote Gateway: changelog not available (the server answered HTTP 404)"),
                 qPrintable(text));
        QCOMPARE(probe.status_label()->text(), "Status: ready");
    }

    // Each row gives the catalog URL and the detail expected after the fixed first sentence; the
    // expected lines cover all six labels, in this order.
    void change_log_window_failures_data() {
        QTest::addColumn<QString>("catalog");
        QTest::addColumn<QString>("details");
        const QString labels[] = {"Tarnis Manager", "API", "Ingestion", "Web", "Remote Agent", "Remote Gateway"};
        QStringList missing;
        QStringList unreachable;
        for (const QString& label : labels) {
            missing << label + ": changelog not available (the server answered HTTP 404)";
            unreachable << label + ": changelog not available (server not reachable)";
        }
        // With an empty catalog URL the window reports that no release server is configured.
        QTest::newRow("no release server") << "" << "No release server is configured.";
        // "/empty/" serves no change logs, so every label gets a 404 line.
        QTest::newRow("none beside the catalog") << _server.url("/empty/releases.json") << missing.join('\n');
        QTest::newRow("server not reachable")
            << QStringLiteral("http://127.0.0.1:%1/releases.json").arg(unused_loopback_port()) << unreachable.join('\n');
    }
    // Clears the check URL, so the change logs can come only from beside the given catalog.
    void change_log_window_failures() {
        QFETCH(QString, catalog);
        QFETCH(QString, details);
        AppConfig settings = config();
        settings.update_catalog_url = catalog;
        settings.update_check_url.clear();
        MainWindowProbe probe = make_window(settings);
        probe.show_release_changelog();
        // Up to 20 scaled seconds, since every label is fetched before the window reports.
        QTRY_VERIFY_WITH_TIMEOUT(!probe.is_loading_changelog(), scaled_ms(20000));
        TARNIS_TRY_COMPARE(_seen.size(), 1);
        QCOMPARE(_seen.first().title, "Changelog could not be loaded");
        QCOMPARE(_seen.first().text, "The changelog could not be loaded.\n\n" + details);
    }
};

QTEST_MAIN(UpdateOfferTest)
#include "tst_update_offer.moc"
