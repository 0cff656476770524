// tarnis-release-sign: signs release documents for the release server.
//
//   tarnis-release-sign --key PRIVATE.pem --key-id ID [--sequence N] [--expires-at TIME | --valid-days N]
//                       DOCUMENT...
//
// Writes DOCUMENT.sig beside each document: a JSON object with "keyId", "algorithm" and "signature"
// (Base64 of the RSASSA-PKCS1-v1_5 SHA-256 signature over the document's bytes exactly as stored).
// With --sequence or an expiry, each document (a JSON object) first gets the members "sequence" and
// "expiresAt", which the manager reads to refuse a replayed older or an expired document.

#include "config/atomic_file.h"
#include "updates/document_freshness.h"
#include "updates/release_manifest.h"
#include "updates/signature.h"

#include <QCommandLineParser>
#include <QDateTime>
#include <QCoreApplication>
#include <QFile>

#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <optional>

using namespace tarnis;

namespace {

// Deleters that let unique_ptr free OpenSSL objects with OpenSSL's own functions on every return
// path.
struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using PrivateKey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Formats the earliest error waiting in this thread's OpenSSL error queue; with an empty queue it
// says the error is unknown.
QString openssl_error() {
    const unsigned long code = ERR_get_error();
    if (code == 0) {
        return QStringLiteral("unknown OpenSSL error");
    }
    char text[256];
    // ERR_error_string_n truncates to fit the buffer and always ends the text with a null byte.
    ERR_error_string_n(code, text, sizeof text);
    return QString::fromLatin1(text);
}

// Accepts only RSA private keys: a file that cannot be read, one that is not a PEM private key and
// a key of another type each set their own error and give a null key.
PrivateKey load_private_key(const QString& path, QString* error) {
    QString read_error;
    const QByteArray pem = read_file_bytes(path, &read_error);
    // Failure is told by a non-empty read_error, not by the returned bytes.
    if (!read_error.isEmpty()) {
        *error = read_error;
        return nullptr;
    }
    // A memory BIO reads pem in place, so pem must outlive bio; both are locals, and pem is
    // destroyed last.
    const std::unique_ptr<BIO, BioDeleter> bio(
        BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size())));
    PrivateKey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) {
        *error = QStringLiteral("%1: not a PEM private key (%2)").arg(path, openssl_error());
        return nullptr;
    }
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        *error = QStringLiteral("%1: not an RSA key").arg(path);
        return nullptr;
    }
    return key;
}

// Two calls: the first EVP_DigestSign, with a null buffer, reports the maximum signature size, the
// second writes the signature, and truncate keeps only the bytes written, e.g. 256 for a 2048-bit
// RSA key.
QByteArray sign(EVP_PKEY* key, const QByteArray& document, QString* error) {
    const std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    size_t size = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &size,
                       reinterpret_cast<const unsigned char*>(document.constData()),
                       static_cast<size_t>(document.size())) != 1) {
        *error = openssl_error();
        // An empty result means failure; callers test isEmpty, and error is set only then.
        return {};
    }
    QByteArray signature(static_cast<qsizetype>(size), '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(document.constData()),
                       static_cast<size_t>(document.size())) != 1) {
        *error = openssl_error();
        return {};
    }
    signature.truncate(static_cast<qsizetype>(size));
    return signature;
}

// The document with its freshness members set (replacing earlier ones, keeping the other members
// and their order); empty with `error` set when the document is not a JSON object.
QByteArray with_freshness(const QByteArray& document, const std::optional<qint64>& sequence,
                          const QDateTime& expires_at, QString* error) {
    // Parsing without exceptions gives a discarded value for invalid JSON; ordered_json keeps the
    // members in their stored order.
    nlohmann::ordered_json value = nlohmann::ordered_json::parse(document.constData(),
                                                                 document.constData() + document.size(), nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
        *error = QStringLiteral("is not a JSON object, so it cannot carry a sequence or an expiry");
        return {};
    }
    if (sequence) {
        // Assigning by key replaces an existing member in place, so signing again with a new
        // sequence leaves no duplicate.
        value[DOCUMENT_SEQUENCE_MEMBER] = *sequence;
    }
    if (expires_at.isValid()) {
        // Stored in UTC in ISO form, e.g. "2030-01-01T00:00:00Z".
        value[DOCUMENT_EXPIRES_AT_MEMBER] = expires_at.toUTC().toString(Qt::ISODate).toStdString();
    }
    // Written again with two-space indents and a final newline, so the bytes can differ from the
    // input even when no value changed; main therefore stores them before signing.
    return QByteArray::fromStdString(value.dump(2) + "\n");
}

// Prints the message with the tool's name to standard error and returns 1 as main's exit code.
int fail(const QString& message) {
    std::fprintf(stderr, "tarnis-release-sign: %s\n", qUtf8Printable(message));
    return 1;
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Writes DOCUMENT.sig, the detached signature file of a release document."));
    parser.addHelpOption();
    const QCommandLineOption key_option(
        QStringLiteral("key"), QStringLiteral("PEM file of the RSA private key."), QStringLiteral("file"));
    const QCommandLineOption key_id_option(QStringLiteral("key-id"),
                                           QStringLiteral("Key id the manager knows the public key by."),
                                           QStringLiteral("id"));
    const QCommandLineOption sequence_option(
        QStringLiteral("sequence"),
        QStringLiteral("Sequence number written into each document; raise it with every signing."),
        QStringLiteral("n"));
    const QCommandLineOption expires_option(
        QStringLiteral("expires-at"), QStringLiteral("Expiry time (ISO 8601) written into each document."),
        QStringLiteral("time"));
    const QCommandLineOption valid_days_option(
        QStringLiteral("valid-days"), QStringLiteral("Expiry this many days from now, written into each document."),
        QStringLiteral("days"));
    parser.addOption(key_option);
    parser.addOption(key_id_option);
    parser.addOption(sequence_option);
    parser.addOption(expires_option);
    parser.addOption(valid_days_option);
    parser.addPositionalArgument(QStringLiteral("document"), QStringLiteral("Documents to sign."),
                                 QStringLiteral("DOCUMENT..."));
    parser.process(app);

    const QStringList documents = parser.positionalArguments();
    const QString key_id = parser.value(key_id_option).trimmed();
    // key_id is trimmed first, so an --key-id of blanks only counts as missing.
    if (!parser.isSet(key_option) || key_id.isEmpty() || documents.isEmpty()) {
        return fail(QStringLiteral("--key, --key-id and at least one document are required (see --help)"));
    }
    std::optional<qint64> sequence;
    if (parser.isSet(sequence_option)) {
        bool ok = false;
        const qint64 value = parser.value(sequence_option).toLongLong(&ok);
        // 2^53 is 9007199254740992; up to there every whole number is exactly representable as a
        // double.
        if (!ok || value < 0 || value > (qint64(1) << 53)) {
            return fail(QStringLiteral("--sequence takes a whole number from 0 to 2^53"));
        }
        sequence = value;
    }
    if (parser.isSet(expires_option) && parser.isSet(valid_days_option)) {
        return fail(QStringLiteral("--expires-at and --valid-days exclude each other"));
    }
    QDateTime expires_at;
    if (parser.isSet(expires_option)) {
        const std::optional<QDateTime> parsed = parse_release_date(parser.value(expires_option));
        if (!parsed) {
            return fail(QStringLiteral("--expires-at takes an ISO 8601 date and time"));
        }
        expires_at = *parsed;
    } else if (parser.isSet(valid_days_option)) {
        bool ok = false;
        const int days = parser.value(valid_days_option).toInt(&ok);
        if (!ok || days <= 0) {
            return fail(QStringLiteral("--valid-days takes a whole number of days above 0"));
        }
        // Computed once before the loop, so every document signed in one run gets the same expiry,
        // e.g. --valid-days 30 gives 30 days after that moment in UTC.
        expires_at = QDateTime::currentDateTimeUtc().addDays(days);
    }
    QString error;
    // The key is loaded before any document is touched, so a bad key leaves every document as it
    // was.
    const PrivateKey key = load_private_key(parser.value(key_option), &error);
    if (!key) {
        return fail(error);
    }

    // Documents are handled in order and the first error ends the tool: earlier documents stay
    // rewritten and signed, later ones untouched.
    for (const QString& path : documents) {
        QByteArray document = read_file_bytes(path, &error);
        if (!error.isEmpty()) {
            return fail(error);
        }
        if (sequence || expires_at.isValid()) {
            document = with_freshness(document, sequence, expires_at, &error);
            // An empty result can only mean the not-an-object case, since a dumped object ends in
            // a newline and is never empty.
            if (document.isEmpty()) {
                return fail(QStringLiteral("%1: %2").arg(path, error));
            }
            // The document is signed exactly as it is stored.
            error = write_file_atomically(path, document);
            if (!error.isEmpty()) {
                return fail(error);
            }
        }
        // The document is already stored with its new freshness members at this point, so if
        // signing fails it has no matching new .sig.
        const QByteArray signature = sign(key.get(), document, &error);
        if (signature.isEmpty()) {
            return fail(QStringLiteral("%1: cannot sign: %2").arg(path, error));
        }
        // The .sig members keep the order keyId, algorithm, signature; a 256-byte signature
        // becomes 344 Base64 characters.
        nlohmann::ordered_json file;
        file["keyId"] = key_id.toStdString();
        file["algorithm"] = RELEASE_SIGNATURE_ALGORITHM.toStdString();
        file["signature"] = signature.toBase64().toStdString();
        // The signature file is the document path with ".sig" appended, so releases.json gives
        // releases.json.sig; it is replaced atomically.
        const QString sig_path = path + QStringLiteral(".sig");
        error = write_file_atomically(sig_path, QByteArray::fromStdString(file.dump(2) + "\n"));
        if (!error.isEmpty()) {
            return fail(error);
        }
        std::printf("%s\n", qUtf8Printable(sig_path));
    }
    // Exit code 0 only after every document has been signed and its .sig written.
    return 0;
}
