// Registry login and the WSL default gateway address.
#include "support/wsl_compose_setup.h"

#include <QFileInfo>
#include <QStandardPaths>
#include <QtTest>

using namespace tarnis;
using tarnis::test::ROOT_PREFIX;
using tarnis::test::DistroCall;
using tarnis::test::read_bytes;
using tarnis::test::WslCall;

// Tests the backend's registry login and gateway lookup against the fake WSL set up by
// WslComposeSetup; QtTest calls initTestCase once and init before every test function, so each
// function starts from reset() and the records it inspects come from its own calls.
class WslRegistryAndGatewayTest : public QObject, public tarnis::test::WslComposeSetup {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY(prepare()); }
    void init() { reset(); }

    // Every row is empty or whitespace only, so nothing is left once the token is trimmed.
    void blank_token_is_refused_before_anything_runs_data() {
        QTest::addColumn<QString>("token");
        QTest::newRow("empty") << "";
        QTest::newRow("blanks") << "   ";
        QTest::newRow("white space") << " \t\r\n ";
    }
    // The refusal must come before any process starts: with no wsl.exe log and no service call
    // recorded, neither the probe nor a docker start ran, and the result is exit code 1 with the
    // missing-token message.
    void blank_token_is_refused_before_anything_runs() {
        QFETCH(QString, token);
        // Docker is stopped: starting it first would show in the records.
        make_distro({QStringLiteral("docker"), QStringLiteral("service")}, {QStringLiteral("startable")});
        const CommandResult result = make_backend(config())->ghcr_login(token);
        QVERIFY(!result.ok);
        QCOMPARE(result.returncode, 1);
        QCOMPARE(result.stderr_text, QStringLiteral("Access token fehlt."));
        QVERIFY(!QFileInfo::exists(records() + QStringLiteral("/wsl.exe.log")));
        QVERIFY(!QFileInfo::exists(distro_root() + QStringLiteral("/state/service.calls")));
    }

    // The token is padded with blanks and a newline; login is expected to strip them and hand the
    // token over only on standard input, never in arguments or printed output.
    void token_goes_only_to_standard_input() {
        const QString token = QStringLiteral("ghp_s3cr3tT0kenW1thD1g1ts");
        const CommandResult result =
            make_backend(config())->ghcr_login(QStringLiteral("  ") + token + QStringLiteral("\n"));
        QVERIFY2(result.ok, qPrintable(result.stderr_text));
        QCOMPARE(result.stdout_text, QStringLiteral("Login Succeeded"));
        QVERIFY(!result.stdout_text.contains(token) && !result.stderr_text.contains(token));

        const QList<WslCall> calls = wsl_calls();
        // Exactly two wsl.exe calls: the probe first, then the login, which reads the password
        // from stdin instead of an argument.
        QCOMPARE(calls.size(), 2);
        QCOMPARE(calls.first().args, expected_wsl_args(QStringLiteral("probe"), config()));
        QCOMPARE(calls.last().args, ROOT_PREFIX + QStringList({"docker", "login", "ghcr.io", "--username",
                                                               "token", "--password-stdin"}));
        // The recorded stdin is the bare token, so the padding of the input was removed before it
        // was sent.
        QCOMPARE(calls.last().stdin_text, token);
        for (const WslCall& call : calls) {
            QVERIFY(!call.args.join(QLatin1Char('\n')).contains(token));
        }
        // Inside the distribution exactly one work call ran and it received the token on stdin;
        // every call made there is also checked for the token in its arguments.
        const QList<DistroCall> inside = work_calls();
        QCOMPARE(inside.size(), 1);
        QCOMPARE(inside.first().stdin_text, token);
        for (const DistroCall& call : distro_calls()) {
            QVERIFY(!call.args.join(QLatin1Char('\n')).contains(token));
        }
    }

    // output and exit are what the fake wsl.exe prints and returns; the other columns are the
    // expected result fields.
    void gateway_address_data() {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("exit");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        QTest::newRow("address") << "172.29.80.1"
                                 << "0" << true << 0 << "172.29.80.1"
                                 << "";
        // Traced: the leading empty line is skipped, the blanks around the first address are cut,
        // and the second line is dropped.
        QTest::newRow("first line, trimmed") << "\n   172.29.80.1  \n10.0.0.1\n"
                                             << "0" << true << 0 << "172.29.80.1"
                                             << "";
        // Empty or blank output with exit 0 is turned into a failure with code 1 and a message of
        // its own.
        QTest::newRow("nothing printed") << ""
                                         << "0" << false << 1 << ""
                                         << "Keine Default-Gateway-IP aus WSL ermittelbar.";
        QTest::newRow("only blanks") << "  \n \t"
                                     << "0" << false << 1 << ""
                                     << "Keine Default-Gateway-IP aus WSL ermittelbar.";
        // A non-zero exit is passed through as the return code, here 4, with the output kept and
        // no message added.
        QTest::newRow("wsl.exe fails") << "172.29.80.1"
                                       << "4" << false << 4 << "172.29.80.1"
                                       << "";
    }
    void gateway_address() {
        QFETCH(QString, output);
        QFETCH(QString, exit);
        QFETCH(bool, ok);
        QFETCH(int, code);
        QFETCH(QString, out);
        QFETCH(QString, err);
        // A wsl.exe that only records its arguments and prints what the test says.
        tarnis::test::ScopedEnv env("WINDIR", path(QStringLiteral("GatewayWindows")));
        env.set("FAKE_STDOUT", output);
        env.set("FAKE_EXIT", exit);
        QVERIFY(tarnis::test::install_fake_program(QStringLiteral("record-args"),
                                                   path(QStringLiteral("GatewayWindows/System32/wsl.exe"))));
        const CommandResult result = make_backend(config())->wsl_default_gateway_ip();
        QCOMPARE(result.ok, ok);
        QCOMPARE(result.returncode, code);
        QCOMPARE(result.stdout_text.trimmed(), out);
        QCOMPARE(result.stderr_text, err);
        // The record lists the program first, then one line per argument, then the working
        // directory.
        const QStringList record =
            QString::fromUtf8(read_bytes(records() + QStringLiteral("/record-args.log")))
                .split(QLatin1Char('\n'));
        // Expected: run in the configured distribution, through a login shell, printing the third
        // field of the first default route line.
        QCOMPARE(record.mid(0, 7),
                 QStringList({"program=wsl.exe", "arg=-d", "arg=Ubuntu", "arg=--exec", "arg=sh", "arg=-lc",
                              "arg=ip route 2>/dev/null | awk '/^default/ {print $3; exit}'"}));
        // Only the prefix is compared, since the working directory differs per machine.
        QVERIFY(record.value(7).startsWith(QLatin1String("cwd=")));
    }

    void gateway_address_needs_wsl_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("err");
        QTest::newRow("distribution missing") << "distribution"
                                              << "WSL-Distribution nicht installiert: Debian";
        QTest::newRow("wsl.exe missing") << "wsl"
                                         << "wsl.exe ist nicht im PATH.";
    }
    // Both missing preconditions end in code 1 before wsl.exe runs, as the absent wsl.exe log
    // shows.
    void gateway_address_needs_wsl() {
        QFETCH(QString, setup);
        QFETCH(QString, err);
        tarnis::test::ScopedEnv env;
        AppConfig c = config();
        if (setup == QLatin1String("distribution")) {
            // The fake setup only provides the configured distribution, so Debian is reported as
            // not installed.
            c.wsl_distribution = QStringLiteral("Debian");
        } else {
            // An empty Windows folder leaves no wsl.exe below WINDIR; a real one on the PATH would
            // still be found, so the test is skipped then.
            env.set("WINDIR", path(QStringLiteral("EmptyWindows")));
            if (!QStandardPaths::findExecutable(QStringLiteral("wsl.exe")).isEmpty()) {
                QSKIP("a wsl.exe is on the PATH of this machine");
            }
        }
        const CommandResult result = make_backend(c)->wsl_default_gateway_ip();
        QVERIFY(!result.ok);
        QCOMPARE(result.returncode, 1);
        QCOMPARE(result.stderr_text, err);
        QVERIFY(!QFileInfo::exists(records() + QStringLiteral("/wsl.exe.log")));
    }
};

QTEST_GUILESS_MAIN(WslRegistryAndGatewayTest)
#include "tst_wsl_registry_and_gateway.moc"
