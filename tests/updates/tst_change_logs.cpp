/*
 * Tests the change-log helpers: cutting one version's section out of a log, combining component
 * logs into one text, choosing which components' logs an update needs, and fetching logs over
 * HTTP. A local HttpTestServer, started once in initTestCase, serves canned responses that each
 * test sets by path. Fetching tests run their calls through on_pool and check that an outcome came
 * back before reading its result. The data-driven rows pair version strings with the exact excerpt
 * expected from LOG.
 */
#include "support/http_test_server.h"
#include "support/pool_call.h"
#include "updates/change_logs.h"

#include <QtTest>

using namespace tarnis;
using namespace tarnis::test;

namespace {

using Map = QMap<QString, QString>;

// LOG mixes CRLF, a lone CR and LF line ends. It holds an indented heading, a version that has
// 1.2.3 as a prefix, a repeated heading and "1x0", and a row below exercises each of them.
const QString LOG = QStringLiteral("# Web Changelog\r\n"
                                   "\r\n"
                                   "## V1.4.0 - 2026-03-02\r\n"
                                   "- New dashboard.\n"
                                   "### Fixes\n"
                                   "- Login works again.\n"
                                   "## 1.3.0: Winter\r"
                                   "- Older things.\n"
                                   " ## 1.2.3-beta.1\n"
                                   "- Indented heading.\n"
                                   "## 1.2.30\n"
                                   "- Not 1.2.3.\n"
                                   "## 1.2.3-beta.1\n"
                                   "- Second 1.2.3 beta heading.\n"
                                   "## 1x0\n"
                                   "- Dots are literal.\n");

HttpResponse whole(const QByteArray& body, int status = 200) {
    HttpResponse response;
    response.status = status;
    // Any status other than 200 gets the reason "Not Found".
    response.reason = status == 200 ? "OK" : "Not Found";
    response.body = body;
    return response;
}

} // namespace

class ChangeLogsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY(_server.start()); }

    void extracts_one_version_data() {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("excerpt");
        // The excerpt comes back with LF line ends, although LOG uses CRLF there. "### Fixes"
        // stays inside the section because only "## " ends it, and the section stops before "##
        // 1.3.0".
        QTest::newRow("heading with v and date")
            << "1.4.0"
            << "## V1.4.0 - 2026-03-02\n- New dashboard.\n### Fixes\n- Login works again.";
        // Headings are found on trimmed lines, but only a line starting with "## " itself ends a
        // section: the indented heading belongs to the 1.3.0 section and still starts 1.2.3's.
        QTest::newRow("colon after the version, CR line end")
            << "1.3.0"
            << "## 1.3.0: Winter\n- Older things.\n ## 1.2.3-beta.1\n- Indented heading.";
        // 1.2.3 first matches the indented " ## 1.2.3-beta.1" heading and stops at "## 1.2.30",
        // which is not taken as 1.2.3. The later unindented duplicate is never reached.
        QTest::newRow("first heading wins, a longer version does not match")
            << "1.2.3"
            << "## 1.2.3-beta.1\n- Indented heading.";
        // When no heading matches, the whole log comes back only trimmed, with its CR characters
        // kept.
        QTest::newRow("unknown version gives everything") << "9.9.9" << LOG.trimmed();
        // "1.0" would match "1x0" if the dot were a pattern wildcard.
        QTest::newRow("dots are not wildcards") << "1.0" << LOG.trimmed();
        QTest::newRow("empty version gives everything") << "" << LOG.trimmed();
    }
    void extracts_one_version() {
        QFETCH(QString, version);
        QFETCH(QString, excerpt);
        QCOMPARE(extract_version_change_log(LOG, version), excerpt);
    }

    void extract_of_section_and_empty_text() {
        // A heading with a trailing blank matches and keeps the blank, and text that is only
        // whitespace yields an empty string. "1.0+build" matches its own heading, and its section
        // ends at "## 1.0".
        QCOMPARE(extract_version_change_log("## 1.2.30\n- x\n## 1.2.3 \n- y", "1.2.3"), "## 1.2.3 \n- y");
        QCOMPARE(extract_version_change_log("  \n ", "1.0"), "");
        QCOMPARE(extract_version_change_log("## 1.0+build\n- a\n## 1.0\n- b", "1.0+build"),
                 "## 1.0+build\n- a");
    }

    void combines_sections() {
        const Map texts{{"web", "# Web Changelog\n\n## 1.4.0\n- a\n"},
                        {"manager", "## 1.4.0\n- m"},
                        {"zeta", "z"},
                        {"api", "  \n"},
                        {"alpha", "# alpha notes\n- not a changelog heading"}};
        // Manager comes first, then web, alpha and zeta, and api is left out because its text is
        // blank. Web's own "# Web Changelog" heading serves as its title, while alpha still gets a
        // "# alpha" title above its "# alpha notes". Sections are joined by a blank line, and the
        // last one has no trailing newline.
        QCOMPARE(combine_change_log_texts(texts),
                 QStringLiteral("# Tarnis Manager\n\n## 1.4.0\n- m\n\n"
                                "# Web Changelog\n\n## 1.4.0\n- a\n\n"
                                "# alpha\n\n# alpha notes\n- not a changelog heading\n\n"
                                "# zeta\n\nz"));
        QCOMPARE(combine_change_log_texts({}), QString());
    }

    void updated_components_only_data() {
        QTest::addColumn<Map>("current");
        QTest::addColumn<QString>("current_version");
        QTest::addColumn<QStringList>("keys");
        // With no current component versions, each component is compared with current_version
        // 1.3.0, so manager, api and web are newer. Ingestion has no URL, so it never appears.
        // Keys come sorted because Map is a QMap.
        QTest::newRow("everything newer") << Map{} << "1.3.0" << QStringList{"api", "manager", "web"};
        // api equals its current 1.4.0 and manager equals current_version 1.4.0, so only web's
        // 1.4.1 counts.
        QTest::newRow("same product, newer web")
            << Map{{"api", "1.4.0"}, {"web", "1.4.0"}} << "1.4.0" << QStringList{"web"};
        // "2" and "2.0" are above every version in the release.
        QTest::newRow("nothing newer") << Map{{"api", "2"}, {"web", "2"}} << "2.0" << QStringList{};
    }
    void updated_components_only() {
        QFETCH(Map, current);
        QFETCH(QString, current_version);
        QFETCH(QStringList, keys);
        UpdateInfo release;
        release.version = "1.4.0";
        release.component_versions = {
            {"manager", "1.4.0"}, {"api", "1.4.0"}, {"web", "1.4.1"}, {"ingestion", "1.0"}};
        release.change_log_urls = {{"manager", "m"}, {"api", "a"}, {"web", "w"}};
        QCOMPARE(_updated_change_log_urls(release, current, current_version).keys(), keys);
    }

    // Each component's log is cut at that component's version; one that cannot be fetched is left
    // out, with why, and the others still arrive.
    void attaches_change_logs() {
        _server.set_response("/m",
                             whole("# Tarnis Manager Changelog\n## 1.4.0\n- manager 1.4.0\n## 1.3.0\n- old"));
        _server.set_response("/api", whole("## 1.4.2\n- api 1.4.2\n## 1.4.0\n- api 1.4.0"));
        _server.set_response("/web", whole("gone", 404));
        UpdateInfo release;
        release.version = "1.4.0";
        release.component_versions = {{"manager", "1.4.0"}, {"api", "1.4.2"}, {"web", "1.4.1"}};
        release.change_log_urls = {
            {"manager", _server.url("/m")}, {"api", _server.url("/api")}, {"web", _server.url("/web")}};
        const auto outcome = on_pool([release] {
            // api is current at 1.4.0 and is cut at its own release version 1.4.2, not at the
            // release's 1.4.0. manager is compared with 1.3.0.
            return with_change_log_text(release, Map{{"api", "1.4.0"}}, "1.3.0");
        });
        QVERIFY(outcome);
        const UpdateInfo& with_logs = outcome->result;
        QCOMPARE(with_logs.change_log_texts,
                 (Map{{"manager", "## 1.4.0\n- manager 1.4.0"}, {"api", "## 1.4.2\n- api 1.4.2"}}));
        // In the combined text, api's section is titled "API" and manager's gets the manager's
        // title. Web adds nothing because its fetch failed.
        QCOMPARE(with_logs.change_log_text,
                 QStringLiteral(
                     "# Tarnis Manager\n\n## 1.4.0\n- manager 1.4.0\n\n# API\n\n## 1.4.2\n- api 1.4.2"));
        // Web's 404 is kept as a problem of kind HttpStatus with the status stored, and web has no
        // text entry.
        QCOMPARE(with_logs.change_log_problems.keys(), QStringList{"web"});
        QCOMPARE(with_logs.change_log_problems.value("web").kind, FetchFailure::HttpStatus);
        QCOMPARE(with_logs.change_log_problems.value("web").http_status, 404);
    }

    void falls_back_to_the_single_change_log() {
        _server.set_response("/single", whole("## 2.0\n- two\n## 1.0\n- one"));
        UpdateInfo release;
        release.version = "2.0";
        release.change_log_url = _server.url("/single");
        // "/missing" has no response set, so the per-component fetch fails. The single
        // change_log_url's text, cut at 2.0, then becomes change_log_text, while change_log_texts
        // stays empty.
        release.change_log_urls = {{"manager", _server.url("/missing")}};
        auto outcome = on_pool([release] { return with_change_log_text(release); });
        QVERIFY(outcome);
        QCOMPARE(outcome->result.change_log_text, "## 2.0\n- two");
        QVERIFY(outcome->result.change_log_texts.isEmpty());

        release.change_log_url = _server.url("/missing-too");
        const auto nothing = on_pool([release] { return with_change_log_text(release); });
        QVERIFY(nothing);
        QVERIFY(nothing->result.change_log_text.isEmpty());
        QVERIFY(nothing->result.change_log_texts.isEmpty());
        // When the single log fails too, only manager appears among the problems, and the failed
        // single URL adds no key.
        QCOMPARE(nothing->result.change_log_problems.keys(), QStringList{"manager"});
    }

    void fetch_failures() {
        const auto outcome = on_pool([this] {
            // An empty URL counts as success with empty text. A path with no response fails with
            // an error that carries the server's "Not Found" reason.
            return std::make_pair(fetch_change_log({}),
                                  fetch_change_log(_server.url("/nothing-here"), "1.0"));
        });
        QVERIFY(outcome);
        QVERIFY(outcome->result.first.ok);
        QVERIFY(outcome->result.first.text.isEmpty());
        QVERIFY(!outcome->result.second.ok);
        QVERIFY2(outcome->result.second.error.contains("Not Found"),
                 qPrintable(outcome->result.second.error));
    }

private:
    // One server serves the whole test case, and responses set in one test stay for the later
    // ones.
    HttpTestServer _server;
};

QTEST_GUILESS_MAIN(ChangeLogsTest)
#include "tst_change_logs.moc"
