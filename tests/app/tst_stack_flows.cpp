/*
 * Tests the stack operation flows of the manager window against a scripted backend that records
 * every call and answers it. Some tests call the free helpers directly: error texts shown to the
 * user, shortening of registry error details, the localised web address, and the runtime-state
 * bookkeeping of the autostart target and pinned component versions. Other tests build a window
 * through make_window, click its buttons or tray actions, wait until all workers are done, and
 * then compare the recorded backend operations and the runtime state file. DialogAnswerer answers
 * the modal dialogs these flows open. cleanup() throws away the window, the backend, the state
 * file and any preset dialog answers, so each test starts from nothing.
 */
#include "app/main_window.h"
#include "app/stack_flows.h"
#include "support/gui_support.h"
#include "support/local_updates.h"
#include "support/main_window_probe.h"
#include "support/scripted_backend.h"
#include "support/test_support.h"
#include "support/test_timing.h"

#include <QClipboard>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

using namespace tarnis;
using tarnis::test::DialogAnswerer;
using tarnis::test::ScriptedBackend;

namespace {

// Sets every stack image tag to "latest" and then pins only api (1.4.0) and web (1.4.1), so only
// those two components get recorded versions.
AppConfig pinned_config() {
    AppConfig config = AppConfig::defaults();
    for (auto tag = config.stack_image_tags.begin(); tag != config.stack_image_tags.end(); ++tag) {
        tag.value() = QStringLiteral("latest");
    }
    config.stack_image_tags[QStringLiteral("api")] = QStringLiteral("1.4.0");
    config.stack_image_tags[QStringLiteral("web")] = QStringLiteral("1.4.1");
    return config;
}

// Dumps the JSON with no indentation; the expected strings below list the keys in the order the
// code inserted them.
QString compact(const OrderedJson& value) {
    return QString::fromStdString(value.dump());
}

} // namespace

// Receives the addresses the window opens in the browser.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    // Every URL handed to the slot, in call order.
    QList<QUrl> opened;
public Q_SLOTS:
    // Registered by name through QDesktopServices::setUrlHandler, so it has to stay a slot named
    // "open".
    void open(const QUrl& url) { opened << url; }
};

class StackFlowsTest : public QObject {
    Q_OBJECT

    tarnis::test::ModalWatchdog _watchdog;
    // Holds runtime_state.json; cleanup removes the file after each test.
    QTemporaryDir _state_dir;
    // Shared with the window's backend factory, so the test reads the same recorded calls the
    // window produced.
    std::shared_ptr<ScriptedBackend> _backend;
    std::unique_ptr<MainWindow> _window;
    tarnis::test::MainWindowProbe probe() const { return tarnis::test::MainWindowProbe(*_window); }
    QString state_path() const { return _state_dir.filePath(QStringLiteral("runtime_state.json")); }
    // Reads the file again on each call, so it always shows the latest state written to disk.
    OrderedJson state() const { return read_runtime_state_file(state_path()).state; }

    // The local update server is added to the config before the backend and window are built. The
    // installation is then marked "ready" and not busy, so the flows do not refuse with a
    // not-ready or busy message.
    void make_window(bool autostart = false, const AppConfig& pinned = pinned_config()) {
        const AppConfig config = tarnis::test::with_local_update_server(pinned);
        _backend = std::make_shared<ScriptedBackend>(config);
        MainWindow::Options options;
        options.autostart_requested = autostart;
        options.backend_factory = test::backend_factory_of(_backend);
        options.runtime_state_path = state_path();
        _window = std::make_unique<MainWindow>(config, options);
        probe().installation_state() = QStringLiteral("ready");
        probe().set_busy(false);
    }

    // Clicks a button of the window and waits until everything it started in the background is done.
    void click_and_wait(const QString& button_key) {
        // Buttons in the probe's main-button map are found by key; any other button is found by
        // its object name.
        QPushButton* button = probe().main_buttons().value(button_key);
        if (!button) {
            button = _window->findChild<QPushButton*>(button_key);
        }
        QVERIFY2(button && button->isEnabled(), qPrintable(button_key));
        button->click();
        wait_idle();
    }
    // Idle means no active workers and no busy flag; a finished worker can still leave the window
    // busy for a moment.
    void wait_idle() { TARNIS_TRY_VERIFY(probe().active_workers().empty() && !probe().is_busy()); }

    QStringList operations() const { return _backend->operation_calls(); }

private Q_SLOTS:
    // The window goes before the backend it uses, and the state file and preset dialog answers are
    // cleared so nothing leaks into the next test.
    void cleanup() {
        _window.reset();
        _backend.reset();
        QFile::remove(state_path());
        clear_preset_dialog_answers();
    }

    void friendly_errors_data() {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");
        QTest::newRow("linux package")
            << "TARNIS_LINUX_MANAGER_PACKAGE_REQUIRED"
            << "This online release contains a newer Manager version. On Ubuntu, Tarnis Manager can "
               "only update itself through the matching .deb package, which is not included in the "
               "current online release. Install the matching Ubuntu package first. No files were changed.";
        const QString network =
            "The Tarnis stack is running locally, but automatic access from the local network on port 46000 "
            "(private and domain networks, local subnet only) could not be configured.\n\n";
        // Only the last line that parses as JSON gives the reason: "{broken}" is skipped, spaces
        // around the last JSON line are ignored, and "last words" is not JSON. So
        // HYPERV_FIREWALL_RULE_NOT_OWNED wins over the earlier WSL_WEB_UNREACHABLE.
        QTest::newRow("network reason of the last JSON line")
            << "TARNIS_NETWORK_ACCESS_FAILED\nstep 1 "
               "failed\n{\"ReasonCode\":\"WSL_WEB_UNREACHABLE\"}\n{broken}\n"
               "  {\"ReasonCode\": \"HYPERV_FIREWALL_RULE_NOT_OWNED\", \"Port\": 46000}  \nlast words"
            << network + "The existing Hyper-V firewall rule for port 46000 is not owned by Tarnis and was "
                         "left unchanged "
                         "for safety.";
        // For an unknown reason the details after the marker line are shown as they are, with only
        // their outer whitespace trimmed: the leading spaces of "  netsh" go, the space before the
        // inner line break stays.
        QTest::newRow("network without a known reason")
            << "TARNIS_NETWORK_ACCESS_FAILED\n  netsh failed \n{\"ReasonCode\":\"OTHER\"}"
            << network + "netsh failed \n{\"ReasonCode\":\"OTHER\"}";
        // A marker with nothing after it falls back to "Unknown error".
        QTest::newRow("network without details")
            << "TARNIS_NETWORK_ACCESS_FAILED" << network + "Unknown error";
        QTest::newRow("mongodb reason")
            << "TARNIS_MONGODB_LOCAL_ACCESS_FAILED\n{\"ReasonCode\":\"MONGODB_RECREATE_FAILED\"}"
            << "The Tarnis stack is running, but MongoDB could not be made available automatically to local "
               "applications."
               "\n\nThe MongoDB container could not be recreated for local port access.";
        // A reason code that belongs to the network messages is not translated under the MongoDB
        // marker, so the raw JSON line is shown.
        QTest::newRow("network reason is not a mongodb reason")
            << "TARNIS_MONGODB_LOCAL_ACCESS_FAILED\n{\"ReasonCode\":\"WSL_WEB_UNREACHABLE\"}"
            << "The Tarnis stack is running, but MongoDB could not be made available automatically to local "
               "applications."
               "\n\n{\"ReasonCode\":\"WSL_WEB_UNREACHABLE\"}";
        // Messages without a marker, including a "permission denied" that does not come from a
        // registry, are returned unchanged.
        QTest::newRow("other failures stay") << "no such service: apx"
                                             << "no such service: apx";
        QTest::newRow("denied, but not by a registry") << "permission denied on /var/run/docker.sock"
                                                       << "permission denied on /var/run/docker.sock";
    }
    void friendly_errors() {
        QFETCH(QString, message);
        QFETCH(QString, shown);
        QCOMPARE(friendly_error_text(message, QStringLiteral("en")), shown);
    }

    // Builds 25 lines: 12 pull lines, 12 denied lines that name only 10 manifests (i % 10), and a
    // last line that repeats manifest 0. The shortened details keep 8 distinct lines and start
    // with the first denied line.
    void registry_failures_are_shortened() {
        QStringList lines;
        for (int i = 0; i < 12; ++i) {
            lines << QStringLiteral(" api Pulling %1").arg(i);
            lines << QStringLiteral(
                         "Error response from daemon: Head \"https://ghcr.io/v2/x/api/manifests/%1\": denied")
                         .arg(i % 10);
        }
        lines << QStringLiteral(
            "Error response from daemon: Head \"https://ghcr.io/v2/x/api/manifests/0\": denied");
        const QString message = lines.join(QLatin1Char('\n'));
        QVERIFY(is_registry_auth_failure(message));
        const QStringList shown = short_registry_details(message).split(QLatin1Char('\n'));
        QCOMPARE(shown.size(), 8);
        QCOMPARE(shown.first(), lines.at(1));
        QCOMPARE(QSet<QString>(shown.cbegin(), shown.cend()).size(), 8);
        QVERIFY(friendly_error_text(message, QStringLiteral("en"))
                    .startsWith(QStringLiteral("GHCR denied access (unauthorized).\n\nToken-only login:")));
        QVERIFY(friendly_error_text(message, QStringLiteral("en")).endsWith(shown.join(QLatin1Char('\n'))));

        // Without a qualifying line the last four lines stand; an empty message says "unauthorized".
        QCOMPARE(short_registry_details(QStringLiteral("a\nb\n\nc\nd\ne")), QStringLiteral("b\nc\nd\ne"));
        QCOMPARE(short_registry_details(QStringLiteral(" \n")), QStringLiteral("unauthorized"));
        // "error from registry" counts as an authentication failure, while a ghcr.io "manifest
        // unknown" and a docker.io "unauthorized" do not.
        QVERIFY(is_registry_auth_failure(QStringLiteral("pull failed: error from registry: nope")));
        QVERIFY(!is_registry_auth_failure(QStringLiteral("ghcr.io/x/api: manifest unknown")));
        QVERIFY(!is_registry_auth_failure(QStringLiteral("docker.io: unauthorized")));
    }

    void web_address_carries_the_language_data() {
        QTest::addColumn<QString>("configured");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("opened");
        for (const char* language : {"de", "en", "es", "fr", "it"}) {
            QTest::addRow("no path, %s", language)
                << "http://127.0.0.1:46000" << language
                << QStringLiteral("http://127.0.0.1:46000/") + QLatin1String(language);
        }
        // A root path is replaced by the language, and the query and fragment are kept.
        QTest::newRow("root path, query and fragment") << "https://tarnis.local:8443/?a=1#top"
                                                       << "fr"
                                                       << "https://tarnis.local:8443/fr?a=1#top";
        // An address that already has its own path is left alone, whatever the language.
        QTest::newRow("own path") << "http://127.0.0.1:46000/app"
                                  << "fr"
                                  << "http://127.0.0.1:46000/app";
    }
    void web_address_carries_the_language() {
        QFETCH(QString, configured);
        QFETCH(QString, language);
        QFETCH(QString, opened);
        QCOMPARE(localized_web_url(configured, language).toString(), opened);
    }

    void pinned_versions_are_recorded() {
        OrderedJson state = {{"installed_component_versions", {{"ingestion", "1.3.0"}, {"web", "1.0.0"}}},
                             {"installed_component_product_releases", {{"ingestion", "2026.11"}}}};
        // ingestion is "latest", so its recorded 1.3.0 and 2026.11 stay. api and web are added
        // after the existing keys in both maps, with their pinned tag as the product release.
        // autostart_target is added last.
        record_stack_autostart(state, pinned_config(), true);
        // "latest" keeps what an update installation recorded for ingestion.
        QCOMPARE(
            compact(state),
            QStringLiteral(
                R"({"installed_component_versions":{"ingestion":"1.3.0","web":"1.4.1","api":"1.4.0"},)"
                R"("installed_component_product_releases":{"ingestion":"2026.11","api":"1.4.0","web":"1.4.1"},)"
                R"("autostart_target":{"mode":"stack"}})"));

        OrderedJson only_latest = OrderedJson::object();
        AppConfig latest = pinned_config();
        latest.stack_image_tags[QStringLiteral("api")] = QStringLiteral("latest");
        latest.stack_image_tags[QStringLiteral("web")] = QStringLiteral("latest");
        only_latest["installed_component_versions"] = OrderedJson::object();
        // With every tag at "latest" nothing is recorded, and the empty versions object is
        // removed, which leaves "{}".
        remember_pinned_stack_versions(only_latest, latest);
        QCOMPARE(compact(only_latest), QStringLiteral("{}"));
    }

    void service_bookkeeping_data() {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("service");
        QTest::addColumn<QString>("after");
        // Starting any single service, here mongodb, replaces a service target with the whole
        // stack.
        QTest::newRow("start turns a service target into the stack")
            << R"({"autostart_target":{"mode":"service","service":"api"}})"
            << "start"
            << "mongodb"
            << R"({"autostart_target":{"mode":"stack"}})";
        // A restart records the version and product release of the named component only, taken
        // from its pinned tag.
        QTest::newRow("restart records only that component")
            << "{}"
            << "restart"
            << "web"
            << R"({"installed_component_versions":{"web":"1.4.1"},"installed_component_product_releases":{"web":"1.4.1"}})";
        // Stopping a service removes the target only when that same service is the target; a stack
        // target stays.
        QTest::newRow("stop of the target service removes it")
            << R"({"autostart_target":{"mode":"service","service":"api"}})"
            << "stop"
            << "api"
            << "{}";
        QTest::newRow("stop of another service keeps it")
            << R"({"autostart_target":{"mode":"service","service":"api"}})"
            << "stop"
            << "web"
            << R"({"autostart_target":{"mode":"service","service":"api"}})";
        QTest::newRow("stop of one service keeps the stack target")
            << R"({"autostart_target":{"mode":"stack"}})"
            << "stop"
            << "api"
            << R"({"autostart_target":{"mode":"stack"}})";
    }
    void service_bookkeeping() {
        QFETCH(QString, before);
        QFETCH(QString, action);
        QFETCH(QString, service);
        QFETCH(QString, after);
        OrderedJson state = OrderedJson::parse(before.toStdString());
        record_service_autostart(state, pinned_config(), action, service);
        QCOMPARE(compact(state), after);
    }

    void stack_buttons_run_their_operations_and_remember() {
        make_window();
        // Starting checks the prerequisites before "up", then records the stack target and the
        // pinned versions and turns monitoring on.
        click_and_wait(QStringLiteral("stack_start"));
        QCOMPARE(operations(), (QStringList{"check_prerequisites", "up"}));
        QCOMPARE(compact(state()[runtime_key::AUTOSTART_TARGET]), QStringLiteral(R"({"mode":"stack"})"));
        QCOMPARE(compact(state()[runtime_key::INSTALLED_COMPONENT_VERSIONS]),
                 QStringLiteral(R"({"api":"1.4.0","web":"1.4.1"})"));
        QVERIFY(probe().monitoring_enabled());

        probe().service_combo()->setCurrentIndex(probe().service_combo()->findData(QStringLiteral("api")));
        // Stopping one service keeps the stack target, as the bookkeeping rows above expect.
        click_and_wait(QStringLiteral("service_stop"));
        QCOMPARE(operations().last(), QStringLiteral("service_action stop api"));
        QVERIFY(state().contains(runtime_key::AUTOSTART_TARGET));

        // Stopping the stack runs "down" and removes the target; a restart records it again.
        click_and_wait(QStringLiteral("stack_stop"));
        QCOMPARE(operations().last(), QStringLiteral("down"));
        QVERIFY(!state().contains(runtime_key::AUTOSTART_TARGET));

        click_and_wait(QStringLiteral("stack_restart"));
        QCOMPARE(operations().last(), QStringLiteral("restart"));
        QVERIFY(state().contains(runtime_key::AUTOSTART_TARGET));

        // The tray entries run the same flows.
        QList<QAction*> tray = probe().tray_operation_actions();
        // Going by the operations they trigger, tray entry 1 stops the stack and entry 0 starts
        // it.
        tray.at(1)->trigger();
        wait_idle();
        QCOMPARE(operations().last(), QStringLiteral("down"));
        tray.at(0)->trigger();
        wait_idle();
        QCOMPARE(operations().mid(operations().size() - 2), (QStringList{"check_prerequisites", "up"}));
        // None of these flows asks the backend to cancel anything.
        QCOMPARE(_backend->calls().count(QStringLiteral("cancel")), 0);
    }

    void failures_change_no_state() {
        make_window();
        // The state is written by hand with spaces in it. The byte compare at the end then shows
        // that the failed "down" did not rewrite the file at all.
        tarnis::test::write_bytes(state_path(), R"({"autostart_target": {"mode": "stack"}})");
        _backend->answer = [](const QString& operation, const OutputCallback&) {
            return operation == QLatin1String("down")
                       ? CommandResult::failure(QStringLiteral("Error response from daemon: busy"))
                       : CommandResult::success();
        };
        QString shown;
        DialogAnswerer answerer([&](QWidget* dialog) {
            shown = tarnis::test::dialog_text(dialog);
            tarnis::test::press(dialog, QMessageBox::Ok);
        });
        click_and_wait(QStringLiteral("stack_stop"));
        QCOMPARE(shown, QStringLiteral("Error response from daemon: busy"));
        QCOMPARE(tarnis::test::read_bytes(state_path()),
                 QByteArray(R"({"autostart_target": {"mode": "stack"}})"));
    }

    void refusals() {
        make_window();
        QStringList texts;
        DialogAnswerer answerer([&](QWidget* dialog) {
            texts << tarnis::test::dialog_text(dialog);
            tarnis::test::press(dialog, QMessageBox::Ok);
        });
        // No service chosen.
        probe().service_combo()->setCurrentIndex(0);
        click_and_wait(QStringLiteral("service_restart"));
        QCOMPARE(texts, QStringList{"Please select exactly one service."});
        // Busy: the start says so and starts nothing.
        probe().set_busy(true, QStringLiteral("Backup"));
        // The button is enabled by force so that the click reaches the flow's own busy check
        // instead of being blocked by a disabled button.
        _window->findChild<QPushButton*>(QStringLiteral("stack_start"))->setEnabled(true);
        _window->findChild<QPushButton*>(QStringLiteral("stack_start"))->click();
        QCOMPARE(texts.last(), QStringLiteral("Please wait until the current action has finished."));
        probe().set_busy(false);
        // Not ready: the window comes up, nothing runs.
        probe().installation_state() = QStringLiteral("pending");
        // With the installation "pending", a start from the tray brings up the hidden window and
        // runs no operation.
        _window->hide();
        probe().tray_operation_actions().at(0)->setEnabled(true);
        probe().tray_operation_actions().at(0)->trigger();
        QVERIFY(_window->isVisible());
        QVERIFY(operations().isEmpty());
    }

    void missing_prerequisites_data() {
        QTest::addColumn<bool>("autostart");
        QTest::addColumn<bool>("visible");
        QTest::addColumn<int>("dialogs");
        // Only an autostart with the window hidden skips the dialog; the error then ends up in the
        // log view instead.
        QTest::newRow("window visible, answered No") << false << true << 1;
        QTest::newRow("autostart with the window hidden") << true << false << 0;
        QTest::newRow("autostart with the window shown") << true << true << 1;
    }
    void missing_prerequisites() {
        QFETCH(bool, autostart);
        QFETCH(bool, visible);
        QFETCH(int, dialogs);
        make_window(autostart);
        if (visible) {
            _window->show();
        }
        _backend->answer = [](const QString& operation, const OutputCallback&) {
            return operation == QLatin1String("check_prerequisites")
                       ? CommandResult::failure(QStringLiteral("docker: command not found"))
                       : CommandResult::success();
        };
        QSignalSpy messages(_window.get(), &MainWindow::tray_message);
        QString details;
        DialogAnswerer answerer([&](QWidget* dialog) {
            details = tarnis::test::dialog_text(dialog);
            // Answers No, so nothing is retried.
            dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::No)->click();
        });
        probe().tray_operation_actions().at(0)->trigger();
        // The tray status turns to "starting" as soon as the action is triggered, before the
        // worker has finished.
        QCOMPARE(probe().tray_status_key(), QStringLiteral("starting"));
        wait_idle();
        QCOMPARE(answerer.seen, dialogs);
        // The failed check stops the flow, so "up" never runs and no autostart target is recorded.
        QCOMPARE(operations(), QStringList{"check_prerequisites"});
        QCOMPARE(probe().tray_status_key(), QStringLiteral("error"));
        QCOMPARE(probe().status_label()->text(), QStringLiteral("Status: error"));
        if (dialogs == 1) {
            QCOMPARE(details, QStringLiteral("docker: command not found"));
        } else {
            QCOMPARE(probe().log_view()->toPlainText(), QStringLiteral("docker: command not found"));
        }
        // Offscreen has no balloons, so the tray message is not shown either.
        QCOMPARE(messages.count(), 0);
        QVERIFY(!state().contains(runtime_key::AUTOSTART_TARGET));
    }

    void autostart_turns_a_service_target_into_the_stack() {
        make_window(true);
        // The file is written after make_window so the window reads this service target. The
        // prerequisite check then fails, yet the "start-stack" message still turns the target into
        // the stack.
        tarnis::test::write_bytes(state_path(),
                                  R"({"autostart_target": {"mode": "service", "service": "api"}})");
        _backend->answer = [](const QString& operation, const OutputCallback&) {
            return operation == QLatin1String("check_prerequisites")
                       ? CommandResult::failure(QStringLiteral("no"))
                       : CommandResult::success();
        };
        _window->handle_instance_message(QStringLiteral("start-stack"));
        wait_idle();
        QCOMPARE(compact(state()), QStringLiteral(R"({"autostart_target":{"mode":"stack"}})"));
    }

    void open_web_opens_the_localised_address() {
        AppConfig config = pinned_config();
        config.web_url = QStringLiteral("http://127.0.0.1:46000");
        make_window(false, config);
        UrlCatcher catcher;
        // The handler is removed right after the click so that later tests open URLs the normal
        // way.
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &catcher, "open");
        click_and_wait(QStringLiteral("open_web"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        // The default language "en" becomes the path.
        QCOMPARE(catcher.opened, QList<QUrl>{QUrl(QStringLiteral("http://127.0.0.1:46000/en"))});
    }

    void open_web_without_a_browser_offers_the_address_to_copy() {
        AppConfig config = pinned_config();
        config.web_url = QStringLiteral("http://127.0.0.1:46000");
        make_window(false, config);
        // German is chosen so that both the address (/de) and the dialog texts are German.
        probe().language() = QStringLiteral("de");
        QList<QUrl> tried;
        // An opener that returns false acts as if no browser could be started, which leads to the
        // copy dialog.
        probe().url_opener() = [&tried](const QUrl& url) {
            tried << url;
            return false;
        };
        // The clipboard is emptied first, so the final compare proves that the copy button put the
        // address there.
        QGuiApplication::clipboard()->clear();
        QString title;
        QString message;
        QString address;
        QString selected;
        QString copy_text;
        DialogAnswerer answerer([&](QWidget* dialog) {
            title = dialog->windowTitle();
            if (auto* label = dialog->findChild<QLabel*>()) {
                message = label->text();
            }
            auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("address"));
            auto* copy = dialog->findChild<QPushButton*>(QStringLiteral("copy_address"));
            QVERIFY(field && field->isReadOnly() && copy);
            address = field->text();
            selected = field->selectedText();
            copy_text = copy->text();
            copy->click();
            tarnis::test::press(dialog, QMessageBox::Ok);
        });
        click_and_wait(QStringLiteral("open_web"));
        const QString url = QStringLiteral("http://127.0.0.1:46000/de");
        QCOMPARE(tried, QList<QUrl>{QUrl(url)});
        QCOMPARE(answerer.seen, 1);
        QCOMPARE(title, QStringLiteral("Kein Browser gefunden"));
        QVERIFY2(message.startsWith(QStringLiteral("Es konnte kein Webbrowser gestartet werden.")),
                 qPrintable(message));
        QCOMPARE(address, url);
        QCOMPARE(selected, url);
        QCOMPARE(copy_text, QStringLiteral("Kopieren"));
        QCOMPARE(QGuiApplication::clipboard()->text(), url);
    }

    void first_ready_check_fills_the_table_once() {
        make_window();
        // The check the window runs shortly after it was built.
        TARNIS_TRY_VERIFY(_backend->calls().contains(QStringLiteral("check_full_installation")));
        wait_idle();
        QCOMPARE(probe().installation_state(), QStringLiteral("ready"));
        // The first ready check queries "ps" once and fills six table rows, but turns on neither
        // monitoring nor the status timer.
        QCOMPARE(_backend->calls().count(QStringLiteral("ps")), 1);
        QCOMPARE(probe().status_table()->rowCount(), 6);
        QVERIFY(!probe().monitoring_enabled());
        QVERIFY(!probe().status_timer().isActive());
    }
};

// A full application object is created because the tests build widgets and use the clipboard.
QTEST_MAIN(StackFlowsTest)
#include "tst_stack_flows.moc"
