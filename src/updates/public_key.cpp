/*
 * Turns a PEM text into the modulus and public exponent of an RSA key. `_pem_to_der` gathers the
 * Base64 body lines and the label of the first BEGIN line, and `_decode_base64` filters and
 * strictly decodes that body. `_read_asn1` reads one DER tag-length-value at a time and returns
 * the offset just past it, so callers walk sibling elements by feeding `next_offset` back in.
 * `_parse_public_key` chains these calls: under the label "RSA PUBLIC KEY" the outer SEQUENCE
 * holds the two INTEGERs directly; otherwise it steps over the algorithm element, unwraps the BIT
 * STRING and reads the inner SEQUENCE.
 */
#include "updates/public_key.h"

#include <QStringList>

namespace tarnis {

namespace {

// '=' is kept so that padding survives the filter and is checked by the decoder.
bool is_base64_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

// DER INTEGERs carry a leading zero byte when the top bit would otherwise read as a sign, so 00 C3
// ... becomes C3 ...; an all-zero value becomes empty.
QByteArray without_leading_zero_bytes(const QByteArray& value) {
    qsizetype first = 0;
    while (first < value.size() && value.at(first) == '\0') {
        ++first;
    }
    return value.mid(first);
}

// Writes the message only when the caller passed a target, and always returns no value so callers
// can return the call directly.
std::optional<RsaPublicKey> fail(QString* error, const QString& message) {
    if (error) {
        *error = message;
    }
    return std::nullopt;
}

} // namespace

std::optional<QByteArray> _decode_base64(QByteArrayView text) {
    QByteArray alphabet_only;
    alphabet_only.reserve(text.size());
    for (const char c : text) {
        if (is_base64_character(c)) {
            alphabet_only.append(c);
        }
    }
    // Qt accepts a missing padding; the signature format requires it.
    if (alphabet_only.size() % 4 != 0) {
        return std::nullopt;
    }
    // With AbortOnBase64DecodingErrors, a decoding error gives a false result rather than partial
    // bytes.
    auto decoded = QByteArray::fromBase64Encoding(alphabet_only, QByteArray::Base64Encoding |
                                                                     QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        return std::nullopt;
    }
    return decoded.decoded;
}

std::optional<PemDocument> _pem_to_der(const QString& pem) {
    PemDocument document;
    bool have_label = false;
    QByteArray body;
    const QStringList lines = pem.split(QLatin1Char('\n'));
    for (const QString& raw_line : lines) {
        const QString line = raw_line.trimmed();
        if (line.isEmpty()) {
            continue;
        }
        // Every line starting with five dashes is a boundary and never reaches the body; only the
        // first well-formed BEGIN line sets the label, so an END line or a second BEGIN is
        // ignored.
        if (line.startsWith(QLatin1String("-----"))) {
            if (!have_label && line.startsWith(QLatin1String("-----BEGIN ")) &&
                line.endsWith(QLatin1String("-----")) && line.size() >= 16) {
                // Example: "-----BEGIN PUBLIC KEY-----" has 26 characters; mid(11, 10) skips
                // "-----BEGIN " (11) and the closing dashes (5), giving "PUBLIC KEY". The minimum
                // size of 16 = 11 + 5 keeps the count from going negative.
                document.label = line.mid(11, line.size() - 16);
                have_label = true;
            }
            continue;
        }
        body.append(line.toLatin1());
    }
    std::optional<QByteArray> der = _decode_base64(body);
    if (!der) {
        return std::nullopt;
    }
    document.der = *der;
    return document;
}

std::optional<Asn1Element> _read_asn1(const QByteArray& data, qsizetype offset) {
    // At least the tag byte and the first length byte must be present.
    if (offset < 0 || offset + 2 > data.size()) {
        return std::nullopt;
    }
    Asn1Element element;
    element.tag = static_cast<unsigned char>(data.at(offset));
    const auto first_length = static_cast<unsigned char>(data.at(offset + 1));
    qsizetype pos = offset + 2;
    qsizetype length = first_length;
    // Long form: the low seven bits give the number of length bytes, e.g. 82 01 0A means two bytes
    // and a length of 0x010A = 266. A lone 0x80 gives zero bytes and a length of 0.
    if (first_length & 0x80) {
        const int count = first_length & 0x7f;
        if (pos + count > data.size()) {
            return std::nullopt;
        }
        length = 0;
        for (int i = 0; i < count; ++i) {
            // Anything longer than the data is malformed anyway; stopping early keeps the sum small.
            if (length > data.size()) {
                return std::nullopt;
            }
            length = length * 256 + static_cast<unsigned char>(data.at(pos + i));
        }
        pos += count;
    }
    // Written as a subtraction so that `pos + length` cannot overflow.
    if (length > data.size() - pos) {
        return std::nullopt;
    }
    element.value = data.mid(pos, length);
    element.next_offset = pos + length;
    return element;
}

std::optional<RsaPublicKey> _parse_public_key(const QString& pem, QString* error) {
    const std::optional<PemDocument> document = _pem_to_der(pem);
    if (!document) {
        return fail(error, INVALID_PUBLIC_KEY);
    }
    const std::optional<Asn1Element> outer = _read_asn1(document->der, 0);
    // 0x30 is the SEQUENCE tag.
    if (!outer || outer->tag != 0x30) {
        return fail(error, INVALID_PUBLIC_KEY);
    }

    QByteArray rsa_key;
    if (document->label == u"RSA PUBLIC KEY") {
        rsa_key = outer->value;
    } else {
        // The algorithm identifier's tag and content are not checked; only its length is used, to
        // find the element after it.
        const std::optional<Asn1Element> algorithm = _read_asn1(outer->value, 0);
        if (!algorithm) {
            return fail(error, INVALID_SUBJECT_PUBLIC_KEY);
        }
        const std::optional<Asn1Element> bits = _read_asn1(outer->value, algorithm->next_offset);
        // 0x03 is the BIT STRING tag; its first content byte is the count of unused bits in the
        // last byte.
        if (!bits || bits->tag != 0x03 || bits->value.isEmpty()) {
            return fail(error, INVALID_SUBJECT_PUBLIC_KEY);
        }
        if (bits->value.at(0) != '\0') {
            return fail(error, UNSUPPORTED_PUBLIC_KEY_BIT_STRING);
        }
        // Offset 1 skips the unused-bits byte.
        const std::optional<Asn1Element> sequence = _read_asn1(bits->value, 1);
        if (!sequence || sequence->tag != 0x30) {
            return fail(error, INVALID_RSA_PUBLIC_KEY);
        }
        rsa_key = sequence->value;
    }

    const std::optional<Asn1Element> modulus = _read_asn1(rsa_key, 0);
    // 0x02 is the INTEGER tag; any elements after the exponent are ignored.
    if (!modulus || modulus->tag != 0x02) {
        return fail(error, INVALID_RSA_MODULUS);
    }
    const std::optional<Asn1Element> exponent = _read_asn1(rsa_key, modulus->next_offset);
    if (!exponent || exponent->tag != 0x02) {
        return fail(error, INVALID_RSA_EXPONENT);
    }
    return RsaPublicKey{without_leading_zero_bytes(modulus->value),
                        without_leading_zero_bytes(exponent->value)};
}

} // namespace tarnis
