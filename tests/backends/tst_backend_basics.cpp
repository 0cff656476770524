/*
 * Tests the Linux and WSL Docker backends without Docker, using fake programs copied into a
 * temporary folder and a simulated Windows host. They cover the environment each script gets, the
 * naming and folder of timestamped logs, how the last lines of output are kept, where the WSL
 * backend looks for wsl.exe and powershell.exe, how scripts are found and started with their
 * time-out, and how results are read as restart-required or cancelled. All tests share one
 * temporary folder, and variables set through ScopedEnv steer which folders and fake programs the
 * backends find.
 */
#include "backends/linux_docker_compose.h"
#include "backends/wsl_docker_compose.h"
#include "platform/simulated_windows_host.h"
#include "support/test_support.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace tarnis;
using tarnis::test::fake_program;
using tarnis::test::read_bytes;
using tarnis::test::write_bytes;

// Each private slot is a Qt Test case, and a slot ending in _data supplies the rows for the slot
// of the same name.
class BackendBasicsTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;

    // Copies a fake program to a path relative to the shared temporary folder and creates its
    // parent folders first. The old file is removed before copying because QFile::copy does not
    // overwrite an existing file, and a second install (such as "sleeper" replacing "record-args")
    // would fail otherwise.
    void install_fake(const QString& relative, const QString& fake = QStringLiteral("record-args")) {
        const QString path = _dir.filePath(relative);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile::remove(path);
        QVERIFY(QFile::copy(fake_program(fake), path));
    }

private Q_SLOTS:
    // The window's language reaches every script as TARNIS_LANGUAGE; without one, the language the
    // manager was started with passes through.
    void command_environment_data() {
        QTest::addColumn<bool>("windows");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("expected_language");
        QTest::newRow("windows, French") << true << "fr" << "fr";
        QTest::newRow("linux, French") << false << "fr" << "fr";
        // With an empty window language, the expected value is the "it" set as the inherited
        // TARNIS_LANGUAGE further down.
        QTest::newRow("linux, none set") << false << "" << "it";
    }
    void command_environment() {
        QFETCH(bool, windows);
        QFETCH(QString, language);
        QFETCH(QString, expected_language);
        AppConfig config = AppConfig::defaults();
        config.deploy_dir = QStringLiteral("/srv/deploy");
        config.hollowmark_root = windows ? QStringLiteral("C:\\Hollowmark") : QStringLiteral("/srv/hm");
        config.remote_gateway_enabled = true;
        config.remote_mobile_access_enabled = false;
        config.remote_browser_access_enabled = true;
        config.remote_gateway_public_url = QStringLiteral("  https://gw.example.org  ");
        config.remote_gateway_require_tls = false;
        // A port of 0 shows up as 46010 in TARNIS_REMOTE_GATEWAY_PUBLIC_URL's companion
        // TARNIS_REMOTE_GATEWAY_PORT_PUBLIC, as the expected map below requires.
        config.remote_gateway_public_port = 0;
        config.wsl_distribution = QStringLiteral("Debian");
        // An unrelated variable shows that the command inherits the test's own environment as well
        // as the backend's additions.
        tarnis::test::ScopedEnv env("TARNIS_TEST_INHERITED", QStringLiteral("kept"));
        tarnis::test::ScopedEnv inherited_language("TARNIS_LANGUAGE", QStringLiteral("it"));

        // Both backends are driven through the shared base pointer, so one set of checks covers
        // both.
        std::unique_ptr<DockerBackendBase> backend;
        if (windows) {
            backend = std::make_unique<WslDockerCompose>(config, std::make_shared<SimulatedWindowsHost>());
        } else {
            backend = std::make_unique<LinuxDockerCompose>(config);
        }
        backend->set_message_language(language);
        // env-dump prints its environment, and its stdout is read back below as NAME=value lines.
        const CommandResult result = backend->_run_command({fake_program(QStringLiteral("env-dump"))}, 10);
        QVERIFY(result.ok);
        QMap<QString, QString> vars;
        for (const QString& line : result.stdout_text.split(QLatin1Char('\n'))) {
            // section(…, 0, 0) takes the text before the first '=' and section(…, 1) everything
            // after it, so a value that itself contains '=' stays whole.
            vars.insert(line.section(QLatin1Char('='), 0, 0), line.section(QLatin1Char('='), 1));
        }
        // The state and media folders are built under the root with the platform's separator, e.g.
        // "C:\Hollowmark" gives "C:\Hollowmark\state".
        const QString state = windows ? QStringLiteral("C:\\Hollowmark\\state") : QStringLiteral("/srv/hm/state");
        const QString media = windows ? QStringLiteral("C:\\Hollowmark\\media") : QStringLiteral("/srv/hm/media");
        const QMap<QString, QString> expected = {
            {"TARNIS_DEPLOY_ROOT", "/srv/deploy"},
            {"HOLLOWMARK_ROOT", config.hollowmark_root},
            {"HOLLOWMARK_STATE_DIR", state},
            {"HOLLOWMARK_MEDIA_DIR", media},
            {"TARNIS_REMOTE_STACK_ENABLED", "true"},
            {"TARNIS_REMOTE_MOBILE_ACCESS_ENABLED", "false"},
            {"TARNIS_REMOTE_BROWSER_ACCESS_ENABLED", "true"},
            {"TARNIS_REMOTE_GATEWAY_PUBLIC_URL", "https://gw.example.org"},
            {"TARNIS_REMOTE_DEFAULT_TUNNEL", "gateway"},
            {"TARNIS_REMOTE_REQUIRE_TLS", "false"},
            {"TARNIS_REMOTE_TRUST_PROXY", "true"},
            {"TARNIS_REMOTE_STORE_BACKEND", "json"},
            {"TARNIS_REMOTE_GATEWAY_PORT_PUBLIC", "46010"},
            {"TARNIS_TEST_INHERITED", "kept"},
            {"TARNIS_LANGUAGE", expected_language},
        };
        // Only the listed variables are checked. Any other variables in the dump are allowed.
        for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
            QVERIFY2(vars.contains(it.key()), qPrintable(it.key()));
            QCOMPARE(vars.value(it.key()), it.value());
        }
        // TARNIS_WSL_DISTRO is set only by the WSL backend, and it carries
        // config.wsl_distribution.
        QCOMPARE(vars.contains(QStringLiteral("TARNIS_WSL_DISTRO")), windows);
        if (windows) {
            QCOMPARE(vars.value(QStringLiteral("TARNIS_WSL_DISTRO")), QStringLiteral("Debian"));
        }
    }

    // Names have the form folder/prefix-yyyyMMdd-HHmmss-zzz.log, and a name already taken gets -1,
    // -2 and so on. For 2026-03-07 09:05:04.032 this gives update-20260307-090504-032.log.
    void timestamped_log_paths() {
        const QString folder = _dir.filePath(QStringLiteral("logs"));
        const QDateTime now(QDate(2026, 3, 7), QTime(9, 5, 4, 32));
        const QString first = timestamped_log_path(folder, QStringLiteral("update"), now);
        QCOMPARE(first, folder + QStringLiteral("/update-20260307-090504-032.log"));
        // Creating the file marks the name as taken, so the next call with the same time must add
        // the "-1" suffix.
        write_bytes(first, "x");
        const QString second = timestamped_log_path(folder, QStringLiteral("update"), now);
        QCOMPARE(second, folder + QStringLiteral("/update-20260307-090504-032-1.log"));
        write_bytes(second, "x");
        QCOMPARE(timestamped_log_path(folder, QStringLiteral("update"), now),
                 folder + QStringLiteral("/update-20260307-090504-032-2.log"));
        // A folder written with backslashes is joined with a backslash, and spaces in the folder
        // name are kept.
        QCOMPARE(timestamped_log_path(QStringLiteral("C:\\Hollowmark\\Tarnis Manager Logs"), QStringLiteral("cleanup"), now),
                 QStringLiteral("C:\\Hollowmark\\Tarnis Manager Logs\\cleanup-20260307-090504-032.log"));
    }

    void log_folders() {
        tarnis::test::ScopedEnv env("XDG_STATE_HOME", _dir.filePath(QStringLiteral("state")));
        LinuxDockerCompose linux_backend(AppConfig::defaults());
        // With XDG_STATE_HOME set, Linux logs go to $XDG_STATE_HOME/Hollowmark/TarnisManager/logs.
        QVERIFY(linux_backend._timestamped_log_path(QStringLiteral("restore"))
                    .startsWith(_dir.filePath(QStringLiteral("state/Hollowmark/TarnisManager/logs/restore-"))));
        // An empty XDG_STATE_HOME counts as unset, and the folder falls back to ~/.local/state.
        env.set("XDG_STATE_HOME", QString());
        QCOMPARE(linux_manager_log_dir(), QDir::homePath() + QStringLiteral("/.local/state/Hollowmark/TarnisManager/logs"));

        // The simulated host maps drive C: to host/C under the temporary folder, so the WSL log
        // folder C:\Hollowmark\Tarnis Manager Logs lands there.
        WslDockerCompose wsl(AppConfig::defaults(), std::make_shared<SimulatedWindowsHost>(_dir.filePath(QStringLiteral("host"))));
        QVERIFY(wsl._timestamped_log_path(QStringLiteral("wsl-compact"))
                    .startsWith(_dir.filePath(QStringLiteral("host/C/Hollowmark/Tarnis Manager Logs/wsl-compact-"))));
    }

    void tail_text_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("max_lines");
        QTest::addColumn<QString>("expected");
        // Whitespace-only lines are dropped and the "\r" of "b\r\n" goes too. Of a, b, c the last
        // two are kept and joined with "\n", giving "b\nc".
        QTest::newRow("last two non-blank") << "a\n\nb\r\n  \nc\n\n" << 2 << "b\nc";
        QTest::newRow("fewer than asked") << "only" << 40 << "only";
        QTest::newRow("nothing but blanks") << " \n\t\n" << 5 << "";
        QTest::newRow("zero lines") << "a\nb" << 0 << "";
    }
    void tail_text() {
        QFETCH(QString, text);
        QFETCH(int, max_lines);
        QFETCH(QString, expected);
        // _tail_text is static, so no backend has to be built.
        QCOMPARE(DockerBackendBase::_tail_text(text, max_lines), expected);
    }

    void windows_system_programs() {
        tarnis::test::ScopedEnv env("WINDIR", _dir.filePath(QStringLiteral("Win")));
        auto host = std::make_shared<SimulatedWindowsHost>();
        WslDockerCompose wsl(AppConfig::defaults(), host);
        // When nothing exists under WINDIR, the bare program names are returned.
        QCOMPARE(wsl._wsl_exe(), QStringLiteral("wsl.exe"));
        QCOMPARE(wsl._powershell_exe(), QStringLiteral("powershell.exe"));
        install_fake(QStringLiteral("Win/System32/wsl.exe"));
        QCOMPARE(wsl._wsl_exe(), _dir.filePath(QStringLiteral("Win/System32/wsl.exe")));
        QVERIFY(wsl._is_wsl_available());
        // Once both exist, Sysnative\wsl.exe is preferred over System32\wsl.exe.
        install_fake(QStringLiteral("Win/Sysnative/wsl.exe"));
        QCOMPARE(wsl._wsl_exe(), _dir.filePath(QStringLiteral("Win/Sysnative/wsl.exe")));
        install_fake(QStringLiteral("Win/System32/WindowsPowerShell/v1.0/powershell.exe"));
        QCOMPARE(wsl._powershell_exe(), _dir.filePath(QStringLiteral("Win/System32/WindowsPowerShell/v1.0/powershell.exe")));
        // On a host that reports not being Windows, the bare name comes back even though the files
        // exist.
        host->set_is_windows(false);
        QCOMPARE(wsl._wsl_exe(), QStringLiteral("wsl.exe"));
        // With a non-Windows host, _taskkill_tree reports failure for any process id.
        QVERIFY(!wsl._taskkill_tree(4242));
    }

    void windows_run_script() {
        tarnis::test::ScopedEnv env("WINDIR", _dir.filePath(QStringLiteral("WinPs")));
        // The fake powershell.exe records its program name, arguments and working folder, one per
        // line, to the file in FAKE_RECORD.
        env.set("FAKE_RECORD", _dir.filePath(QStringLiteral("ps.log")));
        install_fake(QStringLiteral("WinPs/System32/WindowsPowerShell/v1.0/powershell.exe"));
        AppConfig config = AppConfig::defaults();
        config.scripts_dir = _dir.filePath(QStringLiteral("scripts"));
        config.script_timeout_sec = 1;
        WslDockerCompose wsl(config, std::make_shared<SimulatedWindowsHost>());

        const CommandResult missing = wsl.run_script(QStringLiteral("backup.ps1"));
        // A missing script gives return code 1 and a German message naming the full path.
        // PowerShell is never started, so no record file appears.
        QCOMPARE(missing.returncode, 1);
        QCOMPARE(missing.stderr_text, QStringLiteral("Script nicht gefunden: %1/backup.ps1").arg(config.scripts_dir));
        QVERIFY(!QFile::exists(_dir.filePath(QStringLiteral("ps.log"))));

        write_bytes(config.scripts_dir + QStringLiteral("/backup.ps1"), "# script");
        const CommandResult ran = wsl.run_script(QStringLiteral("backup.ps1"), {QStringLiteral("-Retention"), QStringLiteral("30")});
        QVERIFY(ran.ok);
        // The first nine record lines fix the launch: -NoProfile -ExecutionPolicy Bypass -File
        // <script>, then the caller's arguments, run in the current folder.
        QCOMPARE(QString::fromUtf8(read_bytes(_dir.filePath(QStringLiteral("ps.log")))).split(QLatin1Char('\n')).mid(0, 9),
                 QStringList({"program=powershell.exe", "arg=-NoProfile", "arg=-ExecutionPolicy", "arg=Bypass", "arg=-File",
                              "arg=" + config.scripts_dir + "/backup.ps1", "arg=-Retention", "arg=30",
                              "cwd=" + QDir::currentPath()}));

        // A time-out of 0 means script_timeout_sec (1 s here).
        install_fake(QStringLiteral("WinPs/System32/WindowsPowerShell/v1.0/powershell.exe"), QStringLiteral("sleeper"));
        const CommandResult slow = wsl.run_script(QStringLiteral("backup.ps1"), {}, 0);
        // The sleeper outlasts the 1 s limit, and a time-out is reported as return code 124 with a
        // "Timeout nach 1s" message.
        QCOMPARE(slow.returncode, 124);
        QVERIFY(slow.stderr_text.startsWith(QStringLiteral("Timeout nach 1s")));
    }

    void linux_script_names_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("mapped");
        QTest::newRow("mapped") << "update.ps1" << "update.sh";
        QTest::newRow("mapped with capitals") << "Ensure-RootEnvSecrets.ps1" << "ensure-root-env-secrets.sh";
        // A .ps1 name outside the map keeps its base name unchanged and only changes its
        // extension, and a .sh name passes through as is.
        QTest::newRow("outside the map") << "Configure-NetworkAccess.ps1" << "Configure-NetworkAccess.sh";
        QTest::newRow("already a shell script") << "custom.sh" << "custom.sh";
    }
    void linux_script_names() {
        QFETCH(QString, name);
        QFETCH(QString, mapped);
        QCOMPARE(linux_script_name(name), mapped);
    }

    void linux_run_script() {
        AppConfig config = AppConfig::defaults();
        config.scripts_dir = _dir.filePath(QStringLiteral("sh-scripts"));
        LinuxDockerCompose backend(config);
        const CommandResult missing = backend.run_script(QStringLiteral("update.ps1"));
        // The Linux backend looks for the mapped .sh name, so the message names update.sh although
        // update.ps1 was asked for.
        QCOMPARE(missing.stderr_text, QStringLiteral("Script nicht gefunden: %1/update.sh").arg(config.scripts_dir));
        // The script echoes its first argument and HOLLOWMARK_ROOT, so its output proves both the
        // argument and the environment reached it.
        write_bytes(config.scripts_dir + QStringLiteral("/update.sh"), "echo \"update $1 $HOLLOWMARK_ROOT\"\n");
        QStringList lines;
        const CommandResult ran = backend.run_script(QStringLiteral("update.ps1"), {QStringLiteral("--now")}, 0,
                                                     [&](const QString& line) { lines << line; });
        QVERIFY(ran.ok);
        QCOMPARE(ran.stdout_text, QStringLiteral("update --now ") + config.hollowmark_root);
        // The callback gets each output line as it comes, here the single line, which matches
        // stdout_text without its trailing newline.
        QCOMPARE(lines, QStringList{ran.stdout_text});
    }

    void result_predicates() {
        WslDockerCompose wsl(AppConfig::defaults(), std::make_shared<SimulatedWindowsHost>());
        LinuxDockerCompose linux_backend(AppConfig::defaults());
        for (int code : {194, 3010}) {
            // Only the WSL backend reads return codes 194 and 3010 as needing a restart. The Linux
            // backend never does.
            QVERIFY(wsl.is_restart_required_result({true, {}, {}, code}));
            QVERIFY(!linux_backend.is_restart_required_result({true, {}, {}, code}));
        }
        // The fields are ok, stdout, stderr and return code. A "3010" in stdout with return code 1
        // does not count as a restart.
        QVERIFY(!wsl.is_restart_required_result({false, QStringLiteral("3010"), {}, 1}));
        QVERIFY(is_cancelled_result({false, {}, {}, 1223}));
        QVERIFY(!is_cancelled_result({false, {}, {}, 1}));
    }

    void backend_of_this_system() {
        auto backend = create_docker_backend(AppConfig::defaults());
        // With default settings, the factory is expected to give the Linux backend on the system
        // running these tests.
        QVERIFY(dynamic_cast<LinuxDockerCompose*>(backend.get()) != nullptr);
    }
};

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(BackendBasicsTest)
#include "tst_backend_basics.moc"
