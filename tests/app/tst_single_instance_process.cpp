// Starts the real manager executable twice and checks the hand-over between the two processes.
#include "app/single_instance.h"
#include "support/test_support.h"
#include "support/test_timing.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <unistd.h>

using tarnis::test::scaled_ms;

// Fixture that launches the real manager binary with its XDG config, state and runtime folders
// inside one temporary directory, so every launched process looks for the instance socket under
// `_dir/runtime`.
class SingleInstanceProcessTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    // Built once in initTestCase and handed to every process that start() launches; start() must
    // not run before it is filled.
    QProcessEnvironment _env;

    // Expected socket file of a listening manager; the user key part is the numeric uid, as
    // the_instance_name_is_per_user checks.
    QString socket_path() const {
        return _dir.filePath(QStringLiteral("runtime/Hollowmark.Tarnis.Manager.SingleInstance.") +
                             tarnis::current_user_key());
    }

    // Only asks the process to start and returns at once; callers wait on the socket file, on
    // stderr lines or on the process's own exit.
    std::unique_ptr<QProcess> start(const QStringList& args = {}) {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(_env);
        process->setProgram(QStringLiteral(TARNIS_BIN_DIR "/tarnis-manager"));
        process->setArguments(args);
        process->start();
        return process;
    }

    // Kills only a process that is still running, then waits up to 5 s so it does not outlive the
    // test function.
    static void stop(QProcess& process) {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    // The debug lines of the instance server say what a running manager received.
    static bool received(QProcess& process, QByteArray* seen, const QByteArray& message) {
        *seen += process.readAllStandardError();
        // `seen` collects all stderr read so far, because readAllStandardError drains the buffer;
        // later checks that reuse the same buffer still find earlier lines. "listening" is matched
        // as "listening on", any other message as "received <message>", e.g. "show" becomes
        // "received show".
        return seen->contains(message == "listening" ? QByteArray("listening on") : QByteArray(QByteArray("received ") + message));
    }

private Q_SLOTS:
    // The runtime folder gets owner-only read, write and execute rights, as XDG runtime
    // directories are expected to have. The offscreen platform lets the manager run without a
    // display, and the logging rule turns on the tarnis.instance debug lines that received()
    // reads.
    void initTestCase() {
        QVERIFY(QFile::exists(QStringLiteral(TARNIS_BIN_DIR "/tarnis-manager")));
        for (const char* folder : {"config", "state", "runtime", "tmp"}) {
            QDir().mkpath(_dir.filePath(QString::fromLatin1(folder)));
        }
        QFile::setPermissions(_dir.filePath(QStringLiteral("runtime")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        _env = QProcessEnvironment::systemEnvironment();
        _env.insert(QStringLiteral("XDG_CONFIG_HOME"), _dir.filePath(QStringLiteral("config")));
        _env.insert(QStringLiteral("XDG_STATE_HOME"), _dir.filePath(QStringLiteral("state")));
        _env.insert(QStringLiteral("XDG_RUNTIME_DIR"), _dir.filePath(QStringLiteral("runtime")));
        _env.insert(QStringLiteral("TMPDIR"), _dir.filePath(QStringLiteral("tmp")));
        _env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        _env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("tarnis.instance.debug=true"));
    }

    void second_launch_hands_over_and_ends() {
        auto first = start();
        // The socket file appearing is taken as the sign that the first manager listens; without
        // this wait the second launch could become the server itself.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(socket_path()), scaled_ms(15000));
        QByteArray seen;

        // A launch without arguments must hand over and exit with code 0, and the running manager
        // then logs "show".
        auto second = start();
        QVERIFY(second->waitForFinished(10000));
        QCOMPARE(second->exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(received(*first, &seen, "show"), scaled_ms(10000));

        // The --start-stack argument arrives at the running manager as the message "start-stack".
        auto third = start({QStringLiteral("--start-stack")});
        QVERIFY(third->waitForFinished(10000));
        QCOMPARE(third->exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(received(*first, &seen, "start-stack"), scaled_ms(10000));
        // Both hand-overs leave the first manager running.
        QCOMPARE(first->state(), QProcess::Running);
        stop(*first);
    }

    // Login autostart and a click at the same moment: exactly one manager stays, and the other
    // launch's message reaches it.
    void simultaneous_launches_leave_exactly_one() {
        // Three rounds, because which process wins the race can differ from run to run.
        for (int round = 0; round < 3; ++round) {
            auto a = start();
            auto b = start({QStringLiteral("--start-stack")});
            QTRY_VERIFY_WITH_TIMEOUT(a->state() == QProcess::NotRunning || b->state() == QProcess::NotRunning,
                                     scaled_ms(20000));
            // The process that ended first is the one that handed over. If `a` (no arguments)
            // ended, the survivor must log "show"; if `b` ended, it must log "start-stack".
            QProcess& ended = a->state() == QProcess::NotRunning ? *a : *b;
            QProcess& survivor = &ended == a.get() ? *b : *a;
            QCOMPARE(ended.exitStatus(), QProcess::NormalExit);
            QCOMPARE(ended.exitCode(), 0);
            QByteArray seen;
            QTRY_VERIFY_WITH_TIMEOUT(received(survivor, &seen, &ended == a.get() ? "show" : "start-stack"),
                                     scaled_ms(10000));
            QCOMPARE(survivor.state(), QProcess::Running);
            stop(survivor);
        }
    }

    // Socket names are shared between the users of a machine; each user has one of its own.
    void the_instance_name_is_per_user() {
        // The user key is the numeric uid, e.g. "1000" for uid 1000, and the server name ends with
        // the fixed prefix plus that key.
        QCOMPARE(tarnis::current_user_key(), QString::number(::getuid()));
        const QString mine = tarnis::instance_server_name();
        QVERIFY(mine.endsWith(QStringLiteral("Hollowmark.Tarnis.Manager.SingleInstance.") +
                              QString::number(::getuid())));
        // Two different user keys must give two different server names.
        QVERIFY(tarnis::instance_server_name(QStringLiteral("1001")) !=
                tarnis::instance_server_name(QStringLiteral("1002")));
    }

    void stale_socket_does_not_block_a_new_start() {
        auto first = start();
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(socket_path()), scaled_ms(15000));
        ::kill(static_cast<pid_t>(first->processId()), SIGKILL);
        QVERIFY(first->waitForFinished(5000));
        QVERIFY(QFile::exists(socket_path()));

        auto restarted = start();
        QByteArray seen;
        // The restarted manager must reach "listening on" even though the dead server's socket
        // file is still there.
        QTRY_VERIFY_WITH_TIMEOUT(received(*restarted, &seen, "listening"), scaled_ms(15000));
        QCOMPARE(restarted->state(), QProcess::Running);

        // A further launch shows that the new server really accepts hand-overs: it exits with code
        // 0 and the restarted manager logs "show".
        auto probe = start();
        QVERIFY(probe->waitForFinished(15000));
        QCOMPARE(probe->exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(received(*restarted, &seen, "show"), scaled_ms(10000));
        stop(*restarted);
    }

};

// The test process needs no GUI application of its own; the launched managers get the offscreen
// platform from `_env`.
QTEST_GUILESS_MAIN(SingleInstanceProcessTest)
#include "tst_single_instance_process.moc"
