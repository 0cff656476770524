// The diagnostics ZIP: where it goes, the script's arguments in both script flavours, and the
// Linux backend running the package's shell twin with them.

#include "backends/diagnostics.h"
#include "backends/linux_docker_compose.h"
#include "support/test_support.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace tarnis;
using namespace tarnis::test;

class DiagnosticsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void zip_path_data() {
        QTest::addColumn<QString>("root");
        QTest::addColumn<QString>("path");
        QTest::newRow("Windows root")
            << "C:\\Hollowmark"
            << "C:\\Hollowmark\\diagnostics\\tarnis-diagnostics-20261217-030405.zip";
        // The path keeps the root's own separator, and the time from zip_path appears as two
        // padded groups, so 03:04:05 becomes 030405.
        QTest::newRow("Linux root") << "/opt/hollowmark"
                                    << "/opt/hollowmark/diagnostics/tarnis-diagnostics-20261217-030405.zip";
    }
    void zip_path() {
        QFETCH(QString, root);
        const QDateTime now(QDate(2026, 12, 17), QTime(3, 4, 5));
        QTEST(diagnostics_zip_path(root, now), "path");
    }

    // The flag selects the argument style: PowerShell's -OutputPath pairs or the shell's
    // --output-path pairs. The output path passes through unchanged in both styles, even a Windows
    // path handed to the shell.
    void script_arguments_data() {
        QTest::addColumn<bool>("shell");
        QTest::addColumn<QString>("log_dir");
        QTest::addColumn<QStringList>("args");
        QTest::newRow("PowerShell") << false << "C:\\Hollowmark\\Tarnis Manager Logs"
                                    << QStringList{"-OutputPath", "C:\\x.zip", "-ManagerLogDir",
                                                   "C:\\Hollowmark\\Tarnis Manager Logs"};
        QTest::newRow("shell") << true << "/home/a/.local/state/Hollowmark/TarnisManager/logs"
                               << QStringList{"--output-path", "C:\\x.zip", "--manager-log-dir",
                                              "/home/a/.local/state/Hollowmark/TarnisManager/logs"};
        // An empty log folder drops the whole --manager-log-dir pair rather than passing an empty
        // value.
        QTest::newRow("no log folder") << true << "" << QStringList{"--output-path", "C:\\x.zip"};
    }
    void script_arguments() {
        QFETCH(bool, shell);
        QFETCH(QString, log_dir);
        QTEST(diagnostics_script_arguments(QStringLiteral("C:\\x.zip"), log_dir, shell), "args");
    }

    // The shell twin gets the path as one argument (blanks and quotes included) and its lines stream.
    void linux_backend_runs_the_shell_twin() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        ScopedEnv env;
        // Pointing the state home into the temporary folder makes linux_manager_log_dir resolve
        // there, which the check at the end confirms.
        env.set("XDG_STATE_HOME", dir.filePath(QStringLiteral("state")));
        write_bytes(dir.filePath(QStringLiteral("scripts/collect-diagnostics.sh")),
                    "for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n");
        AppConfig config = AppConfig::defaults();
        config.scripts_dir = dir.filePath(QStringLiteral("scripts"));
        LinuxDockerCompose backend(config);
        // The apostrophe and the blank would split or break the argument if the path went through
        // shell quoting anywhere on its way.
        const QString zip = dir.filePath(QStringLiteral("it's here/diag.zip"));
        QStringList lines;
        const CommandResult result =
            backend.collect_diagnostics(zip, [&](const QString& line) { lines << line; });
        QVERIFY2(result.ok, qPrintable(result.stderr_text));
        const QStringList expected = {QStringLiteral("arg=--output-path"), QStringLiteral("arg=") + zip,
                                      QStringLiteral("arg=--manager-log-dir"),
                                      QStringLiteral("arg=") + linux_manager_log_dir()};
        QCOMPARE(lines, expected);
        QVERIFY(linux_manager_log_dir().startsWith(dir.filePath(QStringLiteral("state"))));
    }

    // No script is written, so the scripts folder does not exist at all. The failure must still
    // name the script file so the user can see what is missing.
    void missing_script_is_named() {
        QTemporaryDir dir;
        AppConfig config = AppConfig::defaults();
        config.scripts_dir = dir.filePath(QStringLiteral("scripts"));
        const CommandResult result =
            LinuxDockerCompose(config).collect_diagnostics(dir.filePath(QStringLiteral("d.zip")));
        QVERIFY(!result.ok);
        QVERIFY2(result.stderr_text.contains(QStringLiteral("collect-diagnostics.sh")),
                 qPrintable(result.stderr_text));
    }
};

QTEST_GUILESS_MAIN(DiagnosticsTest)
#include "tst_diagnostics.moc"
