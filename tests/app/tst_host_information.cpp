// The host information lines: the choice of the local IPv4 address, the gateway certificate's
// fingerprint read from a local TLS server whose certificate the test makes with openssl, and the
// window's lines with their texts, colours, running flags and copy buttons.

#include "app/gateway_certificate.h"
#include "app/host_addresses.h"
#include "app/main_window.h"
#include "support/gui_support.h"
#include "support/http_test_server.h"
#include "support/local_updates.h"
#include "support/main_window_probe.h"
#include "support/pool_call.h"
#include "support/scripted_backend.h"
#include "support/test_support.h"
#include "support/test_timing.h"

#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLabel>
#include <QProcess>
#include <QSemaphore>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

using namespace tarnis;
using namespace tarnis::test;

namespace {

// Runs openssl with the given arguments in cwd and waits up to 60 seconds. A timeout, a crash or a
// non-zero exit logs stderr and returns false. Standard output is copied into out only on success
// and when out is given. If openssl cannot be started, waitForFinished returns false and the call
// fails the same way.
bool run_openssl(const QStringList& args, const QString& cwd, QByteArray* out = nullptr) {
    QProcess process;
    process.setWorkingDirectory(cwd);
    process.start(QStringLiteral("openssl"), args);
    if (!process.waitForFinished(60'000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        qWarning("openssl %s: %s", qPrintable(args.join(QLatin1Char(' '))),
                 process.readAllStandardError().constData());
        return false;
    }
    if (out) {
        *out = process.readAllStandardOutput();
    }
    return true;
}

} // namespace

class HostInformationTest : public QObject {
    Q_OBJECT

    ModalWatchdog _watchdog;
    // Holds the CA and gateway keys, certificates and signing files made in initTestCase.
    QTemporaryDir _dir;
    // The process-wide TLS default taken before any change; cleanup restores it after every test
    // and at the end, so trust in the test CA never carries into the next test.
    QSslConfiguration _original_tls;
    // The form the gateway line shows: "sha256:" plus 64 lower-case hex digits.
    QString _expected_fingerprint;
    // Serves the gateway certificate on a local port from initTestCase onward.
    HttpTestServer _server;
    // Rebuilt by each make_window together with the window and dropped in cleanup.
    std::shared_ptr<ScriptedBackend> _backend;
    std::unique_ptr<MainWindow> _window;

    QString path(const QString& name) const { return _dir.filePath(name); }
    QString server_url(const QString& host = QStringLiteral("127.0.0.1")) const {
        return QStringLiteral("https://%1:%2/").arg(host).arg(_server.serverPort());
    }
    // Starts again from the original default each time. When trusted, the CA list is replaced by
    // the test CA alone, so system roots play no part; when not trusted, the original list is
    // restored.
    void trust_test_ca(bool trusted) {
        QSslConfiguration configuration = _original_tls;
        if (trusted) {
            configuration.setCaCertificates(QSslCertificate::fromPath(path(QStringLiteral("ca.crt"))));
        }
        QSslConfiguration::setDefaultConfiguration(configuration);
    }

    // A fresh probe over the current window on each call, so make_window must have run first.
    MainWindowProbe probe() const { return MainWindowProbe(*_window); }

    // Builds a window for the given gateway URL with empty prerequisite state. It waits until the
    // installation check has ended and no worker runs, then forces the installation state and
    // updates the controls. Forcing the state only after that wait means no pending check result
    // follows it.
    void make_window(const QString& gateway_url, const QString& state = QStringLiteral("ready")) {
        AppConfig config = AppConfig::defaults();
        config.remote_gateway_public_url = gateway_url;
        _backend = std::make_shared<ScriptedBackend>(config);
        MainWindow::Options options;
        options.backend_factory = test::backend_factory_of(_backend);
        options.runtime_state_path = path(QStringLiteral("runtime_state.json"));
        options.prerequisite_state_reader = [](const QString&) { return OrderedJson::object(); };
        _window = std::make_unique<MainWindow>(test::with_local_update_server(config), options);
        TARNIS_TRY_VERIFY(!probe().is_checking_installation_state() &&
                          probe().installation_state() != "checking");
        wait_until_idle();
        probe().installation_state() = state;
        probe().update_control_state();
    }
    // Timeout scaled by scaled_ms for slower machines.
    void wait_until_idle() { QTRY_VERIFY_WITH_TIMEOUT(probe().active_workers().empty(), scaled_ms(20'000)); }

    // Value of the style sheet's first declaration, e.g. "color: red; font-weight: bold" gives
    // "red"; this expects the colour to be declared first.
    QString colour_of(QLabel* label) const {
        return label->styleSheet().section(QLatin1Char(';'), 0, 0).section(QLatin1Char(':'), 1).trimmed();
    }
    // The theme's colour for a key such as "info", so expected colours follow the theme rather
    // than fixed values.
    QString theme(const char* key) const { return probe().theme_color(QString::fromLatin1(key)); }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(_dir.isValid());
        _original_tls = QSslConfiguration::defaultConfiguration();
        // A certificate authority and a server certificate for 127.0.0.1 that it issued.
        const QString cwd = _dir.path();
        // Self-signed CA, valid for two days, marked as a CA that may sign certificates.
        QVERIFY(run_openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out",
                             "ca.crt", "-days", "2", "-subj", "/CN=Tarnis Gateway Test CA", "-addext",
                             "basicConstraints=critical,CA:TRUE", "-addext",
                             "keyUsage=critical,keyCertSign,cRLSign"},
                            cwd));
        // Gateway key and signing request; the subject alone is not used for name checks, hence
        // the extension file below.
        QVERIFY(run_openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "gateway.key", "-out",
                             "gateway.csr", "-subj", "/CN=127.0.0.1"},
                            cwd));
        write_bytes(path(QStringLiteral("gateway.ext")),
                    "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                    "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n");
        // The CA signs the request with those extensions into gateway.crt.
        QVERIFY(
            run_openssl({"x509", "-req", "-in", "gateway.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                         "-set_serial", "7", "-days", "2", "-out", "gateway.crt", "-extfile", "gateway.ext"},
                        cwd));
        QByteArray fingerprint;
        QVERIFY(run_openssl({"x509", "-in", "gateway.crt", "-noout", "-fingerprint", "-sha256"}, cwd,
                            &fingerprint));
        // "sha256 Fingerprint=AB:CD:..." (upper case, colons) in the gateway line's form.
        const QString digits =
            QString::fromLatin1(fingerprint).section(QLatin1Char('='), 1).trimmed().remove(QLatin1Char(':'));
        // SHA-256 is 32 bytes, so 64 hex digits once the colons are removed; anything else means
        // the output was not parsed.
        QCOMPARE(digits.size(), 64);
        // For example "AB:CD:..." becomes "sha256:abcd...".
        _expected_fingerprint = QStringLiteral("sha256:") + digits.toLower();

        // TLS must be set up before the server starts listening.
        QVERIFY(_server.use_tls(path(QStringLiteral("gateway.crt")), path(QStringLiteral("gateway.key"))));
        QVERIFY(_server.start());
    }
    void cleanupTestCase() { QSslConfiguration::setDefaultConfiguration(_original_tls); }
    void cleanup() {
        // Window before backend; trust goes back to the original so each test sets its own.
        _window.reset();
        _backend.reset();
        QSslConfiguration::setDefaultConfiguration(_original_tls);
    }

    void first_usable_ipv4_data() {
        QTest::addColumn<QStringList>("candidates");
        QTest::addColumn<QString>("chosen");
        QTest::newRow("outgoing interface first")
            << QStringList{"192.168.1.20", "10.0.0.5"} << "192.168.1.20";
        QTest::newRow("loopback and link-local only") << QStringList{"127.0.1.1", "169.254.3.4", "::1"} << "";
        QTest::newRow("unspecified skipped") << QStringList{"0.0.0.0", "172.17.0.9"} << "172.17.0.9";
        QTest::newRow("IPv6 skipped") << QStringList{"fe80::1", "2001:db8::7", "10.1.2.3"} << "10.1.2.3";
        // The last address of 169.254/16 is still skipped; the first address past that block is
        // kept.
        QTest::newRow("link-local edges") << QStringList{"169.254.255.255", "169.255.0.1"} << "169.255.0.1";
        QTest::newRow("nothing") << QStringList{} << "";
    }
    void first_usable_ipv4() {
        QFETCH(QStringList, candidates);
        QList<QHostAddress> addresses;
        for (const QString& candidate : candidates) {
            addresses << QHostAddress(candidate);
        }
        // QTEST compares with the row's "chosen" column by name.
        QTEST(tarnis::first_usable_ipv4(addresses), "chosen");
    }

    // The fingerprint a trusting client reads is openssl's SHA-256 fingerprint of the certificate.
    void fingerprint_matches_openssl() {
        trust_test_ca(true);
        // on_pool gives an outcome that must test true and carries the inspection result and, as
        // used below, the seconds it took.
        const auto outcome = on_pool([url = server_url()] { return inspect_gateway_certificate(url); });
        QVERIFY(outcome);
        QVERIFY2(outcome->result.ok, qPrintable(outcome->result.error));
        // The fingerprint must equal the one openssl printed in initTestCase.
        QCOMPARE(outcome->result.fingerprint, _expected_fingerprint);
        QVERIFY(outcome->result.error.isEmpty());
    }

    // Both refusals map to the same error: an issuer the client does not trust, and a host name
    // the certificate does not carry.
    void refused_certificates_data() {
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<QString>("host");
        QTest::newRow("issuer not trusted") << false << "127.0.0.1";
        QTest::newRow("name does not match") << true << "localhost";
    }
    void refused_certificates() {
        QFETCH(bool, trusted);
        QFETCH(QString, host);
        trust_test_ca(trusted);
        const auto outcome = on_pool([url = server_url(host)] { return inspect_gateway_certificate(url); });
        QVERIFY(outcome);
        QVERIFY(!outcome->result.ok);
        QCOMPARE(outcome->result.error, QStringLiteral("untrusted"));
        QVERIFY(outcome->result.fingerprint.isEmpty());
    }

    // Not https, user info in the URL, no host, a port outside 1 to 65535 or not a number, no
    // scheme at all, or only blanks.
    void invalid_urls_data() {
        QTest::addColumn<QString>("url");
        QTest::newRow("plain web scheme") << "http://127.0.0.1:%1/";
        QTest::newRow("user name") << "https://admin@127.0.0.1:%1/";
        QTest::newRow("user and password") << "https://admin:pw@127.0.0.1:%1/";
        QTest::newRow("no host") << "https:///path";
        QTest::newRow("port zero") << "https://127.0.0.1:0/";
        QTest::newRow("port too large") << "https://127.0.0.1:70000/";
        QTest::newRow("port not a number") << "https://127.0.0.1:web/";
        QTest::newRow("not a URL") << "gateway";
        QTest::newRow("empty") << "   ";
    }
    // Refused before any connection: the listener never sees one.
    void invalid_urls() {
        QFETCH(QString, url);
        QTcpServer listener;
        QVERIFY(listener.listen(QHostAddress::LocalHost));
        const GatewayCertificateResult result = inspect_gateway_certificate(
            url.contains(QLatin1String("%1")) ? url.arg(listener.serverPort()) : url);
        QCOMPARE(result.error, QStringLiteral("invalid_url"));
        QVERIFY(!result.ok);
        QCoreApplication::processEvents();
        QVERIFY(!listener.waitForNewConnection(50));
    }

    // A server that accepts but never answers the handshake times out; a closed port is unavailable.
    void silent_and_closed_servers() {
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        const auto timed_out = on_pool([port = silent.serverPort()] {
            return inspect_gateway_certificate(QStringLiteral("https://127.0.0.1:%1").arg(port), 0.5);
        });
        QVERIFY(timed_out);
        QCOMPARE(timed_out->result.error, QStringLiteral("timeout"));
        QVERIFY(timed_out->seconds < 5);

        quint16 closed_port = 0;
        {
            QTcpServer closed;
            QVERIFY(closed.listen(QHostAddress::LocalHost));
            closed_port = closed.serverPort();
        }
        const auto refused = on_pool([closed_port] {
            return inspect_gateway_certificate(QStringLiteral("https://127.0.0.1:%1").arg(closed_port));
        });
        QVERIFY(refused);
        // A refused connection is reported as "unavailable", not as a timeout.
        QCOMPARE(refused->result.error, QStringLiteral("unavailable"));
    }

    void gateway_line_data() {
        QTest::addColumn<QString>("url"); // %1: the test server's port
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<QString>("text"); // %1: the expected fingerprint
        QTest::addColumn<QString>("colour");
        QTest::addColumn<bool>("copyable");
        // Only blanks count as not configured: muted, and nothing to copy.
        QTest::newRow("not configured") << "  " << true << "Gateway TLS SHA-256: not configured"
                                        << "muted" << false;
        // An http address is refused before any connection and shown in the error colour.
        QTest::newRow("plain web scheme")
            << "http://127.0.0.1:%1" << true << "Gateway TLS SHA-256: invalid HTTPS address"
            << "error" << false;
        QTest::newRow("untrusted") << "https://127.0.0.1:%1" << false
                                   << "Gateway TLS SHA-256: certificate invalid or untrusted"
                                   << "error" << false;
        // Blanks around the URL and a trailing slash are accepted; the tool tip shows the URL
        // trimmed.
        QTest::newRow("fingerprint") << " https://127.0.0.1:%1/ " << true << "Gateway TLS SHA-256: %1"
                                     << "info" << true;
    }
    // The line after the window's first refresh, its colour, tool tip and copy button.
    void gateway_line() {
        QFETCH(QString, url);
        QFETCH(bool, trusted);
        QFETCH(QString, text);
        QFETCH(QString, colour);
        QFETCH(bool, copyable);
        // Trust is set before the window is built, because the window checks the certificate when
        // it first refreshes.
        trust_test_ca(trusted);
        const QString configured = url.contains(QLatin1String("%1")) ? url.arg(_server.serverPort()) : url;
        make_window(configured);
        QLabel* line = probe().fingerprint_label();
        const QString expected = text.contains(QLatin1String("%1")) ? text.arg(_expected_fingerprint) : text;
        // Waits, because the certificate is checked off the main thread after the window appears.
        TARNIS_TRY_COMPARE(line->text(), expected);
        QCOMPARE(colour_of(line), theme(colour.toLatin1().constData()));
        QCOMPARE(line->toolTip(), configured.trimmed());
        QCOMPARE(probe().fingerprint_copy_button()->isEnabled(), copyable);
        if (copyable) {
            // Cleared first, so the comparison proves the click copied the fingerprint.
            QGuiApplication::clipboard()->clear();
            probe().fingerprint_copy_button()->click();
            QCOMPARE(QGuiApplication::clipboard()->text(), _expected_fingerprint);
            // While an operation runs, nothing is copied from the line.
            probe().set_busy(true, QStringLiteral("Op"));
            QVERIFY(!probe().fingerprint_copy_button()->isEnabled());
            probe().set_busy(false);
        }
    }

    // The settings changed the address while the old one was still being asked: the old answer is
    // dropped and the new address is asked.
    void changed_address_is_asked_again() {
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        trust_test_ca(true);
        // An empty URL at first, so the window's own first refresh asks nothing.
        make_window(QString());
        AppConfig config = probe().config();
        config.remote_gateway_public_url = QStringLiteral("https://127.0.0.1:%1").arg(silent.serverPort());
        probe().config() = config;
        probe().refresh_gateway_certificate();
        QCOMPARE(probe().fingerprint_label()->text(), QStringLiteral("Gateway TLS SHA-256: checking ..."));
        QCOMPARE(colour_of(probe().fingerprint_label()), theme("info"));
        QVERIFY(probe().is_refreshing_gateway_certificate());
        // A tick meanwhile starts nothing.
        const size_t running = probe().active_workers().size();
        probe().refresh_gateway_certificate();
        QCOMPARE(probe().active_workers().size(), running);

        config.remote_gateway_public_url = server_url();
        probe().config() = config;
        QTRY_VERIFY_WITH_TIMEOUT(probe().fingerprint_label()->text() ==
                                     QStringLiteral("Gateway TLS SHA-256: ") + _expected_fingerprint,
                                 scaled_ms(20'000));
        // The URL last asked is the new one, and the refreshing flag is cleared after the answer.
        QCOMPARE(probe().gateway_certificate_url(), server_url().trimmed());
        QVERIFY(!probe().is_refreshing_gateway_certificate());
    }

    // A ready installation asks the backend: a success shows the trimmed address in the info
    // colour, and a failure shows "unavailable" in muted with no copy. A pending installation
    // never asks.
    void host_address_line_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<CommandResult>("result");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("colour");
        QTest::addColumn<bool>("asked");
        QTest::addColumn<bool>("copyable");
        QTest::newRow("ready") << "ready" << CommandResult::success(QStringLiteral(" 172.28.16.1\n"))
                               << "Host IP (Linux): 172.28.16.1"
                               << "info" << true << true;
        QTest::newRow("query failed")
            << "ready" << CommandResult::failure(QStringLiteral("Keine lokale Host-IP"))
            << "Host IP (Linux): unavailable"
            << "muted" << true << false;
        QTest::newRow("not installed") << "pending" << CommandResult::success(QStringLiteral("172.28.16.1"))
                                       << "Host IP (Linux): unavailable"
                                       << "muted" << false << false;
    }
    // The host address is asked for only when the installation is ready; one query at a time.
    void host_address_line() {
        QFETCH(QString, state);
        QFETCH(CommandResult, result);
        QFETCH(QString, text);
        QFETCH(QString, colour);
        QFETCH(bool, asked);
        QFETCH(bool, copyable);
        make_window(QString(), state);
        // The backend's answer for the host IP query waits on this semaphore, so the test can see
        // the "checking ..." state and call refresh a second time while the query is still open.
        QSemaphore release;
        _backend->answer = [&](const QString& operation, const OutputCallback&) {
            if (operation == QLatin1String("wsl_default_gateway_ip")) {
                release.acquire();
                return result;
            }
            return CommandResult::success();
        };
        // Releases spare permits on every exit, so a blocked worker cannot hang the test when a
        // comparison returns early.
        auto unblock = qScopeGuard([&] { release.release(10); });
        // Calls made before this point, such as during make_window, are left out of the count.
        const qsizetype before = _backend->calls().count(QStringLiteral("wsl_default_gateway_ip"));
        // Cleared so that an address from an earlier refresh cannot already fill the line.
        probe().host_ip().clear();
        probe().refresh_host_gateway_ip();
        if (asked) {
            QCOMPARE(probe().host_ip_label()->text(), QStringLiteral("Host IP (Linux): checking ..."));
            QVERIFY(probe().is_refreshing_host_gateway());
            probe().refresh_host_gateway_ip();
        }
        // One permit for the one query that may be waiting.
        release.release();
        wait_until_idle();
        // Exactly one query when asked, despite the second refresh; none when the installation is
        // not ready.
        QCOMPARE(_backend->calls().count(QStringLiteral("wsl_default_gateway_ip")) - before,
                 qsizetype(asked));
        QCOMPARE(probe().host_ip_label()->text(), text);
        QCOMPARE(colour_of(probe().host_ip_label()), theme(colour.toLatin1().constData()));
        QCOMPARE(probe().host_ip_copy_button()->isEnabled(), copyable);
        if (copyable) {
            probe().host_ip_copy_button()->click();
            // The copy holds the bare address, without the line's label.
            QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("172.28.16.1"));
        }
    }

    // The IPv4 line shows what the detection found, or that nothing was found.
    void ipv4_line() {
        make_window(QString());
        const QString detected = probe().local_ipv4();
        const QString line = probe().ipv4_label()->text();
        if (detected.isEmpty()) {
            QCOMPARE(line, QStringLiteral("IPv4: unavailable"));
            QCOMPARE(colour_of(probe().ipv4_label()), theme("muted"));
        } else {
            QCOMPARE(line, QStringLiteral("IPv4: ") + detected);
            QCOMPARE(colour_of(probe().ipv4_label()), theme("info"));
            QVERIFY(!QHostAddress(detected).isLoopback());
            QVERIFY(probe().ipv4_copy_button()->isEnabled());
        }
    }
};

QTEST_MAIN(HostInformationTest)
#include "tst_host_information.moc"
