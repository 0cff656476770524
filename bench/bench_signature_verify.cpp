// Signature checks per second for release documents with a 4096-bit RSA key: the manager's own
// verification (PEM parsed anew, Base64 decoded, the encoded message compared whole) against
// OpenSSL's EVP_DigestVerify on the same key, signature and document, in the same run.
#include "updates/signature.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

using namespace tarnis;

namespace {

// Length of one timed round of verifications, in milliseconds.
constexpr qint64 ROUND_MS = 1500;
constexpr int ROUNDS = 3;
// The most OpenSSL may outpace the manager's verification while still meeting the target.
constexpr double TARGET_RATIO = 1.5;

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// BIO_get_mem_data points into the BIO's own buffer. QByteArray copies it, so the copy stays valid
// after BIO_free.
QByteArray public_key_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    QByteArray pem(data, size);
    BIO_free(bio);
    return pem;
}

QByteArray sign(EVP_PKEY* key, const QByteArray& document) {
    const std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    // The maximum signature size for the key, 512 bytes for 4096 bits. EVP_DigestSign stores the
    // actual length back into size, and truncate trims to it.
    size_t size = static_cast<size_t>(EVP_PKEY_get_size(key));
    QByteArray signature(static_cast<qsizetype>(size), '\0');
    EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key);
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                   reinterpret_cast<const unsigned char*>(document.constData()),
                   static_cast<size_t>(document.size()));
    signature.truncate(static_cast<qsizetype>(size));
    return signature;
}

// True only when both setup and verification return 1. Other return values, including error codes,
// count as failure.
bool openssl_verify(EVP_PKEY* key, const QByteArray& document, const QByteArray& signature) {
    const std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
           EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                            static_cast<size_t>(signature.size()),
                            reinterpret_cast<const unsigned char*>(document.constData()),
                            static_cast<size_t>(document.size())) == 1;
}

// Verifications per second over one round; -1 when a verification failed.
double per_second(const std::function<bool()>& verify) {
    QElapsedTimer clock;
    clock.start();
    qint64 count = 0;
    // The clock is checked before each call, so the last call may run past ROUND_MS. Dividing by
    // the measured elapsed time accounts for that: 3000 verifications in 1500 ms give 2000 per
    // second.
    while (clock.elapsed() < ROUND_MS) {
        if (!verify()) {
            // A single failed verification ends the round with -1, so a wrong result can never
            // look fast.
            return -1;
        }
        ++count;
    }
    return static_cast<double>(count) * 1000.0 / static_cast<double>(clock.elapsed());
}

} // namespace

int main() {
    std::printf("generating a 4096-bit RSA key...\n");
    const Pkey key(EVP_RSA_gen(4096));
    if (!key) {
        std::printf("key generation failed\n");
        return 1;
    }
    const QString key_id = QStringLiteral("bench-key");
    const QByteArray pem = public_key_pem(key.get());
    // The manager's check is given the key only as PEM text under this id, so it parses the key
    // itself.
    const TrustedKeys keys{{key_id, QString::fromLatin1(pem)}};

    bool all_met = true;
    // Two document sizes show how the cost grows with the SHA-256 hashing of the document.
    for (const qsizetype size : {qsizetype(4 * 1024), qsizetype(256 * 1024)}) {
        QByteArray document(size, '\0');
        for (qsizetype i = 0; i < size; ++i) {
            // The 21-character JSON line is repeated to fill the document; i % 21 cycles through
            // it whole.
            document[i] = static_cast<char>("{\"version\": \"1.4.0\"}\n"[i % 21]);
        }
        const QByteArray signature = sign(key.get(), document);
        const QString signature_base64 = QString::fromLatin1(signature.toBase64());
        // Built from the same signature and the same key id, so the whole-file check verifies
        // exactly what the raw check does.
        const QByteArray signature_file =
            "{\"keyId\": \"bench-key\", \"algorithm\": \"RSASSA-PKCS1-v1_5-SHA256\", "
            "\"signature\": \"" +
            signature.toBase64() + "\"}";

        double ours = 0;
        double whole_file = 0;
        double openssl = 0;
        double openssl_with_pem = 0;
        for (int round = 0; round < ROUNDS; ++round) {
            // Each figure keeps the best of ROUNDS rounds, which lessens the effect of a busy
            // machine.
            ours =
                std::max(ours, per_second([&] {
                             return _verify_raw_signature(document, signature_base64, key_id, nullptr, keys);
                         }));
            whole_file =
                std::max(whole_file, per_second([&] {
                             // _verify_manifest_signature is treated as successful when it returns
                             // an empty result.
                             return _verify_manifest_signature(document, signature_file, keys).isEmpty();
                         }));
            openssl =
                std::max(openssl, per_second([&] { return openssl_verify(key.get(), document, signature); }));
            openssl_with_pem =
                std::max(openssl_with_pem, per_second([&] {
                             // A fresh parse of the PEM on each call, making this OpenSSL figure
                             // comparable to the manager, which also parses the PEM every time.
                             BIO* bio = BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size()));
                             const Pkey parsed(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
                             BIO_free(bio);
                             return parsed && openssl_verify(parsed.get(), document, signature);
                         }));
        }
        // A figure of 0 or less means that a verification failed in some round.
        if (ours <= 0 || whole_file <= 0 || openssl <= 0 || openssl_with_pem <= 0) {
            std::printf("a verification failed\n");
            return 1;
        }
        // How many times faster OpenSSL is than the manager. For example, 1500/s against 1000/s
        // gives 1.5, which just meets the target.
        const double ratio = openssl / ours;
        all_met = all_met && ratio <= TARGET_RATIO;
        std::printf("document %6lld B: manager %8.0f/s (signature file %8.0f/s), EVP_DigestVerify %8.0f/s "
                    "(PEM parsed each time %8.0f/s); OpenSSL is %.2fx faster, target <= %.1fx: %s\n",
                    static_cast<long long>(size), ours, whole_file, openssl, openssl_with_pem, ratio,
                    TARGET_RATIO, ratio <= TARGET_RATIO ? "met" : "MISSED");
    }
    // Exit code 2 means a missed target; exit code 1 is kept for key generation or verification
    // failures.
    return all_met ? 0 : 2;
}
