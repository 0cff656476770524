// Staging offline packages: the prefix table, nested packages two levels deep, the counts, the
// messages, and the same refusal of unsafe entries and oversized packages as the release staging.

#include "backends/offline_packages.h"
#include "support/test_support.h"
#include "support/zip_fixture.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

using namespace tarnis;
using namespace tarnis::test;

namespace {

// The bytes of a ZIP file holding `entries`, to nest inside another package.
QByteArray zip_data(const ZipEntries& entries) {
    // The temporary folder is deleted when the function returns, so the file is read back before
    // then; if the write fails the result is an empty array.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("nested.zip"));
    return write_zip(path, entries) ? read_bytes(path) : QByteArray();
}

// One chosen package: its file name and entries.
struct Package {
    // File name the package gets in the media folder, and the name the read lines and error
    // messages show.
    QString name;
    // Entries written by write_zip; a nested package is an entry whose bytes come from zip_data.
    ZipEntries entries;
};

} // namespace

// Registers QList<Package> with Qt's meta-type system so that QTest::addColumn and QFETCH can
// carry it as a data column.
Q_DECLARE_METATYPE(QList<Package>)

class OfflinePackagesTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;

    // Target folder of staging. init removes it before each row, so deployed() lists only what the
    // current row left.
    QString deploy_dir() const { return _dir.filePath(QStringLiteral("deploy")); }
    // Folder of the chosen packages; staging() replaces the token MEDIA in each expected error
    // with this path.
    QString media() const { return _dir.filePath(QStringLiteral("media")); }
    // Every file below the deploy folder with its content, "path=content".
    QStringList deployed() const {
        QStringList files;
        // QDir::Hidden also lists dot files, so a staged ".env" would show up in the comparison;
        // Subdirectories walks every level.
        QDirIterator it(deploy_dir(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            // Paths are made relative to the deploy folder, e.g. "docker/images/a.tar=a" for a
            // file holding "a".
            files << QDir(deploy_dir()).relativeFilePath(path) + QLatin1Char('=') +
                         QString::fromUtf8(read_bytes(path));
        }
        // The iterator's order is not fixed, so both this list and the expected list are sorted
        // before comparing.
        files.sort();
        return files;
    }
    // Files in the system temp folder with the prefix of the copies of nested packages; staging()
    // compares the lists taken before and after a run.
    QStringList temporary_copies() const {
        return QDir::temp().entryList({QStringLiteral("TarnisOfflinePackage_*")}, QDir::Files);
    }

private Q_SLOTS:
    // QtTest calls init before every test function and every data row, so no row sees files left
    // by another.
    void init() {
        QVERIFY(_dir.isValid());
        QDir(deploy_dir()).removeRecursively();
        QDir(media()).removeRecursively();
    }

    // Each row maps an entry path inside a package to its path below the deploy folder; an empty
    // target means the entry is not staged.
    void targets_data() {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("target");
        QTest::newRow("images") << "docker/images/stack.tar"
                                << "docker/images/stack.tar";
        QTest::newRow("prerequisites") << "docker/offline-prerequisites/a.deb"
                                       << "docker/offline-prerequisites/a.deb";
        QTest::newRow("deploy images") << "Tarnis-Deploy/docker/images/x.tar"
                                       << "docker/images/x.tar";
        QTest::newRow("deploy prerequisites") << "Tarnis-Deploy/docker/offline-prerequisites/sub/b.rpm"
                                              << "docker/offline-prerequisites/sub/b.rpm";
        QTest::newRow("release images") << "Release/Tarnis-Deploy/docker/images/stack.tar"
                                        << "docker/images/stack.tar";
        QTest::newRow("release prerequisites") << "Release/Tarnis-Deploy/docker/offline-prerequisites/c.deb"
                                               << "docker/offline-prerequisites/c.deb";
        // Backslashes count as separators and leading "." segments drop out before the prefix
        // table is matched, so this entry ends as "docker/images/y.tar".
        QTest::newRow("backslashes and ./") << ".\\./Release\\Tarnis-Deploy\\docker\\images\\y.tar"
                                            << "docker/images/y.tar";
        // The last four rows are refused for different reasons: a folder entry, a file outside the
        // two docker folders, a prefix the table lacks, and letters in the wrong case.
        QTest::newRow("the folder itself") << "docker/images/"
                                           << "";
        QTest::newRow("compose file") << "Release/Tarnis-Deploy/docker/docker-compose.yml"
                                      << "";
        QTest::newRow("deeper prefix only") << "x/docker/images/z.tar"
                                            << "";
        QTest::newRow("case matters") << "Docker/Images/z.tar"
                                      << "";
    }

    void targets() {
        QFETCH(QString, entry);
        QFETCH(QString, target);
        QCOMPARE(offline_package_target(entry), target);
    }

    // The packages are written and staged in list order; "files" leaves out the older a.tar that
    // staging() writes unless the row stages a new one, and "read_lines" are the lines the
    // callback receives.
    void staging_data() {
        QTest::addColumn<QList<Package>>("packages");
        QTest::addColumn<QString>("error"); // empty: success
        QTest::addColumn<QString>("out");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QStringList>("read_lines");

        const QByteArray image = "image bytes";
        QTest::newRow("release prefix")
            << QList<Package>{{"offline.zip", {{"Release/Tarnis-Deploy/docker/images/stack.tar", image}}}}
            << ""
            << "Offline-Pakete vorbereitet: 1 Paket(e), 1 Datei(en)"
            << QStringList{"docker/images/stack.tar=image bytes"}
            << QStringList{"Offline-Paket wird gelesen: offline.zip"};
        // Of eight entries, the folder entry, README.md and the .env file beside the two folders
        // are skipped, which leaves the count of 5.
        QTest::newRow("every prefix, other entries ignored")
            << QList<Package>{{"all.zip",
                               {{"docker/", ""},
                                {"docker/images/a.tar", "a"},
                                {".\\docker\\offline-prerequisites\\b.deb", "b"},
                                {"./Tarnis-Deploy/docker/images/c.tar", "c"},
                                {"Tarnis-Deploy/docker/offline-prerequisites/d.deb", "d"},
                                {"Release/Tarnis-Deploy/docker/offline-prerequisites/sub/e.deb", "e"},
                                {"README.md", "read me"},
                                {"Release/Tarnis-Deploy/docker/.env", "X=1"}}}}
            << ""
            << "Offline-Pakete vorbereitet: 1 Paket(e), 5 Datei(en)"
            << QStringList{"docker/images/a.tar=a", "docker/images/c.tar=c",
                           "docker/offline-prerequisites/b.deb=b", "docker/offline-prerequisites/d.deb=d",
                           "docker/offline-prerequisites/sub/e.deb=e"}
            << QStringList{"Offline-Paket wird gelesen: all.zip"};
        // The nested inner.zip counts as a second package and its read line shows only its file
        // name, not the path inside outer.zip.
        QTest::newRow("a package inside a package")
            << QList<Package>{{"outer.zip",
                               {{"README.txt", "x"},
                                {"parts/inner.zip", zip_data({{"docker/images/x.tar", "x"}})}}}}
            << ""
            << "Offline-Pakete vorbereitet: 2 Paket(e), 1 Datei(en)" << QStringList{"docker/images/x.tar=x"}
            << QStringList{"Offline-Paket wird gelesen: outer.zip", "Offline-Paket wird gelesen: inner.zip"};
        const QByteArray level2 = zip_data({{"docker/images/deep.tar", "deep"}});
        // level1 holds level2.zip next to an image, so one file comes from each depth.
        const QByteArray level1 = zip_data({{"level2.zip", level2}, {"docker/images/mid.tar", "mid"}});
        // "level1.ZIP" with a capital extension is still opened as a nested package: chosen,
        // level1 and level2 make 3 packages, deep.tar and mid.tar make 2 files.
        QTest::newRow("two levels deep")
            << QList<Package>{{"chosen.zip", {{"level1.ZIP", level1}}}} << ""
            << "Offline-Pakete vorbereitet: 3 Paket(e), 2 Datei(en)"
            << QStringList{"docker/images/deep.tar=deep", "docker/images/mid.tar=mid"}
            << QStringList{"Offline-Paket wird gelesen: chosen.zip", "Offline-Paket wird gelesen: level1.ZIP",
                           "Offline-Paket wird gelesen: level2.zip"};
        // A fourth level is refused: the error names the whole chain under the media folder, and
        // level3.zip gets no read line.
        QTest::newRow("three levels deep")
            << QList<Package>{{"chosen.zip",
                               {{"level1.zip",
                                 zip_data({{"level2.zip", zip_data({{"level3.zip", level2}})}})}}}}
            << "Offline-Pakete konnten nicht vorbereitet werden: Offline-Paket ist zu tief verschachtelt: "
               "MEDIA/chosen.zip/level1.zip/level2.zip/level3.zip"
            << "" << QStringList{}
            << QStringList{"Offline-Paket wird gelesen: chosen.zip", "Offline-Paket wird gelesen: level1.zip",
                           "Offline-Paket wird gelesen: level2.zip"};
        // Below docker/images a .zip entry is copied as a file and not opened, so only one package
        // is counted; staging() checks this row by file existence rather than by comparing the
        // listing.
        QTest::newRow("a ZIP file among the images is an image file")
            << QList<Package>{{"images.zip",
                               {{"docker/images/bundle.zip", zip_data({{"docker/images/y.tar", "y"}})}}}}
            << ""
            << "Offline-Pakete vorbereitet: 1 Paket(e), 1 Datei(en)" << QStringList{}
            << QStringList{"Offline-Paket wird gelesen: images.zip"};
        QTest::newRow("capital extension")
            << QList<Package>{{"OFFLINE.ZIP", {{"docker/images/a.tar", "a"}}}} << ""
            << "Offline-Pakete vorbereitet: 1 Paket(e), 1 Datei(en)" << QStringList{"docker/images/a.tar=a"}
            << QStringList{"Offline-Paket wird gelesen: OFFLINE.ZIP"};
        // The file is written as a real ZIP, so it is refused by its ".7z" name before anything is
        // read, and no read line appears.
        QTest::newRow("7z file") << QList<Package>{{"offline.7z", {{"docker/images/a.tar", "a"}}}}
                                 << "Offline-Pakete konnten nicht vorbereitet werden: Offline-Paket ist "
                                    "keine ZIP-Datei: MEDIA/offline.7z"
                                 << "" << QStringList{} << QStringList{};
        // The good package's file stays in the deploy folder although a later package fails, so
        // earlier packages are not rolled back.
        QTest::newRow("documentation only, after a good package")
            << QList<Package>{{"good.zip", {{"docker/images/a.tar", "a"}}},
                              {"docs.zip", {{"OFFLINE.md", "read"}}}}
            << "Offline-Pakete konnten nicht vorbereitet werden: Offline-Paket enthält keine unterstützten "
               "Dateien "
               "(docker/images, docker/offline-prerequisites oder verschachtelte Offline-ZIPs): "
               "MEDIA/docs.zip"
            << "" << QStringList{"docker/images/a.tar=a"}
            << QStringList{"Offline-Paket wird gelesen: good.zip", "Offline-Paket wird gelesen: docs.zip"};
        // The nested package without supported entries is named by its chain path, while a.tar
        // from the outer package is already staged.
        QTest::newRow("a nested package without content")
            << QList<Package>{{"outer.zip",
                               {{"docker/images/a.tar", "a"}, {"inner.zip", zip_data({{"x.txt", "x"}})}}}}
            << "Offline-Pakete konnten nicht vorbereitet werden: Offline-Paket enthält keine unterstützten "
               "Dateien "
               "(docker/images, docker/offline-prerequisites oder verschachtelte Offline-ZIPs): "
               "MEDIA/outer.zip/inner.zip"
            << "" << QStringList{"docker/images/a.tar=a"}
            << QStringList{"Offline-Paket wird gelesen: outer.zip", "Offline-Paket wird gelesen: inner.zip"};
        // Nothing of the package is staged, not even the valid a.tar, which keeps its older
        // content; the entries are checked before any file is written.
        QTest::newRow("an entry climbing out refuses the whole package")
            << QList<Package>{{"evil.zip",
                               {{"docker/images/a.tar", "a"}, {"docker/images/../../../escape.tar", "x"}}}}
            << "Offline-Pakete konnten nicht vorbereitet werden: MEDIA/evil.zip enthält einen unzulässigen "
               "Eintrag: "
               "docker/images/../../../escape.tar (führt aus dem Zielordner heraus)"
            << "" << QStringList{} << QStringList{"Offline-Paket wird gelesen: evil.zip"};
        // The read line for inner.zip comes before its content is found unreadable.
        QTest::newRow("a damaged nested package")
            << QList<Package>{{"outer.zip", {{"inner.zip", "not a zip"}}}}
            << "Offline-Pakete konnten nicht vorbereitet werden: MEDIA/outer.zip/inner.zip kann nicht "
               "gelesen werden"
            << "" << QStringList{}
            << QStringList{"Offline-Paket wird gelesen: outer.zip", "Offline-Paket wird gelesen: inner.zip"};
    }

    void staging() {
        QFETCH(QList<Package>, packages);
        QFETCH(QString, error);
        QFETCH(QString, out);
        QFETCH(QStringList, files);
        QFETCH(QStringList, read_lines);
        QStringList paths;
        for (const Package& package : packages) {
            // Each package is written into the media folder, and its path is passed to staging in
            // the same order.
            paths << QDir(media()).filePath(package.name);
            QVERIFY(write_zip(paths.last(), package.entries));
        }
        // An older file of the same name is replaced.
        write_bytes(deploy_dir() + QStringLiteral("/docker/images/a.tar"), "old");
        // Snapshot taken before the run, so that copies left by other processes in the temp folder
        // don't fail the check at the end.
        const QStringList copies_before = temporary_copies();

        QStringList lines;
        // The callback collects every progress line, in order, for the comparison with read_lines.
        const CommandResult result =
            stage_offline_packages(paths, deploy_dir(), [&lines](const QString& line) { lines << line; });
        error.replace(QStringLiteral("MEDIA"), media());
        if (error.isEmpty()) {
            QVERIFY2(result.ok, qPrintable(result.stderr_text));
            QCOMPARE(result.stdout_text, out);
            QCOMPARE(result.returncode, 0);
        } else {
            QVERIFY(!result.ok);
            // Only the start is compared, so the message may carry more text after the expected
            // one.
            QVERIFY2(result.stderr_text.startsWith(error), qPrintable(result.stderr_text));
            QCOMPARE(result.returncode, 1);
        }
        QCOMPARE(lines, read_lines);
        QStringList expected = files;
        // When the row stages no new a.tar, the file written before the run must still be there
        // with "old".
        if (!std::any_of(files.cbegin(), files.cend(), [](const QString& f) {
                return f.startsWith(QLatin1String("docker/images/a.tar="));
            })) {
            expected << QStringLiteral("docker/images/a.tar=old");
        }
        // The bundle row is checked by existence: the ZIP file is a file in the target, and the
        // image inside it was not unpacked.
        if (QTest::currentDataTag() == QLatin1String("a ZIP file among the images is an image file")) {
            QVERIFY(QFileInfo(deploy_dir() + QStringLiteral("/docker/images/bundle.zip")).isFile());
            QVERIFY(!QFileInfo::exists(deploy_dir() + QStringLiteral("/docker/images/y.tar")));
        } else {
            expected.sort();
            QCOMPARE(deployed(), expected);
        }
        // Nested packages are read from temporary copies, which go again.
        QCOMPARE(temporary_copies(), copies_before);
    }

    void missing_package_is_named() {
        const QString path = QDir(media()).filePath(QStringLiteral("gone.zip"));
        // The callback is left empty, and the message must end with the full path of the missing
        // file.
        const CommandResult result = stage_offline_packages({path}, deploy_dir(), {});
        QCOMPARE(result.stderr_text,
                 QStringLiteral(
                     "Offline-Pakete konnten nicht vorbereitet werden: Offline-Paket nicht gefunden: ") +
                     path);
        // The deploy folder exists after the failed run, so it is created before the packages are
        // checked.
        QVERIFY(QFileInfo(deploy_dir()).isDir());
    }

    void package_larger_than_the_limit_is_not_unpacked() {
        const QString path = QDir(media()).filePath(QStringLiteral("big.zip"));
        QVERIFY(write_zip(path, {{"docker/images/a.tar", QByteArray(3000, 'a')}}));
        // The limit of 2000 bytes is below the 3000 bytes of the single entry, so the package is
        // refused and the entry is not written.
        const CommandResult result = stage_offline_packages({path}, deploy_dir(), {}, ExtractionLimits{2000});
        QVERIFY(!result.ok);
        QVERIFY2(result.stderr_text.contains(QStringLiteral("mehr als 2000 Bytes")),
                 qPrintable(result.stderr_text));
        QVERIFY(!QFileInfo::exists(deploy_dir() + QStringLiteral("/docker/images/a.tar")));
    }

    void full_disk_is_reported_before_unpacking() {
        // TinyDisk puts a small disk at the deploy folder; without it the test is skipped, since
        // the full-disk case can't arise otherwise.
        TinyDisk disk(deploy_dir());
        if (!disk.mounted()) {
            QSKIP("mounting a small tmpfs needs root");
        }
        const QString path = QDir(media()).filePath(QStringLiteral("big.zip"));
        // 200 * 1024 = 204800 bytes, the size the expected error message demands.
        QByteArray noise(200 * 1024, Qt::Uninitialized);
        for (qsizetype i = 0; i < noise.size(); ++i) {
            noise[i] = char((i * 7919) % 251);
        }
        QVERIFY(write_zip(path, {{"docker/images/a.tar", noise}}));
        const CommandResult result = stage_offline_packages({path}, deploy_dir(), {});
        QVERIFY(!result.ok);
        QVERIFY2(result.stderr_text.contains(
                     QStringLiteral("Nicht genug freier Speicherplatz in %1: benötigt 204800 Bytes")
                         .arg(deploy_dir())),
                 qPrintable(result.stderr_text));
        // Neither a file nor the docker/images folder exists afterwards, so the free space is
        // checked before any folder or file is created.
        QVERIFY(QDir(deploy_dir()).entryList(QDir::Files | QDir::NoDotAndDotDot).isEmpty());
        QVERIFY(!QFileInfo::exists(deploy_dir() + QStringLiteral("/docker/images")));
    }
};

// Runs the tests with a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(OfflinePackagesTest)
#include "tst_offline_packages.moc"
