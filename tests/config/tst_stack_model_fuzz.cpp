/*
 * Fuzzes the status parsers and env-file mergers with seeded random mutations of sample inputs,
 * checking properties rather than exact output. For status, the record count must agree across
 * parsers, container ids must be unique and non-empty, and enrichment must always yield a JSON
 * array of objects. For env files, a merge must succeed exactly when its inputs are valid UTF-8
 * and must come out the same when repeated. Fixed seeds replay the same inputs on every run, and
 * counters at the end of each test confirm that enough inputs stayed parseable to reach the deeper
 * code.
 */
#include "config/compose_env.h"
#include "config/status_parsing.h"
#include "support/test_support.h"

#include <QRandomGenerator>
#include <QSet>
#include <QtTest>

using namespace tarnis;
using json = nlohmann::json;

namespace {

QByteArray fixture(const char* name) {
    // TARNIS_FIXTURES_DIR is a string-literal macro joined to "/status/" at compile time.
    return tarnis::test::read_bytes(QStringLiteral(TARNIS_FIXTURES_DIR "/status/") + QLatin1String(name));
}

// Pieces that steer mutations toward the structures the parsers care about.
const QList<QByteArray> TOKENS = {
    "{",
    "}",
    "[",
    "]",
    "\"",
    ",",
    ":",
    "null",
    "true",
    "-0.5e3",
    "\n",
    "\r\n",
    "\r",
    "\\",
    "\\u0000",
    "\\ud800",
    "\xC3",
    "\xFF",
    "\xED\xA0\x80",
    "\xEF\xBB\xBF",
    "\xE2\x80\xA8",
    "\xC2\x85",
    "\x0b",
    "\x1c",
    " ",
    "=",
    "\"ID\":",
    "\"Id\":\"",
    "\"Name\":\"/",
    "\"Config\":",
    "\"Labels\":",
    "\"Env\":[\"MONGO_VERSION=",
    "\"Image\":\"registry:5000/a:1.2.3@sha256:",
    "\"TarnisImageLabels\":{}",
    "org.opencontainers.image.version=",
    "MONGO_IMAGE=",
    "TARNIS_API_IMAGE_TAG=",
    "TARNIS_X_IMAGE_TAG=",
    "export ",
    "#",
    "[[[[[[[[",
    "]]]]]]]]",
};

class Mutator {
public:
    explicit Mutator(quint32 seed) : _random(seed) {}

    // Returns 0 for a zero or negative limit instead of calling the generator, so empty data can
    // still be mutated.
    int bounded(int limit) { return limit > 0 ? int(_random.bounded(limit)) : 0; }

    QByteArray mutate(QByteArray data) {
        // Each call applies 1 to 8 edits.
        const int steps = 1 + bounded(8);
        for (int i = 0; i < steps; ++i) {
            // at ranges over 0..size inclusive, so inserts and truncation can hit the end.
            const int at = bounded(int(data.size()) + 1);
            // Six edits: overwrite a byte, delete up to 64 bytes, insert a token, copy up to 200
            // existing bytes, rarely truncate, or move a piece of up to 32 bytes.
            switch (bounded(6)) {
            case 0:
                if (!data.isEmpty()) {
                    // at may equal size, so it is clamped to the last byte.
                    data[qMin<qsizetype>(at, data.size() - 1)] = char(bounded(256));
                }
                break;
            case 1:
                data.remove(at, 1 + bounded(64));
                break;
            case 2:
                data.insert(at, TOKENS[bounded(int(TOKENS.size()))]);
                break;
            case 3:
                data.insert(at, data.mid(bounded(int(data.size())), 1 + bounded(200)));
                break;
            case 4:
                // Truncation happens only one time in four, so most inputs keep their tail.
                if (bounded(4) == 0) {
                    data.truncate(at);
                }
                break;
            default: {
                const QByteArray piece = data.mid(at, 1 + bounded(32));
                data.remove(at, piece.size());
                data.insert(bounded(int(data.size()) + 1), piece);
                break;
            }
            }
        }
        return data;
    }

private:
    QRandomGenerator _random;
};

bool valid_utf8(QByteArrayView bytes) {
    // A leading byte-order mark is stripped before the check, so a file with a mark still counts
    // as valid.
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        bytes = bytes.sliced(3);
    }
    return bytes.isValidUtf8();
}

} // namespace

class StackModelFuzzTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void mutated_status_output() {
        const QList<QByteArray> compose_samples = {fixture("compose_ps_lines.jsonl"),
                                                   fixture("compose_ps_array.json")};
        const QByteArray inspect_array = fixture("inspect.json");
        QVERIFY(!compose_samples[0].isEmpty() && !compose_samples[1].isEmpty() && !inspect_array.isEmpty());
        // As JSON lines a mutation breaks one record, not the whole output.
        QByteArray inspect_lines;
        // Re-emits the inspect fixture as one compact record per line; it appears twice in
        // inspect_samples, so two rounds in three use the line form.
        for (const json& record : json::parse(inspect_array.toStdString())) {
            inspect_lines += QByteArray::fromStdString(record.dump()) + '\n';
        }
        const QList<QByteArray> inspect_samples = {inspect_array, inspect_lines, inspect_lines};
        Mutator mutator(0x7a2f19u);
        int with_records = 0;
        int enriched_records = 0;
        for (int round = 0; round < 3000; ++round) {
            // fromUtf8 replaces invalid bytes, so the parsers only ever see decoded text.
            const QString compose = QString::fromUtf8(mutator.mutate(compose_samples[round % 2]));
            const QString inspect = QString::fromUtf8(mutator.mutate(inspect_samples[round % 3]));

            const std::size_t count = parse_json_records(compose).size();
            const QStringList ids = compose_container_ids(compose);
            // Ids never outnumber records, repeat, or come out empty.
            QVERIFY(std::size_t(ids.size()) <= count);
            QCOMPARE(QSet<QString>(ids.begin(), ids.end()).size(), ids.size());
            QVERIFY(!ids.contains(QString()));

            const QString enriched = enrich_compose_status(compose, inspect);
            // Parsing without exceptions returns a discarded value on bad output, so a broken
            // result fails is_array instead of throwing.
            const json array = json::parse(enriched.toStdString(), nullptr, false);
            QVERIFY2(array.is_array(), qPrintable(enriched.left(200)));
            // Enrichment must keep every compose record, however garbled the inspect input is.
            QCOMPARE(array.size(), count);
            for (const json& record : array) {
                QVERIFY(record.is_object());
                enriched_records += record.contains("TarnisImageRef") ? 1 : 0;
            }

            const StatusRows rows = parse_status_rows(enriched);
            if (count > 0) {
                ++with_records;
                // Enriched and raw output must give one row per record.
                QCOMPARE(std::size_t(rows.size()), count);
                QCOMPARE(std::size_t(parse_status_rows(compose).size()), count);
            }
            for (const StatusRow& row : rows) {
                // Every row carries a version, even when no image matched.
                QVERIFY(!row.version.isEmpty());
            }
        }
        // The mutations must leave enough intact to reach the matching and version code.
        QVERIFY2(with_records > 1000, qPrintable(QString::number(with_records)));
        QVERIFY2(enriched_records > 1000, qPrintable(QString::number(enriched_records)));
    }

    void mutated_env_files() {
        const QList<QByteArray> samples = {
            QByteArray("\xEF\xBB\xBF"
                       "MONGO_IMAGE=mongo:7.0\r\nWEB_PORT=46000\r\n# note\r\nTARNIS_API_IMAGE_TAG=1.4.0\r\n"),
            QByteArray("TARNIS_WEB_IMAGE_TAG=latest\nTARNIS_WEB_IMAGE_TAG=1\nNAME=M\xC3\xBC"
                       "ller\n export A=1\nB=2"),
            QByteArray("MONGO_KEYFILE_INIT_IMAGE=alpine\rMONGO_KEYFILE_INIT_INSTALL_OPENSSL=1\x0bX="
                       "\xE2\x80\xA8Y=1\n\n"),
            QByteArray(),
        };
        Mutator mutator(0x51c0deu);
        int merged_count = 0;
        for (int round = 0; round < 3000; ++round) {
            const QByteArray existing = mutator.mutate(samples[round % samples.size()]);
            // The release sample changes only every four rounds, so existing and release samples
            // pair up in varying combinations.
            const QByteArray release = mutator.mutate(samples[(round / 4) % samples.size()]);
            const bool existing_valid = valid_utf8(existing);

            QString error;
            const std::optional<QByteArray> merged = merge_release_compose_env(existing, release, &error);
            // A merge succeeds exactly when both inputs are valid UTF-8.
            QCOMPARE(merged.has_value(), existing_valid && valid_utf8(release));
            if (merged) {
                ++merged_count;
                QVERIFY(valid_utf8(*merged));
                // Merging a result again with the same release must change nothing; this is
                // checked only for results without a byte-order mark.
                if (!merged->startsWith("\xEF\xBB\xBF")) {
                    QCOMPARE(merge_release_compose_env(*merged, release).value_or(QByteArray("failed")),
                             *merged);
                }
            } else {
                // Failure is reported through error, naming the invalid UTF-8.
                QVERIFY(error.contains(QStringLiteral("not valid UTF-8")));
            }
            if (existing_valid) {
                // A release key that the existing file lacks is not added, and the file comes back
                // byte for byte.
                QCOMPARE(
                    merge_release_compose_env(existing, "OPERATOR_KEY=1\n").value_or(QByteArray("failed")),
                    existing);
            }

            // Setting an image tag depends only on the existing file being valid; the result ends
            // with a newline, drops the byte-order mark, and does not change when the same tag is
            // set again.
            const std::optional<QByteArray> tagged = merge_configured_stack_image_tags(
                existing, {{QStringLiteral("web"), QStringLiteral("2.1.0")}});
            QCOMPARE(tagged.has_value(), existing_valid);
            if (tagged) {
                QVERIFY(tagged->endsWith('\n'));
                QVERIFY(tagged->contains("TARNIS_WEB_IMAGE_TAG=2.1.0"));
                QVERIFY(!tagged->startsWith("\xEF\xBB\xBF"));
                QCOMPARE(merge_configured_stack_image_tags(*tagged,
                                                           {{QStringLiteral("web"), QStringLiteral("2.1.0")}})
                             .value_or(QByteArray("failed")),
                         *tagged);
            }
        }
        QVERIFY2(merged_count > 500, qPrintable(QString::number(merged_count)));
    }
};

// Runs the tests under a QCoreApplication without a GUI.
QTEST_GUILESS_MAIN(StackModelFuzzTest)
#include "tst_stack_model_fuzz.moc"
