/*
 * Tests the prerequisite script bundle. It covers how version names are made fit for a folder
 * name, how the two scripts are extracted from a Release.zip into a cache folder for each version,
 * and how resolving falls back to an installed copy. Each test writes its archive with write_zip
 * into its own folder under one temporary directory. It then calls extract_script_bundle or
 * resolve_script_bundle with PREREQUISITE_BUNDLE() and checks the result and, through tree(),
 * every file left on disk. A bundle counts only when prepare-prerequisites.ps1 and
 * prerequisite-runtime.ps1 sit together, non-empty, in one scripts folder, and script_path then
 * names the prepare script.
 */
#include "backends/script_bundle.h"
#include "backends/wsl_docker_compose.h"
#include "support/test_support.h"
#include "support/zip_fixture.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <zip.h>

#include <list>

using namespace tarnis;
using tarnis::test::write_zip;
using tarnis::test::read_bytes;
using tarnis::test::write_bytes;

namespace {

using tarnis::test::ZipEntries;

// Builds the two bundle entries under one folder; the defaults are non-empty so the bundle passes
// the empty-file check, and an empty QByteArray gives an empty file for the refusal rows.
ZipEntries bundle_entries(const QString& folder, const QByteArray& prepare = "# prepare v1\n",
                          const QByteArray& runtime = "# runtime v1\n") {
    return {{folder + QStringLiteral("/prepare-prerequisites.ps1"), prepare},
            {folder + QStringLiteral("/prerequisite-runtime.ps1"), runtime}};
}

// Every path below `root`, relative, sorted.
QStringList tree(const QString& root) {
    QStringList paths;
    // Hidden and system entries are included so a leftover dot folder still shows up in a
    // comparison; sorting makes the result independent of the iteration order.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        paths << QDir(root).relativeFilePath(it.next());
    }
    paths.sort();
    return paths;
}

} // namespace

// Every test uses its own folder from fresh(), so the cached version folders of one test never
// influence another.
class WslScriptBundleTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    // Counts calls to fresh() for the whole run, so names never repeat: a first fresh("extract")
    // gives "extract-1" and a later fresh("broken") gives "broken-2"; data-driven tests call it
    // once per row.
    int _case = 0;

    // A fresh folder per test function.
    QString fresh(const QString& name) {
        const QString path = _dir.filePath(QStringLiteral("%1-%2").arg(name).arg(++_case));
        QDir().mkpath(path);
        return path;
    }

private Q_SLOTS:
    // Rows traced: blanks and slashes become hyphens; hyphens at both ends are cut; "/// " leaves
    // nothing and yields the fallback name; each non-ASCII letter becomes a hyphen even inside;
    // dots stay but no slash remains, so the name cannot climb out of the cache root.
    void safe_version_data() {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("safe");
        QTest::newRow("plain") << "0.9.5-beta.1"
                               << "0.9.5-beta.1";
        QTest::newRow("empty") << ""
                               << "unversioned";
        QTest::newRow("blanks and slashes") << "1.0 rc/2"
                                            << "1.0-rc-2";
        QTest::newRow("hyphens trimmed") << "--1.2_3--"
                                         << "1.2_3";
        QTest::newRow("nothing left") << "/// "
                                      << "unversioned";
        QTest::newRow("non-ASCII letters") << "2.0-\u00fcber"
                                           << "2.0--ber";
        QTest::newRow("path escape") << "../../x"
                                     << "..-..-x";
    }
    void safe_version() {
        QFETCH(QString, version);
        QFETCH(QString, safe);
        QCOMPARE(safe_bundle_version(version), safe);
    }

    // Rows: backslashes and a leading "./" are normalised; a Release folder is preferred over a
    // plain deploy folder; a folder holding only one of the two scripts is passed over for a
    // complete one.
    void extracts_into_the_version_folder_data() {
        QTest::addColumn<ZipEntries>("entries");
        QTest::addColumn<QByteArray>("prepare");
        QTest::newRow("release folder") << bundle_entries(QStringLiteral("Release/Tarnis-Deploy/scripts"))
                                        << QByteArray("# prepare v1\n");
        QTest::newRow("deploy folder with backslashes and ./")
            << ZipEntries{{QStringLiteral(".\\Tarnis-Deploy\\scripts\\prepare-prerequisites.ps1"),
                           "# second\n"},
                          {QStringLiteral("./Tarnis-Deploy/scripts/prerequisite-runtime.ps1"), "# runtime\n"}}
            << QByteArray("# second\n");
        QTest::newRow("release folder wins over deploy folder")
            << (bundle_entries(QStringLiteral("Tarnis-Deploy/scripts"), "# deploy\n") +
                bundle_entries(QStringLiteral("Release/Tarnis-Deploy/scripts"), "# release\n"))
            << QByteArray("# release\n");
        QTest::newRow("incomplete first folder")
            << (ZipEntries{
                    {QStringLiteral("Release/Tarnis-Deploy/scripts/prepare-prerequisites.ps1"), "# lone\n"}} +
                bundle_entries(QStringLiteral("Tarnis-Deploy/scripts"), "# deploy\n"))
            << QByteArray("# deploy\n");
    }
    void extracts_into_the_version_folder() {
        QFETCH(ZipEntries, entries);
        QFETCH(QByteArray, prepare);
        const QString base = fresh(QStringLiteral("extract"));
        const QString zip = base + QStringLiteral("/Release.zip");
        QVERIFY(write_zip(zip, entries));
        const QString root = base + QStringLiteral("/runtime");
        const ScriptBundleResult result =
            extract_script_bundle(zip, PREREQUISITE_BUNDLE(), root, QStringLiteral("1.2.3"));
        QVERIFY2(result.ok(), qPrintable(result.error));
        QCOMPARE(result.script_path, root + QStringLiteral("/1.2.3/prepare-prerequisites.ps1"));
        QCOMPARE(read_bytes(result.script_path), prepare);
        // The version folder holds just the two scripts: nothing else from the archive and no
        // temporary folder remains.
        QCOMPARE(tree(root),
                 QStringList({"1.2.3", "1.2.3/prepare-prerequisites.ps1", "1.2.3/prerequisite-runtime.ps1"}));
    }

    // The scripts must share one folder, a directory entry with a trailing slash is not a file,
    // and empty files are listed in bundle order, comma-separated, in one message.
    void refuses_broken_bundles_data() {
        QTest::addColumn<ZipEntries>("entries");
        QTest::addColumn<QString>("error");
        const QString together = QStringLiteral("prepare-prerequisites.ps1 und prerequisite-runtime.ps1 "
                                                "wurden nicht gemeinsam im selben Scriptverzeichnis "
                                                "gefunden.");
        QTest::newRow("only the started script")
            << ZipEntries{{QStringLiteral("Tarnis-Deploy/scripts/prepare-prerequisites.ps1"), "# lone\n"}}
            << together;
        QTest::newRow("split over both folders")
            << ZipEntries{{QStringLiteral("Tarnis-Deploy/scripts/prepare-prerequisites.ps1"), "a"},
                          {QStringLiteral("Release/Tarnis-Deploy/scripts/prerequisite-runtime.ps1"), "b"}}
            << together;
        QTest::newRow("folder entries do not count")
            << ZipEntries{{QStringLiteral("Tarnis-Deploy/scripts/prepare-prerequisites.ps1"), "a"},
                          {QStringLiteral("Tarnis-Deploy/scripts/prerequisite-runtime.ps1/"), QByteArray()}}
            << together;
        QTest::newRow("one empty file")
            << bundle_entries(QStringLiteral("Release/Tarnis-Deploy/scripts"), "# prepare\n", QByteArray())
            << QStringLiteral("Leere Bundle-Dateien: prerequisite-runtime.ps1.");
        QTest::newRow("both empty")
            << bundle_entries(QStringLiteral("Tarnis-Deploy/scripts"), QByteArray(), QByteArray())
            << QStringLiteral("Leere Bundle-Dateien: prepare-prerequisites.ps1, prerequisite-runtime.ps1.");
    }
    void refuses_broken_bundles() {
        QFETCH(ZipEntries, entries);
        QFETCH(QString, error);
        const QString base = fresh(QStringLiteral("broken"));
        QVERIFY(write_zip(base + QStringLiteral("/Release.zip"), entries));
        const ScriptBundleResult result =
            extract_script_bundle(base + QStringLiteral("/Release.zip"), PREREQUISITE_BUNDLE(),
                                  base + QStringLiteral("/runtime"), QStringLiteral("1"));
        QVERIFY(!result.ok());
        QCOMPARE(result.error, error);
        // A refused bundle leaves no version folder behind.
        QVERIFY(tree(base + QStringLiteral("/runtime")).isEmpty());
    }

    void not_a_zip_file() {
        const QString base = fresh(QStringLiteral("garbage"));
        write_bytes(base + QStringLiteral("/Release.zip"), "this is not an archive");
        const ScriptBundleResult result =
            extract_script_bundle(base + QStringLiteral("/Release.zip"), PREREQUISITE_BUNDLE(),
                                  base + QStringLiteral("/runtime"), QStringLiteral("1"));
        QVERIFY(!result.ok());
        // The error begins with the archive path and a colon, followed by the reason from reading
        // the archive.
        QVERIFY2(result.error.startsWith(base + QStringLiteral("/Release.zip: ")), qPrintable(result.error));
    }

    // The same archive extracted again for the same version keeps the cached folder, so a file
    // placed there survives.
    void same_bundle_twice_leaves_the_cache_untouched() {
        const QString base = fresh(QStringLiteral("twice"));
        const QString zip = base + QStringLiteral("/Release.zip");
        const QString root = base + QStringLiteral("/runtime");
        QVERIFY(write_zip(zip, bundle_entries(QStringLiteral("Release/Tarnis-Deploy/scripts"))));
        QVERIFY(extract_script_bundle(zip, PREREQUISITE_BUNDLE(), root, QStringLiteral("1.0")).ok());
        // A file of our own in the cached folder shows whether the folder was replaced.
        write_bytes(root + QStringLiteral("/1.0/witness"), "still here");
        const ScriptBundleResult again =
            extract_script_bundle(zip, PREREQUISITE_BUNDLE(), root, QStringLiteral("1.0"));
        QVERIFY2(again.ok(), qPrintable(again.error));
        QCOMPARE(read_bytes(root + QStringLiteral("/1.0/witness")), QByteArray("still here"));
        QCOMPARE(tree(root), QStringList({"1.0", "1.0/prepare-prerequisites.ps1",
                                          "1.0/prerequisite-runtime.ps1", "1.0/witness"}));
    }

    // After the runtime script changes, the cached folder is rebuilt, so a stale file such as the
    // witness disappears.
    void changed_bundle_replaces_the_cache() {
        const QString base = fresh(QStringLiteral("changed"));
        const QString zip = base + QStringLiteral("/Release.zip");
        const QString root = base + QStringLiteral("/runtime");
        QVERIFY(write_zip(zip, bundle_entries(QStringLiteral("Release/Tarnis-Deploy/scripts"))));
        QVERIFY(extract_script_bundle(zip, PREREQUISITE_BUNDLE(), root, QStringLiteral("1.0")).ok());
        write_bytes(root + QStringLiteral("/1.0/witness"), "old copy");
        QVERIFY(write_zip(zip, bundle_entries(QStringLiteral("Release/Tarnis-Deploy/scripts"),
                                              "# prepare v1\n", "# runtime v2\n")));
        const ScriptBundleResult result =
            extract_script_bundle(zip, PREREQUISITE_BUNDLE(), root, QStringLiteral("1.0"));
        QVERIFY2(result.ok(), qPrintable(result.error));
        QCOMPARE(read_bytes(root + QStringLiteral("/1.0/prerequisite-runtime.ps1")),
                 QByteArray("# runtime v2\n"));
        // Replaced whole: no file of the old copy and no moved-aside or temporary folder remain.
        QCOMPARE(tree(root),
                 QStringList({"1.0", "1.0/prepare-prerequisites.ps1", "1.0/prerequisite-runtime.ps1"}));
    }

    // The cached version path is a symbolic link to a foreign folder; extraction must replace the
    // link itself with a real folder and leave the files it pointed to unchanged.
    void cached_link_is_replaced_without_touching_its_target() {
        const QString base = fresh(QStringLiteral("link"));
        const QString zip = base + QStringLiteral("/Release.zip");
        const QString root = base + QStringLiteral("/runtime");
        const QString elsewhere = base + QStringLiteral("/elsewhere");
        write_bytes(elsewhere + QStringLiteral("/prepare-prerequisites.ps1"), "# foreign\n");
        write_bytes(elsewhere + QStringLiteral("/precious"), "keep");
        QDir().mkpath(root);
        QVERIFY(QFile::link(elsewhere, root + QStringLiteral("/1.0")));
        QVERIFY(write_zip(zip, bundle_entries(QStringLiteral("Release/Tarnis-Deploy/scripts"))));
        const ScriptBundleResult result =
            extract_script_bundle(zip, PREREQUISITE_BUNDLE(), root, QStringLiteral("1.0"));
        QVERIFY2(result.ok(), qPrintable(result.error));
        QVERIFY(!QFileInfo(root + QStringLiteral("/1.0")).isSymLink());
        QCOMPARE(tree(root),
                 QStringList({"1.0", "1.0/prepare-prerequisites.ps1", "1.0/prerequisite-runtime.ps1"}));
        QCOMPARE(read_bytes(elsewhere + QStringLiteral("/precious")), QByteArray("keep"));
        QCOMPARE(read_bytes(elsewhere + QStringLiteral("/prepare-prerequisites.ps1")),
                 QByteArray("# foreign\n"));
    }

    // Bundle names with a leading ".." still count as the bundle, and their content lands only in
    // the version folder; names climbing above the archive are never written anywhere.
    void entries_outside_their_folder_are_never_written() {
        const QString base = fresh(QStringLiteral("escape"));
        const QString zip = base + QStringLiteral("/inside/Release.zip");
        const QString root = base + QStringLiteral("/inside/runtime");
        // The bundle names climb out of the archive; the extra entries aim beside and above it.
        ZipEntries entries = {
            {QStringLiteral("../Release/Tarnis-Deploy/scripts/prepare-prerequisites.ps1"), "# climbing\n"},
            {QStringLiteral("../Release/Tarnis-Deploy/scripts/prerequisite-runtime.ps1"), "# runtime\n"},
            {QStringLiteral("../escaped.ps1"), "# escaped\n"},
            {QStringLiteral("Release/Tarnis-Deploy/scripts/../../../../escaped2.ps1"), "# escaped\n"},
        };
        QVERIFY(write_zip(zip, entries));
        const ScriptBundleResult result =
            extract_script_bundle(zip, PREREQUISITE_BUNDLE(), root, QStringLiteral("1.0"));
        QVERIFY2(result.ok(), qPrintable(result.error));
        QCOMPARE(read_bytes(result.script_path), QByteArray("# climbing\n"));
        // Checked from base upward, so nothing appears beside the inside folder either.
        QCOMPARE(tree(base),
                 QStringList({"inside", "inside/Release.zip", "inside/runtime", "inside/runtime/1.0",
                              "inside/runtime/1.0/prepare-prerequisites.ps1",
                              "inside/runtime/1.0/prerequisite-runtime.ps1"}));
        // The second escape climbs four levels from inside the archive, which is why the shared
        // temporary root is also checked.
        QVERIFY(!QFileInfo::exists(_dir.filePath(QStringLiteral("escaped.ps1"))));
        QVERIFY(!QFileInfo::exists(_dir.filePath(QStringLiteral("escaped2.ps1"))));
    }

    // Rows: a complete package wins; a lone packaged script or a missing package falls back to a
    // complete installed copy; otherwise both reasons are joined in one error.
    void resolve_falls_back_to_the_installed_scripts_data() {
        QTest::addColumn<ZipEntries>("entries"); // empty: no package at all
        QTest::addColumn<QByteArray>("installed_prepare");
        QTest::addColumn<QByteArray>("installed_runtime");
        QTest::addColumn<QString>("outcome"); // "zip", "installed" or the error after the package path
        const ZipEntries lone = {
            {QStringLiteral("Tarnis-Deploy/scripts/prepare-prerequisites.ps1"), "# lone\n"}};
        QTest::newRow("package wins") << bundle_entries(QStringLiteral("Release/Tarnis-Deploy/scripts"))
                                      << QByteArray("# installed\n") << QByteArray("# installed\n") << "zip";
        QTest::newRow("lone script, installed complete")
            << lone << QByteArray("# installed\n") << QByteArray("# installed\n") << "installed";
        QTest::newRow("lone script, installed runtime empty")
            << lone << QByteArray("# installed\n") << QByteArray()
            << "Eingebettetes Bundle ist ungültig: prepare-prerequisites.ps1 und prerequisite-runtime.ps1 "
               "wurden nicht gemeinsam im selben Scriptverzeichnis gefunden. Installiertes Bundle ist "
               "unvollständig; es fehlt: prerequisite-runtime.ps1.";
        QTest::newRow("no package, installed complete")
            << ZipEntries() << QByteArray("# installed\n") << QByteArray("# installed\n") << "installed";
        QTest::newRow("no package, nothing installed")
            << ZipEntries() << QByteArray() << QByteArray()
            << "Release.zip wurde nicht gefunden: %1. Installiertes Bundle ist unvollständig; es fehlt: "
               "prepare-prerequisites.ps1, prerequisite-runtime.ps1.";
    }
    void resolve_falls_back_to_the_installed_scripts() {
        QFETCH(ZipEntries, entries);
        QFETCH(QByteArray, installed_prepare);
        QFETCH(QByteArray, installed_runtime);
        QFETCH(QString, outcome);
        const QString base = fresh(QStringLiteral("resolve"));
        const QString zip = base + QStringLiteral("/Release.zip");
        // An empty entry list writes no archive, which leads to the not-found branch.
        if (!entries.isEmpty()) {
            QVERIFY(write_zip(zip, entries));
        }
        const QString scripts = base + QStringLiteral("/scripts");
        QDir().mkpath(scripts);
        if (!installed_prepare.isEmpty()) {
            write_bytes(scripts + QStringLiteral("/prepare-prerequisites.ps1"), installed_prepare);
        }
        // The runtime script is always written, empty when the row gives no bytes, so the
        // installed copy exists but an empty file still counts as missing.
        if (!installed_runtime.isEmpty()) {
            write_bytes(scripts + QStringLiteral("/prerequisite-runtime.ps1"), installed_runtime);
        } else {
            write_bytes(scripts + QStringLiteral("/prerequisite-runtime.ps1"), QByteArray());
        }
        const QString root = base + QStringLiteral("/runtime");
        const ScriptBundleResult result =
            resolve_script_bundle(zip, PREREQUISITE_BUNDLE(), root, QStringLiteral("2.0"), scripts);
        if (outcome == QLatin1String("zip")) {
            QCOMPARE(result.script_path, root + QStringLiteral("/2.0/prepare-prerequisites.ps1"));
        } else if (outcome == QLatin1String("installed")) {
            QCOMPARE(result.script_path, scripts + QStringLiteral("/prepare-prerequisites.ps1"));
            QVERIFY(result.error.isEmpty());
        } else {
            QVERIFY(!result.ok());
            // A "%1" in the expected text stands for the archive path, which differs per run.
            QCOMPARE(result.error, outcome.contains(QLatin1String("%1")) ? outcome.arg(zip) : outcome);
            return;
        }
        // Right before the elevated start the bytes are checked again: a script swapped after the
        // check is refused, whichever copy is used.
        QCOMPARE(result.files.size(), 2);
        // An empty string means every recorded file still has the bytes seen when the bundle was
        // resolved.
        QCOMPARE(verify_script_bundle(result), QString());
        // The second recorded file is changed, then removed; both are reported with the same
        // changed-after-check message.
        const QString runtime = result.files.at(1);
        write_bytes(runtime, "# swapped\n");
        QCOMPARE(verify_script_bundle(result),
                 QStringLiteral("Das Skript wurde nach der Prüfung verändert: ") + runtime);
        QFile::remove(runtime);
        QCOMPARE(verify_script_bundle(result),
                 QStringLiteral("Das Skript wurde nach der Prüfung verändert: ") + runtime);
    }
};

QTEST_GUILESS_MAIN(WslScriptBundleTest)
#include "tst_wsl_script_bundle.moc"
