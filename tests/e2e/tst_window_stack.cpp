// The window's stack buttons against a real Docker Engine: the private engine of
// tests/e2e/docker-sandbox with the stand-in images. The window runs its own Linux backend on a
// deploy folder laid out as on a host; each step clicks what a user clicks and then compares the
// engine, the status table and the runtime state. The functions run in order on one stack.

#include "app/main_window.h"
#include "config/runtime_state.h"
#include "support/e2e_support.h"
#include "support/gui_support.h"
#include "support/local_updates.h"
#include "support/main_window_probe.h"
#include "support/test_timing.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

using namespace tarnis;
using namespace tarnis::test;

namespace {

const QString PROJECT = QStringLiteral("tarnis-e2e-window-stack");
constexpr int OPERATION_TIMEOUT_MS = 300'000;

// Container name to its state ("running", "exited", ...) for the project's containers.
QMap<QString, QString> engine_states() {
    const Run run = run_program(QStringLiteral("docker"),
                                {QStringLiteral("ps"), QStringLiteral("--all"), QStringLiteral("--filter"),
                                 QStringLiteral("label=com.docker.compose.project=") + PROJECT,
                                 QStringLiteral("--format"), QStringLiteral("{{.Names}} {{.State}}")});
    QMap<QString, QString> states;
    for (const QString& line : QString::fromUtf8(run.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        states.insert(line.section(QLatin1Char(' '), 0, 0), line.section(QLatin1Char(' '), 1));
    }
    return states;
}

// The running containers of the stack's long-running services.
QStringList running_services(const QMap<QString, QString>& states) {
    QStringList running;
    for (auto it = states.cbegin(); it != states.cend(); ++it) {
        if (it.value() == QLatin1String("running")) {
            running << it.key();
        }
    }
    return running;
}

// Set in this process's environment, so that every process it starts, and each one those start,
// carries it: a Compose client that a cancel left running has lost its parent (init adopted it),
// but not its environment.
const char* const OWNER_VARIABLE = "TARNIS_E2E_WINDOW_STACK_OWNER";

QByteArray owner_mark() {
    return QByteArray(OWNER_VARIABLE) + '=' + QByteArray::number(QCoreApplication::applicationPid());
}

// The Compose processes this test started: the Docker client running "docker compose ..." and the
// plugin it runs ("docker-compose compose ..."), with this process's mark in their environment.
// Processes of other tests, which may run Compose at the same time, are left out.
QStringList own_compose_processes() {
    const QByteArray mark = owner_mark();
    QStringList found;
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& pid : pids) {
        bool numeric = false;
        pid.toLongLong(&numeric);
        QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
        if (!numeric || !environ.open(QIODevice::ReadOnly) || !environ.readAll().split('\0').contains(mark)) {
            continue;
        }
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!cmdline.open(QIODevice::ReadOnly)) {
            continue;
        }
        const QList<QByteArray> args = cmdline.readAll().split('\0');
        const QString program = QFileInfo(QString::fromLocal8Bit(args.first())).fileName();
        if ((program == QLatin1String("docker") || program == QLatin1String("docker-compose")) &&
            args.contains("compose")) {
            found << pid + QLatin1Char(' ') + QString::fromLocal8Bit(args.join(' ').trimmed());
        }
    }
    return found;
}

} // namespace

class WindowStackTest : public QObject {
    Q_OBJECT

    ScopedEnv _env;
    QTemporaryDir _root;
    DeployFolder _deploy;
    QMap<QString, Standin> _standins;
    bool _touched_engine = false;
    std::unique_ptr<MainWindow> _window;
    std::unique_ptr<DialogAnswerer> _dialogs;
    QStringList _dialog_texts;
    int _window_refresh_interval_ms = 0;

    MainWindowProbe probe() const { return MainWindowProbe(*_window); }
    QString state_path() const { return _root.filePath(QStringLiteral("runtime_state.json")); }
    OrderedJson runtime_state() const { return read_runtime_state_file(state_path()).state; }

    void click(const QString& name) {
        auto* button = _window->findChild<QPushButton*>(name);
        QVERIFY2(button && button->isEnabled(), qPrintable(name));
        button->click();
    }

    // Clicks and waits for the operation to end; no dialog may have come up.
    void run(const QString& name) {
        click(name);
        QTRY_VERIFY_WITH_TIMEOUT(probe().is_busy(), scaled_ms(10'000));
        wait_until_idle();
        QVERIFY2(_dialog_texts.isEmpty(), qPrintable(_dialog_texts.join(QStringLiteral("\n---\n"))));
    }

    void wait_until_idle() {
        QTRY_VERIFY_WITH_TIMEOUT(!probe().is_busy() && probe().active_workers().empty(),
                                 scaled_ms(OPERATION_TIMEOUT_MS));
    }

    // The table's state column for the containers the engine has (the table's placeholder rows for
    // services without a container are left out).
    QMap<QString, QString> table_states(const QMap<QString, QString>& engine) const {
        QMap<QString, QString> table;
        for (int row = 0; row < probe().status_table()->rowCount(); ++row) {
            const QString name = probe().status_table()->item(row, 0)->text();
            if (engine.contains(name)) {
                table.insert(name, probe().status_table()->item(row, 3)->text().mid(2));
            }
        }
        return table;
    }

    // The window's table against the engine, after the refresh that follows every operation.
    void table_matches_engine() {
        const QMap<QString, QString> engine = engine_states();
        QCOMPARE(table_states(engine), engine);
    }

    // After a cancel the engine may still finish a request the stopped Compose client had sent (a
    // container appears as "created" after the refresh that followed the cancel); the window's
    // periodic refresh has to catch up with it.
    void table_catches_up_with_engine() {
        QTRY_VERIFY_WITH_TIMEOUT(table_states(engine_states()) == engine_states(),
                                 scaled_ms(4 * _window_refresh_interval_ms + 10'000));
        table_matches_engine();
    }

private Q_SLOTS:
    void initTestCase() {
        QString why;
        if (enter_sandbox(_env, PROJECT, &why).isEmpty()) {
            QSKIP(qPrintable(sandbox_missing(why)));
        }
        QVERIFY(_root.isValid());
        _env.set(OWNER_VARIABLE, QString::number(QCoreApplication::applicationPid()));
        _standins = read_standin_table();
        const QString missing = missing_standin_image(_standins);
        QVERIFY2(missing.isEmpty(), qPrintable(missing));
        const QString laid_out = lay_out_deploy_folder(_root.path(), _env, &_deploy);
        QVERIFY2(laid_out.isEmpty(), qPrintable(laid_out));
        _env.set("TARNIS_WEB_PORT_PUBLIC", QString::number(free_port()));
        _env.set("TARNIS_MONGO_PORT_PUBLIC", QString::number(free_port()));
        _touched_engine = true;
        remove_compose_project(_deploy.docker_dir);
        const QString others = stack_containers_in_engine();
        QVERIFY2(others.isEmpty(), qPrintable(others));

        AppConfig config = AppConfig::defaults();
        config.compose_project_dir = _deploy.docker_dir;
        config.compose_file = QStringLiteral("docker-compose.yml");
        config.scripts_dir = _deploy.scripts_dir;
        config.deploy_dir = _deploy.deploy_dir;
        config.hollowmark_root = _root.path();
        config.stack_image_tags[QStringLiteral("api")] = _standins.value(QStringLiteral("api")).version;
        _window_refresh_interval_ms = config.refresh_interval_ms;
        MainWindow::Options options;
        options.runtime_state_path = state_path();
        _window = std::make_unique<MainWindow>(with_local_update_server(config), options);
        _dialogs = std::make_unique<DialogAnswerer>([this](QWidget* dialog) {
            _dialog_texts << dialog_text(dialog);
            press(dialog, QMessageBox::Ok);
        });
        _window->show();
        // The installation check looks for the full release; this deploy folder holds only what the
        // stack needs, so the window is told it is ready once the check is done.
        QTRY_VERIFY_WITH_TIMEOUT(!probe().is_checking_installation_state() &&
                                     probe().installation_state() != "checking",
                                 scaled_ms(60'000));
        probe().installation_state() = QStringLiteral("ready");
        probe().set_busy(false);
    }

    void cleanupTestCase() {
        _dialogs.reset();
        _window.reset();
        if (_touched_engine) {
            remove_compose_project(_deploy.docker_dir);
        }
    }

    void start_runs_the_stack_and_remembers_it() {
        run(QStringLiteral("stack_start"));
        const QMap<QString, QString> engine = engine_states();
        for (const char* container : {"tarnis-mongodb", "tarnis-api", "tarnis-ingestion", "tarnis-web"}) {
            QCOMPARE(engine.value(QLatin1String(container)), QStringLiteral("running"));
        }
        table_matches_engine();
        QVERIFY(probe().monitoring_enabled());
        const OrderedJson state = runtime_state();
        QCOMPARE(json_to_qstring(state[runtime_key::AUTOSTART_TARGET]),
                 QStringLiteral(R"({"mode":"stack"})"));
        QCOMPARE(json_to_qstring(state[runtime_key::INSTALLED_COMPONENT_VERSIONS]["api"]),
                 _standins.value(QStringLiteral("api")).version);
    }

    void service_restart_keeps_the_stack_target() {
        QComboBox* services = probe().service_combo();
        services->setCurrentIndex(services->findData(QStringLiteral("web")));
        run(QStringLiteral("service_restart"));
        QCOMPARE(engine_states().value(QStringLiteral("tarnis-web")), QStringLiteral("running"));
        QCOMPARE(json_to_qstring(runtime_state()[runtime_key::AUTOSTART_TARGET]),
                 QStringLiteral(R"({"mode":"stack"})"));
    }

    void stop_ends_everything_and_forgets_the_target() {
        run(QStringLiteral("stack_stop"));
        QCOMPARE(running_services(engine_states()), QStringList());
        QVERIFY(!runtime_state().contains(runtime_key::AUTOSTART_TARGET));
        table_matches_engine();
    }

    void cancel_during_a_start() {
        click(QStringLiteral("stack_start"));
        // Compose is at work once its first line reached the log view.
        QTRY_VERIFY_WITH_TIMEOUT(probe().is_busy() &&
                                     probe().log_view()->toPlainText().contains(QStringLiteral("Container")),
                                 scaled_ms(OPERATION_TIMEOUT_MS));
        QVERIFY(probe().cancel_button()->isEnabled());
        probe().cancel_button()->click();
        wait_until_idle();
        QVERIFY2(_dialog_texts.isEmpty(), qPrintable(_dialog_texts.join(QStringLiteral("\n---\n"))));
        // Nothing of the start runs on: no compose process of this test is left.
        const QStringList compose = own_compose_processes();
        QVERIFY2(compose.isEmpty(), qPrintable(compose.join(QLatin1Char('\n'))));
        // The window's refresh shows what the engine really has.
        QTRY_VERIFY_WITH_TIMEOUT(probe().active_workers().empty(), scaled_ms(30'000));
        table_catches_up_with_engine();
        QVERIFY(!runtime_state().contains(runtime_key::AUTOSTART_TARGET));
        // Whatever came up is stopped again by the window.
        run(QStringLiteral("stack_stop"));
        QCOMPARE(running_services(engine_states()), QStringList());
    }
};

QTEST_MAIN(WindowStackTest)
#include "tst_window_stack.moc"
