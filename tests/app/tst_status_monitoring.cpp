/*
 * Drives the main window's status table, tray state, controls and service selectors with canned
 * JSON container lines instead of a real Docker. Each test builds a fresh MainWindow whose backend
 * factory always hands back one ScriptedBackend. It then feeds results straight into the window's
 * slots through MainWindowProbe, which also exposes the internal widgets. The free helpers compose
 * one JSON line per container and the usual set of four running core services. Pure helpers such
 * as status_color, theme_color and bounded_size are also checked on their own.
 */
#include "app/main_window.h"
#include "app/status_model.h"
#include "support/gui_support.h"
#include "support/local_updates.h"
#include "support/main_window_probe.h"
#include "support/scripted_backend.h"

#include <QAction>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTableWidget>
#include <QToolButton>
#include <QtTest>

using namespace tarnis;
using tarnis::test::ScriptedBackend;

namespace {

// Builds one JSON line the way the status command prints it: the container name gets the tarnis-
// prefix unless the service already has it, and the image tag is the last argument. For example,
// ps_line("api", ...) gives Name tarnis-api with Service api, and ps_line("tarnis-remote-agent",
// ...) keeps the name unchanged.
QString ps_line(const QString& service, const QString& state, const QString& status, const QString& tag = "1.4.0") {
    const QString name = service.startsWith(QStringLiteral("tarnis-")) ? service : QStringLiteral("tarnis-") + service;
    return QStringLiteral("{\"Name\":\"%1\",\"Service\":\"%2\",\"State\":\"%3\",\"Status\":\"%4\",\"Image\":\"ghcr.io/hollowmark/%1:%5\"}")
        .arg(name, service, state, status, tag);
}

// The four core services as running lines joined by newlines; only the web container's state and
// status can vary, so a test can make exactly one service differ. The two init containers of the
// expected list are never reported here, which is why they show as waiting.
QString core_running(const QString& web_state = QStringLiteral("running"), const QString& web_status = QStringLiteral("Up 3 minutes (healthy)")) {
    return QStringList{ps_line("mongodb", "running", "Up 3 minutes (healthy)"), ps_line("api", "running", "Up 3 minutes"),
                       ps_line("ingestion", "running", "Up 3 minutes"), ps_line("web", web_state, web_status)}
        .join(QLatin1Char('\n'));
}

// Defaults with the remote gateway switched on or off; with it off, the public URL stays empty.
AppConfig remote_config(bool remote) {
    AppConfig config = AppConfig::defaults();
    config.remote_gateway_enabled = remote;
    // A local address: the window reads the gateway's certificate, and tests reach no other host.
    config.remote_gateway_public_url = remote ? QStringLiteral("https://127.0.0.1:9") : QString();
    return config;
}

} // namespace

class StatusMonitoringTest : public QObject {
    Q_OBJECT

    // A dialog nobody answers fails its test instead of hanging the run.
    tarnis::test::ModalWatchdog _watchdog;
    // The same object the window's backend factory returns, so the test and the window share one
    // scripted backend.
    std::shared_ptr<ScriptedBackend> _backend;
    // Rebuilt by make_window for each test and destroyed in cleanup before the backend.
    std::unique_ptr<MainWindow> _window;
    // A new probe is made on every call and only wraps the current window, so make_window must run
    // first.
    tarnis::test::MainWindowProbe probe() const { return tarnis::test::MainWindowProbe(*_window); }

    // The factory lambda ignores the config it is given and always returns this one scripted
    // backend. The window gets the config passed through with_local_update_server, while the
    // backend is built from the config as given.
    void make_window(const AppConfig& config = AppConfig::defaults()) {
        _backend = std::make_shared<ScriptedBackend>(config);
        auto backend = _backend;
        _window = std::make_unique<MainWindow>(
            test::with_local_update_server(config),
            MainWindow::Options{
                false, [backend](const AppConfig&) { return std::shared_ptr<DockerBackend>(backend); }});
    }

    // Texts of one column over all rows, top to bottom; every cell of the column is expected to
    // hold an item.
    QStringList column(int c) const {
        QStringList values;
        for (int r = 0; r < probe().status_table()->rowCount(); ++r) {
            values << probe().status_table()->item(r, c)->text();
        }
        return values;
    }

private Q_SLOTS:
    // Runs after every test function and every data row, so each row starts from a new window and
    // backend.
    void cleanup() {
        _window.reset();
        _backend.reset();
    }

    // Each row pairs a state and a status text with the colour key status_color should pick. The
    // rows show the precedence: an unhealthy note wins over a running state, a healthy note gives
    // success while plain running gives success_soft, state words from other languages still map
    // to info, and the capitalised Running is matched too.
    void row_colours_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("colour");
        QTest::newRow("waiting in German") << "wartet" << "" << "info";
        QTest::newRow("preparing in French") << "created" << "Préparation" << "info";
        QTest::newRow("dead") << "dead" << "" << "error";
        QTest::newRow("unhealthy beats running") << "running" << "Up 2 minutes (unhealthy)" << "error";
        QTest::newRow("healthy") << "running" << "Up 2 minutes (healthy)" << "success";
        QTest::newRow("running without health") << "Running" << "Up 2 minutes" << "success_soft";
        QTest::newRow("exited") << "exited" << "Exited (0) 1 minute ago" << "warning";
        QTest::newRow("paused") << "paused" << "" << "warning";
        QTest::newRow("restarting") << "restarting" << "" << "warning_strong";
        QTest::newRow("anything else") << "" << "" << "default";
    }
    void row_colours() {
        QFETCH(QString, state);
        QFETCH(QString, status);
        QFETCH(QString, colour);
        // The row is built from a name, a service, a dash as version, then the state and status;
        // only the last two should decide the colour.
        QCOMPARE(status_color({QStringLiteral("n"), QStringLiteral("s"), QStringLiteral("-"), state, status}), colour);
    }

    // theme_color takes a key and a dark flag, so the same key gives a different hex value in dark
    // mode, and an unknown key falls back to a default colour rather than failing.
    // small_label_style wraps the light colour in a stylesheet with a 12px font.
    void theme_colours() {
        QCOMPARE(theme_color(QStringLiteral("error"), false), QStringLiteral("#b91c1c"));
        QCOMPARE(theme_color(QStringLiteral("error"), true), QStringLiteral("#ef4444"));
        QCOMPARE(theme_color(QStringLiteral("no such key"), true), QStringLiteral("#e5e7eb"));
        QCOMPARE(small_label_style(QStringLiteral("muted"), false), QStringLiteral("color: #475569; font-size: 12px;"));
    }

    // Each row gives the remote switch, whether the status command succeeded, and its output. It
    // also gives the expected name and state columns, the tray key and the status line. Expected
    // containers come first in a fixed order, and containers the output adds beyond them follow
    // after.
    void status_results_data() {
        QTest::addColumn<bool>("remote");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QStringList>("states");
        QTest::addColumn<QString>("tray");
        QTest::addColumn<QString>("status_line");

        // The expected containers in display order, including the two init containers that
        // core_running never reports.
        const QStringList core_names = {"tarnis-mongo-keyfile-init", "tarnis-mongo-setup", "tarnis-mongodb", "tarnis-api",
                                        "tarnis-ingestion", "tarnis-web"};
        // A failed command collapses the table into a single Error row with an unknown state; its
        // message goes into the status column, as status_results checks.
        QTest::newRow("docker not reachable")
            << false << false << "Cannot connect to the Docker daemon" << QStringList{"Error"} << QStringList{"● unknown"}
            << "error" << "Status: error";
        // A success with empty output still lists all six expected containers as waiting, yet the
        // tray says error because nothing is running.
        QTest::newRow("no containers yet")
            << false << true << "" << core_names << QStringList(6, QStringLiteral("● waiting")) << "error"
            << "Status: no containers found";
        // The unexpected backup-helper container is appended after the expected ones and still
        // shown, and the tray stays ok despite it and the waiting init containers.
        QTest::newRow("all running, extra container after the expected ones")
            << false << true << core_running() + "\n" + ps_line("backup-helper", "exited", "Exited (0)")
            << core_names + QStringList{"tarnis-backup-helper"}
            << QStringList{"● waiting", "● waiting", "● running", "● running", "● running", "● running", "● exited"} << "ok"
            << "Status: reachable";
        // The state column still reads running for the unhealthy web container; only the tray
        // turns to error.
        QTest::newRow("one unhealthy")
            << false << true << core_running("running", "Up 1 minute (unhealthy)") << core_names
            << QStringList{"● waiting", "● waiting", "● running", "● running", "● running", "● running"} << "error"
            << "Status: reachable";
        // Web has exited while the other three run, so the tray becomes partial rather than error.
        QTest::newRow("three of four running")
            << false << true << core_running("exited", "Exited (1) 5 seconds ago") << core_names
            << QStringList{"● waiting", "● waiting", "● running", "● running", "● running", "● exited"} << "partial"
            << "Status: reachable";
        // With remote access off, the remote gateway's line is dropped from the table altogether.
        QTest::newRow("remote containers hidden while remote is off")
            << false << true << core_running() + "\n" + ps_line("tarnis-remote-gateway", "exited", "Exited (0)") << core_names
            << QStringList{"● waiting", "● waiting", "● running", "● running", "● running", "● running"} << "ok"
            << "Status: reachable";
        // With remote on, the gateway and the agent join the expected list in that order. The
        // missing gateway shows as waiting and makes the tray partial. The agent line passes an
        // already prefixed name, which ps_line keeps as it is.
        QTest::newRow("remote on: gateway missing makes it partial")
            << true << true << core_running() + "\n" + ps_line("tarnis-remote-agent", "running", "Up")
            << core_names + QStringList{"tarnis-remote-gateway", "tarnis-remote-agent"}
            << QStringList{"● waiting", "● waiting", "● running", "● running", "● running", "● running", "● waiting", "● running"}
            << "partial" << "Status: reachable";
    }

    void status_results() {
        QFETCH(bool, remote);
        QFETCH(bool, ok);
        QFETCH(QString, output);
        QFETCH(QStringList, names);
        QFETCH(QStringList, states);
        QFETCH(QString, tray);
        QFETCH(QString, status_line);
        make_window(remote_config(remote));
        const CommandResult result = ok ? CommandResult::success(output) : CommandResult::failure(output);
        // The window is idle here, so a result flagged true is applied in full; the same call
        // while busy is dropped, as busy_results_leave_the_status_line_and_tray_alone shows.
        probe().on_status_loaded(result, true);
        QCOMPARE(column(0), names);
        QCOMPARE(column(3), states);
        QCOMPARE(probe().tray_status_key(), tray);
        QCOMPARE(probe().status_label()->text(), status_line);
        if (!ok) {
            // On failure, the error text fills the status column and the version column holds a
            // dash.
            QCOMPARE(column(4), QStringList{output});
            QCOMPARE(column(2), QStringList{"-"});
        } else if (output.isEmpty()) {
            // With an empty success, every status cell reads Preparing ... and the waiting state
            // is drawn in the theme's info colour.
            QCOMPARE(column(4), QStringList(6, QStringLiteral("Preparing ...")));
            QCOMPARE(probe().status_table()->item(0, 3)->foreground().color(), QColor(probe().theme_color(QStringLiteral("info"))));
        } else {
            // Row 2 is mongodb, and its version comes from the image tag that ps_line uses by
            // default.
            QCOMPARE(probe().status_table()->item(2, 2)->text(), QStringLiteral("1.4.0"));
        }
    }

    // While an operation runs, a result flagged true is dropped entirely, whereas one flagged
    // false fills the table. In both cases the status line keeps naming the running action, and
    // the tray key stays starting for the Start action.
    void busy_results_leave_the_status_line_and_tray_alone() {
        make_window();
        probe().set_busy(true, QStringLiteral("Start"));
        probe().on_status_loaded(CommandResult::success(core_running()), true);
        QCOMPARE(probe().status_table()->rowCount(), 0);
        probe().on_status_loaded(CommandResult::success(core_running()), false);
        QCOMPARE(probe().status_table()->rowCount(), 6);
        QCOMPARE(probe().status_label()->text(), QStringLiteral("Action running: Start ..."));
        QCOMPARE(probe().tray_status_key(), QStringLiteral("starting"));
    }

    // A second identical result must not rebuild the table: the same item object at row 3 and the
    // current selection both survive.
    void identical_rows_keep_the_table_untouched() {
        make_window();
        probe().on_status_loaded(CommandResult::success(core_running()), false);
        probe().status_table()->selectRow(3);
        QTableWidgetItem* before = probe().status_table()->item(3, 0);
        probe().on_status_loaded(CommandResult::success(core_running()), false);
        QCOMPARE(probe().status_table()->item(3, 0), before);
        QCOMPARE(probe().status_table()->currentRow(), 3);
        // A changed row updates the cells in place; the selection stays.
        probe().on_status_loaded(CommandResult::success(core_running("exited", "Exited (1)")), false);
        // Row 5 is web, the one container core_running lets vary, so only that row changed.
        QCOMPARE(probe().status_table()->item(5, 3)->text(), QStringLiteral("● exited"));
        QCOMPARE(probe().status_table()->currentRow(), 3);
    }

    // After each result, the first four columns are sized to their contents and must match Qt's
    // own measure; the fifth column, the status text, is set to stretch.
    void content_columns_fit_their_texts() {
        make_window();
        QHeaderView* header = probe().status_table()->horizontalHeader();
        // What Qt's own content sizing gives for the column, leaving the column as it was.
        const auto expected = [&](int column) {
            QList<int> ours;
            for (int c = 0; c < 4; ++c) {
                ours << header->sectionSize(c);
            }
            header->resizeSections(QHeaderView::ResizeToContents);
            const int qt = header->sectionSize(column);
            for (int c = 0; c < 4; ++c) {
                header->resizeSection(c, ours.at(c));
            }
            return qt;
        };
        probe().on_status_loaded(CommandResult::success(core_running()), false);
        for (int column = 0; column < 4; ++column) {
            QCOMPARE(header->sectionSize(column), expected(column));
        }
        // The state column's width with only running texts; the restarting text is longer, so it
        // must widen the column, and later the column must return to exactly this width.
        const int narrow = header->sectionSize(3);
        probe().on_status_loaded(CommandResult::success(core_running("restarting", "Restarting (1) 2 seconds ago")), false);
        QVERIFY(header->sectionSize(3) > narrow);
        QCOMPARE(header->sectionSize(3), expected(3));
        // And back: the column shrinks again once the long text is gone.
        probe().on_status_loaded(CommandResult::success(core_running()), false);
        QCOMPARE(header->sectionSize(3), narrow);
        QCOMPARE(header->sectionResizeMode(4), QHeaderView::Stretch);
    }

    // For each installation state and busy flag, a row says whether the operation buttons and
    // selectors are on, and whether the maintenance button is on. It also lists which maintenance
    // entries are enabled and says whether settings are. The installation list is the subset
    // offered before the installation is ready: checking, repair, and the offline update, start
    // and image loading.
    void controls_follow_state_data() {
        QTest::addColumn<QString>("installation");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<bool>("operations");
        QTest::addColumn<bool>("maintenance");
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<bool>("settings");
        const QStringList all = {"check_installation", "repair_installation", "ghcr_login", "create_backup", "restore_backup",
                                 "show_changelog", "check_online_update", "update", "offline_update", "start_offline",
                                 "load_offline_images", "prune_tarnis_docker", "prune_docker", "collect_diagnostics"};
        const QStringList installation = {"check_installation", "repair_installation", "offline_update", "start_offline",
                                          "load_offline_images"};
        QTest::newRow("ready and idle") << "ready" << false << true << true << all << true;
        QTest::newRow("ready and busy") << "ready" << true << false << false << QStringList() << false;
        QTest::newRow("installation pending") << "pending" << false << false << true << installation << true;
        QTest::newRow("installation failed but busy") << "failed" << true << false << false << QStringList() << false;
        // While the installation is still being checked, only settings and quit stay usable.
        QTest::newRow("still checking") << "checking" << false << false << false << QStringList() << true;
    }
    void controls_follow_state() {
        QFETCH(QString, installation);
        QFETCH(bool, busy);
        QFETCH(bool, operations);
        QFETCH(bool, maintenance);
        QFETCH(QStringList, entries);
        QFETCH(bool, settings);
        make_window();
        // installation_state() returns a reference, so this sets the window's state directly; the
        // following set_busy call is relied on to bring the controls up to date.
        probe().installation_state() = installation;
        probe().set_busy(busy, busy ? QStringLiteral("Op") : QString());
        for (QPushButton* button : probe().operation_buttons()) {
            QCOMPARE(button->isEnabled(), operations);
        }
        // There are nine operation buttons, and the loop above checked each one.
        QCOMPARE(probe().operation_buttons().size(), 9);
        QCOMPARE(probe().service_combo()->isEnabled(), operations);
        QCOMPARE(probe().log_source_combo()->isEnabled(), operations);
        QCOMPARE(probe().maintenance_button()->isEnabled(), maintenance);
        QStringList enabled;
        for (const auto& [action, key] : probe().maintenance_actions()) {
            if (action->isEnabled()) {
                enabled << key;
            }
        }
        QCOMPARE(enabled, entries);
        QCOMPARE(probe().settings_button()->isEnabled(), settings);
        // Quit stays enabled in every state.
        QVERIFY(probe().quit_button()->isEnabled());
        QCOMPARE(probe().cancel_button()->isEnabled(), busy);
        // Cancel is shown and enabled only while busy; isVisibleTo the window checks this even
        // though the window itself is never shown.
        QCOMPARE(probe().cancel_button()->isVisibleTo(_window.get()), busy);
        for (QAction* action : probe().tray_operation_actions()) {
            QCOMPARE(action->isEnabled(), operations);
        }
    }

    void selectors_follow_remote_access_data() {
        QTest::addColumn<bool>("remote");
        QTest::addColumn<QStringList>("services");
        // The selector lists All services and the four core service names; with remote access on,
        // it also lists the two remote containers under their full names.
        QTest::newRow("remote off") << false << QStringList{"All services", "mongodb", "api", "ingestion", "web"};
        QTest::newRow("remote on") << true
                                   << QStringList{"All services", "mongodb", "api", "ingestion", "web", "tarnis-remote-gateway",
                                                  "tarnis-remote-agent"};
    }
    void selectors_follow_remote_access() {
        QFETCH(bool, remote);
        QFETCH(QStringList, services);
        make_window(remote_config(remote));
        QStringList texts;
        for (int i = 0; i < probe().service_combo()->count(); ++i) {
            texts << probe().service_combo()->itemText(i);
        }
        QCOMPARE(texts, services);
        QCOMPARE(probe().log_source_combo()->itemText(0), QStringLiteral("Important logs"));
        QCOMPARE(probe().log_source_combo()->itemText(1), QStringLiteral("All services"));
        // The data of item 0 holds the list of containers whose logs count as important, and it
        // includes the remote gateway only with remote access on.
        const QStringList important = probe().log_source_combo()->itemData(0).toStringList();
        QCOMPARE(important.contains(QStringLiteral("tarnis-remote-gateway")), remote);
        // Rebuilding keeps the selected service.
        probe().service_combo()->setCurrentIndex(3);
        probe().rebuild_service_select();
        // Index 3 is ingestion in both rows, and after the rebuild the current item's data must
        // still be that service.
        QCOMPARE(probe().service_combo()->currentData().toString(), QStringLiteral("ingestion"));
    }

    void window_size_is_bounded_by_the_screen() {
        make_window();
        // Each preferred size is clamped to the available screen area minus a margin, but never
        // below the minimum. For example, with a 1280-pixel-wide screen, min(960, 1232) gives 960;
        // with 700 pixels, max(760, 652) gives 760.
        const QSize size = MainWindow::bounded_size(960, 780, 760, 650, 48, 80);
        const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
        QCOMPARE(size.width(), std::max(760, std::min(960, available.width() - 48)));
        QCOMPARE(size.height(), std::max(650, std::min(780, available.height() - 80)));
        // The window itself uses the same lower bounds as its minimum size.
        QCOMPARE(_window->minimumSize(), QSize(760, 650));
        // The footer line ends with the application's version text.
        QVERIFY(probe().footer_label()->text().endsWith(QStringLiteral("Version 0.9.5-beta.1")));
    }
};

QTEST_MAIN(StatusMonitoringTest)
#include "tst_status_monitoring.moc"
