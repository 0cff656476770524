/*
 * These tests cover how container status text from Docker Compose is read. The parsers accept a
 * JSON array, a single object or JSON lines, and a whitespace table when no JSON records are
 * found. Compose records flow through enrich_compose_status, which matches them to docker inspect
 * records and adds four image fields, then through parse_status_rows, which turns each record into
 * a StatusRow whose version comes from resolve_container_version. The fixture tests check that the
 * formats agree. The remaining tests check malformed, hostile, huge and truncated input, where the
 * rule is that bad parts are dropped and never stop the rest.
 */
#include "config/status_parsing.h"
#include "support/test_support.h"

#include <QtTest>

using namespace tarnis;
using json = nlohmann::json;

namespace {

// Reads a file from the status fixtures directory and decodes it as UTF-8.
QString fixture(const QString& name) {
    return QString::fromUtf8(tarnis::test::read_bytes(QStringLiteral(TARNIS_FIXTURES_DIR "/status/") + name));
}

// The braces fill StatusRow in declaration order, so the arguments must stay in the order name,
// service, version, state, status.
StatusRow row(const char* name, const char* service, const char* version, const char* state,
              const char* status) {
    return StatusRow{QString::fromUtf8(name), QString::fromUtf8(service), QString::fromUtf8(version),
                     QString::fromUtf8(state), QString::fromUtf8(status)};
}

// The rows of the fixture stack once the inspect output has been merged in.
StatusRows enriched_fixture_rows() {
    // The database version comes from an environment variable of its image, and the api and
    // ingestion versions come from labels or tags. The gateway and web versions are image ID
    // prefixes, which exist only after inspect output is merged in.
    return {
        row("tarnis-mongodb-1", "mongodb", "7.0.14", "running", "Up 3 hours (healthy)"),
        row("tarnis-api-1", "api", "1.4.0", "running", "Up 3 hours"),
        row("tarnis-ingestion-1", "ingestion", "v2.0.1", "running", "Up 3 hours"),
        row("tarnis-tarnis-remote-gateway-1", "tarnis-remote-gateway", "5e0be733f006", "running",
            "Up 3 hours"),
        row("tarnis-web-1", "web", "83aedf28197e", "exited", "Exited (137) 5 minutes ago"),
    };
}

// JSON lines joined into one array, as older Compose versions print them.
QString lines_as_array(const QString& lines) {
    // SkipEmptyParts drops the piece after the final line break, so the join never yields an empty
    // element such as ",,".
    QStringList objects = lines.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return QLatin1Char('[') + objects.join(QStringLiteral(",\n")) + QLatin1Char(']');
}

// The false argument makes parsing report failure through a discarded value instead of throwing.
// Any non-array becomes null JSON, whose size() is 0, so size checks fail cleanly.
json parse_array(const QString& text) {
    const json value = json::parse(text.toStdString(), nullptr, false);
    return value.is_array() ? value : json();
}

} // namespace

QT_BEGIN_NAMESPACE
namespace QTest {
// This specialization lets QCompare print both StatusRow values when a comparison fails. left(300)
// caps the message, and qstrdup gives QTest a heap copy, which it frees.
template <> char* toString(const StatusRow& r) {
    return qstrdup(QStringLiteral("{%1 | %2 | %3 | %4 | %5}")
                       .arg(r.name, r.service, r.version, r.state, r.status)
                       .left(300)
                       .toUtf8()
                       .constData());
}
} // namespace QTest
QT_END_NAMESPACE

class StatusParsingTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // First the whole text is tried as JSON. An array yields its top-level objects and a lone
    // object yields itself. Otherwise each line is parsed on its own and only objects are kept.
    void json_records_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("names"); // "Name" of each record found, in order

        QTest::newRow("empty") << "" << QStringList();
        QTest::newRow("blanks and line breaks") << " \n\t\r\n " << QStringList();
        QTest::newRow("empty array") << "[]" << QStringList();
        // Only top-level objects count. The nested array and its object are skipped like the
        // number, the string and the null.
        QTest::newRow("array skips values that are not objects")
            << R"([1, {"Name":"a"}, "x", null, [{"Name":"nested"}], {"Name":"b"}])"
            << QStringList({"a", "b"});
        QTest::newRow("single object") << R"(  {"Name":"a"}  )" << QStringList({"a"});
        QTest::newRow("pretty object over several lines") << "{\n  \"Name\": \"a\"\n}\n"
                                                          << QStringList({"a"});
        QTest::newRow("JSON lines") << "{\"Name\":\"a\"}\n{\"Name\":\"b\"}\n" << QStringList({"a", "b"});
        QTest::newRow("JSON lines with CRLF and blank lines")
            << "{\"Name\":\"a\"}\r\n\r\n{\"Name\":\"b\"}\r\n"
            << QStringList({"a", "b"});
        // The whole text fails to parse, so it is read line by line. The unclosed "b" object
        // fails, and the array line and 42 are not objects, which leaves "a" and "c".
        QTest::newRow("JSON lines skip broken lines and non-objects")
            << "{\"Name\":\"a\"}\nnot json\n[{\"Name\":\"x\"}]\n42\n{\"Name\":\"b\"\n{\"Name\":\"c\"}"
            << QStringList({"a", "c"});
        QTest::newRow("a number alone") << "42" << QStringList();
        QTest::newRow("a text alone") << "\"{\\\"Name\\\":\\\"a\\\"}\"" << QStringList();
        QTest::newRow("truncated array") << R"([{"Name":"a"},{"Name":"b")" << QStringList();
        // The array lacks "]", so lines are read. "[" fails, and the "a" line fails on its
        // trailing comma, so only the last line parses.
        QTest::newRow("array lines of a truncated pretty array") << "[\n{\"Name\":\"a\"},\n{\"Name\":\"b\"}\n"
                                                                 << QStringList({"b"});
        QTest::newRow("plain table") << "NAME SERVICE STATE\ntarnis-api-1 api running" << QStringList();
        QTest::newRow("repeated key keeps the last value")
            << R"({"Name":"a","Name":"b"})" << QStringList({"b"});
        // Only line feeds split lines, so U+2028 and U+0085 inside a string do not cut the record.
        QTest::newRow("raw line separator inside a text stays in the text")
            << QStringLiteral("{\"Name\":\"a\u2028b\"}\n{\"Name\":\"c\u0085d\"}")
            << QStringList({QStringLiteral("a\u2028b"), QStringLiteral("c\u0085d")});
        // Both the whole text and each line fail to parse because of the comments, so no record is
        // found.
        QTest::newRow("comments are not JSON") << "// x\n{\"Name\":\"a\"} // y" << QStringList();
        // The outer object is one level and 127 brackets add the rest, for 128 in all. One more
        // bracket pair exceeds the depth limit, and the whole record is refused.
        QTest::newRow("128 levels accepted")
            << QStringLiteral("{\"Name\":\"deep\",\"x\":") + QString(127, u'[') + QString(127, u']') + u'}'
            << QStringList({"deep"});
        QTest::newRow("129 levels refused")
            << QStringLiteral("{\"Name\":\"deep\",\"x\":") + QString(128, u'[') + QString(128, u']') + u'}'
            << QStringList();
    }

    void json_records() {
        QFETCH(QString, text);
        QFETCH(QStringList, names);
        QStringList found;
        // value() with a default gives an empty name for a record without "Name".
        for (const JsonRecord& record : parse_json_records(text)) {
            QVERIFY(record.is_object());
            found << QString::fromStdString(record.value("Name", std::string()));
        }
        QCOMPARE(found, names);
    }

    void container_ids_data() {
        QTest::addColumn<QString>("compose");
        QTest::addColumn<QStringList>("ids");
        QTest::newRow("JSON lines with short IDs")
            << fixture("compose_ps_lines.jsonl")
            << QStringList({"66eb6685f445", "f795dda8c104", "ef88d57e59d8", "158a90c0b9a0", "c97d80ab1921"});
        QTest::newRow("array with full IDs")
            << fixture("compose_ps_array.json")
            << QStringList({"66eb6685f445c12ac9b3f9f0e1822d9e8f544e2e7d48d57db91d99201ed5e50f",
                            "f795dda8c1047fc1b5da302efefa70c023f5dc7ef58ffa6b374b820b4a4c8cf2",
                            "ef88d57e59d823f6299cf66a61571ad584e37bebc8377632c8953671b3a272e9",
                            "158a90c0b9a0058c7923963e93c8752df129e3fd8fb0cc49e0e44dae9406fba3",
                            "c97d80ab1921106f7e3304c3a16a73429c39c4555b9f697a9027f5c18f5ff7ee"});
        QTest::newRow("no containers") << "[]" << QStringList();
        // "ID" is used unless it is missing, empty or null, in which case "Id" is used. Values are
        // trimmed, blanks are dropped, and a repeat keeps only its first place. So " a1 " gives
        // a1, "" falls back to c3, null falls back to d4, and the second a1, the "  " and the {}
        // vanish.
        QTest::newRow("Id when ID is missing or empty, trimmed, repeats and empties dropped")
            << R"([{"ID":" a1 "},{"Id":"b2"},{"ID":"","Id":"c3"},{"ID":"a1"},{"ID":"  "},{},{"ID":null,"Id":"d4"}])"
            << QStringList({"a1", "b2", "c3", "d4"});
        // There is no table fallback here, so text that is not JSON gives no IDs.
        QTest::newRow("not JSON") << "Error response from daemon" << QStringList();
    }

    void container_ids() {
        QFETCH(QString, compose);
        QFETCH(QStringList, ids);
        const QStringList found = compose_container_ids(compose);
        QCOMPARE(found, ids);
    }

    // The same five rows must come from JSON lines, from the array fixture, and from the lines
    // rejoined into an array. They must also come when the inspect output is given as JSON lines.
    void fixture_stack_gives_the_same_rows_in_both_formats() {
        const QString lines = fixture("compose_ps_lines.jsonl");
        const QString array = fixture("compose_ps_array.json");
        const QString inspect = fixture("inspect.json");
        // Checking that the fixtures loaded makes a missing file fail here rather than as an
        // unclear row mismatch.
        QVERIFY(!lines.isEmpty() && !array.isEmpty() && !inspect.isEmpty());

        QCOMPARE(parse_status_rows(enrich_compose_status(lines, inspect)), enriched_fixture_rows());
        QCOMPARE(parse_status_rows(enrich_compose_status(array, inspect)), enriched_fixture_rows());
        QCOMPARE(parse_status_rows(enrich_compose_status(lines_as_array(lines), inspect)),
                 enriched_fixture_rows());
        // Inspect output as JSON lines is read as well.
        QString inspect_lines;
        // This parse has no no-throw flag, which relies on the inspect fixture being valid. dump()
        // writes each record as one compact line.
        for (const json& record : json::parse(inspect.toStdString())) {
            inspect_lines += QString::fromStdString(record.dump()) + QLatin1Char('\n');
        }
        QCOMPARE(parse_status_rows(enrich_compose_status(lines, inspect_lines)), enriched_fixture_rows());
    }

    // Without inspect data, only compose's own labels and image reference are left. The database
    // and web rows drop to "-" because the environment and the image ID come only from inspect.
    void failed_inspect_leaves_versions_to_labels_and_image() {
        const QString lines = fixture("compose_ps_lines.jsonl");
        const StatusRows expected = {
            row("tarnis-mongodb-1", "mongodb", "-", "running", "Up 3 hours (healthy)"),
            row("tarnis-api-1", "api", "1.4.0", "running", "Up 3 hours"),
            row("tarnis-ingestion-1", "ingestion", "v2.0.1", "running", "Up 3 hours"),
            // Without the image ID the digest of the reference stands in.
            row("tarnis-tarnis-remote-gateway-1", "tarnis-remote-gateway", "c6d2b6fdbd36", "running",
                "Up 3 hours"),
            row("tarnis-web-1", "web", "-", "exited", "Exited (137) 5 minutes ago"),
        };
        QCOMPARE(parse_status_rows(lines), expected);
        QCOMPARE(parse_status_rows(lines_as_array(lines)), expected);
        // Inspect text that is not JSON leaves every record as compose printed it. The result is
        // still a five-element array with none of the added fields.
        const QString unreadable =
            enrich_compose_status(lines, QStringLiteral("Error: No such object: 66eb6685f445"));
        QCOMPARE(parse_status_rows(unreadable), expected);
        const json records = parse_array(unreadable);
        QCOMPARE(records.size(), std::size_t(5));
        for (const json& record : records) {
            QVERIFY(!record.contains("TarnisImageRef"));
        }
        // An empty compose array gives exactly "[]", so the output is always a JSON array.
        QCOMPARE(enrich_compose_status(QStringLiteral("[]"), fixture("inspect.json")), QStringLiteral("[]"));
        QVERIFY(parse_status_rows(QStringLiteral("[]")).isEmpty());
    }

    // TarnisImageRef comes from the inspect Config.Image, TarnisImageId from the inspect Image,
    // and TarnisImageLabels and TarnisImageEnv from Config.
    void enrichment_adds_four_fields() {
        const json records =
            parse_array(enrich_compose_status(fixture("compose_ps_lines.jsonl"), fixture("inspect.json")));
        QCOMPARE(records.size(), std::size_t(5));
        const json& api = records[1];
        QCOMPARE(api.at("Service"), json("api"));
        QCOMPARE(api.at("TarnisImageRef"), json("ghcr.io/hollowmark/tarnis-api:latest"));
        const std::string image_id = api.at("TarnisImageId").get<std::string>();
        QVERIFY(image_id.starts_with("sha256:657ba30d0a4a"));
        // This is the length of the "sha256:" prefix plus 64 hex digits.
        QCOMPARE(image_id.size(), std::size_t(7 + 64));
        QCOMPARE(api.at("TarnisImageLabels").at("org.opencontainers.image.version"), json("1.4.0"));
        QCOMPARE(api.at("TarnisImageEnv").at(1), json("ASPNETCORE_URLS=http://+:8080"));
        // Everything compose printed is still there.
        QCOMPARE(api.at("Publishers").at(0).at("PublishedPort"), json(46001));
        QCOMPARE(api.at("Command"), json("\"/entrypoint.sh\""));
    }

    // A compose ID matches the first inspect record whose Id starts with it. Only when no Id
    // matches is the name tried, with the inspect name's leading slash removed and both sides
    // trimmed. An inspect record that matches nothing adds nothing.
    void enrichment_matching_data() {
        QTest::addColumn<QString>("compose");
        QTest::addColumn<QString>("inspect");
        QTest::addColumn<QStringList>("image_ids"); // TarnisImageId per record, "none" when not enriched

        QTest::newRow("short ID is a prefix of the full ID")
            << R"({"ID":"0123456789ab","Name":"x"})"
            << R"([{"Id":"ffff","Image":"i0"},{"Id":"0123456789abcdef","Name":"/other","Image":"i1"}])"
            << QStringList({"i1"});
        // Matching follows inspect order, not string order or length, so "abc999" wins although
        // "abc" is an exact match.
        QTest::newRow("first prefix match in inspect order, not in sort order")
            << R"({"ID":"abc"})"
            << R"([{"Id":"abc999","Image":"first"},{"Id":"abc000","Image":"second"},{"Id":"abc","Image":"third"}])"
            << QStringList({"first"});
        QTest::newRow("no ID: matched by name without the leading slash")
            << R"([{"Name":"tarnis-web-1"},{"Name":" tarnis-api-1 ","ID":""}])"
            << R"([{"Id":"1","Name":"/tarnis-api-1","Image":"api"},{"Id":"2","Name":"/tarnis-web-1","Image":"web"}])"
            << QStringList({"web", "api"});
        QTest::newRow("ID without match falls back to the name")
            << R"({"ID":"999","Name":"tarnis-web-1"})"
            << R"([{"Id":"123","Name":"/tarnis-web-1","Image":"web"}])" << QStringList({"web"});
        QTest::newRow("Id used when ID is missing") << R"({"Id":"12"})"
                                                    << R"([{"Id":"1234","Image":"x"}])" << QStringList({"x"});
        QTest::newRow("ID matches before the name")
            << R"({"ID":"22","Name":"a"})"
            << R"([{"Id":"11","Name":"/a","Image":"by-name"},{"Id":"22","Image":"by-id"}])"
            << QStringList({"by-id"});
        // An inspect record with an empty Id and name does not match a compose record whose name
        // is also empty.
        QTest::newRow("no match leaves the record")
            << R"([{"ID":"77","Name":"a"},{"Name":""}])"
            << R"([{"Id":"11","Name":"/b","Image":"x"},{"Id":"","Name":"","Image":"y"}])"
            << QStringList({"none", "none"});
        // The trimmed " abc " repeats "abc" and replaces it in its earlier place. That is why "ab"
        // finds "new" before reaching "abd".
        QTest::newRow("a repeated inspect ID takes the later record")
            << R"({"ID":"ab"})"
            << R"([{"Id":"abc","Image":"old"},{"Id":"abd","Image":"other"},{"Id":" abc ","Image":"new"}])"
            << QStringList({"new"});
        QTest::newRow("a repeated inspect name takes the later record")
            << R"({"Name":"a"})"
            << R"([{"Name":"/a","Image":"old"},{"Name":"a","Image":"new"}])" << QStringList({"new"});
        // "1" and "12" are both prefixes of "123", so one inspect record enriches two compose
        // records.
        QTest::newRow("one inspect record for two compose records")
            << "{\"ID\":\"1\"}\n{\"ID\":\"12\"}"
            << R"({"Id":"123","Image":"x"})" << QStringList({"x", "x"});
        // A compose ID that is blank after trimming is treated as absent instead of as a prefix of
        // every Id.
        QTest::newRow("empty compose ID never matches every inspect record")
            << R"({"ID":" "})"
            << R"([{"Id":"1","Image":"x"}])" << QStringList({"none"});
    }

    void enrichment_matching() {
        QFETCH(QString, compose);
        QFETCH(QString, inspect);
        QFETCH(QStringList, image_ids);
        const json records = parse_array(enrich_compose_status(compose, inspect));
        QStringList found;
        for (const json& record : records) {
            found << (record.contains("TarnisImageId")
                          ? QString::fromStdString(record.at("TarnisImageId").get<std::string>())
                          : QStringLiteral("none"));
        }
        QCOMPARE(found, image_ids);
    }

    // When Config is missing, not an object or has an empty Image, the reference falls back to the
    // compose Image, here "compose/image:1". Labels default to {}, env to [] and the ID to "".
    void enrichment_fields_data() {
        QTest::addColumn<QString>("inspect");
        QTest::addColumn<QString>("expected"); // the four fields as compact JSON
        QTest::newRow("all from the inspect record")
            << R"({"Id":"1","Image":"sha256:aa","Config":{"Labels":{"k":"v"},"Env":["A=1"],"Image":"ref:2"}})"
            << R"({"TarnisImageEnv":["A=1"],"TarnisImageId":"sha256:aa","TarnisImageLabels":{"k":"v"},"TarnisImageRef":"ref:2"})";
        QTest::newRow("Config that is not a map")
            << R"({"Id":"1","Image":"sha256:aa","Config":["Labels"]})"
            << R"({"TarnisImageEnv":[],"TarnisImageId":"sha256:aa","TarnisImageLabels":{},"TarnisImageRef":"compose/image:1"})";
        QTest::newRow("null labels and env, empty reference")
            << R"({"Id":"1","Config":{"Labels":null,"Env":null,"Image":""}})"
            << R"({"TarnisImageEnv":[],"TarnisImageId":"","TarnisImageLabels":{},"TarnisImageRef":"compose/image:1"})";
        QTest::newRow("no Config")
            << R"({"Id":"1"})"
            << R"({"TarnisImageEnv":[],"TarnisImageId":"","TarnisImageLabels":{},"TarnisImageRef":"compose/image:1"})";
    }

    void enrichment_fields() {
        QFETCH(QString, inspect);
        QFETCH(QString, expected);
        const json records = parse_array(
            enrich_compose_status(QStringLiteral(R"({"ID":"1","Image":"compose/image:1"})"), inspect));
        QCOMPARE(records.size(), std::size_t(1));
        json fields = json::object();
        // The "absent" default would show in the dump if any field were missing, so every row
        // proves that all four fields are written. dump() orders object keys alphabetically, which
        // is the order of the expected strings.
        for (const char* key : {"TarnisImageLabels", "TarnisImageEnv", "TarnisImageRef", "TarnisImageId"}) {
            fields[key] = records[0].value(key, json("absent"));
        }
        QCOMPARE(QString::fromStdString(fields.dump()), expected);
    }

    void enrichment_keeps_non_ascii_text() {
        const QString out = enrich_compose_status(
            QStringLiteral("{\"ID\":\"1\",\"Name\":\"w\u00e9b \U0001F433\"}"),
            QStringLiteral("[{\"Id\":\"1\",\"Config\":{\"Labels\":{\"t\":\"\\u00fc\"}}}]"));
        QVERIFY2(out.contains(QStringLiteral("w\u00e9b \U0001F433")), qPrintable(out));
        QVERIFY2(out.contains(QStringLiteral("\"t\":\"\u00fc\"")), qPrintable(out));
        QVERIFY(!out.contains(QStringLiteral("\\u")));
    }

    // The tag must be exactly three ASCII numbers with an optional lowercase "v". After them may
    // come a non-empty "-" or "+" part. Anything after the match, even a line feed, fails it.
    void semantic_tags_data() {
        QTest::addColumn<QString>("tag");
        QTest::addColumn<bool>("matches");
        QTest::newRow("release") << "1.4.0" << true;
        QTest::newRow("pre-release") << "0.9.5-beta.1" << true;
        QTest::newRow("build") << "1.2.3+build.7" << true;
        QTest::newRow("with v") << "v2.0.1" << true;
        QTest::newRow("multi-digit") << "10.20.30" << true;
        QTest::newRow("latest") << "latest" << false;
        QTest::newRow("one number") << "7" << false;
        QTest::newRow("two numbers") << "1.4" << false;
        QTest::newRow("underscore suffix") << "1.4.0_rc" << false;
        QTest::newRow("empty suffix") << "1.4.0-" << false;
        QTest::newRow("capital V") << "V1.0.0" << false;
        QTest::newRow("four numbers") << "1.2.3.4" << false;
        QTest::newRow("non-ASCII digits") << QStringLiteral("\u0661.2.3") << false;
        QTest::newRow("trailing line feed") << "1.2.3\n" << false;
    }

    void semantic_tags() {
        QFETCH(QString, tag);
        QFETCH(bool, matches);
        QCOMPARE(SEMANTIC_TAG_PATTERN().match(tag).hasMatch(), matches);
    }

    // Tried in order: the trimmed version label of TarnisImageLabels; when those labels are absent
    // or empty, the compose Labels text as comma-separated pairs; the database version variable of
    // TarnisImageEnv; the tag of TarnisImageRef, or of Image when that is empty, if it is
    // semantic; then the image ID, or else a sha256 digest of the reference, cut to 12 characters.
    // Failing all of these gives "-".
    void container_version_data() {
        QTest::addColumn<QString>("record");
        QTest::addColumn<QString>("version");
        const QString digest =
            QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

        QTest::newRow("version label wins over the tag")
            << R"({"TarnisImageLabels":{"org.opencontainers.image.version":" 1.4.0 "},"TarnisImageRef":"api:9.9.9"})"
            << "1.4.0";
        QTest::newRow("label text with blanks around the equals sign")
            << R"({"Labels":"a=1, org.opencontainers.image.version = 2.1.0 ,no-equals","Image":"api:latest"})"
            << "2.1.0";
        QTest::newRow("label text: the last pair wins")
            << R"({"Labels":"org.opencontainers.image.version=1.0.0,org.opencontainers.image.version=1.1.0"})"
            << "1.1.0";
        QTest::newRow("empty image labels fall back to the compose labels")
            << R"({"TarnisImageLabels":{},"Labels":"org.opencontainers.image.version=3.0.0"})"
            << "3.0.0";
        // A non-empty image label map stops the compose labels from being read, even without a
        // version key.
        QTest::newRow("image labels without the version hide the compose labels")
            << R"({"TarnisImageLabels":{"a":"b"},"Labels":"org.opencontainers.image.version=3.0.0"})"
            << "-";
        QTest::newRow("blank version label ignored")
            << R"({"TarnisImageLabels":{"org.opencontainers.image.version":"  "},"TarnisImageRef":"x:1.0.0"})"
            << "1.0.0";
        QTest::newRow("label map keys are not trimmed")
            << R"({"TarnisImageLabels":{" org.opencontainers.image.version":"1.0.0"}})"
            << "-";
        QTest::newRow("labels of another type give none")
            << R"({"Labels":["org.opencontainers.image.version=1.0.0"]})"
            << "-";
        QTest::newRow("database version from the environment")
            << R"({"TarnisImageEnv":["PATH=/bin","MONGO_VERSION= 7.0.14 ","X"],"TarnisImageRef":"mongo:7.0"})"
            << "7.0.14";
        QTest::newRow("environment keys are not trimmed")
            << R"({"TarnisImageEnv":[" MONGO_VERSION=7.0.14"],"TarnisImageRef":"mongo:7.0"})"
            << "-";
        QTest::newRow("environment that is not a list")
            << R"({"TarnisImageEnv":"MONGO_VERSION=7.0.14","TarnisImageRef":"mongo:7.0"})"
            << "-";
        QTest::newRow("tag with v") << R"({"Image":"ghcr.io/hollowmark/tarnis-api:v2.0.1"})"
                                    << "v2.0.1";
        // The colon of the registry port sits before the last slash, so it is not taken as a tag.
        QTest::newRow("registry port and tag") << R"({"Image":"registry.local:5000/tarnis/web:1.2.3"})"
                                               << "1.2.3";
        QTest::newRow("registry port without tag") << R"({"Image":"registry.local:5000/tarnis/web"})"
                                                   << "-";
        QTest::newRow("tag that is not a version") << R"({"Image":"api:1.4"})"
                                                   << "-";
        QTest::newRow("reference trimmed") << R"({"Image":"  api:1.0.0 \n"})"
                                           << "1.0.0";
        QTest::newRow("image reference wins over the compose image")
            << R"({"TarnisImageRef":"api:1.0.0","Image":"api:2.0.0"})"
            << "1.0.0";
        QTest::newRow("empty image reference falls back") << R"({"TarnisImageRef":"","Image":"api:2.0.0"})"
                                                          << "2.0.0";
        // "latest" is not semantic, so the ID is used: it is trimmed, "sha256:" is removed and the
        // first 12 characters are kept.
        QTest::newRow("latest shows the image ID")
            << QStringLiteral(R"({"TarnisImageRef":"ghcr.io/x/web:latest","TarnisImageId":" sha256:%1 "})")
                   .arg(digest)
            << "0123456789ab";
        // The "@" digest is removed before the tag is read.
        QTest::newRow("tag before a digest")
            << QStringLiteral(R"({"Image":"ghcr.io/x/api:1.2.3@sha256:%1"})").arg(digest) << "1.2.3";
        QTest::newRow("digest reference without image ID")
            << QStringLiteral(R"({"Image":"registry.local:5000/x/api@sha256:%1"})").arg(digest)
            << "0123456789ab";
        QTest::newRow("image ID wins over the reference digest")
            << QStringLiteral(R"({"Image":"x/api@sha256:%1","TarnisImageId":"sha256:fedcba9876543210"})")
                   .arg(digest)
            << "fedcba987654";
        // An ID shorter than 12 characters is kept whole, and one without the prefix is used as it
        // is.
        QTest::newRow("image ID without prefix, shorter than 12") << R"({"TarnisImageId":"abc"})"
                                                                  << "abc";
        // Only sha256 digests stand in for a version.
        QTest::newRow("other digest kind") << R"({"Image":"x/api@md5:0123456789abcdef"})"
                                           << "-";
        // Nothing is left once the prefix is removed, so the result is "-".
        QTest::newRow("only the prefix") << R"({"TarnisImageId":"sha256:"})"
                                         << "-";
        QTest::newRow("empty record") << "{}"
                                      << "-";
    }

    void container_version() {
        QFETCH(QString, record);
        QFETCH(QString, version);
        // Going through parse_json_records gives the same json value the production path would
        // pass.
        const JsonRecords records = parse_json_records(record);
        QCOMPARE(records.size(), std::size_t(1));
        QCOMPARE(resolve_container_version(records[0]), version);
    }

    // Values that are not objects give "-" rather than throwing.
    void version_of_a_value_that_is_not_an_object() {
        QCOMPARE(resolve_container_version(json::array({1, 2})), QStringLiteral("-"));
        QCOMPARE(resolve_container_version(json()), QStringLiteral("-"));
    }

    // "Name" falls back to "Names" when it is missing or empty. Absent fields give empty text and
    // the version "-". A null becomes empty text and other non-strings become compact JSON text. A
    // leading U+FEFF is kept.
    void row_fields_data() {
        QTest::addColumn<QString>("record");
        QTest::addColumn<StatusRow>("expected");
        QTest::newRow("Names when Name is missing")
            << R"({"Names":"n","Service":"s","State":"running","Status":"Up"})"
            << row("n", "s", "-", "running", "Up");
        QTest::newRow("Names when Name is empty")
            << R"({"Name":"","Names":"n"})" << row("n", "", "-", "", "");
        QTest::newRow("absent fields are empty") << "{}" << row("", "", "-", "", "");
        QTest::newRow("leading U+FEFF of a name kept")
            << QStringLiteral(R"({"Name":"\uFEFFweb","Service":"web"})")
            << StatusRow{QString(QChar(0xFEFF)) + QStringLiteral("web"), QStringLiteral("web"),
                         QStringLiteral("-"), QString(), QString()};
        QTest::newRow("numbers and other values as JSON text")
            << R"({"Name":5,"Service":true,"State":null,"Status":{"a":[1]}})"
            << row("5", "true", "-", "", "{\"a\":[1]}");
    }

    void row_fields() {
        QFETCH(QString, record);
        QFETCH(StatusRow, expected);
        QCOMPARE(parse_status_rows(record), StatusRows({expected}));
    }

    // Each line is split on whitespace into name, service, state and status. Lines with fewer than
    // three fields are dropped. The status keeps its inner spaces but loses trailing ones, and a
    // header line is kept as a row.
    void plain_table_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<StatusRows>("rows");
        QTest::newRow("header and rows")
            << "NAME SERVICE STATE STATUS\ntarnis-api-1   api\trunning   Up 3 hours  \nshort line\n\n"
            << StatusRows({row("NAME", "SERVICE", "-", "STATE", "STATUS"),
                           row("tarnis-api-1", "api", "-", "running", "Up 3 hours")});
        QTest::newRow("three fields give an empty status")
            << "  a b c  " << StatusRows({row("a", "b", "-", "c", "")});
        QTest::newRow("CRLF lines") << "a b c d\r\ne f g\r\n"
                                    << StatusRows(
                                           {row("a", "b", "-", "c", "d"), row("e", "f", "-", "g", "")});
        QTest::newRow("text without three fields") << "Error: nothing\nno such" << StatusRows();
        QTest::newRow("empty") << "" << StatusRows();
        // A JSON array without objects yields no records, so the text falls back to the table
        // reader and splits at its spaces.
        QTest::newRow("JSON of another kind is read as a table")
            << "[1, 2, 3]" << StatusRows({row("[1,", "2,", "-", "3]", "")});
    }

    void plain_table() {
        QFETCH(QString, text);
        QFETCH(StatusRows, rows);
        QCOMPARE(parse_status_rows(text), rows);
    }

    // Each field on both sides is tried with every kind of JSON value, including 2^64, which is
    // too large for any 64-bit integer. Every path must still give exactly one record or row.
    void wrong_value_types_never_break_anything() {
        // Every field read, on both sides, with every kind of JSON value.
        const QStringList values = {"null",     "true",  "0",  "-1.5", "1e300",        "18446744073709551616",
                                    "\"\"",     "\" \"", "[]", "{}",   "[1,\"a\",{}]", "{\"a\":[null]}",
                                    "\"a=b,c\""};
        const QStringList compose_fields = {"ID",
                                            "Id",
                                            "Name",
                                            "Names",
                                            "Service",
                                            "State",
                                            "Status",
                                            "Image",
                                            "Labels",
                                            "TarnisImageLabels",
                                            "TarnisImageEnv",
                                            "TarnisImageRef",
                                            "TarnisImageId"};
        const QStringList inspect_fields = {"Id", "Name", "Image", "Config"};
        const QStringList config_fields = {"Labels", "Env", "Image"};
        for (const QString& value : values) {
            for (const QString& field : compose_fields) {
                const QString compose = QStringLiteral(R"({"ID":"1","Name":"a","%1":%2})").arg(field, value);
                const QString inspect = QStringLiteral(R"([{"Id":"1","Name":"/a","Image":"sha256:ab"}])");
                QCOMPARE(parse_json_records(compose).size(), std::size_t(1));
                QCOMPARE(parse_status_rows(compose).size(), 1);
                const QString enriched = enrich_compose_status(compose, inspect);
                QCOMPARE(parse_array(enriched).size(), std::size_t(1));
                QCOMPARE(parse_status_rows(enriched).size(), 1);
            }
            for (const QString& field : inspect_fields) {
                const QString inspect =
                    QStringLiteral(R"([{"Id":"1","Name":"/a","%1":%2}])").arg(field, value);
                const QString enriched =
                    enrich_compose_status(QStringLiteral(R"({"ID":"1","Name":"a"})"), inspect);
                QCOMPARE(parse_status_rows(enriched).size(), 1);
            }
            for (const QString& field : config_fields) {
                const QString inspect =
                    QStringLiteral(R"([{"Id":"1","Config":{"%1":%2}}])").arg(field, value);
                const QString enriched = enrich_compose_status(QStringLiteral(R"({"ID":"1"})"), inspect);
                QCOMPARE(parse_status_rows(enriched).size(), 1);
            }
        }
    }

    // A single 10 MiB string must come through whole. A 10 MiB image ID still gives a 12-character
    // version.
    void ten_megabyte_lines() {
        const QString long_text(10 * 1024 * 1024, u'x');
        // One record whose name is the whole line.
        const QString record =
            QStringLiteral(R"({"ID":"1","Name":")") + long_text + QStringLiteral(R"(","Service":"web"})");
        StatusRows rows = parse_status_rows(record);
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0].name.size(), long_text.size());
        rows = parse_status_rows(enrich_compose_status(
            record, QStringLiteral(R"([{"Id":"1","Image":"sha256:)") + long_text + QStringLiteral(R"("}])")));
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0].version, QStringLiteral("xxxxxxxxxxxx"));
        // Text that is neither JSON nor a table.
        QVERIFY(parse_status_rows(long_text).isEmpty());
        QVERIFY(compose_container_ids(long_text).isEmpty());
        // Nesting far beyond any Docker output is refused, not followed.
        const QString deep = QString(10 * 1024 * 1024, u'[');
        QVERIFY(parse_json_records(deep).empty());
        QCOMPARE(enrich_compose_status(deep, deep), QStringLiteral("[]"));
        QVERIFY(parse_json_records(QStringLiteral("{\"a\":").repeated(2 * 1024 * 1024)).empty());
    }

    // Compose IDs a0 to a99 repeat 200 times while inspect holds a0 to a19999. Every short ID is
    // thus a prefix of many inspect IDs. The test asserts only the results, so a slow match shows
    // up as run time.
    void many_records_stay_linear() {
        // Short IDs that all share a prefix are the worst case for prefix matching.
        const int count = 20000;
        QString compose = QStringLiteral("[");
        QString inspect = QStringLiteral("[");
        for (int i = 0; i < count; ++i) {
            const QString sep = i > 0 ? QStringLiteral(",") : QString();
            compose += sep + QStringLiteral(R"({"ID":"a%1","Name":"n%1"})").arg(i % 100);
            inspect +=
                sep +
                QStringLiteral(R"({"Id":"a%1","Image":"sha256:%2"})").arg(i).arg(i, 12, 10, QLatin1Char('0'));
        }
        compose += u']';
        inspect += u']';
        const StatusRows rows = parse_status_rows(enrich_compose_status(compose, inspect));
        QCOMPARE(rows.size(), count);
        // "a5" first matches the inspect record "a5", before "a50" and "a500".
        QCOMPARE(rows[5].version, QStringLiteral("000000000005"));
        // Row 105 has compose ID "a5" again, so it gets the same inspect record as row 5.
        QCOMPARE(rows[105].version, QStringLiteral("000000000005"));
    }

    // Cutting every 97 characters, the parser finds either one record per complete line or one
    // more, when the cut falls just after a closing brace. The inspect text is cut at four times
    // the length, so it is often truncated. The row count must still equal the record count, so
    // enrichment never adds or drops records.
    void truncated_fixtures_give_fewer_records() {
        const QString lines = fixture("compose_ps_lines.jsonl");
        const QString inspect = fixture("inspect.json");
        for (qsizetype cut = 0; cut < lines.size(); cut += 97) {
            const QString part = lines.left(cut);
            const qsizetype complete = part.count(QLatin1Char('\n'));
            const std::size_t found = parse_json_records(part).size();
            QVERIFY(found == std::size_t(complete) || found == std::size_t(complete + 1));
            QCOMPARE(parse_status_rows(enrich_compose_status(part, inspect.left(cut * 4))).size(),
                     qsizetype(found));
        }
    }

    // The test checks only the characters around the surrogate, so what it turns into is left
    // open.
    void text_that_is_not_valid_unicode() {
        // A lone surrogate cannot be encoded; it must not stop the rest from being read.
        const QString text =
            QStringLiteral("{\"ID\":\"1\",\"Name\":\"a") + QChar(0xD800) + QStringLiteral("b\"}");
        const StatusRows rows = parse_status_rows(enrich_compose_status(text, QStringLiteral("[]")));
        QCOMPARE(rows.size(), 1);
        QVERIFY(rows[0].name.startsWith(u'a'));
        QVERIFY(rows[0].name.endsWith(u'b'));
        // Bytes decoded from broken UTF-8 arrive as replacement characters.
        const QString decoded = QString::fromUtf8("{\"Name\":\"\xFF\xFE\"}");
        QCOMPARE(parse_status_rows(decoded).size(), 1);
    }
};

QTEST_GUILESS_MAIN(StatusParsingTest)
#include "tst_status_parsing.moc"
