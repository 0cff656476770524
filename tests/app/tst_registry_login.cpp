// The registry login through the window with the real Linux backend and a fake docker program
// that holds the login open: while it runs, no process on the machine carries the token in its
// arguments or environment; afterwards no file the manager wrote and nothing in the window holds it.
// The token reached docker on its standard input only.

#include "app/main_window.h"
#include "backends/linux_docker_compose.h"
#include "support/fake_docker.h"
#include "support/gui_support.h"
#include "support/local_updates.h"
#include "support/main_window_probe.h"
#include "support/test_timing.h"

#include <QAction>
#include <QDirIterator>
#include <QInputDialog>
#include <QLabel>
#include <QTemporaryDir>
#include <QtTest>

using namespace tarnis;
using namespace tarnis::test;

namespace {

const QString TOKEN = QStringLiteral("ghp_R3gistryT0kenNeverShown_4711");

// The processes whose file `name` under /proc holds `needle`; `seen` gets the number of processes
// whose file could be read.
QStringList processes_holding(const QByteArray& needle, const char* name, int* seen) {
    // Collects one entry per matching process: its PID, a space, then the file's content.
    QStringList holders;
    *seen = 0;
    // Only numerically named entries under /proc are processes; every other name is skipped below.
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& pid : pids) {
        bool numeric = false;
        pid.toInt(&numeric);
        if (!numeric) {
            continue;
        }
        QFile file(QStringLiteral("/proc/%1/%2").arg(pid, QString::fromLatin1(name)));
        // Files that cannot be opened, such as other users' environ, are skipped and not counted,
        // so `seen` shows how many processes the search really looked at.
        if (!file.open(QIODevice::ReadOnly)) {
            continue;
        }
        // The caller checks this count, so an empty result is only trusted when at least some
        // files were readable.
        ++*seen;
        const QByteArray content = file.readAll();
        if (content.contains(needle)) {
            // cmdline and environ separate their entries with NUL bytes; a copy is needed because
            // `content` is const, and the NULs become spaces so the failure message is readable.
            QByteArray command = content;
            holders << pid + QLatin1Char(' ') + QString::fromUtf8(command.replace('\0', ' '));
        }
    }
    return holders;
}

// The files below `folder` (but `except`) that hold `needle`.
QStringList files_holding(const QString& folder, const QByteArray& needle, const QString& except) {
    QStringList holders;
    // Hidden files are included and subfolders are walked, so dot-files written by the manager are
    // searched too.
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // `except` is matched against the whole path, so only that one file is left out.
        if (path != except && read_bytes(path).contains(needle)) {
            holders << path;
        }
    }
    return holders;
}

} // namespace

class RegistryLoginTest : public QObject {
    Q_OBJECT

    ModalWatchdog _watchdog;

private Q_SLOTS:
    // Runs one registry login through the maintenance menu and, while it is held open, searches
    // every readable process and, afterwards, the written files and the window for the token.
    void token_travels_on_standard_input_only() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        FakeDockerHost fake;
        ScopedEnv env;
        // The state folder points into the temporary folder, so any state file the manager writes
        // lands inside the folder scanned at the end.
        env.set("XDG_STATE_HOME", dir.filePath(QStringLiteral("state")));
        env.set("LOGIN_STARTED", dir.filePath(QStringLiteral("login-started")));
        env.set("LOGIN_RELEASE", dir.filePath(QStringLiteral("login-release")));
        // For "login" only, the fake marks that it has started and then polls every 0.05 s until
        // the release file exists. This holds docker running while the processes are searched.
        // Every other command falls through.
        fake.set_responses(QStringLiteral("if [ \"$1\" = login ]; then\n"
                                          "    : > \"$LOGIN_STARTED\"\n"
                                          "    while [ ! -e \"$LOGIN_RELEASE\" ]; do sleep 0.05; done\n"
                                          "    echo 'Login Succeeded'\n"
                                          "fi\n"));

        AppConfig config = AppConfig::defaults();
        config.auto_start_wsl_docker = false;
        // Every configured folder is placed under the temporary folder for the same reason as the
        // state folder.
        config.hollowmark_root = dir.filePath(QStringLiteral("hollowmark"));
        config.deploy_dir = config.hollowmark_root + QStringLiteral("/Tarnis-Deploy");
        config.scripts_dir = config.deploy_dir + QStringLiteral("/scripts");
        config.compose_project_dir = config.deploy_dir + QStringLiteral("/docker");
        MainWindow::Options options;
        options.backend_factory = [](const AppConfig& c) { return std::make_shared<LinuxDockerCompose>(c); };
        options.runtime_state_path = dir.filePath(QStringLiteral("runtime_state.json"));
        MainWindow window(test::with_local_update_server(config), options);
        MainWindowProbe probe(window);
        // The installation check must finish before the state is forced; otherwise its result
        // could overwrite the forced value.
        QTRY_VERIFY_WITH_TIMEOUT(!probe.is_checking_installation_state() &&
                                     probe.installation_state() != "checking",
                                 scaled_ms(30'000));
        QTRY_VERIFY_WITH_TIMEOUT(!probe.is_busy() && probe.active_workers().empty(), scaled_ms(30'000));
        // installation_state() hands back a writable reference; setting "ready" and refreshing the
        // controls is what enables the login action.
        probe.installation_state() = QStringLiteral("ready");
        probe.update_control_state();

        int dialogs = 0;
        DialogAnswerer answerer([&](QWidget* dialog) {
            ++dialogs;
            auto* input = qobject_cast<QInputDialog*>(dialog);
            QVERIFY2(input, qPrintable(dialog_text(dialog)));
            QCOMPARE(input->textEchoMode(), QLineEdit::Password);
            // The blanks around the token test trimming: docker must receive the token itself, as
            // compared below.
            input->setTextValue(QStringLiteral("  ") + TOKEN + QStringLiteral("  "));
            input->done(QDialog::Accepted);
        });
        QAction* entry = nullptr;
        // Finds the action by its key; if several match, the last one wins.
        for (const auto& [action, key] : probe.maintenance_actions()) {
            if (key == QLatin1String("ghcr_login")) {
                entry = action;
            }
        }
        QVERIFY(entry && entry->isEnabled());
        entry->trigger();
        // The modal input dialog is answered before trigger() returns, so exactly one dialog has
        // been shown by now.
        QCOMPARE(dialogs, 1);
        // The login runs on a worker while the fake waits, so the window stays busy.
        QVERIFY(probe.is_busy());
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dir.filePath(QStringLiteral("login-started"))),
                                 scaled_ms(30'000));

        // The login is running now: docker waits with the token read from its standard input.
        int command_lines = 0;
        const QStringList login_runs = processes_holding("--password-stdin", "cmdline", &command_lines);
        QVERIFY2(!login_runs.isEmpty(), "the running login was not found among the processes");
        // More than one readable command line proves the search covered other processes, not just
        // its own.
        QVERIFY(command_lines > 1);
        const QStringList in_arguments = processes_holding(TOKEN.toUtf8(), "cmdline", &command_lines);
        QVERIFY2(in_arguments.isEmpty(), qPrintable(in_arguments.join(QLatin1Char('\n'))));
        int environments = 0;
        const QStringList in_environment = processes_holding(TOKEN.toUtf8(), "environ", &environments);
        QVERIFY2(in_environment.isEmpty(), qPrintable(in_environment.join(QLatin1Char('\n'))));
        // At least one environment was readable, so an empty result above is meaningful.
        QVERIFY(environments > 0);

        // Creating the release file ends the fake's wait loop, so the login finishes.
        write_bytes(dir.filePath(QStringLiteral("login-release")), "");
        QTRY_VERIFY_WITH_TIMEOUT(!probe.is_busy() && probe.active_workers().empty(), scaled_ms(30'000));
        QCOMPARE(probe.status_label()->text(), QStringLiteral("Finished: GHCR login"));

        const QList<FakeCall> calls = fake.calls();
        // The login is the last command the fake received.
        const FakeCall& login = calls.last();
        QCOMPARE(login.args, QStringList({"login", "ghcr.io", "--username", "token", "--password-stdin"}));
        QCOMPARE(login.stdin_text, TOKEN);

        // Nothing the manager wrote holds it (the fake's own record of its input aside), nor the window.
        const QStringList in_files =
            files_holding(dir.path(), TOKEN.toUtf8(), QString()) +
            files_holding(fake.path(QString()), TOKEN.toUtf8(), fake.path(QStringLiteral("docker.log")));
        // The fake's docker.log is left out because it records the fake's standard input by
        // design.
        QVERIFY2(in_files.isEmpty(), qPrintable(in_files.join(QLatin1Char('\n'))));
        QVERIFY(!probe.log_view()->toPlainText().contains(TOKEN));
        QVERIFY2(probe.log_view()->toPlainText().contains(QStringLiteral("Login Succeeded")),
                 qPrintable(probe.log_view()->toPlainText()));
        for (const QLabel* label : window.findChildren<QLabel*>()) {
            QVERIFY(!label->text().contains(TOKEN));
        }
    }
};

QTEST_MAIN(RegistryLoginTest)
#include "tst_registry_login.moc"
