#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

namespace tarnis {

// Key id to PEM text of a public key that release documents may be signed with.
using TrustedKeys = QMap<QString, QString>;

// The keys this build trusts, set at build time (TARNIS_RELEASE_KEY_ID and
// TARNIS_RELEASE_PUBLIC_KEY_FILE), so that a vendor build names its own key without a code change.
const TrustedKeys& TRUSTED_RELEASE_MANIFEST_PUBLIC_KEYS();

// DER prefix of the SHA-256 DigestInfo (RFC 8017, section 9.2, note 1).
const QByteArray& RSA_SHA256_DIGEST_INFO_PREFIX();

inline const QString RELEASE_SIGNATURE_ALGORITHM = QStringLiteral("RSASSA-PKCS1-v1_5-SHA256");

inline const QString SIGNATURE_UNREADABLE = QStringLiteral("Update manifest signature could not be read.");
inline const QString SIGNATURE_NOT_OBJECT =
    QStringLiteral("Update manifest signature must be a JSON object.");
inline const QString SIGNATURE_UNSUPPORTED_ALGORITHM =
    QStringLiteral("Update manifest signature uses an unsupported algorithm.");
inline const QString SIGNATURE_INCOMPLETE = QStringLiteral("Update manifest signature is incomplete.");
inline const QString SIGNATURE_INVALID = QStringLiteral("Update manifest signature is invalid.");
inline const QString SIGNATURE_NOT_BASE64 = QStringLiteral("Update manifest signature is not valid Base64.");

// Checks a detached signature file against the document's bytes exactly as received. Returns an
// empty text when the signature is valid, otherwise the reason.
QString _verify_manifest_signature(const QByteArray& document, const QByteArray& signature_file,
                                   const TrustedKeys& keys = TRUSTED_RELEASE_MANIFEST_PUBLIC_KEYS());

// RSASSA-PKCS1-v1_5 with SHA-256 (RFC 8017, section 8.2.2). False for an unknown key id or a
// signature that does not match; when the check cannot be made at all (a defective key, a signature
// that is not Base64) `failure` also receives the reason.
bool _verify_raw_signature(const QByteArray& document, const QString& signature_base64, const QString& key_id,
                           QString* failure = nullptr,
                           const TrustedKeys& keys = TRUSTED_RELEASE_MANIFEST_PUBLIC_KEYS());

} // namespace tarnis
