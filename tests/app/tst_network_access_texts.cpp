// What the window shows for each way the Windows backend's network access steps fail after a start:
// the failures come from the real backend on the simulated host, the texts from the window's mapping.
#include "app/stack_flows.h"
#include "support/loopback_listener.h"
#include "support/wsl_compose_setup.h"

#include <QtTest>

using namespace tarnis;
using tarnis::test::write_bytes;

namespace {

// The text says what was to be opened: the local network only, never a public one.
const QString WEB = QStringLiteral("The Tarnis stack is running locally, but automatic access from the local "
                                   "network on port 46000 (private and domain networks, local subnet only) "
                                   "could not be configured.\n\n");
// Both prefixes end in a blank line, so each expected text is the prefix followed directly by the
// reason text the mapping picks for the failure.
const QString DATABASE = QStringLiteral("The Tarnis stack is running, but MongoDB could not be made "
                                        "available automatically to local applications.\n\n");

} // namespace

// The setup base supplies the simulated host used below: prepare, reset, config, make_backend,
// distro_root and the scripted network and docker answers.
class NetworkAccessTextsTest : public QObject, public tarnis::test::WslComposeSetup {
    Q_OBJECT

private Q_SLOTS:
    // Preparation runs once per test run; reset before every row keeps scripted answers and
    // written files from one row out of the next.
    void initTestCase() { QVERIFY(prepare()); }
    void init() { reset(); }

    // Each row scripts one way the steps after a start can fail, then names the full text the
    // window must show for it.
    void failure_after_up_data() {
        QTest::addColumn<QStringList>("network_answers");
        QTest::addColumn<QString>("docker_answers"); // a shell `case` for the fake docker
        QTest::addColumn<bool>("closed_port");       // the database port answers nowhere
        QTest::addColumn<QString>("shown");
        const QString unreachable =
            QStringLiteral(R"(|echo '{"ReasonCode":"WSL_WEB_UNREACHABLE","Detail":"x"}')");
        // Both network answers report the same unreachable code, so the failure persists across
        // the repair and its recreate.
        QTest::newRow("web still unreachable after the recreate")
            << QStringList{"10" + unreachable, "1" + unreachable} << "" << false
            << WEB +
                   "Tarnis Web is still unreachable through the WSL network address after automatic repair.";
        // The expected text is the one for the first reason code, so the unknown code printed
        // after it does not replace it.
        QTest::newRow("foreign Hyper-V rule, then an unknown code")
            << QStringList{R"(1|echo '{"ReasonCode":"HYPERV_FIREWALL_RULE_NOT_OWNED"}'; echo '{"ReasonCode":"NEU"}')"}
            << "" << false
            << WEB + "The existing Hyper-V firewall rule for port 46000 is not owned by Tarnis and was left "
                     "unchanged "
                     "for safety.";
        // With no JSON reason on the output, the window shows the raw error output as the detail.
        QTest::newRow("web check fails without a reason: its text")
            << QStringList{"2|echo 'netsh: Zugriff verweigert' >&2"} << "" << false
            << WEB + "netsh: Zugriff verweigert";
        // The fake docker reports the MongoDB port bound on all addresses rather than only
        // locally; the expected text shows the backend treats this as not published.
        const QString wide = QStringLiteral(R"sh(
case "$*" in
  "inspect --format {{json .NetworkSettings.Ports}} tarnis-mongodb")
    echo '{"27017/tcp":[{"HostIp":"0.0.0.0","HostPort":"27017"}]}'; exit 0 ;;
esac
)sh");
        QTest::newRow("database port not published")
            << QStringList() << wide << false
            << DATABASE + "Docker did not publish the local MongoDB port even after automatic repair.";
        // A second case is appended after the port answer, so the inspect call still gets its
        // binding while the forced recreate of mongodb fails with exit 1.
        QTest::newRow("database recreate fails") << QStringList() << wide + R"sh(
case "$*" in
  *" up -d --no-deps --force-recreate mongodb") echo "Fehler" >&2; exit 1 ;;
esac
)sh" << false << DATABASE + "The MongoDB container could not be recreated for local port access.";
        // Nothing is scripted to fail here; only the closed port makes the loopback check fail.
        QTest::newRow("database loopback unreachable")
            << QStringList() << "" << true
            << DATABASE +
                   "MongoDB is published in WSL but cannot be reached through the local Windows address "
                   "127.0.0.1.";
    }
    void failure_after_up() {
        QFETCH(QStringList, network_answers);
        QFETCH(QString, docker_answers);
        QFETCH(bool, closed_port);
        QFETCH(QString, shown);
        set_network_answers(network_answers);
        set_answers(docker_answers);
        const AppConfig c = config();
        auto backend = make_backend(c);
        // For this row, one unused loopback port is written both to the deploy .env and to the
        // distro's state file, so both sides agree on a port where nothing listens.
        if (closed_port) {
            const int port = tarnis::test::unused_loopback_port();
            write_bytes(c.deploy_dir + QStringLiteral("/docker/.env"),
                        QStringLiteral("TARNIS_MONGO_PORT_PUBLIC=%1\n").arg(port).toUtf8());
            write_bytes(distro_root() + QStringLiteral("/state/mongo-port"), QByteArray::number(port));
            LoopbackWait wait;
            // The wait's pause does nothing, so the loopback retries end without real sleeping.
            wait.pause = [](std::chrono::milliseconds) {};
            backend->_set_loopback_wait(wait);
        }
        // Every row must end in a failed start with code 1, and its error output mapped in English
        // must give the row's text.
        const CommandResult result = backend->up();
        QVERIFY(!result.ok);
        QCOMPARE(result.returncode, 1);
        QCOMPARE(friendly_error_text(result.stderr_text, QStringLiteral("en")), shown);
    }
};

// No widgets are created, since only the backend and the text mapping are exercised.
QTEST_GUILESS_MAIN(NetworkAccessTextsTest)
#include "tst_network_access_texts.moc"
