// Configures the project in throw-away build folders and checks which release signing key a build may
// trust: a packaged build refuses the repository's test key (its private half is public) unless the
// builder asks for a test package, and every build that trusts the test key says so in its package
// version. Registered with CTest by packaging/CMakeLists.txt.
#include "support/cmake_configure.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>

namespace {

using tarnis::test::Configure;

// A fresh RSA public key in PEM, standing in for a vendor's release signing key.
QByteArray vendor_public_key_pem() {
    // EVP_RSA_gen(2048) makes a new 2048-bit key pair. The unique_ptr deleters free the key and
    // the memory BIO on every return path.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    // Any failure gives an empty array, which initTestCase rejects.
    if (!key || !bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) {
        return {};
    }
    // BIO_get_mem_data points data into the BIO's own buffer. The QByteArray copies it before the
    // BIO is freed on return.
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, static_cast<int>(size));
}

} // namespace

// _vendor_key holds a fresh public key. _test_key_copy holds the test key's exact bytes under
// another file name, so a check that went by file name alone would miss it.
class ReleaseKeyConfigureTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    QString _vendor_key;
    QString _test_key_copy;

    // Tests and benchmarks are always switched off first, and the row's options follow, so a row
    // can still override them.
    Configure configure(const QString& build, const QStringList& options) {
        return tarnis::test::configure_cmake(
            QStringLiteral(TARNIS_CMAKE_COMMAND), QStringLiteral(TARNIS_CMAKE_GENERATOR), QStringLiteral(TARNIS_SOURCE_DIR),
            build,
            QStringList{QStringLiteral("-DTARNIS_BUILD_TESTS=OFF"), QStringLiteral("-DTARNIS_BUILD_BENCH=OFF")} + options);
    }

    // The Debian package version the configured build would give its package.
    static QString package_version(const QString& build) {
        // Reads the quoted CPACK_PACKAGE_VERSION value that CMake wrote. It returns an empty
        // string when the file or the setting is missing.
        const QString config = QString::fromUtf8(tarnis::test::read_bytes(build + QStringLiteral("/CPackConfig.cmake")));
        const QRegularExpressionMatch match =
            QRegularExpression(QStringLiteral("set\\(CPACK_PACKAGE_VERSION \"([^\"]*)\"\\)")).match(config);
        return match.hasMatch() ? match.captured(1) : QString();
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(_dir.isValid());
        const QByteArray vendor = vendor_public_key_pem();
        QVERIFY(!vendor.isEmpty());
        _vendor_key = _dir.filePath(QStringLiteral("vendor.pub.pem"));
        tarnis::test::write_bytes(_vendor_key, vendor);
        _test_key_copy = _dir.filePath(QStringLiteral("renamed.pub.pem"));
        tarnis::test::write_bytes(_test_key_copy, tarnis::test::read_bytes(QStringLiteral(TARNIS_FIXTURES_DIR) +
                                                                           QStringLiteral("/keys/release-test.pub.pem")));
    }

    // The three packaged rows that must fail cover the default test key, the test key's bytes
    // under a vendor id and file name, and a vendor key file under the default key id. Together
    // they show that both the key and its id are checked.
    void trusted_key_by_build_kind_data() {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<bool>("configures");
        QTest::addColumn<bool>("test_key_version");

        const QString vendor_id = QStringLiteral("-DTARNIS_RELEASE_KEY_ID=vendor-2027");
        const QString packaged = QStringLiteral("-DTARNIS_PACKAGED_BUILD=ON");
        QTest::newRow("packaged, default test key") << QStringList{packaged} << false << false;
        QTest::newRow("packaged, test key under another file name")
            << QStringList{packaged, vendor_id, QStringLiteral("-DTARNIS_RELEASE_PUBLIC_KEY_FILE=") + _test_key_copy}
            << false << false;
        QTest::newRow("packaged, vendor key file under the test key id")
            << QStringList{packaged, QStringLiteral("-DTARNIS_RELEASE_PUBLIC_KEY_FILE=") + _vendor_key} << false << false;
        QTest::newRow("packaged, vendor key")
            << QStringList{packaged, vendor_id, QStringLiteral("-DTARNIS_RELEASE_PUBLIC_KEY_FILE=") + _vendor_key}
            << true << false;
        QTest::newRow("packaged test package, test key")
            << QStringList{packaged, QStringLiteral("-DTARNIS_TEST_PACKAGE=ON")} << true << true;
        // A development build with no options is configured with the test key and marks its
        // version.
        QTest::newRow("development build, test key") << QStringList{} << true << true;
    }

    void trusted_key_by_build_kind() {
        QFETCH(QStringList, options);
        QFETCH(bool, configures);
        QFETCH(bool, test_key_version);

        // Each row gets its own build folder, so no cache from an earlier row carries its settings
        // over.
        QTemporaryDir build;
        QVERIFY(build.isValid());
        const Configure result = configure(build.path(), options);
        if (!configures) {
            // The failure message must name all three options a builder can set to get past it.
            QVERIFY2(result.code != 0, qPrintable(result.output));
            QVERIFY2(result.output.contains(QStringLiteral("A packaged build needs the vendor's release signing key")),
                     qPrintable(result.output));
            QVERIFY(result.output.contains(QStringLiteral("TARNIS_RELEASE_KEY_ID")));
            QVERIFY(result.output.contains(QStringLiteral("TARNIS_RELEASE_PUBLIC_KEY_FILE")));
            QVERIFY(result.output.contains(QStringLiteral("TARNIS_TEST_PACKAGE")));
            return;
        }
        QVERIFY2(result.code == 0, qPrintable(result.output));
        const QString version = package_version(build.path());
        QVERIFY2(!version.isEmpty(), "no package version in CPackConfig.cmake");
        // The version and the configure message must both mark the test key, or both must not.
        QCOMPARE(version.contains(QStringLiteral("testkey")), test_key_version);
        QCOMPARE(result.output.contains(QStringLiteral("trusted under the TEST key")), test_key_version);
    }
};

QTEST_GUILESS_MAIN(ReleaseKeyConfigureTest)
#include "tst_release_key_configure.moc"
