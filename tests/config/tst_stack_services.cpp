/*
 * These tests fix the service lists that make up the stack and the rule that decides when the
 * remote services join it. The remote access test takes a gateway switch and a public URL from
 * each data row and sets them on a default AppConfig. It then checks the resulting flag, the
 * trimmed URL, the desired service list and the extra compose arguments together, so all four must
 * agree on one rule. The last test checks which names count as remote services.
 */
#include "config/app_config.h"
#include "config/stack_services.h"

#include <QtTest>

using namespace tarnis;

class StackServicesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // QStringList comparison checks order as well as content, so reordering a list fails here.
    // REMOTE_COMPOSE_SERVICES is a QSet, so only membership counts, and it holds both the short
    // component keys and the full service names.
    void service_sets_keep_their_order() {
        QCOMPARE(CORE_STACK_SERVICES, QStringList({"mongodb", "api", "ingestion", "web"}));
        QCOMPARE(REMOTE_STACK_SERVICES, QStringList({"tarnis-remote-gateway", "tarnis-remote-agent"}));
        QCOMPARE(OPTIONAL_STACK_SERVICES, REMOTE_STACK_SERVICES);
        QCOMPARE(REMOTE_COMPOSE_SERVICES, QSet<QString>({"remote-agent", "remote-gateway",
                                                         "tarnis-remote-agent", "tarnis-remote-gateway"}));
        QCOMPARE(REMOTE_PROFILE, QStringLiteral("remote"));
    }

    // Remote access needs the switch on and a URL that is not blank after trimming. A URL of only
    // spaces, tabs or line breaks counts as no URL, and the trimmed URL is reported even when the
    // switch is off.
    void remote_access_rule_data() {
        QTest::addColumn<bool>("gateway_enabled");
        QTest::addColumn<QString>("public_url");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("trimmed_url");
        QTest::newRow("switch off, URL set")
            << false << "https://remote.example.org" << false << "https://remote.example.org";
        QTest::newRow("switch on, no URL") << true << "" << false << "";
        QTest::newRow("switch on, URL of blanks") << true << " \t  " << false << "";
        QTest::newRow("switch on, URL set")
            << true << "https://remote.example.org" << true << "https://remote.example.org";
        QTest::newRow("switch on, URL with blanks around") << true << "  https://remote.example.org:46010 \n"
                                                           << true << "https://remote.example.org:46010";
        QTest::newRow("both off") << false << "" << false << "";
    }

    void remote_access_rule() {
        QFETCH(bool, gateway_enabled);
        QFETCH(QString, public_url);
        QFETCH(bool, enabled);
        QFETCH(QString, trimmed_url);
        // Starting from the defaults means only the two remote fields differ between rows.
        AppConfig config = AppConfig::defaults();
        config.remote_gateway_enabled = gateway_enabled;
        config.remote_gateway_public_url = public_url;

        QCOMPARE(remote_enabled(config), enabled);
        QCOMPARE(remote_gateway_public_url(config), trimmed_url);
        const QStringList core = {"mongodb", "api", "ingestion", "web"};
        // When remote access is enabled, the remote services follow the core services in the order
        // of REMOTE_STACK_SERVICES, and compose gets the remote profile. Otherwise compose gets no
        // profile arguments at all.
        if (enabled) {
            QCOMPARE(desired_stack_services(config),
                     core + QStringList({"tarnis-remote-gateway", "tarnis-remote-agent"}));
            QCOMPARE(remote_compose_args(config), QStringList({"--profile", "remote"}));
        } else {
            QCOMPARE(desired_stack_services(config), core);
            QVERIFY(remote_compose_args(config).isEmpty());
        }
    }

    // Names match exactly and case-sensitively after surrounding blanks are trimmed. A fragment
    // such as "gateway", a different case, an empty string and a null QString all give false.
    void remote_service_names_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("remote");
        QTest::newRow("component key of the gateway") << "remote-gateway" << true;
        QTest::newRow("component key of the agent") << "remote-agent" << true;
        QTest::newRow("service name with blanks") << " tarnis-remote-agent " << true;
        QTest::newRow("service name of the gateway") << "tarnis-remote-gateway" << true;
        QTest::newRow("part of a name") << "gateway" << false;
        QTest::newRow("core service") << "api" << false;
        QTest::newRow("other case") << "Remote-Gateway" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("absent") << QString() << false;
    }

    void remote_service_names() {
        QFETCH(QString, name);
        QFETCH(bool, remote);
        QCOMPARE(is_remote_service(name), remote);
    }
};

QTEST_GUILESS_MAIN(StackServicesTest)
#include "tst_stack_services.moc"
