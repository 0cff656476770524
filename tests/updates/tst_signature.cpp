/*
 * Tests the release-manifest signature check from end to end. initTestCase runs first and signs a
 * JSON document, and a copy of it with a byte-order mark, using the signing tool. It stores the
 * document, the signature file, the Base64 signature and the OpenSSL private key in members that
 * the data functions and tests later read. The data-driven slots then cover several areas:
 * signature files that are malformed, PKCS #1 v1.5 encoded blocks signed through the raw RSA
 * private operation, and public keys in SPKI or PKCS #1 PEM form. Other slots cover the DER
 * element reader, PEM labels, the built-in trusted key and how a signature URL is derived. The
 * helpers in the anonymous namespace build DER and PEM by hand, so that defective keys can be
 * produced byte by byte.
 */
#include "support/release_signing.h"
#include "support/test_support.h"
#include "updates/http_fetch.h"
#include "updates/public_key.h"
#include "updates/signature.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>

using namespace tarnis;
using namespace tarnis::test;

namespace {

// The UTF-8 byte-order mark. Rows put it in front of documents and signature files to show that
// one mark before the signature JSON is accepted, two are not, and a mark on the document counts
// as signed content.
const QByteArray BOM = QByteArrayLiteral("\xEF\xBB\xBF");

// Compact serialization, so each row's signature file is a single line of JSON built from the
// object.
QByteArray json_bytes(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// A signature file object with all three members present. Rows then remove or replace single
// members to test each one on its own.
QJsonObject signature_object(const QString& key_id, const QString& signature) {
    return {{"keyId", key_id}, {"algorithm", RELEASE_SIGNATURE_ALGORITHM}, {"signature", signature}};
}

// Takes data by value, so the caller's array is left unchanged. XOR with 1 toggles the lowest bit:
// at index 0 of the document, '{' (0x7b) becomes 'z' (0x7a). index must lie inside data.
QByteArray with_byte_flipped(QByteArray data, qsizetype index) {
    data[index] = static_cast<char>(data.at(index) ^ 0x01);
    return data;
}

// DER element with a definite length in the shortest form.
QByteArray der(unsigned char tag, const QByteArray& content) {
    QByteArray out(1, static_cast<char>(tag));
    const qsizetype size = content.size();
    // Short form: a length below 128 fits in the one length byte. An empty content gives the two
    // bytes tag, 0.
    if (size < 0x80) {
        out.append(static_cast<char>(size));
    } else {
        QByteArray length;
        // Long form: the length's bytes go most significant first. For example, 500 content bytes
        // give length bytes 01 f4, so the header becomes tag, 0x82, 01, f4. This matches the "two
        // length bytes" row of reads_der_elements_data.
        for (qsizetype rest = size; rest > 0; rest >>= 8) {
            length.prepend(static_cast<char>(rest & 0xff));
        }
        out.append(static_cast<char>(0x80 | length.size())).append(length);
    }
    return out + content;
}

// Wraps the DER in BEGIN and END lines carrying the label, with the Base64 body broken into lines
// of 64 characters. Empty DER gives only the two boundary lines.
QString pem(const QString& label, const QByteArray& der_bytes) {
    QString text = QStringLiteral("-----BEGIN %1-----\n").arg(label);
    const QByteArray body = der_bytes.toBase64();
    for (qsizetype i = 0; i < body.size(); i += 64) {
        text += QString::fromLatin1(body.mid(i, 64)) + QLatin1Char('\n');
    }
    return text + QStringLiteral("-----END %1-----\n").arg(label);
}

// Lets std::unique_ptr release OpenSSL keys and contexts with their own free functions.
struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

// Parses the test private key from its PEM file, with no password callback. A parse failure leaves
// the pointer null, and initTestCase checks for that.
std::unique_ptr<EVP_PKEY, PkeyDeleter> load_test_private_key() {
    const QByteArray text = read_bytes(test_release_private_key_file());
    // A memory BIO reads text in place and does not copy it, so text must stay alive until
    // BIO_free below.
    BIO* bio = BIO_new_mem_buf(text.constData(), static_cast<int>(text.size()));
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return key;
}

// The raw RSA private operation on a chosen encoded message, to make signatures over encodings a
// signer would never produce.
QByteArray raw_private_operation(EVP_PKEY* key, const QByteArray& encoded) {
    // With RSA_NO_PADDING the caller must supply a block exactly as long as the key.
    // compares_the_whole_encoding checks for 512 bytes. Any failing step returns an empty array,
    // which fails that test's size check.
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new(key, nullptr));
    // size is the buffer capacity on the way in and the written length on the way out of
    // EVP_PKEY_sign.
    size_t size = static_cast<size_t>(EVP_PKEY_get_size(key));
    QByteArray out(static_cast<qsizetype>(size), '\0');
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
        EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size,
                      reinterpret_cast<const unsigned char*>(encoded.constData()),
                      static_cast<size_t>(encoded.size())) != 1) {
        return {};
    }
    return out;
}

QByteArray sha256(const QByteArray& data) {
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

// Builds 00 || block_type || padding bytes of 0xff || 00 || digest_info || tail. The total is 3 +
// padding + digest_info + tail bytes. For example, 458 padding bytes with a 51-byte digest info
// give 3 + 458 + 51 = 512.
QByteArray pkcs1_encoding(qsizetype padding, const QByteArray& digest_info, const QByteArray& tail = {},
                          char block_type = '\x01') {
    return QByteArray(1, '\0') + QByteArray(1, block_type) + QByteArray(padding, '\xff') +
           QByteArray(1, '\0') + digest_info + tail;
}

} // namespace

// Qt Test runs the private slots in the order they are declared, and feeds each slot the rows from
// the matching _data function. All fixture members are filled once, in initTestCase.
class SignatureTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A failing check here stops the whole run, because every later slot relies on the members set
    // below.
    void initTestCase() {
        QVERIFY(_dir.isValid());
        // These exact bytes, trailing newline included, are what gets signed. Rows that flip or
        // add a byte depend on that.
        _document = QByteArrayLiteral("{\"version\": \"1.4.0\", \"releaseZipUrl\": \"Release.zip\"}\n");
        _bom_document = BOM + _document;
        _document_path = _dir.filePath("lastBetaVersion.json");
        _bom_document_path = _dir.filePath("bom.json");
        write_bytes(_document_path, _document);
        write_bytes(_bom_document_path, _bom_document);
        QString error;
        // An empty result counts as failure, and error then explains why the tool could not sign.
        _signature_file = sign_with_tool(_document_path, &error);
        QVERIFY2(!_signature_file.isEmpty(), qPrintable(error));
        _bom_signature_file = sign_with_tool(_bom_document_path, &error);
        QVERIFY2(!_bom_signature_file.isEmpty(), qPrintable(error));
        const QJsonObject written = QJsonDocument::fromJson(_signature_file).object();
        QCOMPARE(written.value("keyId").toString(), TEST_RELEASE_KEY_ID);
        QCOMPARE(written.value("algorithm").toString(), RELEASE_SIGNATURE_ALGORITHM);
        _signature = written.value("signature").toString();
        // A 512-byte signature has the same length as the test key's modulus, which
        // accepts_both_public_key_forms checks.
        QCOMPARE(QByteArray::fromBase64(_signature.toLatin1()).size(), 512);
        _private_key = load_test_private_key();
        QVERIFY(_private_key);
    }

    // Each row holds a document, the bytes of a signature file and the expected message. An empty
    // message means the signature verified.
    void verifies_signature_files_data() {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<QByteArray>("signature_file");
        QTest::addColumn<QString>("message");

        const QByteArray signature_bytes = QByteArray::fromBase64(_signature.toLatin1());
        auto with = [&](const QJsonObject& object) { return json_bytes(object); };
        QJsonObject no_algorithm = signature_object(TEST_RELEASE_KEY_ID, _signature);
        no_algorithm.remove("algorithm");
        QJsonObject other_algorithm = signature_object(TEST_RELEASE_KEY_ID, _signature);
        // A different algorithm name must be refused, not ignored. The row with the key id removed
        // expects the same message, which shows the algorithm is checked before a key id is
        // required.
        other_algorithm.insert("algorithm", "RSASSA-PSS-SHA256");
        QJsonObject other_algorithm_no_key = other_algorithm;
        other_algorithm_no_key.remove("keyId");
        QJsonObject lower_case_algorithm = signature_object(TEST_RELEASE_KEY_ID, _signature);
        lower_case_algorithm.insert("algorithm", RELEASE_SIGNATURE_ALGORITHM.toLower());
        QJsonObject null_algorithm = signature_object(TEST_RELEASE_KEY_ID, _signature);
        null_algorithm.insert("algorithm", QJsonValue::Null);
        // Whitespace around every value plus an unknown member. The row expects success, so values
        // are trimmed and extra members are ignored.
        QJsonObject padded_values{{"keyId", QString(" " + TEST_RELEASE_KEY_ID + "\t")},
                                  {"signature", QString("\n" + _signature + " ")},
                                  {"algorithm", QString(" " + RELEASE_SIGNATURE_ALGORITHM)},
                                  {"comment", "ignored"}};
        // The 684-character Base64 signature (512 bytes) is rewrapped as eleven 60-character lines
        // and one 24-character line, each ending in CR LF.
        QString broken_lines;
        for (qsizetype i = 0; i < _signature.size(); i += 60) {
            broken_lines += _signature.mid(i, 60) + QStringLiteral("\r\n");
        }

        QTest::newRow("valid") << _document << _signature_file << QString();
        QTest::newRow("algorithm absent") << _document << with(no_algorithm) << QString();
        QTest::newRow("algorithm null") << _document << with(null_algorithm) << QString();
        QTest::newRow("values trimmed, other members ignored")
            << _document << with(padded_values) << QString();
        QTest::newRow("other algorithm")
            << _document << with(other_algorithm) << SIGNATURE_UNSUPPORTED_ALGORITHM;
        QTest::newRow("other algorithm before a missing key id")
            << _document << with(other_algorithm_no_key) << SIGNATURE_UNSUPPORTED_ALGORITHM;
        QTest::newRow("algorithm in other letter case")
            << _document << with(lower_case_algorithm) << SIGNATURE_UNSUPPORTED_ALGORITHM;
        QTest::newRow("JSON array")
            << _document
            << QJsonDocument(QJsonArray{signature_object(TEST_RELEASE_KEY_ID, _signature)}).toJson()
            << SIGNATURE_NOT_OBJECT;
        QTest::newRow("JSON text") << _document << QByteArray("\"signature\"") << SIGNATURE_NOT_OBJECT;
        QTest::newRow("JSON null") << _document << QByteArray("null") << SIGNATURE_NOT_OBJECT;
        QTest::newRow("not JSON") << _document << QByteArray("keyId=x signature=y") << SIGNATURE_UNREADABLE;
        QTest::newRow("empty file") << _document << QByteArray() << SIGNATURE_UNREADABLE;
        QTest::newRow("invalid UTF-8")
            << _document << QByteArray("{\"keyId\": \"\xff\"}") << SIGNATURE_UNREADABLE;
        // Only a single mark before the signature JSON is tolerated. A second one makes the file
        // unreadable.
        QTest::newRow("byte-order mark on the signature file")
            << _document << BOM + _signature_file << QString();
        QTest::newRow("two byte-order marks")
            << _document << BOM + BOM + _signature_file << SIGNATURE_UNREADABLE;
        QTest::newRow("byte-order mark on the document, signed with it")
            << _bom_document << _bom_signature_file << QString();
        // The document's mark is part of the signed bytes and is not stripped. Adding it or
        // removing it after signing therefore breaks the signature.
        QTest::newRow("byte-order mark added after signing")
            << _bom_document << _signature_file << SIGNATURE_INVALID;
        QTest::newRow("byte-order mark removed after signing")
            << _document << _bom_signature_file << SIGNATURE_INVALID;
        QTest::newRow("key id missing")
            << _document << with({{"signature", _signature}}) << SIGNATURE_INCOMPLETE;
        QTest::newRow("key id blank")
            << _document << with({{"keyId", "  "}, {"signature", _signature}}) << SIGNATURE_INCOMPLETE;
        // Values that are not strings count as missing, just like absent or blank ones.
        QTest::newRow("key id false")
            << _document << with({{"keyId", false}, {"signature", _signature}}) << SIGNATURE_INCOMPLETE;
        QTest::newRow("signature missing")
            << _document << with({{"keyId", TEST_RELEASE_KEY_ID}}) << SIGNATURE_INCOMPLETE;
        QTest::newRow("signature zero")
            << _document << with({{"keyId", TEST_RELEASE_KEY_ID}, {"signature", 0}}) << SIGNATURE_INCOMPLETE;
        QTest::newRow("one byte of the document changed")
            << with_byte_flipped(_document, 20) << _signature_file << SIGNATURE_INVALID;
        QTest::newRow("document with a byte more") << _document + ' ' << _signature_file << SIGNATURE_INVALID;
        QTest::newRow("one byte of the signature changed")
            << _document
            << with(signature_object(TEST_RELEASE_KEY_ID,
                                     QString::fromLatin1(with_byte_flipped(signature_bytes, 300).toBase64())))
            << SIGNATURE_INVALID;
        // A key id that is not in the trusted set gives SIGNATURE_INVALID, the same result as a
        // wrong signature, and not a message of its own.
        QTest::newRow("unknown key id")
            << _document << with(signature_object("tarnis-release-tesu", _signature)) << SIGNATURE_INVALID;
        // The upper-cased key id is not found, so key ids are not matched regardless of letter
        // case.
        QTest::newRow("key id in other letter case")
            << _document << with(signature_object(TEST_RELEASE_KEY_ID.toUpper(), _signature))
            << SIGNATURE_INVALID;
        QTest::newRow("Base64 broken over lines")
            << _document << with(signature_object(TEST_RELEASE_KEY_ID, broken_lines)) << QString();
        // Dropping the last character leaves 683 characters, which is not a multiple of four. This
        // is reported as not Base64 and not decoded leniently.
        QTest::newRow("Base64 with wrong padding")
            << _document << with(signature_object(TEST_RELEASE_KEY_ID, _signature.chopped(1)))
            << SIGNATURE_NOT_BASE64;
        // Signatures of 513 and 511 bytes are reported as invalid, because the length must equal
        // the modulus size.
        QTest::newRow("signature a byte long")
            << _document
            << with(signature_object(TEST_RELEASE_KEY_ID,
                                     QString::fromLatin1(QByteArray(signature_bytes + '\0').toBase64())))
            << SIGNATURE_INVALID;
        QTest::newRow("signature a byte short")
            << _document
            << with(signature_object(TEST_RELEASE_KEY_ID,
                                     QString::fromLatin1(signature_bytes.mid(1).toBase64())))
            << SIGNATURE_INVALID;
    }
    void verifies_signature_files() {
        QFETCH(QByteArray, document);
        QFETCH(QByteArray, signature_file);
        QFETCH(QString, message);
        // test_trusted_keys() supplies the trust set, so these rows do not depend on the key built
        // into the program.
        QCOMPARE(_verify_manifest_signature(document, signature_file, test_trusted_keys()), message);
    }

    void accepts_both_public_key_forms_data() {
        QTest::addColumn<QString>("key_file");
        QTest::newRow("SubjectPublicKeyInfo") << test_release_public_key_file();
        QTest::newRow("PKCS #1") << test_release_pkcs1_public_key_file();
    }
    void accepts_both_public_key_forms() {
        QFETCH(QString, key_file);
        // The same key in either PEM form must verify the real signature and reject the document
        // with its first byte flipped. This shows the parsed key is actually used.
        const TrustedKeys keys = test_trusted_keys(key_file);
        QCOMPARE(_verify_manifest_signature(_document, _signature_file, keys), QString());
        QCOMPARE(_verify_manifest_signature(with_byte_flipped(_document, 0), _signature_file, keys),
                 SIGNATURE_INVALID);

        QString error;
        // The parsed modulus is the bare 512 bytes with its top bit set, with no leading zero sign
        // byte kept. The exponent 01 00 01 is 65537.
        const std::optional<RsaPublicKey> key = _parse_public_key(keys.value(TEST_RELEASE_KEY_ID), &error);
        QVERIFY2(key, qPrintable(error));
        QCOMPARE(key->modulus.size(), 512);
        QVERIFY(static_cast<unsigned char>(key->modulus.at(0)) >= 0x80);
        QCOMPARE(key->exponent, QByteArray::fromHex("010001"));
    }

    // A signature whose first byte is zero (fixture made with the signing tool): whole, it verifies;
    // with the zero dropped, the number is the same but the length is not, and that is invalid.
    void leading_zero_signature() {
        const QByteArray document =
            read_bytes(QStringLiteral(TARNIS_FIXTURES_DIR "/signed/leading-zero.json"));
        const QByteArray signature_file =
            read_bytes(QStringLiteral(TARNIS_FIXTURES_DIR "/signed/leading-zero.json.sig"));
        const QString signature =
            QJsonDocument::fromJson(signature_file).object().value("signature").toString();
        const QByteArray bytes = QByteArray::fromBase64(signature.toLatin1());
        QCOMPARE(bytes.size(), 512);
        QCOMPARE(bytes.at(0), '\0');
        QCOMPARE(_verify_manifest_signature(document, signature_file, test_trusted_keys()), QString());
        // Without the leading zero, the signature is 511 bytes. The test expects it to be rejected
        // even though it is the same integer.
        QVERIFY(!_verify_raw_signature(document, QString::fromLatin1(bytes.mid(1).toBase64()),
                                       TEST_RELEASE_KEY_ID, nullptr, test_trusted_keys()));
    }

    // Encodings that a lenient reader of the decrypted block would accept: only the one exact
    // encoding verifies.
    void compares_the_whole_encoding_data() {
        QTest::addColumn<QByteArray>("encoded");
        QTest::addColumn<bool>("valid");
        // The prefix plus a 32-byte SHA-256 hash must total 51 bytes, so the prefix is 19 bytes.
        const QByteArray digest_info = RSA_SHA256_DIGEST_INFO_PREFIX() + sha256(_document);
        QCOMPARE(digest_info.size(), 51);
        // 458 padding bytes of 0xff. The other three bytes are the leading 00, the block type and
        // the 00 separator.
        const qsizetype padding = 512 - 51 - 3;
        QTest::newRow("exact encoding") << pkcs1_encoding(padding, digest_info) << true;
        // Four padding bytes give way to four trailing bytes, which keeps the total at 512, so
        // only the trailing bytes make the block differ.
        QTest::newRow("garbage after the digest")
            << pkcs1_encoding(padding - 4, digest_info, QByteArray("\x01\x02\x03\x04", 4)) << false;
        QTest::newRow("block type 2") << pkcs1_encoding(padding, digest_info, {}, '\x02') << false;
        QByteArray one_padding_byte_changed = pkcs1_encoding(padding, digest_info);
        // Index 100 lies within the 0xff run, which covers indices 2 through 459.
        one_padding_byte_changed[100] = '\xfe';
        QTest::newRow("a padding byte not 0xff") << one_padding_byte_changed << false;
        QTest::newRow("digest of other data")
            << pkcs1_encoding(padding, RSA_SHA256_DIGEST_INFO_PREFIX() + sha256("other")) << false;
        // This digest info is two bytes shorter than the expected 51, so two extra padding bytes
        // keep the block at 512.
        QTest::newRow("digest info without NULL parameters")
            << pkcs1_encoding(padding + 2, QByteArray::fromHex("302f300b0609608648016503040201") +
                                               QByteArray::fromHex("0420") + sha256(_document))
            << false;
    }
    void compares_the_whole_encoding() {
        QFETCH(QByteArray, encoded);
        QFETCH(bool, valid);
        QCOMPARE(encoded.size(), 512);
        // Signing the chosen block with the raw private operation means that verifying it recovers
        // exactly that block.
        const QByteArray signature = raw_private_operation(_private_key.get(), encoded);
        QCOMPARE(signature.size(), 512);
        QCOMPARE(_verify_raw_signature(_document, QString::fromLatin1(signature.toBase64()),
                                       TEST_RELEASE_KEY_ID, nullptr, test_trusted_keys()),
                 valid);
    }

    // Both values are 512 bytes long, so the length check passes. Rejection has to come from the
    // check that the signature is below the modulus: the modulus itself equals it, and all 0xff
    // bytes exceed it.
    void rejects_signatures_not_below_the_modulus() {
        const std::optional<RsaPublicKey> key =
            _parse_public_key(test_trusted_keys().value(TEST_RELEASE_KEY_ID));
        QVERIFY(key);
        for (const QByteArray& signature : {key->modulus, QByteArray(512, '\xff')}) {
            QVERIFY(!_verify_raw_signature(_document, QString::fromLatin1(signature.toBase64()),
                                           TEST_RELEASE_KEY_ID, nullptr, test_trusted_keys()));
        }
    }

    void reports_defective_keys_data() {
        QTest::addColumn<QString>("key_pem");
        QTest::addColumn<QString>("message");
        // The three parts come from the test public key: its whole SPKI DER, its algorithm element
        // and its inner PKCS #1 key.
        const QByteArray spki = std::get<1>(*_spki_parts());
        const QByteArray algorithm = std::get<0>(*_spki_parts());
        const QByteArray rsa_key = std::get<2>(*_spki_parts());
        // An integer holding 513 bytes (a zero, then 512 bytes of 0xc1). der() writes its header
        // as 02 82 02 01.
        const QByteArray modulus = der(0x02, QByteArray(1, '\0') + QByteArray(512, '\xc1'));
        const QByteArray exponent = der(0x02, QByteArray::fromHex("010001"));

        // "MII" is not valid Base64 because its length is not a multiple of four.
        QTest::newRow("not Base64") << QStringLiteral(
                                           "-----BEGIN PUBLIC KEY-----\nMII\n-----END PUBLIC KEY-----")
                                    << INVALID_PUBLIC_KEY;
        QTest::newRow("outer element not a sequence")
            << pem("PUBLIC KEY", der(0x02, QByteArray(4, '\x01'))) << INVALID_PUBLIC_KEY;
        // The outer element declares more bytes than the first 300 bytes contain.
        QTest::newRow("outer element truncated") << pem("PUBLIC KEY", spki.left(300)) << INVALID_PUBLIC_KEY;
        QTest::newRow("empty key") << QStringLiteral("-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----")
                                   << INVALID_PUBLIC_KEY;
        // The next rows keep the real algorithm element and change only what follows it. The
        // expected messages show which stage of parsing rejects each one.
        QTest::newRow("no bit string")
            << pem("PUBLIC KEY", der(0x30, algorithm + der(0x04, QByteArray(1, '\0') + rsa_key)))
            << INVALID_SUBJECT_PUBLIC_KEY;
        QTest::newRow("empty bit string")
            << pem("PUBLIC KEY", der(0x30, algorithm + der(0x03, {}))) << INVALID_SUBJECT_PUBLIC_KEY;
        QTest::newRow("only the algorithm")
            << pem("PUBLIC KEY", der(0x30, algorithm)) << INVALID_SUBJECT_PUBLIC_KEY;
        // The first byte of a bit string counts its unused bits. A value of 1 in front of the key
        // is rejected as unsupported.
        QTest::newRow("unused bits in the bit string")
            << pem("PUBLIC KEY", der(0x30, algorithm + der(0x03, QByteArray(1, '\x01') + rsa_key)))
            << UNSUPPORTED_PUBLIC_KEY_BIT_STRING;
        QTest::newRow("bit string holds no sequence")
            << pem("PUBLIC KEY", der(0x30, algorithm + der(0x03, QByteArray(1, '\0') + modulus + exponent)))
            << INVALID_RSA_PUBLIC_KEY;
        QTest::newRow("modulus not an integer")
            << pem("PUBLIC KEY",
                   der(0x30, algorithm + der(0x03, QByteArray(1, '\0') +
                                                       der(0x30, der(0x04, QByteArray(8, 'n')) + exponent))))
            << INVALID_RSA_MODULUS;
        QTest::newRow("PKCS #1 without modulus")
            << pem("RSA PUBLIC KEY", der(0x30, {})) << INVALID_RSA_MODULUS;
        QTest::newRow("exponent missing")
            << pem("RSA PUBLIC KEY", der(0x30, modulus)) << INVALID_RSA_EXPONENT;
        QTest::newRow("exponent not an integer")
            << pem("RSA PUBLIC KEY", der(0x30, modulus + der(0x04, QByteArray::fromHex("010001"))))
            << INVALID_RSA_EXPONENT;
        // The exponent's header declares four bytes, but only three follow.
        QTest::newRow("exponent runs past the end")
            << pem("RSA PUBLIC KEY", der(0x30, modulus + QByteArray::fromHex("0204010001")))
            << INVALID_RSA_EXPONENT;
        // An SPKI body under the PKCS #1 label reads the algorithm sequence as the modulus.
        QTest::newRow("SPKI under the PKCS #1 label") << pem("RSA PUBLIC KEY", spki) << INVALID_RSA_MODULUS;
    }
    // _parse_public_key reports message. Verifying against a trust set that holds only this key
    // returns the same text, not a signature error.
    void reports_defective_keys() {
        QFETCH(QString, key_pem);
        QFETCH(QString, message);
        QString error;
        QVERIFY(!_parse_public_key(key_pem, &error));
        QCOMPARE(error, message);
        // The key's defect is what a verification reports.
        const TrustedKeys keys{{TEST_RELEASE_KEY_ID, key_pem}};
        QCOMPARE(_verify_manifest_signature(_document, _signature_file, keys), message);
    }

    void reads_keys_rebuilt_from_their_parts() {
        // Long-form lengths, CR LF line ends, indentation and blank lines are all read.
        const auto [algorithm, spki, rsa_key] = *_spki_parts();
        // Blank lines in front, every LF turned into CR LF followed by two spaces of indentation,
        // and an SPKI long enough to need long-form lengths. The parser must still read it.
        QString loose = QStringLiteral("\n\n  ") +
                        pem("PUBLIC KEY", spki).replace(QLatin1Char('\n'), QStringLiteral("\r\n  "));
        const std::optional<RsaPublicKey> key = _parse_public_key(loose);
        QVERIFY(key);
        const std::optional<RsaPublicKey> pkcs1 = _parse_public_key(pem("RSA PUBLIC KEY", rsa_key));
        QVERIFY(pkcs1);
        QCOMPARE(key->modulus, pkcs1->modulus);
        QCOMPARE(key->exponent, pkcs1->exponent);
        // The algorithm identifier is not examined.
        const QByteArray other_algorithm = der(0x30, der(0x06, QByteArray::fromHex("2a864886f70d01010b")));
        QVERIFY(_parse_public_key(
            pem("PUBLIC KEY", der(0x30, other_algorithm + der(0x03, QByteArray(1, '\0') + rsa_key)))));
    }

    // offset is where reading starts. next is the offset just past the element that was read, and
    // it is ignored when ok is false.
    void reads_der_elements_data() {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<int>("offset");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("tag");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<int>("next");
        // Tag 02, length 3, value 010001, next 5. The trailing 00 is left for a later read.
        QTest::newRow("short form") << QByteArray::fromHex("020301000100") << 0 << true << 2
                                    << QByteArray::fromHex("010001") << 5;
        QTest::newRow("at an offset")
            << QByteArray::fromHex("ff0401aa") << 1 << true << 4 << QByteArray::fromHex("aa") << 4;
        // 0x81 means one length byte follows, which gives a length of 2 and next = 2 header bytes
        // + 1 length byte + 2 value bytes = 5.
        QTest::newRow("long form") << QByteArray::fromHex("3081020102") << 0 << true << 0x30
                                   << QByteArray::fromHex("0102") << 5;
        // 0x82 01 f4 gives a length of 500, so next = 4 header bytes + 500 = 504.
        QTest::newRow("two length bytes") << (QByteArray::fromHex("038201f4") + QByteArray(500, 'b')) << 0
                                          << true << 3 << QByteArray(500, 'b') << 504;
        // The long-form marker with no length bytes is read as length 0, not rejected.
        QTest::newRow("zero length bytes")
            << QByteArray::fromHex("0580") << 0 << true << 5 << QByteArray() << 2;
        QTest::newRow("value past the end")
            << QByteArray::fromHex("020301") << 0 << false << 0 << QByteArray() << 0;
        QTest::newRow("length bytes past the end")
            << QByteArray::fromHex("0284ffff") << 0 << false << 0 << QByteArray() << 0;
        // Eight length bytes of 0xff must be rejected, not allowed to wrap the length to a small
        // value.
        QTest::newRow("huge length") << QByteArray::fromHex("0288ffffffffffffffff00") << 0 << false << 0
                                     << QByteArray() << 0;
        QTest::newRow("tag only") << QByteArray::fromHex("30") << 0 << false << 0 << QByteArray() << 0;
        // An offset equal to the data size leaves nothing to read.
        QTest::newRow("offset at the end")
            << QByteArray::fromHex("0500") << 2 << false << 0 << QByteArray() << 0;
    }
    void reads_der_elements() {
        QFETCH(QByteArray, data);
        QFETCH(int, offset);
        QFETCH(bool, ok);
        QFETCH(int, tag);
        QFETCH(QByteArray, value);
        QFETCH(int, next);
        const std::optional<Asn1Element> element = _read_asn1(data, offset);
        QCOMPARE(element.has_value(), ok);
        if (ok) {
            QCOMPARE(element->tag, tag);
            QCOMPARE(element->value, value);
            QCOMPARE(element->next_offset, next);
        }
    }

    // Every row's Base64 body is "AAAA", which decodes to three zero bytes. Only the label differs
    // from row to row.
    void pem_labels_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("label");
        QTest::newRow("SPKI") << "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----"
                              << "PUBLIC KEY";
        QTest::newRow("PKCS #1, indented") << "  -----BEGIN RSA PUBLIC KEY-----  \nAAAA"
                                           << "RSA PUBLIC KEY";
        // The label comes from the first BEGIN line. The second BEGIN line adds nothing to the
        // DER, which stays three zero bytes.
        QTest::newRow("first boundary counts") << "-----BEGIN A-----\n-----BEGIN B-----\nAAAA"
                                               << "A";
        // Without a boundary line the label is empty, but the body is still decoded.
        QTest::newRow("no boundary") << "AAAA"
                                     << "";
    }
    void pem_labels() {
        QFETCH(QString, text);
        QFETCH(QString, label);
        const std::optional<PemDocument> document = _pem_to_der(text);
        QVERIFY(document);
        QCOMPARE(document->label, label);
        QCOMPARE(document->der, QByteArray(3, '\0'));
    }

    // The built-in trust set holds exactly one key, and that key must parse with a modulus of at
    // least 256 bytes. The calls without a keys argument run only when that key is the test key.
    void built_in_key() {
        const TrustedKeys& keys = TRUSTED_RELEASE_MANIFEST_PUBLIC_KEYS();
        QCOMPARE(keys.size(), 1);
        QString error;
        const std::optional<RsaPublicKey> key = _parse_public_key(keys.first(), &error);
        QVERIFY2(key, qPrintable(error));
        QVERIFY(key->modulus.size() >= 256);
        if (keys.firstKey() != TEST_RELEASE_KEY_ID) {
            QSKIP("this build trusts a vendor key; the test key's signatures do not apply");
        }
        QCOMPARE(_verify_manifest_signature(_document, _signature_file), QString());
        QCOMPARE(_verify_manifest_signature(_document + ' ', _signature_file), SIGNATURE_INVALID);
    }

    // ".sig" is appended to the whole URL text, even after a query or a fragment.
    void signature_urls_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("signature_url");
        QTest::newRow("plain") << "https://releases.example/releases.json"
                               << "https://releases.example/releases.json.sig";
        QTest::newRow("query") << "https://releases.example/releases.json?channel=beta&x=1"
                               << "https://releases.example/releases.json?channel=beta&x=1.sig";
        QTest::newRow("fragment") << "http://127.0.0.1:8080/a.json#top"
                                  << "http://127.0.0.1:8080/a.json#top.sig";
    }
    void signature_urls() {
        QFETCH(QString, url);
        QFETCH(QString, signature_url);
        QCOMPARE(_signature_url(url), signature_url);
    }

private:
    // AlgorithmIdentifier, the whole SubjectPublicKeyInfo and the PKCS #1 key of the test key.
    std::optional<std::tuple<QByteArray, QByteArray, QByteArray>> _spki_parts() const {
        // Reads the test public key's PEM and splits its DER into the parts the key rows rebuild.
        const std::optional<PemDocument> document =
            _pem_to_der(QString::fromLatin1(read_bytes(test_release_public_key_file())));
        if (!document) {
            return std::nullopt;
        }
        // The outer sequence's value holds the algorithm element and then the bit string. The
        // algorithm's next_offset is where the bit string starts.
        const std::optional<Asn1Element> outer = _read_asn1(document->der, 0);
        const std::optional<Asn1Element> algorithm = _read_asn1(outer->value, 0);
        const std::optional<Asn1Element> bits = _read_asn1(outer->value, algorithm->next_offset);
        // left() keeps the whole algorithm element, header included. mid(1) drops the unused-bits
        // byte from the bit string, leaving the PKCS #1 key. The tuple's order is what the
        // std::get indices 0, 1 and 2 in the data functions rely on.
        return std::make_tuple(outer->value.left(algorithm->next_offset), document->der, bits->value.mid(1));
    }

    // Holds the written documents. QTemporaryDir removes the directory when the test object is
    // destroyed.
    QTemporaryDir _dir;
    QByteArray _document;
    QByteArray _bom_document;
    QString _document_path;
    QString _bom_document_path;
    QByteArray _signature_file;
    QByteArray _bom_signature_file;
    QString _signature;
    // Used only by compares_the_whole_encoding, to sign blocks the signing tool would never
    // produce.
    std::unique_ptr<EVP_PKEY, PkeyDeleter> _private_key;
};

// Creates a QCoreApplication with no GUI. Because Q_OBJECT is declared in this .cpp file, the moc
// output has to be included here.
QTEST_GUILESS_MAIN(SignatureTest)
#include "tst_signature.moc"
