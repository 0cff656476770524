/*
 * Checks that SimulatedWindowsHost keeps the Win32 host's contract for registry reads and writes,
 * elevated launches, waits, termination, failed launches, the build number and the fixed-path
 * mapping. Each slot builds its own host, so no registry or launch state passes from one slot to
 * the next. The shared temporary folder holds the launch log and the fixed-path root. Launches
 * start real child processes, and the tests read back their exit codes and recorded arguments.
 */
#include "platform/simulated_windows_host.h"
#include "platform/windows_command_line.h"
#include "support/test_support.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>

using namespace tarnis;
using tarnis::test::fake_program;

// The stand-in must keep the contract the Win32 host keeps, or the backend tests prove nothing.
class SimulatedWindowsHostTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;

private Q_SLOTS:
    void registry_enumeration() {
        SimulatedWindowsHost host;
        const QString lxss = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Lxss");
        QVERIFY(!host.current_user_subkeys(lxss.toStdString()));
        QCOMPARE(host.last_error(), 2u);

        // Writing a value creates its key. The keys are made in the order {b}, {a}, {c}, and
        // enumeration must give them back in that order, not sorted.
        host.set_registry_value(lxss + QStringLiteral("\\{b}"), QStringLiteral("DistributionName"),
                                QStringLiteral("Ubuntu"));
        host.add_registry_key(lxss + QStringLiteral("\\{a}"));
        host.set_registry_value(lxss + QStringLiteral("\\{c}\\Nested"), QStringLiteral("x"),
                                QStringLiteral("y"));
        // An unreadable key still appears in its parent's list; only reads inside it fail.
        host.set_registry_key_unreadable(lxss + QStringLiteral("\\{a}"), true);
        // The path differs from the written one in case ("SOFTWARE", "lxss"), so key lookup must
        // ignore case.
        const auto subkeys = host.current_user_subkeys("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\lxss");
        QVERIFY(subkeys);
        QCOMPARE(*subkeys, (std::vector<std::string>{"{b}", "{a}", "{c}"}));
        // Both the key "{B}" and the value name "distributionname" differ in case from what was
        // written.
        QCOMPARE(host.current_user_string_value(QString(lxss + QStringLiteral("\\{B}")).toStdString(),
                                                "distributionname"),
                 std::optional<std::string>("Ubuntu"));
        QVERIFY(!host.current_user_string_value(QString(lxss + QStringLiteral("\\{a}")).toStdString(),
                                                "DistributionName"));
        // An unreadable key fails with 5, which keeps it apart from a missing key or value (2).
        QCOMPARE(host.last_error(), 5u);
        QVERIFY(!host.current_user_string_value(QString(lxss + QStringLiteral("\\{c}")).toStdString(),
                                                "DistributionName"));
        QCOMPARE(host.last_error(), 2u);
    }

    // Written and removed as the real host does: the key is created on the first write, names match
    // without regard to case, and a value that is already gone counts as removed.
    void registry_values_are_written_and_removed() {
        SimulatedWindowsHost host;
        const std::string run_once = "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
        QVERIFY(host.set_current_user_string_value(run_once, "Resume", "\"C:\\x y\\m.exe\""));
        QVERIFY(host.set_current_user_string_value(run_once, "resume", "C:\\m.exe"));
        QCOMPARE(host.current_user_string_value(run_once, "Resume"), std::optional<std::string>("C:\\m.exe"));
        QVERIFY(host.delete_current_user_value(run_once, "RESUME"));
        QVERIFY(!host.current_user_string_value(run_once, "Resume"));
        // Deleting a value that is already gone still succeeds, and so does deleting under a key
        // that does not exist.
        QVERIFY(host.delete_current_user_value(run_once, "Resume"));
        QVERIFY(host.delete_current_user_value(run_once + "\\Missing", "Resume"));
        // Unlike a missing key, an unreadable key blocks both writing and deleting, and each
        // reports 5.
        host.set_registry_key_unreadable(QString::fromStdString(run_once), true);
        QVERIFY(!host.set_current_user_string_value(run_once, "Resume", "x"));
        QCOMPARE(host.last_error(), 5u);
        QVERIFY(!host.delete_current_user_value(run_once, "Resume"));
        QCOMPARE(host.last_error(), 5u);
    }

    // The arguments cover a trailing backslash, an empty argument, embedded quotes and a tab, so
    // the child sees them intact only if the joined command line is split back correctly.
    void elevated_launch_passes_the_arguments_through_the_command_line() {
        SimulatedWindowsHost host;
        // The record-args program writes one line per argument, plus the program name and the
        // working folder, to the file named by FAKE_RECORD.
        tarnis::test::ScopedEnv env("FAKE_RECORD", _dir.filePath(QStringLiteral("launch.log")));
        // A non-zero exit code shows that the child's own status reaches process_exit_code.
        env.set("FAKE_EXIT", QStringLiteral("7"));
        const QStringList args = {QStringLiteral("-Path"), QStringLiteral("C:\\My Files\\"), QString(),
                                  QStringLiteral("say \"hi\""), QStringLiteral("tab\there")};
        const auto handle =
            host.shell_execute_runas(fake_program(QStringLiteral("record-args")).toStdString(),
                                     windows_command_line(args).toStdString(), _dir.path().toStdString());
        // A handle of 0 stands for a launch without a handle (see failed_launches), so it must not
        // appear here.
        QVERIFY(handle && *handle != 0);
        const std::int64_t pid = host.process_id(*handle);
        QVERIFY(pid > 0);
        QCOMPARE(host.launches().size(), 1);
        QCOMPARE(host.launches().first().pid, pid);
        QCOMPARE(host.launches().first().parameters, windows_command_line(args));
        QCOMPARE(host.wait_for_process(*handle, 20000), HOST_WAIT_OBJECT_0);
        QCOMPARE(host.process_exit_code(*handle), std::optional<std::uint32_t>(7));
        host.close_handle(*handle);
        // The log is trimmed before splitting so its final line break adds no empty entry.
        QStringList expected = {QStringLiteral("program=record-args")};
        for (const QString& arg : args) {
            expected << QStringLiteral("arg=") + arg;
        }
        expected << QStringLiteral("cwd=") + _dir.path();
        QCOMPARE(QString::fromUtf8(tarnis::test::read_bytes(_dir.filePath(QStringLiteral("launch.log"))))
                     .trimmed()
                     .split(QLatin1Char('\n')),
                 expected);
    }

    void wait_times_out_and_terminate_sets_the_exit_code() {
        SimulatedWindowsHost host;
        const auto handle = host.shell_execute_runas("sleep", "30", std::string());
        QVERIFY(handle && *handle != 0);
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(host.wait_for_process(*handle, 50), HOST_WAIT_TIMEOUT);
        QVERIFY(clock.elapsed() >= 50);
        // While the process still runs, its exit code reads as 259.
        QCOMPARE(host.process_exit_code(*handle), std::optional<std::uint32_t>(259));
        // The code given to terminate_handle becomes the exit code that the wait then observes.
        QVERIFY(host.terminate_handle(*handle, 1223));
        QCOMPARE(host.wait_for_process(*handle, 20000), HOST_WAIT_OBJECT_0);
        QCOMPARE(host.process_exit_code(*handle), std::optional<std::uint32_t>(1223));
        // An ended process cannot be terminated again.
        QVERIFY(!host.terminate_handle(*handle, 124));
        QCOMPARE(host.process_exit_code(*handle), std::optional<std::uint32_t>(1223));
        host.close_handle(*handle);
        // After close_handle the handle is no longer valid: the wait fails and last_error is 6.
        QCOMPARE(host.wait_for_process(*handle, 10), HOST_WAIT_FAILED);
        QCOMPARE(host.last_error(), 6u);
    }

    void failed_launches() {
        SimulatedWindowsHost host;
        std::atomic<int> prompts{0};
        // The hook runs on every launch attempt, failed ones included, which is why the count
        // reaches 2 after two failures.
        host.set_launch_hook([&] { ++prompts; });
        // A forced launch error fails the launch before any program runs.
        host.set_launch_error(HOST_ERROR_CANCELLED);
        QVERIFY(!host.shell_execute_runas("true", std::string(), std::string()));
        QCOMPARE(host.last_error(), HOST_ERROR_CANCELLED);
        QCOMPARE(QString::fromStdString(host.error_message(host.last_error())).trimmed(),
                 QStringLiteral("The operation was canceled by the user."));
        // Clearing the forced error lets the real path run, and it fails on the missing file with
        // 2.
        host.set_launch_error(0);
        QVERIFY(!host.shell_execute_runas(_dir.filePath(QStringLiteral("missing.exe")).toStdString(),
                                          std::string(), std::string()));
        QCOMPARE(host.last_error(), 2u);
        QCOMPARE(prompts.load(), 2);
        // A code with no known message gives an empty text.
        QVERIFY(host.error_message(4711).empty());

        // The launch succeeds but yields handle 0, and process_id(0) gives 0.
        host.set_launch_without_handle(true);
        const auto no_handle = host.shell_execute_runas("true", std::string(), std::string());
        QVERIFY(no_handle);
        QCOMPARE(*no_handle, HostProcessHandle(0));
        QCOMPARE(host.process_id(0), 0);
    }

    void build_number_and_windows_switch() {
        SimulatedWindowsHost host(_dir.filePath(QStringLiteral("fixed")));
        QVERIFY(host.is_windows());
        // A host built without a set build number reports 19045; set_build_number(std::nullopt)
        // makes it unknown.
        QCOMPARE(host.os_build_number(), std::optional<std::uint32_t>(19045));
        host.set_build_number(17763);
        QCOMPARE(host.os_build_number(), std::optional<std::uint32_t>(17763));
        host.set_build_number(std::nullopt);
        QVERIFY(!host.os_build_number());
        // fixed_path maps the drive letter to a folder below the root and turns backslashes into
        // slashes, so "C:\Hollowmark\…" becomes "<root>/C/Hollowmark/…".
        QCOMPARE(
            QString::fromStdString(host.fixed_path("C:\\Hollowmark\\Tarnis\\Cache\\prerequisites-ready")),
            _dir.filePath(QStringLiteral("fixed/C/Hollowmark/Tarnis/Cache/prerequisites-ready")));
    }
};

QTEST_GUILESS_MAIN(SimulatedWindowsHostTest)
#include "tst_simulated_windows_host.moc"
