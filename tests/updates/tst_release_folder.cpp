#include "support/http_test_server.h"
#include "support/pool_call.h"
#include "support/release_signing.h"
#include "support/test_support.h"
#include "updates/release_download.h"
#include "updates/update_selection.h"

#include <QProcess>
#include <QSslConfiguration>
#include <QtTest>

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
        script.start(QStringLiteral(TARNIS_SOURCE_DIR "/tools/make-release-folder"),
                     {_dir.filePath("release"), "--version", "7.1.0", "--components", "7.0.5", "--build-dir",
                      QFileInfo(QStringLiteral(TARNIS_BIN_DIR)).absolutePath()});
        QVERIFY(script.waitForFinished(60000));
        QVERIFY2(script.exitCode() == 0, script.readAllStandardError().constData());

        QVERIFY(_server.use_tls(TLS_DIR + "/release-server.crt.pem", TLS_DIR + "/release-server.key.pem"));
        _server.set_root_folder(_dir.filePath("release"));
        QVERIFY(_server.start());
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
        QCOMPARE(verify_release_zip(downloaded->result.path, release.release_zip_sha256), QString());
        // The package is the release folder of the repository as a ZIP archive.
        QVERIFY(read_bytes(downloaded->result.path).startsWith("PK\x03\x04"));
    }

    // Without the test certificate authority the same server is refused.
    void untrusted_server_is_refused() {
        QSslConfiguration::setDefaultConfiguration(_original);
        const QString url = _server.url("/releases.json");
        const auto fetched =
            on_pool([url] { return fetch_release_catalog(url, {}, {}, {}, test_trusted_keys()); });
        QVERIFY(fetched);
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
