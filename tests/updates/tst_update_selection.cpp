/*
 * Tests three layers of update selection against a local HTTP test server that serves fixture
 * release documents: picking a candidate from a list of releases, fetching a signed release
 * catalog with a single-manifest fallback, and the full update check that combines both and
 * attaches change logs. initTestCase starts the server once and points it at the fixture folder.
 * serve_variants then registers documents built at run time (tampered, foreign key, unsigned,
 * empty catalog), and the slots that request them call it first. Network work runs through
 * on_pool, and the slots check verification flags, the chosen version, the skip flag, change log
 * text and the requests the server saw.
 */
#include "support/http_test_server.h"
#include "support/pool_call.h"
#include "support/release_signing.h"
#include "support/test_support.h"
#include "updates/update_selection.h"
#include "updates/version.h"

#include <QDir>
#include <QtTest>

using namespace tarnis;
using namespace tarnis::test;

namespace {

using Map = QMap<QString, QString>;
using Releases = QList<UpdateInfo>;

// Builds an UpdateInfo the way a catalog entry would look, so each data row stays one short
// expression.
UpdateInfo release(const QString& version, const QString& channel = QStringLiteral("stable"),
                   const Map& components = {}, const QString& line = {}) {
    UpdateInfo info;
    info.version = version;
    info.channel = channel;
    // Only the literal "security" channel sets the flag; the selection rows rely on this to mark
    // security releases.
    info.security_only = channel == u"security";
    // An empty line argument derives the line from the version, so release("1.4.0") gets the same
    // line version_release_line gives, "1.4" by the rules tested in the version tests.
    info.release_line = line.isEmpty() ? version_release_line(version) : line;
    info.component_versions = components;
    // insert replaces any "manager" entry passed in components, so the manager component always
    // equals the release version.
    info.component_versions.insert(QStringLiteral("manager"), version);
    return info;
}

// Packs the selection into "channel:version@web" so one string comparison checks channel, version
// and the web component together. An empty optional gives "none", and a release without a web
// component ends in a bare "@", as in "stable:1.4.0@".
QString chosen(const std::optional<UpdateInfo>& info) {
    return info ? info->channel + u':' + info->version + u'@' + info->component_versions.value("web")
                : QStringLiteral("none");
}

// Wraps a body in an HttpResponse with every other field left at its default, for the documents
// registered by serve_variants.
HttpResponse whole(const QByteArray& body) {
    HttpResponse response;
    response.body = body;
    return response;
}

} // namespace

class UpdateSelectionTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // If the server cannot start, the QVERIFY fails initTestCase and QtTest runs none of the other
    // slots.
    void initTestCase() {
        QVERIFY(_server.start());
        _server.set_root_folder(QStringLiteral(TARNIS_FIXTURES_DIR "/releases"));
    }

    // The skipped column uses an empty string for "no skip"; the expected column uses the format
    // produced by chosen().
    void selects_a_candidate_data() {
        QTest::addColumn<Releases>("releases");
        QTest::addColumn<QString>("current");
        QTest::addColumn<Map>("components");
        QTest::addColumn<QString>("channel");
        QTest::addColumn<QString>("skipped");
        QTest::addColumn<QString>("expected");
        // Shared by the first three rows: one stable and one beta release, both newer than the
        // installed 1.3.0.
        const Releases stable_and_beta{release("1.4.0"), release("1.5.0-beta.1", "beta")};
        QTest::newRow("stable ignores the beta") << stable_and_beta << "1.3.0" << Map{} << "stable"
                                                 << ""
                                                 << "stable:1.4.0@";
        QTest::newRow("beta takes the beta") << stable_and_beta << "1.3.0" << Map{} << "beta"
                                             << ""
                                             << "beta:1.5.0-beta.1@";
        // The channel name is normalised before filtering, so "Pre-Release" selects the beta
        // channel, as in the channel normalisation tests.
        QTest::newRow("channel is normalised") << stable_and_beta << "1.3.0" << Map{} << "Pre-Release"
                                               << ""
                                               << "beta:1.5.0-beta.1@";
        // A security release of the installed line, newer than the installed version, is still not
        // offered to the beta channel.
        QTest::newRow("beta never takes security")
            << Releases{release("1.3.3", "security", {}, "1.3")} << "1.3.2" << Map{} << "beta"
            << ""
            << "none";
        // With 1.3.2 installed, only the 1.3 line matches; 1.2.9 is also older than the installed
        // version.
        const Releases security{release("1.2.9", "security", {}, "1.2"),
                                release("1.3.3", "security", {}, "1.3")};
        QTest::newRow("security of the current line") << security << "1.3.2" << Map{} << "stable"
                                                      << ""
                                                      << "security:1.3.3@";
        // 1.4.1 is newer than 1.3.2, but a security release of another line is not offered.
        QTest::newRow("security of another line is dropped")
            << Releases{release("1.4.1", "security", {}, "1.4")} << "1.3.2" << Map{} << "stable"
            << ""
            << "none";
        // release() derives a line from the version, so it is cleared here to build a security
        // release with no line at all.
        UpdateInfo lineless = release("1.4.1", "security");
        lineless.release_line.clear();
        QTest::newRow("security without a line is kept") << Releases{lineless} << "1.3.2" << Map{} << "stable"
                                                         << ""
                                                         << "security:1.4.1@";
        // The manager versions are equal, so the offer comes only from web 1.4.1 being newer than
        // the installed web 1.4.0.
        QTest::newRow("same version, newer component")
            << Releases{release("1.4.0", "stable", {{"web", "1.4.1"}})} << "1.4.0" << Map{{"web", "1.4.0"}}
            << "stable"
            << ""
            << "stable:1.4.0@1.4.1";
        // The installed map has no web entry, so web 0.1 is compared with 0 and counts as newer.
        QTest::newRow("a missing component counts as 0")
            << Releases{release("1.4.0", "stable", {{"web", "0.1"}})} << "1.4.0" << Map{} << "stable"
            << ""
            << "stable:1.4.0@0.1";
        // An older manager version rules the release out even when a component (web 9.0 against
        // 1.0) is newer.
        QTest::newRow("downgrade whatever its components")
            << Releases{release("1.3.9", "stable", {{"web", "9.0"}})} << "1.4.0" << Map{{"web", "1.0"}}
            << "stable"
            << ""
            << "none";
        QTest::newRow("nothing newer") << Releases{release("1.4.0")} << "1.4.0" << Map{} << "stable"
                                       << ""
                                       << "none";
        // Two releases with the same manager version that differ only in the web component, so
        // only the identity string can tell them apart.
        const Releases twins{release("1.4.0", "stable", {{"web", "1.4.1"}}),
                             release("1.4.0", "stable", {{"web", "1.4.2"}})};
        // The two releases tie on version, and the later entry in the list is chosen, shown by the
        // web value 1.4.2.
        QTest::newRow("equal versions: the last one wins") << twins << "1.3.0" << Map{} << "stable"
                                                           << ""
                                                           << "stable:1.4.0@1.4.2";
        // The skip value is an identity in the update_identity format (manager first, then the
        // components), so it removes only the second release and the first one wins.
        QTest::newRow("skipped identity drops only that release") << twins << "1.3.0" << Map{} << "stable"
                                                                  << "manager=1.4.0;web=1.4.2"
                                                                  << "stable:1.4.0@1.4.1";
        // A plain version as the skip value removes both 1.4.0 releases, so the older 1.3.5 is
        // chosen instead.
        QTest::newRow("skipped version drops every release of it")
            << Releases{release("1.3.5"), twins.at(0), twins.at(1)} << "1.3.0" << Map{} << "stable"
            << "1.4.0"
            << "stable:1.3.5@";
        // Groups compare as numbers (1.10 above 1.9), and the greatest wins wherever it sits in
        // the list.
        QTest::newRow("greatest version, not list order")
            << Releases{release("1.10.0"), release("1.9.0")} << "1.0" << Map{} << "stable"
            << ""
            << "stable:1.10.0@";
    }
    void selects_a_candidate() {
        QFETCH(Releases, releases);
        QFETCH(QString, current);
        QFETCH(Map, components);
        QFETCH(QString, channel);
        QFETCH(QString, skipped);
        QFETCH(QString, expected);
        // Rows without a skip pass nullopt rather than an empty QString.
        const std::optional<QString> skip =
            skipped.isEmpty() ? std::nullopt : std::optional<QString>(skipped);
        QCOMPARE(chosen(select_update_candidate(releases, current, components, channel, skip)), expected);
    }

    // The versions column lists the releases expected from the fetch, in order. Rows that fall
    // back on the manifest expect just its one release.
    void catalog_with_fallback_data() {
        QTest::addColumn<QString>("catalog");
        QTest::addColumn<QString>("manifest");
        QTest::addColumn<QStringList>("versions");
        // The full signed catalog gives all four releases, and the manifest is not used.
        QTest::newRow("catalog") << "/releases.json"
                                 << "/lastBetaVersion.json"
                                 << QStringList{"1.3.0", "1.3.5", "1.4.0", "1.5.0-beta.1"};
        // A catalog that does not exist on the server falls back to the manifest.
        QTest::newRow("catalog missing") << "/nothing.json"
                                         << "/lastBetaVersion.json" << QStringList{"1.5.0-beta.1"};
        // A catalog whose signature check fails is discarded the same way as a missing one.
        QTest::newRow("catalog signature fails") << "/tampered-releases.json"
                                                 << "/lastBetaVersion.json" << QStringList{"1.5.0-beta.1"};
        // A validly signed catalog with an empty release list also falls back to the manifest.
        QTest::newRow("catalog without releases") << "/empty-catalog.json"
                                                  << "/lastBetaVersion.json" << QStringList{"1.5.0-beta.1"};
        // An empty manifest column means no manifest URL, so a failed catalog yields an empty
        // list.
        QTest::newRow("no manifest to fall back on") << "/nothing.json"
                                                     << "" << QStringList{};
        // Here the manifest itself is the tampered document, so both sources fail and nothing is
        // returned.
        QTest::newRow("neither") << "/nothing.json"
                                 << "/tampered-releases.json" << QStringList{};
    }
    void catalog_with_fallback() {
        QFETCH(QString, catalog);
        QFETCH(QString, manifest);
        QFETCH(QStringList, versions);
        // The tampered and empty catalogs exist only after serve_variants registers them, so it
        // must run before the fetch.
        serve_variants();
        const QString catalog_url = _server.url(catalog);
        // An empty column becomes a null QString rather than the server's base URL.
        const QString manifest_url = manifest.isEmpty() ? QString() : _server.url(manifest);
        // [=] copies both URLs into the closure, so the work on the pool thread does not touch
        // this slot's locals.
        const auto outcome = on_pool(
            [=] { return fetch_release_catalog(catalog_url, manifest_url, {}, {}, test_trusted_keys()); });
        QVERIFY(outcome);
        QStringList got;
        for (const UpdateInfo& info : outcome->result) {
            // Every returned release must be marked verified, including a release that came from
            // the fallback manifest.
            QVERIFY(info.manifest_verified);
            got.append(info.version);
        }
        QCOMPARE(got, versions);
    }

    // Reads the fixture catalog, whose releases come back in the order 1.3.0, 1.3.5, 1.4.0,
    // 1.5.0-beta.1, so index 2 is the stable 1.4.0 and index 1 the security release.
    void catalog_release_fields() {
        const QString url = _server.url("/releases.json");
        const auto outcome =
            on_pool([=] { return fetch_release_catalog(url, {}, {}, {}, test_trusted_keys()); });
        QVERIFY(outcome);
        const Releases& releases = outcome->result;
        QCOMPARE(releases.size(), 4);
        const UpdateInfo& stable = releases.at(2);
        // Package and change log locations are expected as full URLs on this server.
        QCOMPARE(stable.release_zip_url, _server.url("/packages/Tarnis-Release-1.4.0.zip"));
        // 64 characters is the length of a SHA-256 digest written in hex.
        QCOMPARE(stable.release_zip_sha256.size(), 64);
        QCOMPARE(stable.change_log_urls.value("ingestion"), _server.url("/changeLogs/Ingestion/changeLog"));
        const UpdateInfo& security = releases.at(1);
        QCOMPARE(security.channel, "security");
        QCOMPARE(security.security_updates_until, "2026-09-30");
    }

    void check_for_update_data() {
        QTest::addColumn<QString>("catalog");
        QTest::addColumn<QString>("manifest");
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("channel");
        QTest::addColumn<QString>("skipped");
        QTest::addColumn<bool>("available");
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("was_skipped");
        QTest::newRow("catalog: stable") << "/releases.json"
                                         << "/lastBetaVersion.json"
                                         << "1.3.0"
                                         << "stable"
                                         << "" << true << "1.4.0" << false;
        QTest::newRow("catalog: beta") << "/releases.json"
                                       << "/lastBetaVersion.json"
                                       << "1.3.0"
                                       << "beta"
                                       << "" << true << "1.5.0-beta.1" << false;
        // With 1.4.0 skipped, installed 1.3.4 on stable is offered the security release 1.3.5 of
        // its own line.
        QTest::newRow("catalog: security of the current line") << "/releases.json"
                                                               << "/lastBetaVersion.json"
                                                               << "1.3.4"
                                                               << "stable"
                                                               << "1.4.0" << true << "1.3.5" << false;
        // Nothing in the stable channel, and the manifest is a beta: no offer, the manifest as info.
        QTest::newRow("manifest of another channel") << "/nothing.json"
                                                     << "/lastBetaVersion.json"
                                                     << "1.4.0"
                                                     << "stable"
                                                     << "" << false << "1.5.0-beta.1" << false;
        // The same beta manifest is offered once the user's channel is beta.
        QTest::newRow("manifest in the user's channel") << "/nothing.json"
                                                        << "/lastBetaVersion.json"
                                                        << "1.4.0"
                                                        << "beta"
                                                        << "" << true << "1.5.0-beta.1" << false;
        // Older than installed, though its web version is newer than installed: a downgrade.
        QTest::newRow("manifest is a downgrade") << ""
                                                 << "/lastStableVersion.json"
                                                 << "1.5.0"
                                                 << "stable"
                                                 << "" << false << "1.4.0" << false;
        // Installed 1.4.0 equals the manifest's manager version, and its web component is newer,
        // so the release is offered.
        QTest::newRow("manifest brings a newer component") << ""
                                                           << "/lastStableVersion.json"
                                                           << "1.4.0"
                                                           << "stable"
                                                           << "" << true << "1.4.0" << false;
        // The skip value must match the manifest release's identity exactly. The row expects no
        // offer, the skip flag set, and the release still returned as info.
        QTest::newRow("manifest skipped by identity")
            << ""
            << "/lastStableVersion.json"
            << "1.3.0"
            << "stable"
            << "manager=1.4.0;api=1.4.0;ingestion=1.3.0;web=9.9.9" << false << "1.4.0" << true;
    }
    void check_for_update() {
        QFETCH(QString, catalog);
        QFETCH(QString, manifest);
        QFETCH(QString, current);
        QFETCH(QString, channel);
        QFETCH(QString, skipped);
        QFETCH(bool, available);
        QFETCH(QString, version);
        QFETCH(bool, was_skipped);
        UpdateCheckRequest request;
        // An empty catalog column sends no catalog URL, so the check has only the manifest to go
        // on.
        request.catalog_url = catalog.isEmpty() ? QString() : _server.url(catalog);
        request.manifest_url = _server.url(manifest);
        request.current_version = current;
        // The api and web components follow the installed version, and ingestion is fixed at 1.3.0
        // in every row.
        request.current_component_versions = Map{{"api", current}, {"ingestion", "1.3.0"}, {"web", current}};
        request.update_channel = channel;
        // skipped_version stays unset for rows with no skip.
        if (!skipped.isEmpty()) {
            request.skipped_version = skipped;
        }
        request.keys = test_trusted_keys();
        const auto outcome = on_pool([request] { return tarnis::check_for_update(request); });
        QVERIFY(outcome);
        const UpdateCheckResult& result = outcome->result;
        QVERIFY2(result.ok, qPrintable(result.error));
        QCOMPARE(result.update_available, available);
        QCOMPARE(result.skipped, was_skipped);
        // Info is expected in every row, including rows without an offer, where it carries the
        // release that was seen.
        QVERIFY(result.info);
        QCOMPARE(result.info->version, version);
        QVERIFY(result.info->manifest_verified);
        // Change log text is expected exactly when an update is offered.
        QCOMPARE(!result.info->change_log_text.isEmpty(), available);
    }

    // The change logs of the updated components are attached; the Web log is missing on the
    // server, and only that section is absent.
    void offered_release_carries_its_change_logs() {
        // Only a catalog URL is set, so the check runs without a manifest and with the request's
        // default channel.
        UpdateCheckRequest request;
        request.catalog_url = _server.url("/releases.json");
        request.current_version = "1.3.0";
        request.current_component_versions = Map{{"api", "1.3.0"}, {"ingestion", "1.3.0"}, {"web", "1.3.0"}};
        request.keys = test_trusted_keys();
        const auto outcome = on_pool([request] { return tarnis::check_for_update(request); });
        QVERIFY(outcome);
        const UpdateCheckResult& result = outcome->result;
        QVERIFY(result.update_available);
        // The keys of change_log_texts list the components whose logs were fetched; web is absent
        // because the server does not have its log.
        QCOMPARE(result.info->change_log_texts.keys(), (QStringList{"api", "manager"}));
        // The sections are joined with a blank line, each under a heading with the component's
        // label, manager first.
        QCOMPARE(
            result.info->change_log_text,
            QStringLiteral("# Tarnis Manager\n\n## v1.4.0: Spring release\n- Updates are downloaded with a "
                           "progress line.\n\n### Fixes\n- The tray shows the right colour.\n\n"
                           "# API\n\n## 1.4.0 - 2026-03-01\n- Faster queries."));
    }

    // A manifest whose signature fails gives the signature message and nothing of the document:
    // no release and no request for anything it names.
    void unverified_manifest_is_not_used_data() {
        // The error column is a substring expected in result.error.
        QTest::addColumn<QString>("manifest");
        QTest::addColumn<QString>("error");
        // The changed document keeps its original signature, so verification fails.
        QTest::newRow("changed document") << "/tampered-releases.json" << SIGNATURE_INVALID;
        QTest::newRow("unknown key") << "/foreign-key.json" << SIGNATURE_INVALID;
        // With no .sig registered, the reported error carries the server's "Not Found" text.
        QTest::newRow("no signature file") << "/unsigned.json"
                                           << "Not Found";
    }
    void unverified_manifest_is_not_used() {
        QFETCH(QString, manifest);
        QFETCH(QString, error);
        serve_variants();
        UpdateCheckRequest request;
        request.manifest_url = _server.url(manifest);
        // Installed 0.1 is older than anything in the catalog, so a missing offer can only come
        // from the failed verification.
        request.current_version = "0.1";
        request.keys = test_trusted_keys();
        // Takes a snapshot of the request log so only requests made by this check are inspected
        // afterwards.
        const qsizetype requests_before = _server.requests().size();
        const auto outcome = on_pool([request] { return tarnis::check_for_update(request); });
        QVERIFY(outcome);
        QVERIFY(!outcome->result.ok);
        QVERIFY(!outcome->result.update_available);
        QVERIFY(!outcome->result.info);
        QVERIFY2(outcome->result.error.contains(error), qPrintable(outcome->result.error));
        // No request made after the snapshot may name a change log, because a manifest that fails
        // verification must not lead to fetching what it names.
        for (qsizetype i = requests_before; i < _server.requests().size(); ++i) {
            QVERIFY2(!_server.requests().at(i).contains("changeLog"), _server.requests().at(i).constData());
        }
    }

private:
    // Documents made from the fixtures at run time: a changed catalog under the original
    // signature, one signed under another key id, one without signature, an empty catalog.
    void serve_variants() {
        // The unchanged fixture catalog and its detached signature are the basis of every variant
        // below.
        const QByteArray catalog = read_bytes(QStringLiteral(TARNIS_FIXTURES_DIR "/releases/releases.json"));
        const QByteArray signature =
            read_bytes(QStringLiteral(TARNIS_FIXTURES_DIR "/releases/releases.json.sig"));
        QByteArray tampered = catalog;
        // Every quoted "1.4.0" becomes "1.4.9", so the body no longer matches the signature that
        // is served next to it.
        tampered.replace("\"1.4.0\"", "\"1.4.9\"");
        _server.set_response("/tampered-releases.json", whole(tampered));
        _server.set_response("/tampered-releases.json.sig", whole(signature));
        _server.set_response("/foreign-key.json", whole(catalog));
        // Rewrites the key id inside an otherwise unchanged signature so that it names a key that
        // is not trusted.
        _server.set_response("/foreign-key.json.sig",
                             whole(QByteArray(signature).replace("tarnis-release-test", "other")));
        // No "/unsigned.json.sig" response is registered, so requesting the signature fails.
        _server.set_response("/unsigned.json", whole(catalog));
        // The empty catalog is written into the temporary directory so sign_with_tool can sign it
        // at run time. The body served must be these same bytes, or the signature would not match.
        const QString empty_path = _dir.filePath("empty-catalog.json");
        write_bytes(empty_path, "{\"releases\": []}");
        QString error;
        const QByteArray empty_signature = sign_with_tool(empty_path, &error);
        // QVERIFY in a helper only returns from the helper; the calling slot is marked failed but
        // keeps running.
        QVERIFY2(!empty_signature.isEmpty(), qPrintable(error));
        _server.set_response("/empty-catalog.json", whole("{\"releases\": []}"));
        _server.set_response("/empty-catalog.json.sig", whole(empty_signature));
    }

    // Holds generated files for the lifetime of the test object; the directory is removed when the
    // object is destroyed.
    QTemporaryDir _dir;
    HttpTestServer _server;
};

QTEST_GUILESS_MAIN(UpdateSelectionTest)
#include "tst_update_selection.moc"
