#pragma once

#include "updates/signature.h"

#include <QByteArray>
#include <QString>

namespace tarnis::test {

// The repository's test signing key (tests/fixtures/keys).
inline const QString TEST_RELEASE_KEY_ID = QStringLiteral("tarnis-release-test");
QString test_release_private_key_file();
QString test_release_public_key_file();       // SubjectPublicKeyInfo, "PUBLIC KEY"
QString test_release_pkcs1_public_key_file(); // PKCS #1, "RSA PUBLIC KEY"

// A trusted key table holding only the test key, in the given PEM file's form.
TrustedKeys test_trusted_keys(const QString& public_key_file = test_release_public_key_file());

// Runs the signing tool over `document_path` with the test key and returns the ".sig" file it
// wrote beside the document; empty (and `error` set) when the tool failed.
QByteArray sign_with_tool(const QString& document_path, QString* error = nullptr);

} // namespace tarnis::test
