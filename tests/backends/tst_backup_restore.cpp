// The backup and restore operations of both backends against stand-in scripts: the argument lists
// the scripts get, the script refresh before a restore, and the restore log on Windows.

#include "backends/backup_operations.h"
#include "backends/linux_docker_compose.h"
#include "backends/persisted_command_log.h"
#include "backends/wsl_docker_compose.h"
#include "platform/simulated_windows_host.h"
#include "support/test_support.h"
#include "support/zip_fixture.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

using namespace tarnis;
using namespace tarnis::test;

namespace {

// A stand-in script: records its arguments (one a line) to $BACKUP_TEST_RECORD, says which copy it
// is, and with $BACKUP_TEST_WRITE_LOG appends that text to the file after "-LogPath".
QByteArray recording_script(const QByteArray& name) {
    // The record file is emptied first, so the record holds only the latest run's arguments. The
    // exit code comes from BACKUP_TEST_EXIT and defaults to 0.
    return "#!/bin/sh\n"
           ": > \"$BACKUP_TEST_RECORD\"\n"
           "log=\n"
           "prev=\n"
           "for arg in \"$@\"; do\n"
           "    printf '%s\\n' \"$arg\" >> \"$BACKUP_TEST_RECORD\"\n"
           "    [ \"$prev\" = -LogPath ] && log=$arg\n"
           "    prev=$arg\n"
           "done\n"
           "echo \"" +
           name +
           " ran\"\n"
           "if [ -n \"$log\" ] && [ -n \"${BACKUP_TEST_WRITE_LOG:-}\" ]; then\n"
           "    mkdir -p \"$(dirname \"$log\")\"\n"
           "    printf '%s\\n' \"$BACKUP_TEST_WRITE_LOG\" >> \"$log\"\n"
           "fi\n"
           "[ -n \"${BACKUP_TEST_ECHO_LOG:-}\" ] && printf '%s\\n' \"$BACKUP_TEST_ECHO_LOG\"\n"
           "exit \"${BACKUP_TEST_EXIT:-0}\"\n";
}

} // namespace

class BackupRestoreTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    // One ScopedEnv holds every variable the suite sets, both the fixed ones from initTestCase and
    // the per-test ones that init clears.
    ScopedEnv _env;
    QString _record;

    // Each test gets its own root under the temporary folder, so cases never share scripts or
    // packages. For example, "backup-failure" puts its scripts in
    // <dir>/backup-failure/Tarnis-Deploy/scripts.
    AppConfig base_config(const QString& name) const {
        AppConfig config = AppConfig::defaults();
        const QString root = _dir.filePath(name);
        config.hollowmark_root = root;
        config.deploy_dir = root + QStringLiteral("/Tarnis-Deploy");
        config.scripts_dir = config.deploy_dir + QStringLiteral("/scripts");
        config.backup_root = root + QStringLiteral("/backups");
        config.script_timeout_sec = 30;
        return config;
    }

    QStringList recorded() const {
        // One recorded argument per line. SkipEmptyParts drops the trailing empty piece, and with
        // it any argument that was an empty string.
        return QString::fromUtf8(read_bytes(_record)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // A package holding only the given scripts, below Release/Tarnis-Deploy/scripts/.
    QString release_zip(const QString& name, const QStringList& scripts, const QByteArray& copy) const {
        ZipEntries entries;
        for (const QString& script : scripts) {
            // Every listed script gets the same recording script, so its "<copy> ran" line shows
            // that the package's version ran.
            entries.append(
                {QStringLiteral("Release/Tarnis-Deploy/scripts/") + script, recording_script(copy)});
        }
        const QString path = _dir.filePath(name + QStringLiteral("/Release.zip"));
        // An empty path signals that the archive could not be written, and callers check for this
        // with QVERIFY.
        return write_zip(path, entries) ? path : QString();
    }

    std::unique_ptr<WslDockerCompose> wsl_backend(const AppConfig& config) const {
        // The simulated host is rooted at windows-root, so Windows-side paths such as the restore
        // log end up under the temporary folder.
        return std::make_unique<WslDockerCompose>(
            config, std::make_shared<SimulatedWindowsHost>(_dir.filePath(QStringLiteral("windows-root"))));
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(_dir.isValid());
        _record = _dir.filePath(QStringLiteral("record.txt"));
        _env.set("BACKUP_TEST_RECORD", _record);
        // The fake powershell.exe runs the Windows backend's scripts as shell scripts.
        const QString bin = _dir.filePath(QStringLiteral("bin"));
        // The Windows backend's scripts reach this fake powershell.exe, which runs them as shell
        // scripts.
        QVERIFY(
            install_fake_program(QStringLiteral("powershell-exe"), bin + QStringLiteral("/powershell.exe")));
        // WINDIR points at a folder that does not exist, so the backend falls back to the bare
        // name "powershell.exe", which the PATH entry added next resolves to the fake.
        _env.set("WINDIR", _dir.filePath(QStringLiteral("no-windows")));
        prepend_path(_env, {bin});
    }

    void init() {
        for (const char* name : {"BACKUP_TEST_WRITE_LOG", "BACKUP_TEST_ECHO_LOG", "BACKUP_TEST_EXIT"}) {
            _env.unset(name);
        }
        // The record is removed so that a test can prove no script ran by checking that the file
        // is missing.
        QFile::remove(_record);
    }

    void backup_arguments_data() {
        QTest::addColumn<bool>("windows");
        QTest::addColumn<QString>("image");
        QTest::addColumn<int>("retention");
        QTest::addColumn<bool>("compress");
        QTest::addColumn<QStringList>("tail");
        QTest::newRow("linux, image, compressed")
            << false << "mongo:7" << 30 << true << QStringList{"--mongo-image", "mongo:7", "--compress"};
        // Retention 0 is still passed in the fixed head. With no image and no compression, nothing
        // follows it.
        QTest::newRow("linux, no image, retention 0") << false << "" << 0 << false << QStringList{};
        QTest::newRow("windows, image") << true << "registry.local/mongo:7.0.2" << 14 << false
                                        << QStringList{"-MongoImage", "registry.local/mongo:7.0.2"};
        QTest::newRow("windows, no image, compressed") << true << "" << 0 << true << QStringList{"-Compress"};
    }

    // The backup passes the settings in the fixed order, through the installed script, unrefreshed.
    void backup_arguments() {
        QFETCH(bool, windows);
        QFETCH(QString, image);
        QFETCH(int, retention);
        QFETCH(bool, compress);
        QFETCH(QStringList, tail);
        AppConfig config = base_config(QStringLiteral("backup-%1").arg(QTest::currentDataTag()));
        config.mongo_image = image;
        config.backup_retention_days = retention;
        // A container name with a space must arrive as one argument, which shows the arguments are
        // not split by a shell.
        config.mongo_container_name = QStringLiteral("db one");
        const QString script = windows ? QStringLiteral("backup.ps1") : QStringLiteral("backup.sh");
        write_bytes(config.scripts_dir + QLatin1Char('/') + script, recording_script("installed"));
        // A package whose backup script would say "package": the backup never refreshes.
        config.release_zip_path =
            release_zip(QStringLiteral("pkg-%1").arg(QTest::currentDataTag()),
                        {QStringLiteral("backup.ps1"), QStringLiteral("backup.sh")}, "package");
        QVERIFY(!config.release_zip_path.isEmpty());

        QStringList lines;
        const OutputCallback collect = [&lines](const QString& line) { lines << line; };
        std::unique_ptr<DockerBackend> backend;
        if (windows) {
            backend = wsl_backend(config);
        } else {
            backend = std::make_unique<LinuxDockerCompose>(config);
        }
        const CommandResult result = backend->backup(compress, collect);
        QVERIFY2(result.ok, qPrintable(result.stderr_text));
        // "installed ran" shows that the installed script ran and not the packaged copy, so the
        // backup did not refresh the scripts.
        QCOMPARE(result.stdout_text.trimmed(), QStringLiteral("installed ran"));
        QCOMPARE(lines, QStringList{QStringLiteral("installed ran")});
        const QStringList head =
            windows ? QStringList{"-BackupRoot", config.backup_root, "-MongoContainerName",
                                  "db one",      "-RetentionDays",   QString::number(retention)}
                    : QStringList{"--backup-root", config.backup_root, "--mongo-container-name",
                                  "db one",        "--retention-days", QString::number(retention)};
        QCOMPARE(recorded(), head + tail);
        // backup_script_arguments builds the same list without running anything. Its last argument
        // picks the Windows-style flags.
        QCOMPARE(backup_script_arguments(config, compress, windows), head + tail);
    }

    void backup_failure_keeps_the_scripts_code() {
        AppConfig config = base_config(QStringLiteral("backup-failure"));
        LinuxDockerCompose missing(config);
        const CommandResult none = missing.backup();
        QCOMPARE(none.returncode, 1);
        QCOMPARE(none.stderr_text,
                 QStringLiteral("Script nicht gefunden: %1/backup.sh").arg(config.scripts_dir));

        write_bytes(config.scripts_dir + QStringLiteral("/backup.sh"), recording_script("installed"));
        // The script now fails with 7, and the backup result must keep that code rather than
        // replace it.
        _env.set("BACKUP_TEST_EXIT", QStringLiteral("7"));
        const CommandResult failed = missing.backup();
        QVERIFY(!failed.ok);
        QCOMPARE(failed.returncode, 7);
    }

    void restore_arguments_data() {
        QTest::addColumn<bool>("windows");
        QTest::addColumn<QString>("image");
        QTest::addColumn<bool>("restore_config");
        QTest::newRow("linux, default image") << false << "" << false;
        QTest::newRow("linux, configuration") << false << "mongo:6" << true;
        QTest::newRow("windows, default image, configuration") << true << "" << true;
        QTest::newRow("windows") << true << "mongo:6" << false;
    }

    // A restore refreshes the scripts from the package first, so the package's script runs; an
    // empty image setting becomes "mongo:7"; only Windows passes a log path.
    void restore_arguments() {
        QFETCH(bool, windows);
        QFETCH(QString, image);
        QFETCH(bool, restore_config);
        AppConfig config = base_config(QStringLiteral("restore-%1").arg(QTest::currentDataTag()));
        config.mongo_image = image;
        const QString script = windows ? QStringLiteral("restore.ps1") : QStringLiteral("restore.sh");
        write_bytes(config.scripts_dir + QLatin1Char('/') + script, recording_script("installed"));
        config.release_zip_path =
            release_zip(QStringLiteral("pkg-r-%1").arg(QTest::currentDataTag()),
                        {QStringLiteral("restore.ps1"), QStringLiteral("restore.sh")}, "package");
        QVERIFY(!config.release_zip_path.isEmpty());

        QStringList lines;
        const OutputCallback collect = [&lines](const QString& line) { lines << line; };
        std::unique_ptr<DockerBackend> backend;
        if (windows) {
            backend = wsl_backend(config);
        } else {
            backend = std::make_unique<LinuxDockerCompose>(config);
        }
        // The chosen backup path is only passed on to the script, so it need not exist.
        const QString chosen = _dir.filePath(QStringLiteral("backups/tarnis-backup-20260101-000000"));
        const CommandResult result = backend->restore_backup(chosen, restore_config, collect);
        QVERIFY2(result.ok, qPrintable(result.stderr_text));
        // The refresh reports 2 scripts because the package holds both restore.ps1 and restore.sh.
        // This line comes before any script output.
        QCOMPARE(lines.value(0), QStringLiteral("Deploy-Skripte aus Release.zip aktualisiert: 2"));
        QCOMPARE(lines.value(1), QStringLiteral("package ran"));
        QVERIFY2(
            result.stdout_text.startsWith(QStringLiteral("Deploy-Skripte aus Release.zip aktualisiert: 2\n"
                                                         "package ran")),
            qPrintable(result.stdout_text));

        // The container name is the default "tarnis-mongodb", since base_config leaves it
        // unchanged.
        const QString expected_image = image.isEmpty() ? QStringLiteral("mongo:7") : image;
        QStringList expected = windows
                                   ? QStringList{"-BackupPath",    chosen,        "-MongoContainerName",
                                                 "tarnis-mongodb", "-MongoImage", expected_image}
                                   : QStringList{"--backup-path",  chosen,          "--mongo-container-name",
                                                 "tarnis-mongodb", "--mongo-image", expected_image};
        if (restore_config) {
            expected << (windows ? QStringLiteral("-RestoreConfig") : QStringLiteral("--restore-config"));
        }
        QStringList args = recorded();
        if (windows) {
            QCOMPARE(args.value(args.size() - 2), QStringLiteral("-LogPath"));
            const QString log = args.last();
            QVERIFY2(QFileInfo(log).fileName().startsWith(QStringLiteral("restore-")), qPrintable(log));
            QVERIFY(log.startsWith(_dir.filePath(QStringLiteral("windows-root"))));
            args = args.mid(0, args.size() - 2);
            QVERIFY2(result.stdout_text.contains(QStringLiteral("Logdatei: ") + log),
                     qPrintable(result.stdout_text));
        } else {
            // The Linux backend passes no log path and reports no log file.
            QVERIFY(!result.stdout_text.contains(QStringLiteral("Logdatei")));
        }
        QCOMPARE(args, expected);
    }

    // A package that cannot be read stops the restore before any script runs.
    void failed_refresh_stops_the_restore() {
        AppConfig config = base_config(QStringLiteral("refresh-failure"));
        write_bytes(config.scripts_dir + QStringLiteral("/restore.sh"), recording_script("installed"));
        config.release_zip_path = _dir.filePath(QStringLiteral("refresh-failure/Release.zip"));
        // A file that is not a zip archive makes the refresh fail.
        write_bytes(config.release_zip_path, "this is no zip archive");
        LinuxDockerCompose backend(config);
        QStringList lines;
        const CommandResult result = backend.restore_backup(QStringLiteral("/somewhere"), false,
                                                            [&lines](const QString& l) { lines << l; });
        QVERIFY(!result.ok);
        QVERIFY2(result.stderr_text.startsWith(
                     QStringLiteral("Deploy-Skripte konnten nicht aktualisiert werden: ")),
                 qPrintable(result.stderr_text));
        // init removed the record file, so its absence proves no script was started.
        QVERIFY(!QFile::exists(_record));
        QVERIFY(lines.isEmpty());
    }

    void windows_restore_log_data() {
        QTest::addColumn<QString>("script_log");
        QTest::addColumn<QString>("script_echo");
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<bool>("manager_log");
        QTest::addColumn<bool>("appended");
        // script_log is the text the script writes to its log, script_echo the text it also
        // prints, manager_log whether the manager writes its own log instead, and appended whether
        // the log text is added to the output.
        QTest::newRow("script wrote none") << ""
                                           << "" << 0 << true << true;
        QTest::newRow("script wrote none, failed") << ""
                                                   << "" << 5 << true << true;
        QTest::newRow("script wrote its own") << "restore step 1 done"
                                              << "" << 0 << false << true;
        QTest::newRow("script printed its log") << "restore step 1 done"
                                                << "restore step 1 done" << 0 << false << false;
    }

    // The restore's log file exists afterwards and its text reaches the output once.
    void windows_restore_log() {
        QFETCH(QString, script_log);
        QFETCH(QString, script_echo);
        QFETCH(int, exit_code);
        QFETCH(bool, manager_log);
        QFETCH(bool, appended);
        AppConfig config = base_config(QStringLiteral("log-%1").arg(QTest::currentDataTag()));
        // The packaged release would be the fallback: the refresh brings this test's script instead.
        config.release_zip_path = release_zip(QStringLiteral("pkg-log-%1").arg(QTest::currentDataTag()),
                                              {QStringLiteral("restore.ps1")}, "installed");
        if (!script_log.isEmpty()) {
            _env.set("BACKUP_TEST_WRITE_LOG", script_log);
        }
        if (!script_echo.isEmpty()) {
            _env.set("BACKUP_TEST_ECHO_LOG", script_echo);
        }
        _env.set("BACKUP_TEST_EXIT", QString::number(exit_code));
        // There is no installed restore.ps1, so the only script that can run is the one the
        // refresh brings from the package.
        const CommandResult result = wsl_backend(config)->restore_backup(QStringLiteral("C:\\backups\\b1"));
        QCOMPARE(result.ok, exit_code == 0);
        QCOMPARE(result.returncode, exit_code);
        // The last recorded argument is the log path that follows -LogPath.
        const QString log = recorded().last();
        const QString text = QString::fromUtf8(read_bytes(log)).trimmed();
        if (manager_log) {
            // When the script wrote no log, the manager writes one with a timestamp, the exit
            // code, and the script's stdout ("installed ran"), but not the refresh line. The text
            // is trimmed, so it ends at "STDERR:" when stderr is empty.
            QVERIFY2(QRegularExpression(
                         QStringLiteral("^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] Tarnis Manager "
                                        "command log\nExitcode: %1\n\nSTDOUT:\ninstalled ran\n\n"
                                        "STDERR:$")
                             .arg(exit_code))
                         .match(text)
                         .hasMatch(),
                     qPrintable(text));
        } else {
            QCOMPARE(text, script_log);
        }
        // An appended log follows a "Logdatei: <path>" line and a blank line, at the very end of
        // stdout.
        const QString shown = QStringLiteral("Logdatei: ") + log + QStringLiteral("\n\n") + text;
        QCOMPARE(result.stdout_text.endsWith(shown), appended);
        // The log text must appear exactly once. When the script already printed it, the manager
        // does not append it again.
        QCOMPARE(result.stdout_text.count(script_log.isEmpty() ? QStringLiteral("Tarnis Manager command log")
                                                               : script_log),
                 1);
    }

    void log_text_is_cleaned() {
        static const char raw[] = "\xEF\xBB\xBF  line 1\r\n\tline\x01 2\x00\x7F\n  ";
        // The explicit length keeps the embedded \x00 and the bytes after it, which a plain char
        // pointer constructor would cut off. Control characters go, while "\r\n" and "\t" stay and
        // outer whitespace is trimmed.
        QCOMPARE(clean_log_text(QByteArray(raw, sizeof(raw) - 1)), QStringLiteral("line 1\r\n\tline 2"));
        // A log that cannot be read or is empty leaves the result as it was.
        QTemporaryDir dir;
        const CommandResult result{true, QStringLiteral("out"), QString(), 0};
        // A log holding only whitespace counts as empty.
        write_bytes(dir.filePath(QStringLiteral("empty.log")), " \n");
        QCOMPARE(with_persisted_command_log(result, dir.filePath(QStringLiteral("empty.log"))).stdout_text,
                 QStringLiteral("out"));
        // An empty log path also returns the result unchanged.
        QCOMPARE(with_persisted_command_log(result, QString()).stdout_text, QStringLiteral("out"));
    }
};

QTEST_GUILESS_MAIN(BackupRestoreTest)
#include "tst_backup_restore.moc"
