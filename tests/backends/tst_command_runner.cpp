#include "backends/linux_docker_compose.h"
#include "backends/output_decoding.h"
#include "backends/wsl_docker_compose.h"
#include "platform/simulated_windows_host.h"
#include "support/line_log.h"
#include "support/test_support.h"
#include "support/test_timing.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSemaphore>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QtTest>

#include <QElapsedTimer>

#include <signal.h>

#include <cerrno>
#include <mutex>
#include <thread>

using namespace tarnis;
using tarnis::test::LineLog;
using tarnis::test::fake_program;

namespace {

// Cancels while the program is being started: after the backend looked for a recorded cancel and
// before it records the new process id.
template <typename Backend> class CancelAtStart : public Backend {
public:
    using Backend::Backend;

protected:
    void _prepare_process(QProcess& process) const override {
        Backend::_prepare_process(process);
        const_cast<CancelAtStart*>(this)->cancel_current();
    }
};

// What a timed-out run may take beyond its time-out: ending the program and collecting its output.
// It stays below the minute after which the fakes that wait end on their own.
qint64 time_out_margin_ms() {
    return tarnis::test::scaled_ms(2000, 50'000);
}

} // namespace

class CommandRunnerTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    std::shared_ptr<SimulatedWindowsHost> _host;
    tarnis::test::ScopedEnv _env;

    std::unique_ptr<DockerBackendBase> make_backend(bool windows, AppConfig config = AppConfig::defaults()) {
        if (windows) {
            return std::make_unique<WslDockerCompose>(config, _host);
        }
        return std::make_unique<LinuxDockerCompose>(config);
    }

private Q_SLOTS:
    void initTestCase() {
        _host = std::make_shared<SimulatedWindowsHost>(_dir.filePath(QStringLiteral("host")));
        // A fake Windows folder whose taskkill.exe only records its call; the direct termination
        // of the simulated host does the killing.
        const QString system32 = _dir.filePath(QStringLiteral("Windows/System32"));
        QDir().mkpath(system32);
        QFile::copy(fake_program(QStringLiteral("record-args")), system32 + QStringLiteral("/taskkill.exe"));
        _env.set("WINDIR", _dir.filePath(QStringLiteral("Windows")));
        _env.set("FAKE_RECORD", _dir.filePath(QStringLiteral("taskkill.log")));
    }

    void flavours_data() {
        QTest::addColumn<bool>("windows");
        QTest::newRow("windows") << true;
        QTest::newRow("linux") << false;
    }

    void lines_arrive_while_the_program_runs_data() { flavours_data(); }
    void lines_arrive_while_the_program_runs() {
        QFETCH(bool, windows);
        auto backend = make_backend(windows);
        const QString marker = _dir.filePath(QStringLiteral("marker-%1").arg(windows));
        QStringList seen;
        // The program only prints "second" after the callback has created the marker, which it can
        // only do if "first" arrived while the program was still running.
        const CommandResult result = backend->_run_command(
            {fake_program(QStringLiteral("marker-wait")), marker}, 30,
            {.output_callback = [&](const QString& line) {
                seen << line;
                if (line == QLatin1String("first")) {
                    QFile(marker).open(QIODevice::WriteOnly);
                }
            }});
        QCOMPARE(seen, QStringList({"first", "second"}));
        QVERIFY(result.ok);
        QCOMPARE(result.stdout_text, QStringLiteral("first\nsecond"));
    }

    void stderr_flood_does_not_block_data() {
        QTest::addColumn<bool>("windows");
        QTest::addColumn<bool>("streaming");
        QTest::newRow("windows, collected") << true << false;
        QTest::newRow("linux, streamed") << false << true;
        QTest::newRow("windows, streamed") << true << true;
    }
    void stderr_flood_does_not_block() {
        QFETCH(bool, windows);
        QFETCH(bool, streaming);
        auto backend = make_backend(windows);
        std::atomic<int> lines{0};
        RunOptions options;
        if (streaming) {
            options.output_callback = [&](const QString&) { ++lines; };
        }
        const CommandResult result = backend->_run_command({fake_program(QStringLiteral("stderr-flood"))}, 60, options);
        QVERIFY(result.ok);
        QCOMPARE(result.stdout_text, QStringLiteral("stdout before\nstdout after"));
        QVERIFY(result.stderr_text.size() > 5000000);
        if (streaming) {
            QVERIFY(lines > 70000);
        }
    }

    void time_out_keeps_the_output_data() { flavours_data(); }
    void time_out_keeps_the_output() {
        QFETCH(bool, windows);
        auto backend = make_backend(windows);
        LineLog log;
        const QString pid_file = _dir.filePath(QStringLiteral("sleeper-%1.pid").arg(windows));
        tarnis::test::ScopedEnv env("FAKE_PID_FILE", pid_file);
        // Long enough for the fake to print before its wait however slowly it starts.
        const int timeout_sec = tarnis::test::scaled_sec(1);
        QElapsedTimer clock;
        clock.start();
        const CommandResult result = backend->_run_command({fake_program(QStringLiteral("sleeper"))},
                                                           timeout_sec, {.output_callback = log.callback()});
        // The program is ended at the time-out, not waited for: the margin is far below the several
        // seconds a wait for a program that is still running would add.
        QVERIFY2(clock.elapsed() < timeout_sec * 1000 + time_out_margin_ms(),
                 qPrintable(QString::number(clock.elapsed())));
        const pid_t pid = static_cast<pid_t>(tarnis::test::read_bytes(pid_file).trimmed().toInt());
        QVERIFY(pid > 0);
        QVERIFY(::kill(pid, 0) != 0 && errno == ESRCH);
        QCOMPARE(result.returncode, 124);
        QVERIFY(!result.ok);
        QCOMPARE(result.stdout_text, QStringLiteral("before the wait"));
        QCOMPARE(result.stderr_text,
                 QStringLiteral("Timeout nach %1s\nerror before the wait").arg(timeout_sec));
        QVERIFY(log.snapshot().contains(QStringLiteral("before the wait")));
    }

    void time_out_ends_the_whole_group_data() {
        QTest::addColumn<int>("grace_sec");
        QTest::newRow("killed at once") << 0;
        // A grace far beyond the limit below, so that a grace waited out fails the test.
        QTest::newRow("terminated, with time for its clean-up") << tarnis::test::scaled_sec(20);
    }

    // A step that runs out of time takes nothing with it that it started (a client that would go
    // on working behind the manager's back), and with a grace its own clean-up runs first.
    void time_out_ends_the_whole_group() {
        QFETCH(int, grace_sec);
        LinuxDockerCompose backend(AppConfig::defaults());
        const QString child_pid = _dir.filePath(QStringLiteral("child-%1.pid").arg(grace_sec));
        const QString cleaned = _dir.filePath(QStringLiteral("cleaned-%1").arg(grace_sec));
        // The child ignores the termination signal, as a busy client may: only the kill ends it.
        const QString script = QStringLiteral(
            "trap 'echo cleaned > \"$2\"; exit 3' TERM\n"
            "(trap '' TERM; exec sleep 600) &\n"
            "echo $! > \"$1\"\n"
            "echo started\n"
            "wait\n");
        QElapsedTimer clock;
        clock.start();
        const CommandResult result =
            backend._run_command({QStringLiteral("bash"), QStringLiteral("-c"), script, QStringLiteral("bash"),
                                  child_pid, cleaned},
                                 1, {.terminate_grace_sec = grace_sec});
        QCOMPARE(result.returncode, 124);
        QCOMPARE(result.stdout_text, QStringLiteral("started"));
        QCOMPARE(QFile::exists(cleaned), grace_sec > 0);
        // The clean-up took no time, so the grace was not waited out.
        QVERIFY2(clock.elapsed() < 1000 + time_out_margin_ms(), qPrintable(QString::number(clock.elapsed())));
        const pid_t child = static_cast<pid_t>(tarnis::test::read_bytes(child_pid).trimmed().toInt());
        QVERIFY(child > 0);
        TARNIS_TRY_VERIFY(tarnis::test::process_gone(child));
    }

    void cancel_from_another_thread_data() {
        QTest::addColumn<bool>("windows");
        QTest::addColumn<QString>("program");
        QTest::addColumn<int>("code");
        QTest::newRow("windows ends with 1223 even when the program ignores SIGTERM")
            << true << QStringLiteral("ignore-term") << 1223;
        QTest::newRow("linux reports the signal") << false << QStringLiteral("wait-term") << -15;
    }
    void cancel_from_another_thread() {
        QFETCH(bool, windows);
        QFETCH(QString, program);
        QFETCH(int, code);
        auto backend = make_backend(windows);
        LineLog log;
        CommandResult result;
        std::thread worker([&] {
            result = backend->_run_command({fake_program(program)}, 60, {.output_callback = log.callback()});
        });
        QVERIFY(log.arrived.tryAcquire(1, 20000));
        QVERIFY(backend->cancel_current());
        worker.join();
        QCOMPARE(result.returncode, code);
        QVERIFY(!result.ok);
        if (windows) {
            QCOMPARE(result.stderr_text, QStringLiteral("Aktion wurde abgebrochen."));
            QVERIFY(tarnis::test::read_bytes(_dir.filePath(QStringLiteral("taskkill.log"))).contains("arg=/PID\narg="));
        }
        QVERIFY(!backend->cancel_current());
    }

    // A cancel that finds no tracked program (a probe runs, or the gap between two steps) is kept
    // for the operation: its next tracked step does not start. Probes are never refused.
    void cancel_between_steps_stops_the_next_step_data() {
        QTest::addColumn<bool>("windows");
        QTest::addColumn<int>("code");
        QTest::newRow("windows") << true << 1223;
        QTest::newRow("linux") << false << -15;
    }
    void cancel_between_steps_stops_the_next_step() {
        QFETCH(bool, windows);
        QFETCH(int, code);
        auto backend = make_backend(windows);
        LineLog log;
        CommandResult probe;
        std::thread worker([&] {
            probe = backend->_run_command({fake_program(QStringLiteral("wait-term"))}, 2,
                                          {.output_callback = log.callback(), .auto_track = false});
        });
        QVERIFY(log.arrived.tryAcquire(1, 20000));
        QVERIFY(!backend->cancel_current());
        worker.join();
        QCOMPARE(probe.returncode, 124);

        const QString ran = _dir.filePath(QStringLiteral("ran-%1").arg(windows));
        const QStringList step = {QStringLiteral("touch"), ran};
        const CommandResult next = backend->_run_command(step, 10);
        QCOMPARE(next.returncode, code);
        QCOMPARE(next.stderr_text, QStringLiteral("Aktion wurde abgebrochen."));
        QVERIFY(!QFileInfo::exists(ran));
        QVERIFY(backend->_run_command({QStringLiteral("true")}, 10, {.auto_track = false}).ok);

        // A new operation starts without it.
        backend->clear_cancel_request();
        QVERIFY(backend->_run_command(step, 10).ok);
        QVERIFY(QFileInfo::exists(ran));
    }

    // A cancel that comes after the program started but before its process id was recorded reaches
    // the program as soon as the id is recorded.
    void cancel_in_the_start_gap_reaches_the_child_data() { flavours_data(); }
    void cancel_in_the_start_gap_reaches_the_child() {
        QFETCH(bool, windows);
        std::unique_ptr<DockerBackendBase> backend;
        if (windows) {
            backend = std::make_unique<CancelAtStart<WslDockerCompose>>(AppConfig::defaults(), _host);
        } else {
            backend = std::make_unique<CancelAtStart<LinuxDockerCompose>>(AppConfig::defaults());
        }
        QElapsedTimer clock;
        clock.start();
        const CommandResult result = backend->_run_command({fake_program(QStringLiteral("wait-term"))}, 30);
        QVERIFY2(clock.elapsed() < tarnis::test::scaled_ms(20000, 30000), "the child ran to its time-out");
        QVERIFY(!result.ok);
        QCOMPARE(result.returncode, windows ? 1223 : -15);
    }

    void input_is_written_to_stdin() {
        auto backend = make_backend(false);
        const QString text = QStringLiteral("geheim \u00e4\nzweite Zeile");
        const CommandResult result =
            backend->_run_command({fake_program(QStringLiteral("stdin-echo"))}, 10, {.input_text = text});
        QVERIFY(result.ok);
        QCOMPARE(result.stdout_text, text);
    }

    void blank_lines_stay_in_stdout_only() {
        auto backend = make_backend(false);
        LineLog log;
        const CommandResult result = backend->_run_command(
            {QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("printf '\\n  a\\r\\n\\n\\nb\\n\\n'")}, 10,
            {.output_callback = log.callback()});
        QCOMPARE(log.snapshot(), QStringList({"  a", "b"}));
        QCOMPARE(result.stdout_text, QStringLiteral("a\r\n\n\nb"));
    }

    // Streamed output is split where the pipe happens to cut it, yet each line reads by the decoding
    // rules on its own and stdout by the rules for all the bytes at once.
    void streamed_output_decodes_like_the_whole_data() {
        QTest::addColumn<bool>("windows");
        QTest::addColumn<QByteArray>("bytes");

        QByteArray long_ascii;
        for (int i = 0; i < 60000; ++i) {
            long_ascii += "line " + QByteArray::number(i) + " of a long output\n";
        }
        const QByteArray utf8 = "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC\n";
        QTest::newRow("megabytes of ASCII") << false << long_ascii;
        QTest::newRow("escape sequences and blank lines")
            << true << QByteArray("\n\x1B[32mok\x1B[0m\r\n\n\x07" "bell\n\n");
        QTest::newRow("UTF-8 with a mark") << false << "\xEF\xBB\xBF" + utf8 + long_ascii + utf8;
        QTest::newRow("a late Windows-1252 line") << true << utf8 + long_ascii + "M\xFCller\n" + utf8;
    }
    void streamed_output_decodes_like_the_whole() {
        QFETCH(bool, windows);
        QFETCH(QByteArray, bytes);
        const OutputDecoding flavour = windows ? OutputDecoding::Windows : OutputDecoding::Linux;
        const QString path = _dir.filePath(QStringLiteral("output-%1").arg(QTest::currentDataTag()));
        tarnis::test::write_bytes(path, bytes);
        QStringList expected_lines;
        for (const QByteArray& raw : bytes.split('\n')) {
            QString line = decode_process_output(raw, flavour);
            while (line.endsWith(QLatin1Char('\r'))) {
                line.chop(1);
            }
            if (!line.isEmpty()) {
                expected_lines << line;
            }
        }

        auto backend = make_backend(windows);
        LineLog log;
        const CommandResult result =
            backend->_run_command({QStringLiteral("cat"), path}, 60, {.output_callback = log.callback()});
        QVERIFY(result.ok);
        QCOMPARE(result.stdout_text, decode_process_output(bytes, flavour).trimmed());
        QCOMPARE(log.snapshot(), expected_lines);
    }

    void utf16_output_is_readable() {
        auto backend = make_backend(true);
        LineLog log;
        const CommandResult result =
            backend->_run_command({fake_program(QStringLiteral("utf16-writer"))}, 10, {.output_callback = log.callback()});
        const QString first = QStringLiteral("Willkommen bei WSL \u2013 H\u00e4ufige Fragen");
        const QString second = QStringLiteral("Die Distribution l\u00e4uft bereits und wartet auf Befehle.");
        const QString error = QStringLiteral("Fehler: \u00fcberpr\u00fcfung fehlgeschlagen, bitte erneut versuchen.");
        QCOMPARE(result.stdout_text, first + QStringLiteral("\r\n") + second);
        QCOMPARE(result.stderr_text, error);
        QStringList lines = log.snapshot();
        lines.sort();
        QStringList expected = {first, second, error};
        expected.sort();
        QCOMPARE(lines, expected);
    }

    void program_that_cannot_start() {
        for (bool windows : {true, false}) {
            auto backend = make_backend(windows);
            bool called = false;
            const CommandResult result = backend->_run_command(
                {_dir.filePath(QStringLiteral("no-such-program"))}, 10,
                {.output_callback = [&](const QString&) { called = true; }});
            QCOMPARE(result.returncode, 1);
            QVERIFY(!result.ok);
            QVERIFY(!result.stderr_text.isEmpty());
            QVERIFY(result.stdout_text.isEmpty());
            QVERIFY(!called);
        }
    }

    void exit_codes_pass_through() {
        auto backend = make_backend(false);
        const CommandResult result = backend->_run_command(
            {QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("echo out; echo err >&2; exit 3")}, 10);
        QCOMPARE(result.returncode, 3);
        QVERIFY(!result.ok);
        QCOMPARE(result.stdout_text, QStringLiteral("out"));
        QCOMPARE(result.stderr_text, QStringLiteral("err"));
    }
};

QTEST_GUILESS_MAIN(CommandRunnerTest)
#include "tst_command_runner.moc"
