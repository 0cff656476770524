/*
 * Finds the repository's test release key files and signs documents with the built signing tool,
 * run as a child process. test_trusted_keys pairs the test key ID with the text of a public key
 * file, and sign_with_tool returns the signature file the tool leaves beside the document.
 */
#include "support/release_signing.h"

#include "support/test_support.h"

#include <QProcess>

namespace tarnis::test {

QString test_release_private_key_file() {
    return QStringLiteral(TARNIS_FIXTURES_DIR "/keys/release-test.key.pem");
}

QString test_release_public_key_file() {
    return QStringLiteral(TARNIS_FIXTURES_DIR "/keys/release-test.pub.pem");
}

QString test_release_pkcs1_public_key_file() {
    return QStringLiteral(TARNIS_FIXTURES_DIR "/keys/release-test.rsa-pub.pem");
}

TrustedKeys test_trusted_keys(const QString& public_key_file) {
    return {{TEST_RELEASE_KEY_ID, QString::fromLatin1(read_bytes(public_key_file))}};
}

QByteArray sign_with_tool(const QString& document_path, QString* error) {
    QProcess tool;
    tool.start(QStringLiteral(TARNIS_BIN_DIR "/tarnis-release-sign"),
               {QStringLiteral("--key"), test_release_private_key_file(), QStringLiteral("--key-id"),
                TEST_RELEASE_KEY_ID, document_path});
    const bool finished = tool.waitForFinished(60000);
    // A tool that times out after 60 s, crashes or exits non-zero gives an empty result, so a
    // caller without an error pointer can still tell the failure apart from a signature.
    if (!finished || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0) {
        if (error) {
            *error = QStringLiteral("signing tool failed: %1 %2")
                         .arg(tool.errorString(), QString::fromLocal8Bit(tool.readAllStandardError()));
        }
        return {};
    }
    // read_bytes gives an empty array when the tool exited cleanly but left no readable ".sig"
    // file.
    return read_bytes(document_path + QStringLiteral(".sig"));
}

} // namespace tarnis::test
