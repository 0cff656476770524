/*
 * Tests the rules that decide which release and which components are offered as updates. Helpers
 * build releases with verified manifests and a fixed release URL. They also build
 * installed-version sets for manager 1.0.0, with every known component pinned to "latest" unless a
 * row overrides that. component_has_update and updated_components decide per component, using
 * versions, recorded product releases and pins. select_online_release and
 * select_stack_start_release pick one release from a list, given the channel, the skips and NOW.
 * online_update_phase reports whether the manager or the components go next. A last test runs
 * resolve_stack_start_update against a server that cannot be reached.
 */
#include "updates/update_offer.h"
#include "updates/version.h"

#include <QtTest>

using namespace tarnis;

namespace {

using Map = QMap<QString, QString>;
using Releases = QList<UpdateInfo>;

// A fixed UTC instant, so rows with dates give the same result on every run. The ended security
// date falls twelve hours before it, and one support date equals it exactly.
const QDateTime NOW = QDateTime(QDate(2026, 6, 1), QTime(12, 0), QTimeZone::utc());

// security_only is set only for the channel spelled exactly "security". Every release built here
// has a verified manifest, which stack-start rows rely on except where they clear it.
UpdateInfo release(const QString& version, const Map& components = {},
                   const QString& channel = QStringLiteral("stable")) {
    UpdateInfo info;
    info.version = version;
    info.channel = channel;
    info.security_only = channel == u"security";
    info.release_line = version_release_line(version);
    info.component_versions = components;
    info.manifest_verified = true;
    info.release_zip_url = QStringLiteral("https://127.0.0.1/Release.zip");
    return info;
}

// A release whose web component is delivered anew by its product release.
UpdateInfo redelivery(const QString& version, const QString& web_version, const QString& product_release) {
    // changed and product_release_version mark web as delivered again by a product release.
    // component_has_update compares this with the installed product-release record.
    UpdateInfo info = release(version, {{"web", web_version}});
    ComponentReleaseInfo web;
    web.version = web_version;
    web.changed = true;
    web.product_release_version = product_release;
    info.component_releases.insert(QStringLiteral("web"), web);
    return info;
}

// The default pins: five component keys, each set to "latest". Rows replace one entry, or pass an
// empty map to show that a missing entry blocks the stack-start offer.
Map all_latest() {
    return {{"api", "latest"},
            {"ingestion", "latest"},
            {"web", "latest"},
            {"remote-agent", "latest"},
            {"remote-gateway", "latest"}};
}

InstalledVersions installed(const QString& manager, const Map& components = {},
                            const Map& product_releases = {}, const Map& pins = all_latest()) {
    // Passes an empty overlay. installed_versions_overlay_the_recorded_ones shows how a non-empty
    // overlay replaces recorded component versions.
    return installed_versions(manager, components, {}, product_releases, pins);
}

// Gives "none" for no offer, so rows can compare one string.
QString describe(const std::optional<UpdateInfo>& info) {
    return info ? info->version : QStringLiteral("none");
}

QString describe(const QList<ComponentChange>& changes) {
    QStringList lines;
    for (const ComponentChange& change : changes) {
        // Each change becomes "key:current->target", and changes are joined by spaces. Expected
        // strings are written in this form.
        lines << change.key + u':' + change.current + u"->" + change.target;
    }
    return lines.join(u' ');
}

} // namespace

class UpdateOfferTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Overlay values are trimmed and replace the recorded ones, so web goes from 1.0.0 to 1.2.0. A
    // blank overlay keeps the recorded api 1.0.0. The blank api product release is dropped. Both
    // maps gain a "manager" entry with the manager version.
    void installed_versions_overlay_the_recorded_ones() {
        const InstalledVersions versions = installed_versions("1.0.0", {{"api", "1.0.0"}, {"web", "1.0.0"}},
                                                              {{"web", " 1.2.0 "}, {"api", ""}},
                                                              {{"web", "1.2.0"}, {"api", " "}}, all_latest());
        QCOMPARE(versions.component_versions,
                 (Map{{"api", "1.0.0"}, {"web", "1.2.0"}, {"manager", "1.0.0"}}));
        QCOMPARE(versions.product_releases, (Map{{"web", "1.2.0"}, {"manager", "1.0.0"}}));
    }

    void component_rule_data() {
        QTest::addColumn<UpdateInfo>("offered");
        QTest::addColumn<Map>("components");
        QTest::addColumn<Map>("product_releases");
        QTest::addColumn<bool>("expected");
        QTest::newRow("newer version")
            << release("1.0.0", {{"web", "1.1.0"}}) << Map{{"web", "1.0.0"}} << Map{} << true;
        QTest::newRow("nothing installed") << release("1.0.0", {{"web", "0.1.0"}}) << Map{} << Map{} << true;
        // An equal version with no redelivery record is not an update.
        QTest::newRow("same version, no record")
            << release("1.1.0", {{"web", "1.0.0"}}) << Map{{"web", "1.0.0"}} << Map{} << false;
        // Web stays at 1.0.0, but the delivering product release 1.1.0 is newer than the recorded
        // 1.0.0, so the component is offered.
        QTest::newRow("redelivery, newer product release")
            << redelivery("1.1.0", "1.0.0", "1.1.0") << Map{{"web", "1.0.0"}} << Map{{"web", "1.0.0"}}
            << true;
        QTest::newRow("redelivery already installed")
            << redelivery("1.1.0", "1.0.0", "1.1.0") << Map{{"web", "1.0.0"}} << Map{{"web", "1.1.0"}}
            << false;
        // Without a recorded product release, a redelivery of the same version is not offered.
        QTest::newRow("redelivery without recorded product release")
            << redelivery("1.1.0", "1.0.0", "1.1.0") << Map{{"web", "1.0.0"}} << Map{} << false;
        // The release 1.0.0 is not newer than the installed manager 1.0.0, so the redelivery is
        // not offered even though its product release is newer.
        QTest::newRow("redelivery not newer than the manager")
            << redelivery("1.0.0", "1.0.0", "1.1.0") << Map{{"web", "1.0.0"}} << Map{{"web", "0.9.0"}}
            << false;
        // A record whose artifact type is "Manager" is not a component update.
        UpdateInfo manager_artifact = redelivery("1.1.0", "1.0.0", "1.1.0");
        manager_artifact.component_releases[QStringLiteral("web")].artifact_type = QStringLiteral("Manager");
        QTest::newRow("manager artifact")
            << manager_artifact << Map{{"web", "1.0.0"}} << Map{{"web", "1.0.0"}} << false;
        UpdateInfo unchanged = redelivery("1.1.0", "1.0.0", "1.1.0");
        unchanged.component_releases[QStringLiteral("web")].changed = false;
        QTest::newRow("record not changed")
            << unchanged << Map{{"web", "1.0.0"}} << Map{{"web", "1.0.0"}} << false;
        // With no product_release_version, the changed record falls back to the release version
        // 1.2.0, which is newer than the recorded 1.1.0.
        UpdateInfo release_version = redelivery("1.2.0", "1.0.0", QString());
        QTest::newRow("changed record takes the release version")
            << release_version << Map{{"web", "1.0.0"}} << Map{{"web", "1.1.0"}} << true;
        // Installed 2.12.1, the release delivers 2.5.0: never an update, recorded product release or not.
        QTest::newRow("older version, no recorded product release")
            << redelivery("1.1.0", "2.5.0", "1.1.0") << Map{{"web", "2.12.1"}} << Map{} << false;
        // A newer recorded product release does not matter when the delivered version is older
        // than the installed one.
        QTest::newRow("older version, older recorded product release")
            << redelivery("1.1.0", "2.5.0", "1.1.0") << Map{{"web", "2.12.1"}} << Map{{"web", "1.0.0"}} << false;
    }

    void component_rule() {
        QFETCH(UpdateInfo, offered);
        QFETCH(Map, components);
        QFETCH(Map, product_releases);
        QFETCH(bool, expected);
        // The installed manager is 1.0.0 in every row, and only the web component is judged.
        QCOMPARE(component_has_update(offered, QStringLiteral("web"),
                                      installed("1.0.0", components, product_releases)),
                 expected);
    }

    // A redelivery is offered once; the recorded product release stops it afterwards.
    void redelivery_is_offered_once() {
        const UpdateInfo offered = redelivery("1.1.0", "1.0.0", "1.1.0");
        const InstalledVersions before = installed("1.0.0", {{"web", "1.0.0"}}, {{"web", "1.0.0"}});
        // Before the record exists, both web and manager are listed. Passing 1.1.0 as the third
        // argument of online_update_phase gives the components phase.
        QCOMPARE(describe(updated_components(offered, before)),
                 QStringLiteral("web:1.0.0->1.1.0 manager:1.0.0->1.1.0"));
        QCOMPARE(online_update_phase(offered, before, QStringLiteral("1.1.0")), QStringLiteral("components"));
        const InstalledVersions after = installed("1.0.0", {{"web", "1.0.0"}}, {{"web", "1.1.0"}});
        // Once the product release 1.1.0 is recorded, web drops out and only the manager remains.
        // With the manager skip set to 1.1.0, nothing is left to offer.
        QCOMPARE(describe(updated_components(offered, after)), QStringLiteral("manager:1.0.0->1.1.0"));
        QCOMPARE(
            describe(select_online_release({offered}, after, "stable", {QStringLiteral("1.1.0"), {}}, NOW)),
            QStringLiteral("none"));
    }

    void updated_components_respect_pins() {
        const UpdateInfo offered =
            release("1.2.0", {{"api", "1.2.0"}, {"web", "1.2.0"}, {"remoteapp", "2.0.0"}});
        Map pins = all_latest();
        pins[QStringLiteral("api")] = QStringLiteral("1.0.0");
        const InstalledVersions versions = installed("1.0.0", {{"api", "1.0.0"}, {"web", "1.0.0"}}, {}, pins);
        // api is pinned to 1.0.0 and is left out. remoteapp has no installed version, shows as 0
        // and is listed even though the pin map has no entry for it.
        QCOMPARE(describe(updated_components(offered, versions)),
                 QStringLiteral("web:1.0.0->1.2.0 remoteapp:0->2.0.0 manager:1.0.0->1.2.0"));
    }

    // The skips are passed as a pair (manager skip, component skip). expected is a version,
    // "none", or a version followed by '@' and the chosen web version.
    void offer_rule_data() {
        QTest::addColumn<Releases>("releases");
        QTest::addColumn<QString>("channel");
        QTest::addColumn<QString>("manager_skip");
        QTest::addColumn<QString>("component_skip");
        QTest::addColumn<QString>("expected");
        const Releases stable_and_beta{release("1.1.0"), release("1.2.0-beta.1", {}, "beta")};
        QTest::newRow("stable skips beta") << stable_and_beta << "stable"
                                           << ""
                                           << ""
                                           << "1.1.0";
        // The channel is matched after trimming and regardless of letter case, so " Beta " admits
        // the beta release, which is newer than 1.1.0.
        QTest::newRow("beta admits beta") << stable_and_beta << " Beta "
                                          << ""
                                          << ""
                                          << "1.2.0-beta.1";
        // Only "beta" admits beta releases. Any other channel name acts like stable.
        QTest::newRow("preview is no beta") << stable_and_beta << "preview"
                                            << ""
                                            << ""
                                            << "1.1.0";
        // An empty channel still offers stable releases, but 0.9.0 is older than the installed
        // manager.
        QTest::newRow("downgrade") << Releases{release("0.9.0")} << ""
                                   << ""
                                   << ""
                                   << "none";
        QTest::newRow("skipped manager") << Releases{release("1.1.0")} << ""
                                         << "1.1.0"
                                         << ""
                                         << "none";
        // Skipping the manager version does not hide a release whose components are still due: web
        // 2.0.0 is newer than 1.0.0.
        QTest::newRow("skipped manager, components still due")
            << Releases{release("1.1.0", {{"web", "2.0.0"}})} << ""
            << "1.1.0"
            << ""
            << "1.1.0";
        QTest::newRow("skipped components by version") << Releases{release("1.0.0", {{"web", "2.0.0"}})} << ""
                                                       << ""
                                                       << "1.0.0"
                                                       << "none";
        const UpdateInfo web_only = release("1.0.0", {{"web", "2.0.0"}});
        // The component skip matches either the release version or the string update_identity
        // gives for the release.
        QTest::newRow("skipped components by identity") << Releases{web_only} << ""
                                                        << "" << update_identity(web_only) << "none";
        // With equal release versions, the later entry in the list wins. offer_rule appends the
        // web version to tell the two apart.
        QTest::newRow("equal versions: later wins")
            << Releases{release("1.1.0", {{"web", "1.0.1"}}), release("1.1.0", {{"web", "1.0.2"}})} << ""
            << ""
            << ""
            << "1.1.0@1.0.2";
        UpdateInfo security = release("1.0.1", {}, "security");
        // A newer feature release is preferred over a security release for the installed line.
        QTest::newRow("feature release beats security") << Releases{security, release("1.1.0")} << ""
                                                        << ""
                                                        << ""
                                                        << "1.1.0";
        QTest::newRow("security alone") << Releases{security} << ""
                                        << ""
                                        << ""
                                        << "1.0.1";
        // 1.1.1 is a security release of a different release line than the installed 1.0.0, so it
        // is not offered.
        UpdateInfo other_line = release("1.1.1", {}, "security");
        QTest::newRow("security of another line") << Releases{other_line} << ""
                                                  << ""
                                                  << ""
                                                  << "none";
        UpdateInfo ended = security;
        // Security updates ended before NOW. The later support_until date does not keep the
        // release on offer.
        ended.security_updates_until = QStringLiteral("2026-05-31T23:59:59Z");
        ended.support_until = QStringLiteral("2030-01-01");
        QTest::newRow("security support ended") << Releases{ended} << ""
                                                << ""
                                                << ""
                                                << "none";
        UpdateInfo active = security;
        // A support end equal to NOW still counts as supported.
        active.support_until = QStringLiteral("2026-06-01T12:00:00");
        QTest::newRow("support until now counts") << Releases{active} << ""
                                                  << ""
                                                  << ""
                                                  << "1.0.1";
        QTest::newRow("older component than installed")
            << Releases{redelivery("1.0.0", "0.5.0", "1.0.0")} << ""
            << ""
            << ""
            << "none";
        UpdateInfo unreadable = security;
        // An end date that cannot be read does not stop the security release from being offered.
        unreadable.security_updates_until = QStringLiteral("soon");
        QTest::newRow("unreadable end date") << Releases{unreadable} << ""
                                             << ""
                                             << ""
                                             << "1.0.1";
    }

    void offer_rule() {
        QFETCH(Releases, releases);
        QFETCH(QString, channel);
        QFETCH(QString, manager_skip);
        QFETCH(QString, component_skip);
        QFETCH(QString, expected);
        // Every row starts from manager 1.0.0 and web 1.0.0.
        const std::optional<UpdateInfo> offered = select_online_release(
            releases, installed("1.0.0", {{"web", "1.0.0"}}), channel, {manager_skip, component_skip}, NOW);
        QString text = describe(offered);
        // The web version is appended only for rows whose expected text contains '@'.
        if (offered && expected.contains(u'@')) {
            text += u'@' + offered->component_versions.value("web");
        }
        QCOMPARE(text, expected);
    }

    void update_phase() {
        const UpdateInfo both = release("1.1.0", {{"web", "2.0.0"}});
        const InstalledVersions versions = installed("1.0.0", {{"web", "1.0.0"}});
        // When the manager and web are both due, the manager goes first. Passing 1.1.0 moves to
        // the components phase. A release that only updates components starts with the components
        // phase.
        QCOMPARE(online_update_phase(both, versions, {}), QStringLiteral("manager"));
        QCOMPARE(online_update_phase(both, versions, QStringLiteral("1.1.0")), QStringLiteral("components"));
        QCOMPARE(online_update_phase(release("1.0.0", {{"web", "2.0.0"}}), versions, {}),
                 QStringLiteral("components"));
    }

    void stack_start_rule_data() {
        QTest::addColumn<Releases>("releases");
        QTest::addColumn<Map>("pins");
        QTest::addColumn<QString>("skip");
        // skip is a single version string here, unlike the pair used by select_online_release.
        QTest::addColumn<QString>("expected");
        const UpdateInfo web = release("1.0.0", {{"web", "2.0.0"}});
        QTest::newRow("latest component due") << Releases{web} << all_latest() << ""
                                              << "1.0.0";
        Map pinned = all_latest();
        pinned[QStringLiteral("web")] = QStringLiteral("1.0.0");
        // Web pinned to 1.0.0 blocks the offer, and so does a pin map with no web entry at all.
        QTest::newRow("pinned component") << Releases{web} << pinned << ""
                                          << "none";
        QTest::newRow("no pin entry") << Releases{web} << Map{} << ""
                                      << "none";
        // A release that only updates the manager is never offered at stack start.
        QTest::newRow("manager only") << Releases{release("1.1.0")} << all_latest() << ""
                                      << "none";
        QTest::newRow("skipped") << Releases{web} << all_latest() << "1.0.0"
                                 << "none";
        UpdateInfo unverified = web;
        unverified.manifest_verified = false;
        QTest::newRow("unverified") << Releases{unverified} << all_latest() << ""
                                    << "none";
        // A beta release is not offered on the stable channel.
        QTest::newRow("beta") << Releases{release("1.0.0", {{"web", "2.0.0"}}, "beta")} << all_latest() << ""
                              << "none";
        // Of two qualifying releases, the newer one (1.0.2) is chosen, whatever their order in the
        // list.
        QTest::newRow("newest of two")
            << Releases{release("1.0.2", {{"web", "2.0.0"}}), web} << all_latest() << ""
            << "1.0.2";
        QTest::newRow("older component than installed")
            << Releases{redelivery("1.0.0", "0.5.0", "1.0.0")} << all_latest() << ""
            << "none";
    }

    void stack_start_rule() {
        QFETCH(Releases, releases);
        QFETCH(Map, pins);
        QFETCH(QString, skip);
        QFETCH(QString, expected);
        // The installed manager is 1.0.0 and web is 1.0.0. Pins come from the row, and the channel
        // is always stable.
        QCOMPARE(describe(select_stack_start_release(
                     releases, installed("1.0.0", {{"web", "1.0.0"}}, {}, pins), "stable", skip, NOW)),
                 expected);
    }

    // An unreachable server: the stack start goes on, and says why.
    void stack_start_without_catalog() {
        // Both URLs point at port 1 on the loopback address. The result must not be ok, and its
        // error must name the catalog.
        OnlineCheckRequest request;
        request.catalog_url = QStringLiteral("https://127.0.0.1:1/catalog.json");
        request.manifest_url = QStringLiteral("https://127.0.0.1:1/latest.json");
        request.installed = installed("1.0.0");
        const UpdateCheckResult result = resolve_stack_start_update(request);
        QVERIFY(!result.ok);
        QCOMPARE(result.error, STACK_START_CATALOG_UNAVAILABLE);
    }
};

// Creates a QCoreApplication with no GUI. Because Q_OBJECT is declared in this .cpp file, the moc
// output has to be included here.
QTEST_GUILESS_MAIN(UpdateOfferTest)
#include "tst_update_offer.moc"
