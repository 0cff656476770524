/*
 * Tests the tray behaviour of MainWindow and the ContainerWatch change tracker. Most tests build a
 * MainWindow with a fresh ScriptedBackend, an optional simulated Windows host and a runtime state
 * file in a temporary directory, then reach its internals through a MainWindowProbe. The cases
 * cover the painted status icon and tooltip, tray menu enabling while busy, closing to the tray,
 * taskbar style calls, tidying of the runtime state, and crash and recovery notices. The namespace
 * helpers build container-listing JSON lines and StatusRows so that status reads can be fed in
 * directly.
 */
#include "app/container_watch.h"
#include "app/main_window.h"
#include "config/constants.h"
#include "platform/simulated_windows_host.h"
#include "support/gui_support.h"
#include "support/local_updates.h"
#include "support/main_window_probe.h"
#include "support/scripted_backend.h"
#include "support/test_support.h"
#include "support/test_timing.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QtTest>

using namespace tarnis;
using tarnis::test::ScriptedBackend;

namespace {

// Builds one JSON line per service; the container name is the service prefixed with "tarnis-", so
// ps_line("api", "exited", "Exited (1)") gives Name "tarnis-api", Service "api", State "exited"
// and Status "Exited (1)".
QString ps_line(const QString& service, const QString& state, const QString& status) {
    return QStringLiteral(
               R"({"Name":"tarnis-%1","Service":"%1","State":"%2","Status":"%3","Image":"ghcr.io/hollowmark/%1:1.4.0"})")
        .arg(service, state, status);
}

// The four stack services; `changes` replaces the state and status of the named ones.
QString stack_status(const QMap<QString, QPair<QString, QString>>& changes = {}) {
    // Always yields four lines in the fixed order mongodb, api, ingestion, web, joined by
    // newlines; services not named in `changes` get "running" and "Up 3 minutes".
    QStringList lines;
    for (const QString& service : {QStringLiteral("mongodb"), QStringLiteral("api"),
                                   QStringLiteral("ingestion"), QStringLiteral("web")}) {
        const auto change =
            changes.value(service, {QStringLiteral("running"), QStringLiteral("Up 3 minutes")});
        lines << ps_line(service, change.first, change.second);
    }
    return lines.join(QLatin1Char('\n'));
}

// Each entry is "service|state" or "service|state|status", and it must hold at least one '|'. For
// example, "api|exited|Exited (137)" becomes name "tarnis-api", service "api", an empty third
// field, state "exited" and status "Exited (137)". Without a status, parts.value(2) gives an empty
// string.
StatusRows rows_of(const QStringList& states) {
    StatusRows rows;
    for (const QString& entry : states) {
        const QStringList parts = entry.split(QLatin1Char('|'));
        rows.append({QStringLiteral("tarnis-") + parts[0], parts[0], QString(), parts[1], parts.value(2)});
    }
    return rows;
}

// Renders at 64 by 64, so every coordinate the tests check lies on that grid.
QColor pixel(const QIcon& icon, int x, int y) {
    return icon.pixmap(64, 64).toImage().pixelColor(x, y);
}

} // namespace

class TrayTest : public QObject {
    Q_OBJECT

    tarnis::test::ModalWatchdog _watchdog;
    // One directory serves every test of this object; cleanup deletes only the state file inside
    // it.
    QTemporaryDir _state_dir;
    std::shared_ptr<ScriptedBackend> _backend;
    std::shared_ptr<SimulatedWindowsHost> _host;
    std::unique_ptr<MainWindow> _window;
    // Wraps the current window, so it may only be called after make_window.
    tarnis::test::MainWindowProbe probe() const { return tarnis::test::MainWindowProbe(*_window); }
    QString state_path() const { return _state_dir.filePath(QStringLiteral("runtime_state.json")); }

    // Each call replaces the backend, so scripted answers and recorded calls from an earlier
    // window do not carry over. The window reads and writes its runtime state at state_path().
    void make_window(std::shared_ptr<WindowsHost> host = nullptr) {
        _backend = std::make_shared<ScriptedBackend>();
        MainWindow::Options options;
        options.backend_factory = test::backend_factory_of(_backend);
        options.windows_host = std::move(host);
        options.runtime_state_path = state_path();
        _window =
            std::make_unique<MainWindow>(test::with_local_update_server(AppConfig::defaults()), options);
    }

private Q_SLOTS:
    // Runs after each test function. The window goes before the backend, and the state file is
    // removed so that a saved choice cannot leak into the next test.
    void cleanup() {
        _window.reset();
        _backend.reset();
        QFile::remove(state_path());
    }

    // The "other" row uses a key with no row of its own: it is painted grey and its tooltip is
    // expected to carry the string tray_status_stopped.
    void status_icon_is_painted_per_status_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("colour");
        QTest::addColumn<QString>("tool_tip");
        QTest::newRow("error") << "error"
                               << "#ef4444"
                               << "Error: application is not running";
        QTest::newRow("restart") << "restart_required"
                                 << "#ef4444"
                                 << "RESTART REQUIRED: restart Windows now";
        QTest::newRow("starting") << "starting"
                                  << "#3b82f6"
                                  << "Tarnis is starting or working";
        QTest::newRow("ok") << "ok"
                            << "#22c55e"
                            << "All good: all containers are running";
        QTest::newRow("partial") << "partial"
                                 << "#f59e0b"
                                 << "Partial status: only some containers are running";
        QTest::newRow("other") << "stopped"
                               << "#94a3b8"
                               << "tray_status_stopped";
    }
    void status_icon_is_painted_per_status() {
        QFETCH(QString, key);
        QFETCH(QString, colour);
        QFETCH(QString, tool_tip);
        make_window();
        // Sets a different key first, so the update under test is never a repeat of the current
        // one: "partial" starts from "ok" and every other key starts from "partial".
        probe().update_tray_status(QStringLiteral("partial") == key ? QStringLiteral("ok")
                                                                    : QStringLiteral("partial"));
        probe().update_tray_status(key);
        QCOMPARE(probe().tray_status_key(), key);
        const QIcon icon = probe().tray_icon()->icon();
        // The status colour fills the inner 16 by 16 square, a dark frame of 3 pixels surrounds it,
        // and everything outside the 22 by 22 square is the application icon.
        for (const QPoint inner : {QPoint(42, 42), QPoint(50, 50), QPoint(57, 57)}) {
            QCOMPARE(pixel(icon, inner.x(), inner.y()).name(), colour);
        }
        // The frame spans 39 to 41 and 58 to 60 on each axis. Points like (41, 50) and (50, 58)
        // sit on its left and bottom edges.
        for (const QPoint frame : {QPoint(39, 39), QPoint(41, 50), QPoint(60, 60), QPoint(50, 58)}) {
            QCOMPARE(pixel(icon, frame.x(), frame.y()).name(), QStringLiteral("#111827"));
        }
        // The plain application icon at the same size is the reference for pixels outside the 39
        // to 60 square, such as (38, 50) just beside the frame and the centre (32, 32).
        const QImage plain = app_icon().pixmap(64, 64).toImage().convertToFormat(QImage::Format_ARGB32);
        for (const QPoint outside :
             {QPoint(0, 0), QPoint(63, 0), QPoint(0, 63), QPoint(63, 63), QPoint(32, 32), QPoint(38, 50)}) {
            QCOMPARE(pixel(icon, outside.x(), outside.y()), plain.pixelColor(outside));
        }
        // The tooltip is the application name on one line and the status text on the next.
        QCOMPARE(probe().tray_icon()->toolTip(), QStringLiteral("Tarnis Manager\n") + tool_tip);
    }

    // Separators are recorded as "-", so the comparison checks both the order and the grouping of
    // the menu entries.
    void menu_follows_the_busy_state() {
        make_window();
        const QList<QAction*> entries = probe().tray_icon()->contextMenu()->actions();
        QStringList texts;
        for (QAction* entry : entries) {
            texts << (entry->isSeparator() ? QStringLiteral("-") : entry->text());
        }
        QCOMPARE(texts, (QStringList{"Open", "-", "Start stack", "Stop stack", "Restart stack", "-",
                                     "Notify when containers stop or recover", "-", "Quit"}));
        // Operation actions are enabled only once the installation is "ready" and the window is
        // not busy.
        probe().installation_state() = QStringLiteral("ready");
        probe().set_busy(false);
        for (QAction* action : probe().tray_operation_actions()) {
            QVERIFY(action->isEnabled());
        }
        // A busy operation switches the tray to "starting" and disables the stack operations. The
        // first and last entries, Open and Quit, stay usable.
        probe().set_busy(true, QStringLiteral("Start"));
        QCOMPARE(probe().tray_status_key(), QStringLiteral("starting"));
        for (QAction* action : probe().tray_operation_actions()) {
            QVERIFY(!action->isEnabled());
        }
        QVERIFY(entries.first()->isEnabled());
        QVERIFY(entries.last()->isEnabled());
    }

    void closing_hides_to_the_tray() {
        make_window();
        _window->show();
        QVERIFY(QTest::qWaitForWindowExposed(_window.get()));
        QSignalSpy last_closed(qApp, &QGuiApplication::lastWindowClosed);
        // close() returns false because the close is turned into hiding. A zero count of
        // lastWindowClosed shows that the application was not told to quit.
        QVERIFY(!_window->close());
        QVERIFY(!_window->isVisible());
        QVERIFY(probe().tray_icon()->isVisible());
        // This desktop has no balloons: the message goes to the status line, a little later.
        QCOMPARE_NE(probe().status_label()->text(),
                    QStringLiteral("Tarnis keeps running in the background."));
        TARNIS_TRY_COMPARE(probe().status_label()->text(),
                           QStringLiteral("Tarnis keeps running in the background."));
        QCOMPARE(last_closed.count(), 0);

        // A double click brings it back; a single click does not.
        Q_EMIT probe().tray_icon()->activated(QSystemTrayIcon::Trigger);
        QVERIFY(!_window->isVisible());
        Q_EMIT probe().tray_icon()->activated(QSystemTrayIcon::DoubleClick);
        QVERIFY(_window->isVisible());
        // Restoring must also clear any minimised state, not just make the window visible.
        QVERIFY(!(_window->windowState() & Qt::WindowMinimized));
    }

    void showing_keeps_the_taskbar_button_on_windows() {
        auto host = std::make_shared<SimulatedWindowsHost>();
        make_window(host);
        const auto window = static_cast<std::uintptr_t>(_window->winId());
        // The simulated window starts with style 0x100 | 0x80. The expected write, 0x40100, keeps
        // 0x100, drops 0x80 and adds 0x40000.
        host->set_window_style(window, 0x100 | 0x80);
        _window->show_normal();
        const QString id = QString::number(window);
        // show_normal makes five calls: two read and write rounds, then a foreground call.
        QCOMPARE(host->window_calls(), (QStringList{"read " + id, "write " + id + " 0x40100", "read " + id,
                                                    "write " + id + " 0x40100", "foreground " + id}));

        // Minimising ensures the button once the event has been handled.
        _window->showMinimized();
        TARNIS_TRY_COMPARE(host->window_calls().size(), 7);
        // The minimise adds one read and write pair, the two calls after the first five.
        QCOMPARE(host->window_calls().mid(5), (QStringList{"read " + id, "write " + id + " 0x40100"}));

        // Failing calls change nothing and stop nothing.
        host->set_window_calls_fail(true);
        _window->show_normal();
        QVERIFY(_window->isVisible());
        // With failing calls, show_normal records three more calls instead of five and the window
        // is still shown.
        QCOMPARE(host->window_calls().size(), 10);
    }

    void nothing_windows_only_happens_elsewhere() {
        auto host = std::make_shared<SimulatedWindowsHost>();
        host->set_is_windows(false);
        make_window(host);
        _window->show_normal();
        _window->showMinimized();
        // Processing events lets the minimise be handled, so any deferred style call would have
        // shown up here.
        QCoreApplication::processEvents();
        QVERIFY(host->window_calls().isEmpty());
    }

    void start_up_tidies_the_runtime_state() {
        // The saved skip names the running APP_VERSION. Start-up drops that entry and rewrites the
        // file with two-space indentation, keeping only the language.
        tarnis::test::write_bytes(
            state_path(), QStringLiteral(R"({"skipped_manager_update_version": "%1", "language": "de"})")
                              .arg(APP_VERSION)
                              .toUtf8());
        make_window();
        QCOMPARE(tarnis::test::read_bytes(state_path()), QByteArray("{\n  \"language\": \"de\"\n}"));
    }

    void container_watch_reports_each_change_once_data() {
        // Each read is a list of row entries in the rows_of format. Only api and web are watched.
        QTest::addColumn<QList<QStringList>>("reads");
        QTest::addColumn<QStringList>("events");
        // The first exit is reported once with its first status. A changed status text while still
        // exited, and the restarting state, are not news. The first running read afterwards is a
        // recovery.
        QTest::newRow("crash and recovery")
            << QList<QStringList>{{"api|running"},
                                  {"api|exited|Exited (137)"},
                                  {"api|exited|Exited (137) 1 minute ago"},
                                  {"api|restarting"},
                                  {"api|running|Up 1 second"},
                                  {"api|running"}}
            << QStringList{"stopped api Exited (137)", "recovered api Up 1 second"};
        // Repeated unhealthy reads report once. An exit after unhealthy is still a stop, and a
        // running read whose status reads "health: starting" counts as recovered.
        QTest::newRow("unhealthy, then down, then healthy")
            << QList<QStringList>{{"web|running|Up (healthy)"},
                                  {"web|running|Up (unhealthy)"},
                                  {"web|running|Up (unhealthy)"},
                                  {"web|exited|Exited (1)"},
                                  {"web|running|Up (health: starting)"}}
            << QStringList{"unhealthy web Up (unhealthy)", "stopped web Exited (1)",
                           "recovered web Up (health: starting)"};
        // The first read only sets the baseline, so a service seen down and then up reports
        // nothing.
        QTest::newRow("down when first seen: no news either way")
            << QList<QStringList>{{"api|exited"}, {"api|running"}, {"api|running"}} << QStringList{};
        // Paused, created and missing rows give no event, and running again after them is not a
        // recovery.
        QTest::newRow("created, paused and vanished containers say nothing")
            << QList<QStringList>{{"api|running"}, {"api|paused"}, {"api|created"}, {}, {"api|running"}}
            << QStringList{};
        QTest::newRow("services outside the watched ones")
            << QList<QStringList>{{"mongo-setup|running"}, {"mongo-setup|exited|Exited (0)"}}
            << QStringList{};
    }
    void container_watch_reports_each_change_once() {
        QFETCH(QList<QStringList>, reads);
        QFETCH(QStringList, events);
        // A new watch per data row, so every row starts without a baseline.
        ContainerWatch watch;
        QStringList seen;
        for (const QStringList& read : reads) {
            for (const ContainerEvent& event :
                 watch.observe(rows_of(read), {QStringLiteral("api"), QStringLiteral("web")})) {
                // The order of these names must match the numeric order of event.change: stopped,
                // unhealthy, recovered.
                static const char* names[] = {"stopped", "unhealthy", "recovered"};
                seen << QStringLiteral("%1 %2 %3")
                            .arg(QLatin1String(names[int(event.change)]), event.service, event.status);
            }
        }
        QCOMPARE(seen, events);
    }

    void crash_notices_leave_out_the_managers_own_changes() {
        make_window();
        QSignalSpy messages(_window.get(), &MainWindow::tray_message);
        // The second argument marks a read as one the watch may treat as news; the operation case
        // below passes false.
        const auto read = [this](const QString& output) {
            probe().on_status_loaded(CommandResult::success(output), true);
        };
        const QString api_killed = stack_status({{"api", {"exited", "Exited (137) 2 seconds ago"}}});

        read(stack_status());
        // The first read set an all-running baseline, so the api exit is one notice carrying its
        // status text.
        read(api_killed);
        QCOMPARE(messages.count(), 1);
        QCOMPARE(messages.at(0).at(0).toString(),
                 QStringLiteral("api stopped by itself (Exited (137) 2 seconds ago)."));
        // Three of the four services are still running, which makes the tray status partial.
        QCOMPARE(probe().tray_status_key(), QStringLiteral("partial"));
        // The same exit read again is not a new change.
        read(api_killed);
        QCOMPARE(messages.count(), 1);
        read(stack_status());
        QCOMPARE(messages.count(), 2);
        QCOMPARE(messages.at(1).at(0).toString(), QStringLiteral("api is running again."));

        // The manager stops the api: the reads during and after its operation are no news.
        probe().set_busy(true, QStringLiteral("Stop api"));
        probe().on_status_loaded(CommandResult::success(api_killed), false);
        probe().set_busy(false);
        read(api_killed);
        read(stack_status());
        QCOMPARE(messages.count(), 2);

        // A read that started before an operation and ends after it is no baseline either.
        _backend->answer = [](const QString& operation, const OutputCallback&) {
            return CommandResult::success(operation == QLatin1String("ps") ? stack_status() : QString());
        };
        // Starts a status read in a worker while the Restart toggles busy on and off. The test
        // then waits until the worker has finished and checks that it really issued "ps".
        probe().refresh_status(true, false);
        probe().set_busy(true, QStringLiteral("Restart"));
        probe().set_busy(false);
        TARNIS_TRY_VERIFY(probe().active_workers().empty());
        QVERIFY(_backend->calls().contains(QStringLiteral("ps")));
        // The read that straddled the Restart leaves no baseline, so this killed api is only a
        // first sighting and gives no notice.
        read(api_killed);
        QCOMPARE(messages.count(), 2);
    }

    void crash_notices_can_be_turned_off() {
        make_window();
        // Notices are on by default, and triggering the action turns them off.
        QVERIFY(probe().container_notices_action()->isChecked());
        QSignalSpy messages(_window.get(), &MainWindow::tray_message);
        probe().container_notices_action()->trigger();
        QVERIFY(!probe().container_notices_enabled());
        probe().on_status_loaded(CommandResult::success(stack_status()), true);
        probe().on_status_loaded(CommandResult::success(stack_status({{"web", {"dead", "Dead"}}})), true);
        QCOMPARE(messages.count(), 0);
        // Only the non-default choice is written to the runtime state file.
        QCOMPARE(tarnis::test::read_bytes(state_path()),
                 QByteArray("{\n  \"container_notifications\": false\n}"));

        // The choice outlives the window.
        _window.reset();
        make_window();
        QVERIFY(!probe().container_notices_action()->isChecked());
        probe().container_notices_action()->trigger();
        // Turning notices back on restores the default, and the key is removed, leaving an empty
        // object.
        QCOMPARE(tarnis::test::read_bytes(state_path()), QByteArray("{}"));
    }
};

// Creates the application and runs every private slot in order; each *_data slot supplies the rows
// for the test of the same name.
QTEST_MAIN(TrayTest)
#include "tst_tray.moc"
