// The optional expiry and sequence number of signed release documents: which documents are refused,
// which sequences are remembered, and the signing tool that writes the members into a document
// before it signs it.
#include "support/release_signing.h"
#include "support/test_support.h"
#include "updates/document_freshness.h"
#include "updates/signature.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <nlohmann/json.hpp>

using namespace tarnis;
using namespace tarnis::test;

namespace {

// The URL every row is checked under; it is also the key that before-maps and accepted() use.
const QString URL = QStringLiteral("https://releases.example/releases.json");
// Fixed clock handed to DocumentFreshness, so the expiry rows do not depend on the real time; they
// sit one second on either side of its noon UTC.
const QDateTime NOW = QDateTime(QDate(2026, 6, 1), QTime(12, 0), QTimeZone::utc());

// Outcome of one signing-tool run: the exit code, or -1 when the tool hung or crashed, and its
// standard error.
struct ToolRun {
    int code = -1;
    QString err;
};

// Runs the signing tool with the test private key and key id first, then the row's options, and
// the document path last.
ToolRun run_signer(const QStringList& options, const QString& document) {
    QProcess tool;
    tool.start(QStringLiteral(TARNIS_BIN_DIR "/tarnis-release-sign"),
               QStringList{QStringLiteral("--key"), test_release_private_key_file(), QStringLiteral("--key-id"),
                           TEST_RELEASE_KEY_ID} +
                   options + QStringList{document});
    // Waits up to 60 s. On a hang it kills the tool and waits up to 5 s more, so no process
    // outlives the test.
    if (!tool.waitForFinished(60000)) {
        tool.kill();
        tool.waitForFinished(5000);
        return {-1, QStringLiteral("did not finish")};
    }
    // An abnormal exit maps to -1, so a crash can never pass for the exit code 1 that the refusal
    // rows expect.
    return {tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1,
            QString::fromLocal8Bit(tool.readAllStandardError())};
}

} // namespace

// Checks how DocumentFreshness accepts or refuses documents by sequence and expiry, and what the
// signing tool writes and signs. `_dir` holds the files that the tool rewrites.
class DocumentFreshnessTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;

private Q_SLOTS:
    void initTestCase() { QVERIFY(_dir.isValid()); }

    // Each row gives a document text, the sequence already stored for URL, part of the expected
    // refusal, and the sequence that accepted() should report after the check.
    void judges_documents_data() {
        QTest::addColumn<QString>("document");
        QTest::addColumn<qint64>("accepted_before"); // -1: nothing accepted from the URL yet
        QTest::addColumn<QString>("refusal");        // a part of the refusal's text; empty: accepted
        QTest::addColumn<qint64>("remembered");      // -1: no sequence remembered

        // Documents without the members, array catalogs and bare version text pass even when 5 is
        // stored. Remembered stays -1 because accepted() reports only what this check accepted,
        // not the map it was built with.
        QTest::newRow("no members") << R"({"version": "1.0.0"})" << qint64(5) << "" << qint64(-1);
        QTest::newRow("array catalog") << R"([{"version": "1.0.0"}])" << qint64(5) << "" << qint64(-1);
        QTest::newRow("plain version manifest") << "1.4.0" << qint64(5) << "" << qint64(-1);
        QTest::newRow("null members") << R"({"sequence": null, "expiresAt": null})" << qint64(5) << ""
                                      << qint64(-1);
        // With no history for the URL, any valid sequence is accepted and remembered.
        QTest::newRow("first sequence from the URL") << R"({"sequence": 3})" << qint64(-1) << "" << qint64(3);
        QTest::newRow("higher sequence") << R"({"sequence": 6})" << qint64(5) << "" << qint64(6);
        // Only a strictly lower sequence is refused, so fetching the same document again passes
        // and its 5 is reported again.
        QTest::newRow("same sequence again") << R"({"sequence": 5})" << qint64(5) << "" << qint64(5);
        // The replay refusal names both numbers, 4 and the 5 stored before, and the lower sequence
        // is not remembered.
        QTest::newRow("lower sequence")
            << R"({"sequence": 4})" << qint64(5)
            << "Release document https://releases.example/releases.json has sequence 4, lower than the 5 "
               "accepted before: an older document is being replayed."
            << qint64(-1);
        // A sequence must be a non-negative whole JSON number. The refusal quotes the value as
        // JSON, so the text "7" keeps its quotes.
        QTest::newRow("negative sequence") << R"({"sequence": -1})" << qint64(-1) << "invalid sequence number: -1"
                                           << qint64(-1);
        QTest::newRow("fractional sequence") << R"({"sequence": 1.5})" << qint64(-1)
                                             << "invalid sequence number: 1.5" << qint64(-1);
        QTest::newRow("sequence as text") << R"({"sequence": "7"})" << qint64(-1)
                                          << R"(invalid sequence number: "7")" << qint64(-1);
        // An expiry one second after NOW is accepted, and its sequence 8 is remembered.
        QTest::newRow("expiry ahead") << R"({"expiresAt": "2026-06-01T12:00:01Z", "sequence": 8})" << qint64(5)
                                      << "" << qint64(8);
        // One second before NOW the document is refused. Sequence 8 is not remembered even though
        // it is above 5, because an expired document stores nothing.
        QTest::newRow("expired")
            << R"({"expiresAt": "2026-06-01T11:59:59Z", "sequence": 8})" << qint64(5)
            << "Release document https://releases.example/releases.json expired at 2026-06-01T11:59:59Z" << qint64(-1);
        // The offset is applied before comparing: 13:30+02:00 is 11:30Z, which is before NOW's
        // 12:00Z. The refusal prints the UTC form.
        QTest::newRow("expiry with an offset") << R"({"expiresAt": "2026-06-01T13:30:00+02:00"})" << qint64(-1)
                                               << "expired at 2026-06-01T11:30:00Z" << qint64(-1);
        // A time without an offset is read as UTC: 12:30 is after 12:00, so the document is
        // accepted. It has no sequence, so nothing is remembered.
        QTest::newRow("expiry without an offset is UTC") << R"({"expiresAt": "2026-06-01T12:30:00"})"
                                                         << qint64(-1) << "" << qint64(-1);
        // The expiry must be text readable as a time. A number is refused rather than taken as a
        // count of seconds, and the refusal echoes it as JSON.
        QTest::newRow("unreadable expiry") << R"({"expiresAt": "soon"})" << qint64(-1)
                                           << R"(unreadable expiry time: "soon")" << qint64(-1);
        QTest::newRow("expiry as a number") << R"({"expiresAt": 1780000000})" << qint64(-1)
                                            << "unreadable expiry time: 1780000000" << qint64(-1);
    }

    void judges_documents() {
        QFETCH(QString, document);
        QFETCH(qint64, accepted_before);
        QFETCH(QString, refusal);
        QFETCH(qint64, remembered);
        // URL enters the before-map only when the row gives a non-negative value; -1 means no
        // history.
        QMap<QString, qint64> before;
        if (accepted_before >= 0) {
            before.insert(URL, accepted_before);
        }
        DocumentFreshness freshness(before, NOW);
        // check returns an empty string on acceptance. On refusal it returns the text, which is
        // also the one entry in refusals().
        const QString result = freshness.check(URL, document);
        if (refusal.isEmpty()) {
            QCOMPARE(result, QString());
            QVERIFY(freshness.refusals().isEmpty());
        } else {
            QVERIFY2(result.contains(refusal), qPrintable(result));
            QCOMPARE(freshness.refusals(), QStringList{result});
        }
        // The -1 default matches rows that expect nothing remembered.
        QCOMPARE(freshness.accepted().value(URL, -1), remembered);
    }

    // The other URL's history does not count for this one.
    void sequences_are_kept_per_url() {
        // Only the other URL has history (9), so URL's sequence 2 counts as a first sequence.
        DocumentFreshness freshness({{QStringLiteral("https://releases.example/lastBetaVersion.json"), 9}}, NOW);
        QCOMPARE(freshness.check(URL, R"({"sequence": 2})"), QString());
        // accepted() lists only URL, not the other URL passed to the constructor.
        QCOMPARE(freshness.accepted(), (QMap<QString, qint64>{{URL, 2}}));
    }

    void signing_tool_writes_the_members_it_signs() {
        const QString document = _dir.filePath(QStringLiteral("releases.json"));
        // The document already has sequence 1, which the tool's --sequence 12 must overwrite in
        // place.
        write_bytes(document, R"({"version": "1.0.0", "sequence": 1, "releases": []})");
        const ToolRun run =
            run_signer({QStringLiteral("--sequence"), QStringLiteral("12"), QStringLiteral("--expires-at"),
                        QStringLiteral("2030-01-02T03:04:05Z")},
                       document);
        QVERIFY2(run.code == 0, qPrintable(run.err));
        const QByteArray written = read_bytes(document);
        // ordered_json keeps member order, so the dump below can check that the existing members
        // stayed where they were and expiresAt was appended.
        const auto json = nlohmann::ordered_json::parse(written.constData(), written.constData() + written.size());
        // The members the document had keep their order; the old sequence is replaced.
        QCOMPARE(json.dump(), std::string(R"({"version":"1.0.0","sequence":12,"releases":[],"expiresAt":"2030-01-02T03:04:05Z"})"));
        // The signature covers the document as rewritten.
        QCOMPARE(_verify_manifest_signature(written, read_bytes(document + QStringLiteral(".sig")), test_trusted_keys()),
                 QString());
        // With 11 stored before, the rewritten document's 12 is higher, so it is accepted and
        // remembered.
        DocumentFreshness freshness({{URL, 11}}, NOW);
        QCOMPARE(freshness.check(URL, QString::fromUtf8(written)), QString());
        QCOMPARE(freshness.accepted().value(URL), qint64(12));
    }

    // Each row gives a document, tool options that must be refused, and text the tool's error
    // output must contain.
    void signing_tool_refusals_data() {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("message");
        // Sequence and expiry members can only be written into a JSON object, so arrays and bare
        // version text are refused.
        QTest::newRow("array document") << QByteArray("[]") << QStringList{"--sequence", "1"}
                                        << "is not a JSON object";
        QTest::newRow("plain version") << QByteArray("1.4.0") << QStringList{"--valid-days", "3"}
                                       << "is not a JSON object";
        // The error names the offending option; the same holds for the unreadable expiry.
        QTest::newRow("negative sequence") << QByteArray("{}") << QStringList{"--sequence", "-4"} << "--sequence";
        // --valid-days and --expires-at both set the expiry, so giving both is refused.
        QTest::newRow("both expiries") << QByteArray("{}")
                                       << QStringList{"--valid-days", "3", "--expires-at", "2030-01-01T00:00:00Z"}
                                       << "exclude each other";
        QTest::newRow("unreadable expiry") << QByteArray("{}") << QStringList{"--expires-at", "soon"} << "--expires-at";
    }

    // A refused request leaves the document as it was and writes no signature.
    void signing_tool_refusals() {
        QFETCH(QByteArray, document);
        QFETCH(QStringList, options);
        QFETCH(QString, message);
        const QString path = _dir.filePath(QStringLiteral("refused.json"));
        // Removes a signature left by an earlier row, so the check at the end reflects only this
        // run.
        QFile::remove(path + QStringLiteral(".sig"));
        write_bytes(path, document);
        const ToolRun run = run_signer(options, path);
        // Every refusal exits with code 1; a crash or hang would give -1.
        QCOMPARE(run.code, 1);
        QVERIFY2(run.err.contains(message), qPrintable(run.err));
        // The document must be unchanged byte for byte.
        QCOMPARE(read_bytes(path), document);
        QVERIFY(!QFileInfo::exists(path + QStringLiteral(".sig")));
    }
};

QTEST_GUILESS_MAIN(DocumentFreshnessTest)
#include "tst_document_freshness.moc"
