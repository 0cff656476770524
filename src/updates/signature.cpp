/*
 * Checks a detached RSASSA-PKCS1-v1_5 SHA-256 signature over a release document.
 * `_verify_manifest_signature` strips one byte-order mark from the signature file, parses it as a
 * JSON object, and reads `keyId`, `signature` and `algorithm` through `member_text`. It then hands
 * the document bytes to `_verify_raw_signature`. That function looks up the PEM key by id, decodes
 * the Base64 signature, and computes s^e mod n with OpenSSL big numbers. It accepts only when the
 * whole decoded block equals the block rebuilt from the document's SHA-256 digest.
 */
#include "updates/signature.h"

#include "updates/public_key.h"

#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>

namespace tarnis {

namespace {

using json = nlohmann::json;

constexpr qsizetype SHA256_SIZE = 32;
// Fewest 0xFF padding bytes accepted; with the 19-byte prefix, 32-byte digest and 3 marker bytes,
// a modulus shorter than 62 bytes is refused.
constexpr qsizetype MINIMUM_PADDING = 8;
constexpr QByteArrayView UTF8_BOM("\xEF\xBB\xBF");

struct BnDeleter {
    void operator()(BIGNUM* n) const { BN_free(n); }
};
struct BnCtxDeleter {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bignum = std::unique_ptr<BIGNUM, BnDeleter>;

// Reads the bytes as a big-endian unsigned number; an allocation failure yields a null pointer,
// which the caller checks before any arithmetic.
Bignum to_bignum(const QByteArray& bytes) {
    return Bignum(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.constData()),
                            static_cast<int>(bytes.size()), nullptr));
}

// An empty result means the digest failed; `_verify_raw_signature` treats that as a mismatch.
QByteArray sha256(const QByteArray& data) {
    QByteArray digest(SHA256_SIZE, '\0');
    unsigned int size = 0;
    if (EVP_Digest(data.constData(), static_cast<size_t>(data.size()),
                   reinterpret_cast<unsigned char*>(digest.data()), &size, EVP_sha256(), nullptr) != 1 ||
        size != SHA256_SIZE) {
        return {};
    }
    return digest;
}

// A member as text: missing, null, false, zero and empty values count as empty.
QString member_text(const json& object, const char* name) {
    // Other scalars and non-empty arrays or objects become their JSON text, so the number 5 gives
    // "5" and true gives "true".
    const auto it = object.find(name);
    if (it == object.end()) {
        return {};
    }
    const json& value = *it;
    if (value.is_string()) {
        return QString::fromStdString(value.get<std::string>()).trimmed();
    }
    if (value.is_null() || (value.is_boolean() && !value.get<bool>()) || (value.is_number() && value == 0) ||
        (value.is_structured() && value.empty())) {
        return {};
    }
    return QString::fromStdString(value.dump()).trimmed();
}

} // namespace

const QByteArray& RSA_SHA256_DIGEST_INFO_PREFIX() {
    static const QByteArray prefix = QByteArray::fromHex("3031300d060960864801650304020105000420");
    return prefix;
}

bool _verify_raw_signature(const QByteArray& document, const QString& signature_base64, const QString& key_id,
                           QString* failure, const TrustedKeys& keys) {
    // An unknown key id leaves `failure` untouched, so the caller reports the generic
    // invalid-signature message.
    const auto key_entry = keys.constFind(key_id);
    if (key_entry == keys.constEnd()) {
        return false;
    }
    QString key_error;
    const std::optional<RsaPublicKey> key = _parse_public_key(key_entry.value(), &key_error);
    if (!key) {
        if (failure) {
            *failure = key_error;
        }
        return false;
    }
    const std::optional<QByteArray> signature = _decode_base64(signature_base64.toLatin1());
    if (!signature) {
        if (failure) {
            *failure = SIGNATURE_NOT_BASE64;
        }
        return false;
    }

    // The signature must be exactly as many bytes as the modulus; the block compared below has
    // that same length.
    const qsizetype k = key->modulus.size();
    if (signature->size() != k) {
        return false;
    }
    // For a 256-byte modulus: 256 - 19 - 32 - 3 = 202 bytes of 0xFF between the 0x00 0x01 head and
    // the 0x00 separator.
    const qsizetype padding = k - RSA_SHA256_DIGEST_INFO_PREFIX().size() - SHA256_SIZE - 3;
    if (padding < MINIMUM_PADDING) {
        return false;
    }
    const Bignum n = to_bignum(key->modulus);
    const Bignum e = to_bignum(key->exponent);
    const Bignum s = to_bignum(*signature);
    const Bignum m(BN_new());
    const std::unique_ptr<BN_CTX, BnCtxDeleter> ctx(BN_CTX_new());
    if (!n || !e || !s || !m || !ctx) {
        return false;
    }
    // A signature value not below the modulus is refused before exponentiation.
    if (BN_cmp(s.get(), n.get()) >= 0) {
        return false;
    }
    if (BN_mod_exp(m.get(), s.get(), e.get(), n.get(), ctx.get()) != 1) {
        return false;
    }
    // Left-pads with zeros to k bytes, so the leading 0x00 of a valid block survives the
    // conversion; a result that does not fit returns -1.
    QByteArray encoded(k, '\0');
    if (BN_bn2binpad(m.get(), reinterpret_cast<unsigned char*>(encoded.data()), static_cast<int>(k)) !=
        static_cast<int>(k)) {
        return false;
    }

    const QByteArray digest = sha256(document);
    if (digest.isEmpty()) {
        return false;
    }
    QByteArray expected;
    expected.reserve(k);
    // The expected block is rebuilt in full and compared byte for byte, so any deviation in
    // padding, prefix or digest fails; the decoded block is never parsed.
    expected.append('\x00').append('\x01').append(padding, '\xff').append('\x00');
    expected.append(RSA_SHA256_DIGEST_INFO_PREFIX()).append(digest);
    return encoded == expected;
}

QString _verify_manifest_signature(const QByteArray& document, const QByteArray& signature_file,
                                   const TrustedKeys& keys) {
    QByteArrayView text(signature_file);
    if (text.startsWith(UTF8_BOM)) {
        text = text.sliced(UTF8_BOM.size());
    }
    // One mark is skipped; the JSON reader would quietly skip a second one as well.
    if (text.startsWith(UTF8_BOM)) {
        return SIGNATURE_UNREADABLE;
    }
    // Parses without exceptions; malformed input comes back as a discarded value.
    const json parsed = json::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_discarded()) {
        return SIGNATURE_UNREADABLE;
    }
    if (!parsed.is_object()) {
        return SIGNATURE_NOT_OBJECT;
    }
    const QString key_id = member_text(parsed, "keyId");
    const QString signature = member_text(parsed, "signature");
    const QString algorithm = member_text(parsed, "algorithm");
    // A missing algorithm is accepted; only a named algorithm other than the supported one is
    // refused.
    if (!algorithm.isEmpty() && algorithm != RELEASE_SIGNATURE_ALGORITHM) {
        return SIGNATURE_UNSUPPORTED_ALGORITHM;
    }
    if (key_id.isEmpty() || signature.isEmpty()) {
        return SIGNATURE_INCOMPLETE;
    }
    QString failure;
    if (!_verify_raw_signature(document, signature, key_id, &failure, keys)) {
        // A key or Base64 problem reported by the raw check wins over the generic invalid message.
        return failure.isEmpty() ? SIGNATURE_INVALID : failure;
    }
    return {};
}

} // namespace tarnis
