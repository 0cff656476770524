#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace tarnis {

inline const QString INVALID_PUBLIC_KEY = QStringLiteral("Invalid public key");
inline const QString INVALID_SUBJECT_PUBLIC_KEY = QStringLiteral("Invalid subject public key");
inline const QString UNSUPPORTED_PUBLIC_KEY_BIT_STRING = QStringLiteral("Unsupported public key bit string");
inline const QString INVALID_RSA_PUBLIC_KEY = QStringLiteral("Invalid RSA public key");
inline const QString INVALID_RSA_MODULUS = QStringLiteral("Invalid RSA modulus");
inline const QString INVALID_RSA_EXPONENT = QStringLiteral("Invalid RSA exponent");

// Standard Base64 with padding; characters outside the alphabet (line breaks, spaces) are skipped.
// Text that does not decode, such as wrong padding, gives no value.
std::optional<QByteArray> _decode_base64(QByteArrayView text);

struct PemDocument {
    QString label; // the text after "BEGIN " of the first boundary line, empty without one
    QByteArray der;
};

// The label and the decoded body of a PEM text; no value when the body is not Base64.
std::optional<PemDocument> _pem_to_der(const QString& pem);

struct Asn1Element {
    int tag = 0;
    QByteArray value;
    qsizetype next_offset = 0;
};

// The DER element at `offset` (single-byte tag, short or long length form); no value when the tag,
// the length or the value runs past the end of the data.
std::optional<Asn1Element> _read_asn1(const QByteArray& data, qsizetype offset);

// Modulus and public exponent as unsigned big-endian bytes without leading zero bytes.
struct RsaPublicKey {
    QByteArray modulus;
    QByteArray exponent;
};

// Reads an RSA public key from PEM: SubjectPublicKeyInfo, or PKCS #1 under the label "RSA PUBLIC
// KEY". On a defect `error` receives one of the key messages above.
std::optional<RsaPublicKey> _parse_public_key(const QString& pem, QString* error = nullptr);

} // namespace tarnis
