/*
 * Runs tools/make-release-folder to build a release folder for version 7.1.0, components 7.0.5 and
 * sequence 41. It serves that folder over HTTPS from the test server and makes Qt's default TLS
 * configuration trust the test certificate authority. The tests then take the update check,
 * catalog fetch and download through real signature, hash and freshness checks on the thread pool.
 * The untrusted-server test and cleanupTestCase both put back the configuration saved at start-up.
 * QtTest runs the slots in declaration order, so the refusal test comes last.
 */
#include "support/http_test_server.h"
#include "support/pool_call.h"
#include "support/release_signing.h"
#include "support/test_support.h"
#include "updates/release_download.h"
#include "updates/update_selection.h"

#include <QProcess>
#include <QSslConfiguration>
#include <QtTest>

#include <nlohmann/json.hpp>

using namespace tarnis;
using namespace tarnis::test;

namespace {

const QString TLS_DIR = QStringLiteral(TARNIS_FIXTURES_DIR "/tls");

} // namespace

// The release folder that tools/make-release-folder lays out from release/, served over HTTPS
// with the test certificate authority's certificate as tarnis-release-server serves it: the whole
// way from the signed catalog to the verified package.
class ReleaseFolderTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(_dir.isValid());
        _env.set("XDG_CACHE_HOME", _dir.filePath("cache"));
        QProcess script;
        // The build folder passed to the script is the parent of the test binary's folder.
        script.start(QStringLiteral(TARNIS_SOURCE_DIR "/tools/make-release-folder"),
                     {_dir.filePath("release"), "--version", "7.1.0", "--components", "7.0.5", "--sequence", "41",
                      "--build-dir",
                      QFileInfo(QStringLiteral(TARNIS_BIN_DIR)).absolutePath()});
        QVERIFY(script.waitForFinished(60000));
        // A failing script prints its standard error in the test message.
        QVERIFY2(script.exitCode() == 0, script.readAllStandardError().constData());

        // TLS is set up before start, so the server speaks HTTPS from its first connection.
        QVERIFY(_server.use_tls(TLS_DIR + "/release-server.crt.pem", TLS_DIR + "/release-server.key.pem"));
        _server.set_root_folder(_dir.filePath("release"));
        QVERIFY(_server.start());
        // Saved so the trusting configuration can be undone by cleanupTestCase and by the last
        // test.
        _original = QSslConfiguration::defaultConfiguration();
        QSslConfiguration trusting = _original;
        trusting.setCaCertificates(QSslCertificate::fromPath(TLS_DIR + "/test-ca.crt.pem"));
        QSslConfiguration::setDefaultConfiguration(trusting);
    }
    void cleanupTestCase() { QSslConfiguration::setDefaultConfiguration(_original); }

    void offers_and_downloads_the_release() {
        UpdateCheckRequest request;
        request.catalog_url = _server.url("/releases.json");
        request.manifest_url = _server.url("/lastBetaVersion.json");
        // Every current version is 1.0.0, below the built release and components, so an update
        // must be offered.
        request.current_version = "1.0.0";
        request.current_component_versions = QMap<QString, QString>{{"api", "1.0.0"}, {"web", "1.0.0"}};
        request.keys = test_trusted_keys();
        const auto checked = on_pool([request] { return check_for_update(request); });
        QVERIFY(checked);
        const UpdateCheckResult& result = checked->result;
        QVERIFY2(result.ok && result.update_available, qPrintable(result.error));
        const UpdateInfo& release = *result.info;
        QCOMPARE(release.version, "7.1.0");
        QVERIFY(release.manifest_verified);
        QCOMPARE(release.component_versions.value("web"), "7.0.5");
        QCOMPARE(release.release_zip_url, _server.url("/packages/Tarnis-Release-7.1.0.zip"));
        QVERIFY(release.change_log_texts.value("web").startsWith("## 7.0.5 - "));

        const auto downloaded = on_pool([release] { return download_release_zip(release, {}, 10); });
        QVERIFY(downloaded);
        QVERIFY2(downloaded->result.ok, qPrintable(downloaded->result.error));
        // verify_release_zip returns an empty string when the file matches the digest from the
        // verified manifest.
        QCOMPARE(verify_release_zip(downloaded->result.path, release.release_zip_sha256), QString());
        // The package is the release folder of the repository as a ZIP archive.
        QVERIFY(read_bytes(downloaded->result.path).startsWith("PK\x03\x04"));
    }

    // Both documents carry the sequence asked for and an expiry 30 days ahead, inside what is signed;
    // a check that accepted a higher sequence from the catalog's URL before refuses the catalog.
    void documents_carry_their_freshness() {
        // Taken after the script wrote the documents. An expiry within 30 days of it, but more
        // than 29, allows for the time spent building.
        const QDateTime now = QDateTime::currentDateTimeUtc();
        for (const QString& name : {QStringLiteral("releases.json"), QStringLiteral("lastBetaVersion.json")}) {
            const QByteArray bytes = read_bytes(_dir.filePath("release/" + name));
            const auto json = nlohmann::ordered_json::parse(bytes.constData(), bytes.constData() + bytes.size());
            // The default of -1 makes a missing sequence fail the comparison.
            QCOMPARE(json.value("sequence", -1), 41);
            const QDateTime expires =
                QDateTime::fromString(QString::fromStdString(json.value("expiresAt", std::string())), Qt::ISODate);
            QVERIFY2(expires > now.addDays(29) && expires <= now.addDays(30), qPrintable(name));
        }
        const QString catalog = _server.url("/releases.json");
        const auto fetched = on_pool([catalog] {
            // The catalog URL has already accepted sequence 42, above the 41 it carries. The fetch
            // must therefore return nothing and record exactly one refusal.
            DocumentFreshness freshness({{catalog, 42}});
            const QList<UpdateInfo> releases = fetch_release_catalog(catalog, {}, {}, {}, test_trusted_keys(), 8, &freshness);
            return std::make_pair(releases.size(), freshness.refusals());
        });
        QVERIFY(fetched);
        QCOMPARE(fetched->result.first, qsizetype(0));
        QCOMPARE(fetched->result.second.size(), qsizetype(1));
        QVERIFY2(fetched->result.second.first().contains("has sequence 41, lower than the 42 accepted before"),
                 qPrintable(fetched->result.second.first()));
    }

    // Without the test certificate authority the same server is refused.
    void untrusted_server_is_refused() {
        // Restores the configuration without the test authority, so the handshake fails. No later
        // test needs the trusting setup.
        QSslConfiguration::setDefaultConfiguration(_original);
        const QString url = _server.url("/releases.json");
        const auto fetched =
            on_pool([url] { return fetch_release_catalog(url, {}, {}, {}, test_trusted_keys()); });
        QVERIFY(fetched);
        // An empty list is how the fetch reports the refused connection.
        QVERIFY(fetched->result.isEmpty());
    }

private:
    QTemporaryDir _dir;
    ScopedEnv _env;
    HttpTestServer _server;
    QSslConfiguration _original;
};

QTEST_GUILESS_MAIN(ReleaseFolderTest)
#include "tst_release_folder.moc"
