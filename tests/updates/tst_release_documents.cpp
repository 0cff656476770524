/*
 * Tests how manifest and catalog text is parsed into UpdateInfo values: bare version text, URL
 * resolution against the document's URL, member aliases and their precedence, channel and
 * security-only rules, component names and component releases, catalog ordering and merging, and
 * reading release dates. The manifest and catalog helpers parse against fixed URLs, log the error
 * on failure and still return the value, so a failed parse shows up as a mismatched comparison
 * with its reason in the log. described reduces each release to "channel:version", with '#' when a
 * zip hash is present, so order and merging checks read as one list.
 */
#include "updates/release_catalog.h"
#include "updates/release_manifest.h"
#include "updates/version.h"

#include <QtTest>

using namespace tarnis;

namespace {

using Map = QMap<QString, QString>;

// It has a port and a /releases/ directory. Relative URLs resolve inside that directory, and paths
// starting with '/' resolve at the host root with the port kept.
const QString MANIFEST_URL =
    QStringLiteral("https://releases.example.test:8443/releases/lastBetaVersion.json");
const QString CATALOG_URL = QStringLiteral("https://releases.example.test/releases/releases.json");

// parse_update_manifest takes the fallback URL before the fallback map, the reverse of this
// helper's parameters.
UpdateInfo manifest(const QByteArray& json, const Map& fallback_map = {}, const QString& fallback_url = {}) {
    const ManifestResult result =
        parse_update_manifest(MANIFEST_URL, QString::fromUtf8(json), fallback_url, fallback_map);
    if (!result.ok) {
        qWarning("manifest failed: %s", qPrintable(result.error));
    }
    return result.info;
}

QList<UpdateInfo> catalog(const QByteArray& json) {
    const CatalogResult result = parse_release_catalog(CATALOG_URL, QString::fromUtf8(json));
    if (!result.ok) {
        qWarning("catalog failed: %s", qPrintable(result.error));
    }
    return result.releases;
}

// '#' shows which of several merged duplicates kept its hash.
QStringList described(const QList<UpdateInfo>& releases) {
    QStringList out;
    for (const UpdateInfo& release : releases) {
        out.append(release.channel + u':' + release.version +
                   (release.release_zip_sha256.isEmpty() ? "" : "#"));
    }
    return out;
}

} // namespace

class ReleaseDocumentsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void bare_version_manifest() {
        // The manifest URL has no port-8443 host and carries a query. The query is dropped from
        // the derived change log URL.
        const ManifestResult result =
            parse_update_manifest(QStringLiteral("http://127.0.0.1:8080/releases/lastBetaVersion.json?x=1"),
                                  QStringLiteral("\uFEFF 1.4.0 \n"));
        QVERIFY2(result.ok, qPrintable(result.error));
        const UpdateInfo& info = result.info;
        QCOMPARE(info.version, "1.4.0");
        // Without members, the zip URL is built at the host root from the version, and the change
        // log sits next to the manifest.
        QCOMPARE(info.release_zip_url, "http://127.0.0.1:8080/veltrane/Tarnis-Release-1.4.0.zip");
        QCOMPARE(info.change_log_url, "http://127.0.0.1:8080/releases/changeLog");
        QCOMPARE(info.change_log_urls, (Map{{"manager", "http://127.0.0.1:8080/releases/changeLog"}}));
        QCOMPARE(info.component_versions, (Map{{"manager", "1.4.0"}}));
        QVERIFY(info.release_zip_sha256.isEmpty());
        // Parsing alone never marks a manifest verified.
        QVERIFY(!info.manifest_verified);
        QCOMPARE(info.channel, "stable");
        QCOMPARE(info.component_releases.keys(), QStringList{"manager"});
        const ComponentReleaseInfo manager = info.component_releases.value("manager");
        // The release line is the first two version parts: 1.4.0 gives 1.4.
        QCOMPARE(manager.release_line, "1.4");
        QCOMPARE(manager.product_release_version, "1.4.0");
        QCOMPARE(manager.artifact_type, "manager");
        QCOMPARE(manager.change_log_url, info.change_log_url);
    }

    void bare_version_uses_the_fallbacks() {
        // An unmatched leading quote still yields version 1.5.0. The fallback URL starting with
        // '/' resolves at the host root.
        const ManifestResult result = parse_update_manifest(
            MANIFEST_URL, QStringLiteral("\"1.5.0"), QStringLiteral("/notes/manager.md"),
            Map{{"manager", "notes/m.md"}, {"web", ""}, {"Custom Thing", "https://other.test/c.md"}});
        QVERIFY(result.ok);
        QCOMPARE(result.info.version, "1.5.0");
        QCOMPARE(result.info.change_log_url, "https://releases.example.test:8443/notes/manager.md");
        // In the fallback map, a relative entry resolves in the manifest directory, the empty web
        // entry is dropped, and the absolute entry under a spaced key is kept unchanged.
        QCOMPARE(result.info.change_log_urls,
                 (Map{{"manager", "https://releases.example.test:8443/releases/notes/m.md"},
                      {"Custom Thing", "https://other.test/c.md"}}));
    }

    void manifest_failures_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("error");
        // Text that parses as a JSON non-object is refused, unlike the bare 1.4.0 text above,
        // which is not valid JSON.
        QTest::newRow("JSON number") << "1.4" << MANIFEST_NOT_OBJECT;
        QTest::newRow("quoted JSON string") << "\"1.4.0\"" << MANIFEST_NOT_OBJECT;
        QTest::newRow("array") << "[\"1.4.0\"]" << MANIFEST_NOT_OBJECT;
        QTest::newRow("no version") << "{\"releaseZipUrl\": \"a.zip\"}" << MANIFEST_WITHOUT_VERSION;
        // A version that is blank after trimming counts as missing, and "latest": false does not
        // supply one.
        QTest::newRow("empty version")
            << "{\"version\": \"  \", \"latest\": false}" << MANIFEST_WITHOUT_VERSION;
        // Only a marker and whitespace remain, so the document counts as having no version, not as
        // a non-object.
        QTest::newRow("empty document") << "\uFEFF \n" << MANIFEST_WITHOUT_VERSION;
    }
    void manifest_failures() {
        QFETCH(QString, text);
        QFETCH(QString, error);
        const ManifestResult result = parse_update_manifest(MANIFEST_URL, text);
        QVERIFY(!result.ok);
        QCOMPARE(result.error, error);
    }

    void resolves_urls_data() {
        QTest::addColumn<QByteArray>("member");
        QTest::addColumn<QString>("url");
        QTest::newRow("relative") << QByteArray("\"releaseZip\": \"Release.zip\"")
                                  << "https://releases.example.test:8443/releases/Release.zip";
        QTest::newRow("from the root") << QByteArray("\"releaseZip\": \"/files/Release.zip\"")
                                       << "https://releases.example.test:8443/files/Release.zip";
        QTest::newRow("absolute stays") << QByteArray("\"downloadUrl\": \"http://mirror.test/R.zip?a=1\"")
                                        << "http://mirror.test/R.zip?a=1";
        // Empty and null aliases are skipped, so downloadUrl supplies the URL, relative to the
        // manifest directory.
        QTest::newRow("empty alias falls through")
            << QByteArray("\"releaseZipUrl\": \"\", \"release_zip_url\": null, \"downloadUrl\": \"d/R.zip\"")
            << "https://releases.example.test:8443/releases/d/R.zip";
        // releaseZipUrl takes precedence over downloadUrl even when it comes later in the
        // document.
        QTest::newRow("first alias wins")
            << QByteArray("\"downloadUrl\": \"d.zip\", \"releaseZipUrl\": \"r.zip\"")
            << "https://releases.example.test:8443/releases/r.zip";
        // A non-string value is ignored, and the default zip URL is built from version 2.0.0.
        QTest::newRow("default") << QByteArray("\"releaseZip\": 0")
                                 << "https://releases.example.test:8443/veltrane/Tarnis-Release-2.0.0.zip";
    }
    void resolves_urls() {
        QFETCH(QByteArray, member);
        QFETCH(QString, url);
        QCOMPARE(manifest("{\"version\": \"2.0.0\", " + member + "}").release_zip_url, url);
    }

    void manifest_members() {
        const UpdateInfo info =
            manifest(R"({
            "latest": " 1.4.0 ",
            "managerVersion": "1.3.0",
            "componentVersions": {"Tarnis Manager": "1.2.0", "Remote-Agent": "0.1", "remote agent": "0.2",
                                  "TarnisRemoteAgent": "0.3", "Remote App": "0.2.0", "web": "", "API": 140},
            "changeLogUrls": {"Web": "notes/web.md"},
            "changelogUrl": "/notes/all.md",
            "managerSetupUrl": "setup.exe",
            "publishedAt": " 2026-03-02T10:00:00Z",
            "artifactHashes": {"releaseZipSha256": " ABCDEF01 ", "stableManagerSetupSha256": "FF"},
            "security_only": "yes",
            "releaseChannel": "Pre-Release",
            "support": {"supportUntil": "2027-06-30", "featureUpdatesUntil": "2026-12-31"}
        })",
                     Map{{"api", "https://other.test/api.md"}, {"web", "fallback-web.md"}});
        // "latest" stands in for version and is trimmed.
        QCOMPARE(info.version, "1.4.0");
        // Names are normalized. The three remote-agent spellings collapse to one key holding 0.3,
        // "Remote App" becomes remoteapp, the empty web value is dropped, 140 becomes text, and
        // managerVersion overrides the manager entry.
        QCOMPARE(
            info.component_versions,
            (Map{{"manager", "1.3.0"}, {"remote-agent", "0.3"}, {"remoteapp", "0.2.0"}, {"api", "140"}}));
        // Manager comes first with the release version 1.4.0, not managerVersion, followed by the
        // other components in key order, joined by ';'.
        QCOMPARE(update_identity(info), "manager=1.4.0;api=140;remote-agent=0.3;remoteapp=0.2.0");
        // The document's "Web" entry beats the fallback map's web entry and resolves in the
        // manifest directory.
        QCOMPARE(info.change_log_urls.value("web"),
                 "https://releases.example.test:8443/releases/notes/web.md");
        // The fallback supplies api because the document has no entry for it.
        QCOMPARE(info.change_log_urls.value("api"), "https://other.test/api.md");
        // A component with no change log entry gets changeLogs/<display name>/changeLog, with its
        // space percent-encoded.
        QCOMPARE(info.change_log_urls.value("remote-gateway"),
                 "https://releases.example.test:8443/releases/changeLogs/Remote%20Gateway/changeLog");
        QCOMPARE(info.change_log_url, "https://releases.example.test:8443/notes/all.md");
        QCOMPARE(info.manager_setup_url, "https://releases.example.test:8443/releases/setup.exe");
        // The release keeps publishedAt untrimmed, while the component copy checked below is
        // trimmed.
        QCOMPARE(info.released_at, " 2026-03-02T10:00:00Z");
        // Hashes are trimmed and lower-cased; stableManagerSetupSha256 supplies the manager setup
        // hash.
        QCOMPARE(info.release_zip_sha256, "abcdef01");
        QCOMPARE(info.manager_setup_sha256, "ff");
        // A beta value wins over the security flag; the flag itself stays.
        QCOMPARE(info.channel, "beta");
        QVERIFY(info.security_only);
        QCOMPARE(info.release_line, "1.4");
        QCOMPARE(info.support_until, "2027-06-30");
        QCOMPARE(info.feature_updates_until, "2026-12-31");
        // With no security date given, security_updates_until takes support_until.
        QCOMPARE(info.security_updates_until, "2027-06-30");
        QVERIFY(!info.manifest_verified);
        // Each component version becomes a component release with the release as context.
        QCOMPARE(info.component_releases.keys(), info.component_versions.keys());
        const ComponentReleaseInfo agent = info.component_releases.value("remote-agent");
        QCOMPARE(agent.version, "0.3");
        QCOMPARE(agent.channel, "beta");
        QCOMPARE(agent.product_release_version, "1.4.0");
        QCOMPARE(agent.released_at, "2026-03-02T10:00:00Z");
        QCOMPARE(agent.support_until, "2027-06-30");
        QVERIFY(!agent.changed);
    }

    void counting_members_data() {
        QTest::addColumn<QByteArray>("members");
        QTest::addColumn<QString>("channel");
        QTest::addColumn<bool>("security_only");
        QTest::addColumn<QString>("hash");
        // Zero, false and empty strings count as absent, so the defaults apply.
        QTest::newRow("zero, false and empty are absent")
            << QByteArray(
                   R"("securityOnly": 0, "security_only": false, "channel": "", "artifactHashes": {"releaseZipSha256": ""})")
            << "stable" << false << "";
        // securityOnly 1 overrides an explicit stable channel.
        QTest::newRow("security by flag")
            << QByteArray(R"("securityOnly": 1, "channel": "stable")") << "security" << true << "";
        // Channels are case-insensitive; hotfix maps to security and sets security_only.
        QTest::newRow("hotfix channel") << QByteArray(R"("channel": "HotFix")") << "security" << true << "";
        QTest::newRow("hashes not an object")
            << QByteArray(R"("artifactHashes": "abc")") << "stable" << false << "";
        // The snake-case alias works. Its non-string first hash is skipped, and the stable alias
        // supplies "AA", lower-cased.
        QTest::newRow("second hash alias")
            << QByteArray(R"("artifact_hashes": {"release_zip_sha256": 0, "stableReleaseZipSha256": "AA"})")
            << "stable" << false << "aa";
    }
    void counting_members() {
        QFETCH(QByteArray, members);
        QFETCH(QString, channel);
        QFETCH(bool, security_only);
        QFETCH(QString, hash);
        const UpdateInfo info = manifest("{\"version\": \"1.0\", " + members + "}");
        QCOMPARE(info.channel, channel);
        QCOMPARE(info.security_only, security_only);
        QCOMPARE(info.release_zip_sha256, hash);
    }

    void component_releases() {
        const UpdateInfo info = manifest(R"({
            "version": "2.0.0",
            "channel": "stable",
            "componentVersions": {"api": "2.0.0", "ingestion": "1.9.0"},
            "supportPolicy": {"securityUpdatesUntil": "2027-01-01"},
            "components": {
                "web": "1.8.0",
                "API": {"changed": true, "channel": "beta", "artifactType": "docker", "changeLogUrl": " rel/api.md ",
                        "support": {"support_until": "2026-09-01"}},
                "remote gateway": {"version": "0.5", "securityOnly": true, "productReleaseLine": "2.0-lts"},
                "nothing": {}
            }
        })");
        // Keys are the union of componentVersions and components. The empty "nothing" entry is
        // dropped, and manager is added with the release version.
        QCOMPARE(info.component_releases.keys(),
                 (QStringList{"api", "ingestion", "manager", "remote-gateway", "web"}));
        QCOMPARE(info.component_versions, (Map{{"api", "2.0.0"},
                                               {"ingestion", "1.9.0"},
                                               {"manager", "2.0.0"},
                                               {"remote-gateway", "0.5"},
                                               {"web", "1.8.0"}}));
        const ComponentReleaseInfo api = info.component_releases.value("api");
        // api keeps its componentVersions version because its components entry has none, while
        // that entry supplies the channel, changed flag and type.
        QCOMPARE(api.version, "2.0.0");
        QCOMPARE(api.channel, "beta");
        QVERIFY(api.changed);
        QCOMPARE(api.artifact_type, "docker");
        // An explicit component change log is only trimmed and stays relative, unlike the default
        // built for web.
        QCOMPARE(api.change_log_url, "rel/api.md");
        QCOMPARE(api.support_until, "2026-09-01");
        // The component's own supportUntil also becomes its security date.
        QCOMPARE(api.security_updates_until, "2026-09-01");
        const ComponentReleaseInfo gateway = info.component_releases.value("remote-gateway");
        // securityOnly turns the channel into security. The release line comes from the
        // component's own 0.5, and the security date from the release's supportPolicy.
        QCOMPARE(gateway.channel, "security");
        QVERIFY(gateway.security_only);
        QCOMPARE(gateway.release_line, "0.5");
        QCOMPARE(gateway.product_release_line, "2.0-lts");
        QCOMPARE(gateway.security_updates_until, "2027-01-01");
        const ComponentReleaseInfo web = info.component_releases.value("web");
        QCOMPARE(web.change_log_url, "https://releases.example.test:8443/releases/changeLogs/Web/changeLog");
        QVERIFY(!web.changed);
    }

    void catalog_releases() {
        // The bare string "1.9.9" and the entry without a version produce no release. latest,
        // latestStable and latestBeta add references, which merge with equal entries.
        const QList<UpdateInfo> releases = catalog(R"({
            "releases": [
                {"version": "1.4.0", "channel": "stable"},
                {"version": "1.4.0", "channel": "stable", "artifactHashes": {"releaseZipSha256": "11"}},
                {"version": "1.4.0", "channel": "stable"},
                {"version": "1.4.0", "channel": "security"},
                {"version": "1.10.0", "channel": "beta"},
                {"channel": "stable"},
                "1.9.9",
                {"version": "1.2.0", "channel": "stable", "artifactHashes": {"releaseZipSha256": "aa"}},
                {"version": "1.2.0", "channel": "stable", "artifactHashes": {"releaseZipSha256": "bb"}}
            ],
            "latest": {"version": "1.3.0"},
            "latestStable": "1.4.0",
            "latestBeta": {"latest": "1.5.0-beta.1", "channel": null, "downloadUrl": "beta/R.zip"}
        })");
        // Ascending by version; equal versions keep the order their keys first appeared in.
        QCOMPARE(described(releases), (QStringList{"stable:1.2.0#", "stable:1.3.0", "stable:1.4.0#",
                                                   "security:1.4.0", "stable:1.5.0-beta.1", "beta:1.10.0"}));
        // Of the two 1.2.0 entries, the later hash bb is kept. For 1.4.0 the later entry without a
        // hash does not clear "11".
        QCOMPARE(releases.at(0).release_zip_sha256, "bb");
        // The member exists, so its null value does not give the reference's channel.
        const UpdateInfo beta_ref = releases.at(4);
        // The reference's relative downloadUrl resolves in the catalog's directory.
        QCOMPARE(beta_ref.release_zip_url, "https://releases.example.test/releases/beta/R.zip");
        QVERIFY(std::none_of(releases.begin(), releases.end(),
                             [](const UpdateInfo& r) { return r.manifest_verified; }));
    }

    void security_updates_take_their_line_and_support() {
        // securityUpdates maps a release line to a version string or an object. Support dates are
        // looked up in support by that line.
        const QList<UpdateInfo> releases = catalog(R"({
            "support": {"1.2": {"securityUpdatesUntil": "2026-12-31", "supportUntil": "2027-03-31"}},
            "securityUpdates": {"1.2": "1.2.7", "1.3": {"version": "1.3.4", "securityOnly": false, "supportUntil": "x"}}
        })");
        QCOMPARE(described(releases), (QStringList{"security:1.2.7", "security:1.3.4"}));
        const UpdateInfo& old_line = releases.at(0);
        QVERIFY(old_line.security_only);
        QCOMPARE(old_line.release_line, "1.2");
        QCOMPARE(old_line.security_updates_until, "2026-12-31");
        QCOMPARE(old_line.support_until, "2027-03-31");
        // The channel alone makes a release security-only, whatever its own member says.
        QVERIFY(releases.at(1).security_only);
        QCOMPARE(releases.at(1).release_line, "1.3");
        // The release's own supportUntil is kept as given, even though it is not a date.
        QCOMPARE(releases.at(1).support_until, "x");
    }

    void components_catalog() {
        // Versions come from componentsCatalog entries whose productReleases list the release,
        // unless the release's own components give one. The empty component name is dropped.
        const QList<UpdateInfo> releases = catalog(R"({
            "changeLogUrls": {"Web": "logs/web.md"},
            "componentsCatalog": {
                "API": {"versions": [
                    {"version": "1.4.0", "productReleases": ["1.4.0"], "firstReleasedAt": "2026-01-01", "channel": "beta"},
                    {"version": "1.4.1", "productReleases": ["1.4.0", "1.5.0"], "securityOnly": 1, "support": {"supportUntil": "2027"}}
                ]},
                "web": {"versions": [{"version": "1.3.0", "productReleases": ["1.4.0"], "releaseLine": "1.3"}]},
                "Tarnis Manager": {"versions": [{"version": "", "productReleases": ["1.4.0"]}]},
                "": {"versions": [{"version": "9", "productReleases": ["1.4.0"]}]}
            },
            "releases": [
                {"version": "1.4.0", "components": {"Web": {"version": "1.3.2"}, "ingestion": {"version": "1.0", "changed": 0},
                                                  "remote-agent": "0.9"}},
                {"version": "1.6.0", "components": {"web": {"version": "2.0"}}}
            ]
        })");
        QCOMPARE(releases.size(), 2);
        const UpdateInfo& release = releases.at(0);
        // For api, of the two catalog entries listing 1.4.0, 1.4.1 is kept. The release's own web
        // 1.3.2 beats the catalog's 1.3.0, and manager's empty catalog version falls back to
        // 1.4.0.
        QCOMPARE(release.component_versions, (Map{{"api", "1.4.1"},
                                                  {"ingestion", "1.0"},
                                                  {"manager", "1.4.0"},
                                                  {"remote-agent", "0.9"},
                                                  {"web", "1.3.2"}}));
        const ComponentReleaseInfo web = release.component_releases.value("web");
        QVERIFY(web.changed);
        // The release line comes from the catalog entry, while the artifact type defaults to
        // docker for web but stays empty for manager.
        QCOMPARE(web.release_line, "1.3");
        QCOMPARE(web.artifact_type, "docker");
        QCOMPARE(web.change_log_url, "https://releases.example.test/releases/logs/web.md");
        QVERIFY(!release.component_releases.value("ingestion").changed);
        const ComponentReleaseInfo api = release.component_releases.value("api");
        QVERIFY(!api.changed);
        QVERIFY(api.security_only);
        QCOMPARE(api.channel, "security");
        QCOMPARE(api.support_until, "2027");
        // The product release line is derived from the release version 1.4.0.
        QCOMPARE(api.product_release_line, "1.4");
        QCOMPARE(release.component_releases.value("remote-agent").version, "0.9");
        QCOMPARE(release.component_releases.value("manager").artifact_type, "");
        // A release the components catalog does not list keeps its own "changed" reading.
        QVERIFY(!releases.at(1).component_releases.value("web").changed);
    }

    void catalog_failures_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("error_part");
        // A catalog must be JSON; bare version text is refused here, unlike in a manifest.
        QTest::newRow("not JSON") << "1.4.0" << false << "not valid JSON";
        QTest::newRow("a number") << "14" << false << CATALOG_NOT_OBJECT_OR_ARRAY;
        QTest::newRow("a string") << "\"1.4.0\"" << false << CATALOG_NOT_OBJECT_OR_ARRAY;
        // Unusable entries are skipped, and a catalog with none left still parses as ok.
        QTest::newRow("no usable entry") << "[{\"channel\": \"beta\"}, 5, null]" << true << "";
        // Leading markers are skipped, and "latest" serves as the version.
        QTest::newRow("array with byte-order marks") << "\uFEFF\uFEFF[{\"latest\": \"2.0\"}]" << true << "";
    }
    void catalog_failures() {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(QString, error_part);
        const CatalogResult result = parse_release_catalog(CATALOG_URL, text);
        QCOMPARE(result.ok, ok);
        QVERIFY2(result.error.contains(error_part), qPrintable(result.error));
    }

    void release_dates_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QDateTime>("time");
        // A bare date means midnight UTC. Text without an offset is read as UTC after trimming,
        // and an offset is converted.
        QTest::newRow("date") << "2026-03-02" << QDateTime(QDate(2026, 3, 2), QTime(0, 0), Qt::UTC);
        QTest::newRow("Z") << "2026-03-02T10:20:30Z"
                           << QDateTime(QDate(2026, 3, 2), QTime(10, 20, 30), Qt::UTC);
        QTest::newRow("no offset is UTC")
            << " 2026-03-02T10:20:30 " << QDateTime(QDate(2026, 3, 2), QTime(10, 20, 30), Qt::UTC);
        QTest::newRow("offset") << "2026-03-02T12:20:30+02:00"
                                << QDateTime(QDate(2026, 3, 2), QTime(10, 20, 30), Qt::UTC);
        // An invalid expected time means parse_release_date must return no value.
        QTest::newRow("unreadable") << "next spring" << QDateTime();
        QTest::newRow("empty") << "" << QDateTime();
    }
    void release_dates() {
        QFETCH(QString, text);
        QFETCH(QDateTime, time);
        const std::optional<QDateTime> parsed = parse_release_date(text);
        QCOMPARE(parsed.has_value(), time.isValid());
        if (parsed) {
            // Compared in UTC, so the offset row matches the Z row.
            QCOMPARE(parsed->toUTC(), time);
        }
    }
};

QTEST_GUILESS_MAIN(ReleaseDocumentsTest)
#include "tst_release_documents.moc"
