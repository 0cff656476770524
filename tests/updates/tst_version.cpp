/*
 * Tests the version helpers used by update selection, each against a table of expected results:
 * the comparison key parse_version builds and the ordering and equality of versions. Further
 * tables cover release lines, channel normalisation, component comparisons, downgrade detection,
 * the version options for stack components, the identity string of a release and the fixed
 * component tables. The rows pin down edge cases such as padding, labels, separators, overflow,
 * empty text and text that does not start with a version.
 */
#include "updates/version.h"

#include <QtTest>

using namespace tarnis;

namespace {

using Elements = QList<std::uint64_t>;

// Builds a release with only a version and components, leaving every other field at its default.
UpdateInfo release_with(const QString& version, const QMap<QString, QString>& components) {
    UpdateInfo info;
    info.version = version;
    info.component_versions = components;
    return info;
}

} // namespace

class VersionTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A key holds four numeric groups, padded with zeros. A release then adds 1; a pre-release
    // adds 0, a label rank and the label number. Because 0 sorts before 1, "1.0-rc2"
    // ({1,0,0,0,0,3,2}) ranks below "1.0" ({1,0,0,0,1}). The ranks are 0 for dev, nightly and
    // build metadata, 1 for alpha or a, 2 for beta or b, and 3 for rc.
    void parses_versions_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<Elements>("key");
        QTest::newRow("two groups") << "1.2" << Elements{1, 2, 0, 0, 1};
        QTest::newRow("v and four groups") << "V2.0.1.7" << Elements{2, 0, 1, 7, 1};
        QTest::newRow("leading zeros") << "01.002" << Elements{1, 2, 0, 0, 1};
        QTest::newRow("fifth group ignored") << "1.2.3.4.5" << Elements{1, 2, 3, 4, 1};
        QTest::newRow("beta number") << "0.9.5-beta.1" << Elements{0, 9, 5, 0, 0, 2, 1};
        QTest::newRow("label without separator") << "1.0.0rc2" << Elements{1, 0, 0, 0, 0, 3, 2};
        QTest::newRow("upper-case label") << "1.0.0-RC" << Elements{1, 0, 0, 0, 0, 3, 0};
        QTest::newRow("hyphen before number") << "2.0-alpha-3" << Elements{2, 0, 0, 0, 0, 1, 3};
        QTest::newRow("dot before label") << "1.2.3.beta2" << Elements{1, 2, 3, 0, 0, 2, 2};
        QTest::newRow("build metadata is rank 0") << "1.2.3+build.7" << Elements{1, 2, 3, 0, 0, 0, 7};
        // A bare number after the hyphen is not a label, so the suffix is ignored and the key is
        // that of a plain release.
        QTest::newRow("number after hyphen is a release") << "1.2.3-1" << Elements{1, 2, 3, 0, 1};
        // A space or underscore does not introduce a label, so the rest of the text is ignored and
        // the key is that of a release.
        QTest::newRow("space before label") << "1.2.3 beta 4" << Elements{1, 2, 3, 0, 1};
        QTest::newRow("underscore before label") << "1.2.3_beta" << Elements{1, 2, 3, 0, 1};
        QTest::newRow("latest") << "latest" << Elements{0, 0, 0, 0, 1};
        QTest::newRow("empty") << "" << Elements{0, 0, 0, 0, 1};
        QTest::newRow("letters") << "abc" << Elements{0, 0, 0, 0, 1};
        QTest::newRow("white space around") << "  v1.5-dev3 \n" << Elements{1, 5, 0, 0, 0, 0, 3};
        QTest::newRow("single letters") << "1.0a1 " << Elements{1, 0, 0, 0, 0, 1, 1};
        QTest::newRow("b is beta") << "1.0-b" << Elements{1, 0, 0, 0, 0, 2, 0};
        // Parsing stops after the leading version, so trailing text is ignored. A version that
        // only appears later in the text, as in the next row, is not found.
        QTest::newRow("anchored at the start only") << "3.1 (build 77)" << Elements{3, 1, 0, 0, 1};
        QTest::newRow("not anchored anywhere else") << "release 3.1" << Elements{0, 0, 0, 0, 1};
        QTest::newRow("trailing dot") << "4." << Elements{4, 0, 0, 0, 1};
        // With two separators in a row the label is not recognised, and the key falls back to a
        // plain release.
        QTest::newRow("two separators") << "1.0--rc1" << Elements{1, 0, 0, 0, 1};
        // Only ASCII digits count; an Arabic-Indic digit makes the whole text unparsable.
        QTest::newRow("unicode digits are no digits")
            << QStringLiteral("\u0661.2") << Elements{0, 0, 0, 0, 1};
        // Groups and label numbers too large for 64 bits are clamped to the largest uint64_t value
        // instead of wrapping.
        QTest::newRow("group beyond 64 bits saturates")
            << "99999999999999999999.1" << Elements{18446744073709551615ULL, 1, 0, 0, 1};
        QTest::newRow("pre-release number beyond 64 bits")
            << "1-rc99999999999999999999999" << Elements{1, 0, 0, 0, 0, 3, 18446744073709551615ULL};
    }
    void parses_versions() {
        QFETCH(QString, text);
        QFETCH(Elements, key);
        QCOMPARE(parse_version(text).elements(), key);
    }

    void orders_versions_data() {
        QTest::addColumn<QStringList>("ascending");
        QTest::newRow("release candidates")
            << QStringList{"1.0.0-alpha", "1.0.0-beta.7", "1.0.0-rc.1", "1.0.0-rc.9", "1.0.0-rc.10", "1.0.0"};
        QTest::newRow("dev before alpha") << QStringList{"2.0-dev.9", "2.0a", "2.0-b1", "2.0rc", "2.0"};
        QTest::newRow("build metadata before the release") << QStringList{"1.2.3+build.7", "1.2.3"};
        QTest::newRow("below zero") << QStringList{"0.0.0-rc1", "latest", "0.0.0.1", "0.1"};
        QTest::newRow("numeric groups") << QStringList{"1.9", "1.10", "1.10.0.1", "2", "10"};
        QTest::newRow("pre-release of the next version")
            << QStringList{"1.2.9", "1.3.0-alpha", "1.3.0-rc.2", "1.3.0", "1.3.1-dev"};
        // The second value saturates to the largest uint64_t, which is still one above the first,
        // so the order holds.
        QTest::newRow("huge groups") << QStringList{"18446744073709551614", "99999999999999999999"};
    }
    void orders_versions() {
        QFETCH(QStringList, ascending);
        // Checks every ordered pair, including each entry against itself: j must be newer than i
        // exactly when j > i. For a list of n entries this makes n² checks.
        for (qsizetype i = 0; i < ascending.size(); ++i) {
            for (qsizetype j = 0; j < ascending.size(); ++j) {
                const bool newer = is_newer_version(ascending.at(j), ascending.at(i));
                QVERIFY2(newer == (j > i),
                         qPrintable(QStringLiteral("%1 newer than %2: %3")
                                        .arg(ascending.at(j), ascending.at(i), newer ? "yes" : "no")));
            }
        }
    }

    // Each row lists spellings that must compare equal in both directions and give equal parsed
    // values.
    void equal_spellings_data() {
        QTest::addColumn<QStringList>("spellings");
        QTest::newRow("padding") << QStringList{"1.2", "1.2.0", "1.2.0.0", "v1.2", "01.02"};
        QTest::newRow("fifth group") << QStringList{"1.2.3.4.5", "1.2.3.4"};
        QTest::newRow("rank 0 labels") << QStringList{"1.2.3+build.7", "1.2.3-dev.7", "1.2.3-nightly-7"};
        QTest::newRow("zero") << QStringList{"latest", "", "0", "abc", "0.0.0.0"};
        QTest::newRow("letter case") << QStringList{"V1.2-RC1", "v1.2-rc1", "1.2rc.1"};
        // Both "-1" and " beta 4" are ignored by the parser, so all three spellings equal the
        // plain 1.2.3.
        QTest::newRow("release with a number") << QStringList{"1.2.3-1", "1.2.3", "1.2.3 beta 4"};
    }
    void equal_spellings() {
        QFETCH(QStringList, spellings);
        for (const QString& a : spellings) {
            for (const QString& b : spellings) {
                QVERIFY2(!is_newer_version(a, b), qPrintable(a + QStringLiteral(" newer than ") + b));
                QCOMPARE(parse_version(a), parse_version(b));
            }
        }
    }

    // The release line is the first two runs of digits found anywhere in the text, with leading
    // zeros removed and joined by a dot. Fewer than two runs gives an empty line. The runs are
    // kept as text, so digits beyond 64 bits come through unchanged.
    void release_line_data() {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("line");
        QTest::newRow("pre-release") << "0.9.5-beta.1"
                                     << "0.9";
        QTest::newRow("v and two digits") << "V2.10.3"
                                          << "2.10";
        QTest::newRow("leading zeros") << "01.02"
                                       << "1.2";
        QTest::newRow("digits anywhere") << "beta2.1"
                                         << "2.1";
        QTest::newRow("one run") << "7"
                                 << "";
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("long runs stay exact") << "123456789012345678901234.0005"
                                              << "123456789012345678901234.5";
        QTest::newRow("zeros") << "000.000"
                               << "0.0";
    }
    void release_line() {
        QFETCH(QString, version);
        QFETCH(QString, line);
        QCOMPARE(version_release_line(version), line);
    }

    // The security_only column is the release's flag. A beta-like name wins over the flag. The
    // flag, or a security-like name, gives security, and anything else becomes stable.
    void normalizes_channels_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("security_only");
        QTest::addColumn<QString>("channel");
        QTest::newRow("beta") << "Beta" << false << "beta";
        QTest::newRow("preview") << " PREVIEW " << false << "beta";
        QTest::newRow("pre-release") << "Pre-Release" << false << "beta";
        QTest::newRow("beta beats the security flag") << "beta" << true << "beta";
        QTest::newRow("hotfix") << "hotfix" << false << "security";
        QTest::newRow("security_only") << "security_only" << false << "security";
        QTest::newRow("Security") << "Security" << false << "security";
        QTest::newRow("flag on stable") << "stable" << true << "security";
        QTest::newRow("flag on empty") << "" << true << "security";
        QTest::newRow("stable") << "stable" << false << "stable";
        QTest::newRow("empty") << "" << false << "stable";
        QTest::newRow("unknown") << "nightly" << false << "stable";
        QTest::newRow("digits are dropped") << "beta2" << false << "beta";
        // As the row name says, non-ASCII letters are dropped, so the text no longer reads as a
        // beta name and the channel falls back to stable.
        QTest::newRow("non-ASCII letters are dropped") << QStringLiteral("b\u00e9ta") << false << "stable";
    }
    void normalizes_channels() {
        QFETCH(QString, value);
        QFETCH(bool, security_only);
        QFETCH(QString, channel);
        QCOMPARE(_normalize_channel(value, security_only), channel);
    }

    // Only keys in the latest map are compared, and a key missing from the current map counts as
    // version 0.
    void newer_component_versions_data() {
        using Map = QMap<QString, QString>;
        QTest::addColumn<Map>("latest");
        QTest::addColumn<Map>("current");
        QTest::addColumn<bool>("newer");
        QTest::newRow("no latest versions") << Map{} << Map{{"api", "1.0"}} << false;
        QTest::newRow("all equal") << Map{{"api", "1.0"}, {"web", "2"}}
                                   << Map{{"api", "1.0.0"}, {"web", "2.0"}} << false;
        QTest::newRow("one newer") << Map{{"api", "1.0"}, {"web", "2.1"}}
                                   << Map{{"api", "1.0"}, {"web", "2.0"}} << true;
        QTest::newRow("missing counts as 0") << Map{{"ingestion", "0.0.1"}} << Map{{"api", "9"}} << true;
        // "latest" parses to zero, so against a missing current entry (also 0) it is not newer.
        QTest::newRow("missing and latest zero") << Map{{"ingestion", "latest"}} << Map{} << false;
        QTest::newRow("older is not newer") << Map{{"api", "1.0-rc1"}} << Map{{"api", "1.0"}} << false;
    }
    void newer_component_versions() {
        using Map = QMap<QString, QString>;
        QFETCH(Map, latest);
        QFETCH(Map, current);
        QFETCH(bool, newer);
        QCOMPARE(has_newer_component_versions(latest, current), newer);
    }

    // Both versions must be non-empty for a downgrade. The last row would compare 0.0.0-rc1 below
    // the empty current version, yet it expects false.
    void downgrade_data() {
        QTest::addColumn<QString>("release");
        QTest::addColumn<QString>("current");
        QTest::addColumn<bool>("downgrade");
        QTest::newRow("older release") << "1.3.0"
                                       << "1.4.0" << true;
        // A pre-release of the installed version counts as older, so it is a downgrade.
        QTest::newRow("pre-release of the current") << "1.4.0-rc.2"
                                                    << "1.4.0" << true;
        QTest::newRow("same version") << "1.4"
                                      << "1.4.0" << false;
        QTest::newRow("newer release") << "1.5.0"
                                       << "1.4.0" << false;
        QTest::newRow("release without version") << ""
                                                 << "1.4.0" << false;
        QTest::newRow("no current version") << "0.0.0-rc1"
                                            << "" << false;
    }
    void downgrade() {
        QFETCH(QString, release);
        QFETCH(QString, current);
        QFETCH(bool, downgrade);
        QCOMPARE(is_release_downgrade(release_with(release, {}), current), downgrade);
    }

    // The options cover the stack components only, so "manager" and "remote-app" are left out and
    // "remote-gateway" is listed with no versions. Each list starts with "latest", followed by
    // trimmed, de-duplicated versions, newest first. "LATEST" and empty values are dropped, and "
    // 1.3.2 " and "1.3.2" end up as one entry.
    void version_options() {
        const QList<UpdateInfo> releases{
            release_with("1.4.0", {{"api", "1.4.0"}, {"web", " 1.3.2 "}, {"manager", "1.4.0"}}),
            release_with("1.3.0", {{"api", "1.3.0"}, {"web", "LATEST"}, {"ingestion", ""}}),
            release_with("1.3.1", {{"api", "1.4.0"}, {"web", "1.3.2"}, {"remote-agent", "0.2.0-beta.1"}}),
            release_with("1.3.2", {{"api", "1.4"}, {"web", "v1.3.10"}, {"remote-agent", "0.2.0"}}),
            release_with("1.3.3", {{"api", "V1.4"}, {"remote-agent", "0.10"}, {"remote-app", "9.9"}}),
        };
        const QMap<QString, QStringList> options = stack_component_version_options(releases);
        // QMap returns the keys in sorted order, not in the order of the stack table.
        QCOMPARE(options.keys(), (QStringList{"api", "ingestion", "remote-agent", "remote-gateway", "web"}));
        // Equal keys are ordered by their lower-cased text, descending: "v1.4" before "1.4.0" before "1.4".
        QCOMPARE(options.value("api"), (QStringList{"latest", "V1.4", "1.4.0", "1.4", "1.3.0"}));
        QCOMPARE(options.value("web"), (QStringList{"latest", "v1.3.10", "1.3.2"}));
        QCOMPARE(options.value("ingestion"), QStringList{"latest"});
        QCOMPARE(options.value("remote-agent"), (QStringList{"latest", "0.10", "0.2.0", "0.2.0-beta.1"}));
        QCOMPARE(options.value("remote-gateway"), QStringList{"latest"});
        // With no releases, each stack component still gets a list holding only "latest".
        QCOMPARE(stack_component_version_options({}).value("web"), QStringList{"latest"});
    }

    // An identity starts with manager set to the release version; any manager component is
    // ignored. Then come the stack components in fixed table order, with empty ones left out. Last
    // come all other keys in code point order, keeping empty values and untrimmed text.
    void identity_data() {
        using Map = QMap<QString, QString>;
        QTest::addColumn<QString>("version");
        QTest::addColumn<Map>("components");
        QTest::addColumn<QString>("identity");
        QTest::newRow("example") << "1.4.0"
                                 << Map{{"manager", "1.4.0"},
                                        {"web", "1.3.2"},
                                        {"api", "1.4.0"},
                                        {"remoteapp", "0.2.0"}}
                                 << "manager=1.4.0;api=1.4.0;web=1.3.2;remoteapp=0.2.0";
        QTest::newRow("no components") << "2.0.0-rc.1" << Map{} << "manager=2.0.0-rc.1";
        QTest::newRow("manager component is not repeated")
            << "1.0" << Map{{"manager", "0.9"}} << "manager=1.0";
        QTest::newRow("fixed order, empty stack versions left out")
            << "3"
            << Map{{"remote-gateway", "5"},
                   {"remote-agent", "4"},
                   {"web", ""},
                   {"ingestion", "2"},
                   {"api", "1"}}
            << "manager=3;api=1;ingestion=2;remote-agent=4;remote-gateway=5";
        // Code point order puts U+FF21 before U+1F600 even though the latter is stored as a
        // surrogate pair, and upper-case "Zeta" before lower-case "zeta".
        QTest::newRow("other keys by code point, empty kept")
            << "1"
            << Map{{"zeta", ""}, {"Zeta", "1"}, {"remote-app", "2 "}, {"\U0001F600", "x"}, {"\uFF21", "y"}}
            << "manager=1;Zeta=1;remote-app=2 ;zeta=;\uFF21=y;\U0001F600=x";
    }
    void identity() {
        using Map = QMap<QString, QString>;
        QFETCH(QString, version);
        QFETCH(Map, components);
        QFETCH(QString, identity);
        QCOMPARE(update_identity(release_with(version, components)), identity);
    }

    // Checks the order and labels of the change log table, and that the stack keys are the same
    // components without manager.
    void component_tables() {
        QStringList keys;
        for (const ComponentLabel& component : CHANGE_LOG_COMPONENTS) {
            keys.append(component.key + QLatin1Char('=') + component.label);
        }
        QCOMPARE(keys, (QStringList{"manager=Tarnis Manager", "api=API", "ingestion=Ingestion", "web=Web",
                                    "remote-agent=Remote Agent", "remote-gateway=Remote Gateway"}));
        QCOMPARE(STACK_IMAGE_COMPONENT_KEYS,
                 (QStringList{"api", "ingestion", "web", "remote-agent", "remote-gateway"}));
    }
};

QTEST_GUILESS_MAIN(VersionTest)
#include "tst_version.moc"
