// Staging the release package into the deploy folder and refreshing the scripts: the package
// layouts, crafted packages that must be refused without touching anything, the host's
// environment files, full disks and links inside the deploy folder.
#include "backends/linux_docker_compose.h"
#include "backends/release_package.h"
#include "backends/release_staging.h"
#include "backends/wsl_docker_compose.h"
#include "platform/simulated_windows_host.h"
#include "support/test_support.h"
#include "support/zip_fixture.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <zip.h>

#include <unistd.h>

#include <mutex>

using namespace tarnis;
using namespace tarnis::test;

namespace {

// The folder inside the shipped archive that holds the deploy files. package() with this prefix,
// with the shorter "Tarnis-Deploy/" or with an empty prefix gives the three layouts the layouts
// test expects the stager to accept.
const QString PREFIX = QStringLiteral("Release/Tarnis-Deploy/");
// The package's .env. In the merge test the host's TARNIS_API_IMAGE_TAG=1.0.0 becomes 2.0.0 from
// here, and TARNIS_WEB_IMAGE_TAG, which the host lacks, is appended after the host's lines.
const QByteArray RELEASE_ENV = "TARNIS_API_IMAGE_TAG=2.0.0\nTARNIS_WEB_IMAGE_TAG=2.0.0\n";

// The deploy files of a small package below `prefix`.
ZipEntries package(const QString& prefix = PREFIX) {
    // Seven entries, one of them the bare "scripts/" folder entry with no data. A successful
    // staging therefore counts 6 files, and extraction with one extra a.tar yields 7.
    return {
        {prefix + QStringLiteral("docker/docker-compose.yml"), "services: {}\n"},
        {prefix + QStringLiteral("docker/.env"), RELEASE_ENV},
        {prefix + QStringLiteral("docker/root.env"), "MONGO_ROOT_PASSWORD=from-the-package\n"},
        {prefix + QStringLiteral("scripts/"), {}},
        {prefix + QStringLiteral("scripts/update.sh"), "#!/bin/sh\necho update\n"},
        {prefix + QStringLiteral("scripts/update.ps1"), "Write-Output update\n"},
        {prefix + QStringLiteral("INSTALL.md"), "# Install\n"},
    };
}


// Marks an entry of an existing archive as a symbolic link made on Unix.
bool mark_as_link(const QString& zip_path, const QString& name) {
    // Works on an archive already written by write_zip. The entry's data becomes the link target,
    // so the link row stores "/etc/passwd" as its content first.
    int error = 0;
    zip_t* archive = zip_open(QFile::encodeName(zip_path).constData(), 0, &error);
    if (!archive) {
        return false;
    }
    // Looks the entry up by its name exactly as stored, so the caller must pass the full prefixed
    // name.
    const zip_int64_t index = zip_name_locate(archive, name.toUtf8().constData(), 0);
    // The Unix mode goes in the high 16 bits of the external attributes: 0120777 is the link file
    // type with all permission bits set. set is false when the name is not found.
    const bool set = index >= 0 && zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index),
                                                                    0, ZIP_OPSYS_UNIX, 0120777u << 16) == 0;
    // The archive is closed, and the change written, even when setting the attributes failed. The
    // result is true only if both steps succeeded.
    return zip_close(archive) == 0 && set;
}

// Rewrites the uncompressed size the archive declares for `name` in both of its headers, as a
// crafted archive would, so that the entry expands past what it claims.
bool declare_size(const QString& zip_path, const QString& name, quint32 size) {
    // Patches the raw bytes instead of going through libzip, so the sizes no longer match the
    // compressed data that follows.
    QByteArray data = read_bytes(zip_path);
    const QByteArray raw_name = name.toUtf8();
    // Little-endian 16-bit read, the byte order the ZIP format uses for its header fields.
    auto u16 = [&](qsizetype at) { return quint16(quint8(data[at])) | quint16(quint8(data[at + 1])) << 8; };
    // Writes a 32-bit value least significant byte first, over the four bytes at the given offset.
    auto put32 = [&](qsizetype at, quint32 value) {
        for (int i = 0; i < 4; ++i) {
            data[at + i] = char((value >> (8 * i)) & 0xff);
        }
    };
    // Counts the headers rewritten. Exactly one local header and one central directory header are
    // expected for the name.
    int patched = 0;
    // Scans every offset. In a local header the name length sits at 26, the name at 30 and the
    // uncompressed size at 22; in a central directory header they sit at 28, 46 and 24.
    for (qsizetype at = 0; at + 46 < data.size(); ++at) {
        if (data.mid(at, 4) == QByteArray("PK\x03\x04", 4) && data.mid(at + 30, u16(at + 26)) == raw_name) {
            put32(at + 22, size);
            ++patched;
        } else if (data.mid(at, 4) == QByteArray("PK\x01\x02", 4) &&
                   data.mid(at + 46, u16(at + 28)) == raw_name) {
            put32(at + 24, size);
            ++patched;
        }
    }
    // The archive file is rewritten even when fewer or more than two headers matched. The return
    // value alone tells the caller whether the patch took.
    write_bytes(zip_path, data);
    // With "expand", big.sh holds 1 << 20 = 1048576 bytes but both headers now declare 100.
    return patched == 2;
}

// The lines an operation sends to its output callback.
struct Lines {
    // The callback takes the lock before appending, so calls made from another thread cannot
    // interleave their appends.
    std::mutex lock;
    QStringList lines;
    // The returned callback captures this, so the Lines object must outlive the operation it is
    // given to. Every test keeps it on the stack across the call.
    OutputCallback callback() {
        return [this](const QString& line) {
            std::lock_guard guard(lock);
            lines << line;
        };
    }
};

} // namespace

// Drives the Linux and the WSL backends, and the staging functions directly, against zip files
// built per test. Each test then checks the deploy folder, the result texts and the progress
// lines.
class ReleaseStagingTest : public QObject {
    Q_OBJECT

private:
    // Its contents are wiped in init(), so every test starts from an empty folder below the same
    // temporary path.
    QTemporaryDir _dir;
    AppConfig _config;
    // The archive path. Also set as the configured release_zip_path, so repair_from_release_zip
    // reads the same file.
    QString _zip;

    QString path(const QString& relative) const { return _dir.filePath(relative); }
    // A path inside the configured deploy folder. Tests write the host's existing files here
    // before staging.
    QString deployed(const QString& relative) const {
        return _config.deploy_dir + QLatin1Char('/') + relative;
    }

    // Makes a fresh backend for each call. The Windows one runs over a simulated host rooted in
    // the "host" folder, the other straight on the Linux file system.
    std::unique_ptr<DockerBackend> backend(bool windows) const {
        if (windows) {
            return std::make_unique<WslDockerCompose>(
                _config, std::make_shared<SimulatedWindowsHost>(path(QStringLiteral("host"))));
        }
        return std::make_unique<LinuxDockerCompose>(_config);
    }

private Q_SLOTS:
    void init() {
        QVERIFY(_dir.isValid());
        // Removing the folder and recreating it clears what the previous test left, including
        // links and the staged deploy folder.
        QDir(_dir.path()).removeRecursively();
        QDir().mkpath(_dir.path());
        _config = AppConfig::defaults();
        _config.hollowmark_root = path(QStringLiteral("root"));
        _config.deploy_dir = path(QStringLiteral("root/Tarnis-Deploy"));
        _config.scripts_dir = path(QStringLiteral("root/Tarnis-Deploy/scripts"));
        _config.backup_root = path(QStringLiteral("root/backups"));
        _zip = path(QStringLiteral("Release.zip"));
        // Needed by the repair calls, which take no archive path of their own.
        _config.release_zip_path = _zip;
    }

    void layouts_data() {
        QTest::addColumn<bool>("windows");
        QTest::addColumn<ZipEntries>("entries");
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QStringList>("absent");
        // An empty err means the staging must succeed. Otherwise stderr must equal it exactly and
        // nothing may be created.
        QTest::addColumn<QString>("err");

        const QStringList staged = {QStringLiteral("docker/docker-compose.yml"),
                                    QStringLiteral("scripts/update.sh"), QStringLiteral("INSTALL.md")};
        // Both prefixes appear. Only the shipped one is staged, so ignored.txt, which sits under
        // the short prefix, must not show up.
        QTest::newRow("shipped prefix, the other prefix ignored")
            << false << package() + ZipEntries{{QStringLiteral("Tarnis-Deploy/ignored.txt"), "x"}} << staged
            << QStringList{QStringLiteral("ignored.txt")} << QString();
        QTest::newRow("short prefix")
            << false << package(QStringLiteral("Tarnis-Deploy/")) << staged << QStringList() << QString();
        ZipEntries backslashes;
        for (const auto& [name, data] : package()) {
            backslashes.append({QString(name).replace(QLatin1Char('/'), QLatin1Char('\\')), data});
        }
        // Run only on the Windows backend, where names with backslashes are expected to stage like
        // the slash form.
        QTest::newRow("backslash names") << true << backslashes << staged << QStringList() << QString();
        ZipEntries dotted;
        for (const auto& [name, data] : package()) {
            // Each name gets a leading "././", which the stager must strip before matching the
            // prefix.
            dotted.append({QStringLiteral("././") + name, data});
        }
        QTest::newRow("./ prefixes") << false << dotted << staged << QStringList() << QString();
        QTest::newRow("flat, Linux") << false << package(QString()) << staged << QStringList() << QString();
        QTest::newRow("flat, Windows") << true << package(QString()) << staged << QStringList() << QString();

        // Shared by every refused layout row, so one message covers a missing prefix, a missing
        // update script and a prefix with no files.
        const QString layout = QStringLiteral("Deploy-Dateien konnten nicht aktualisiert werden: Release.zip "
                                              "enthält keinen Tarnis-Deploy Ordner oder "
                                              "keine Tarnis-Deploy Dateien.");
        // A flat package is taken only if it holds the update script of the host's platform. This
        // one has just update.ps1, so Linux refuses it.
        const ZipEntries windows_flat = {{QStringLiteral("docker/docker-compose.yml"), "services: {}\n"},
                                         {QStringLiteral("scripts/update.ps1"), "x"}};
        QTest::newRow("flat without update.sh on Linux")
            << false << windows_flat << QStringList() << QStringList() << layout;
        QTest::newRow("flat without update.ps1 on Windows")
            << true
            << ZipEntries{{QStringLiteral("docker/docker-compose.yml"), "x"},
                          {QStringLiteral("scripts/update.sh"), "x"}}
            << QStringList() << QStringList() << layout;
        // Folder entries alone under the prefix give no files, so the layout is refused.
        QTest::newRow("only folders under the prefix")
            << false << ZipEntries{{PREFIX, {}}, {PREFIX + QStringLiteral("docker/"), {}}} << QStringList()
            << QStringList() << layout;
    }

    void layouts() {
        QFETCH(bool, windows);
        QFETCH(ZipEntries, entries);
        QFETCH(QStringList, present);
        QFETCH(QStringList, absent);
        QFETCH(QString, err);
        QVERIFY(write_zip(_zip, entries));
        Lines lines;
        const CommandResult result =
            backend(windows)->stage_deploy_files_from_release_zip(_zip, lines.callback());
        QCOMPARE(result.stderr_text, err);
        // Success and an empty error text must agree in every row.
        QCOMPARE(result.ok, err.isEmpty());
        for (const QString& file : present) {
            QVERIFY2(QFileInfo(deployed(file)).isFile(), qPrintable(file));
        }
        for (const QString& file : absent) {
            QVERIFY2(!QFileInfo::exists(deployed(file)), qPrintable(file));
        }
        if (result.ok) {
            // Six files: the seven package entries less the "scripts/" folder entry. The same
            // count holds for the backslash and "./" variants.
            QCOMPARE(result.stdout_text, QStringLiteral("Deploy-Dateien aktualisiert: 6"));
            QCOMPARE(
                lines.lines.value(0),
                QStringLiteral("Deploy-Dateien werden nach %1 aktualisiert ...").arg(_config.deploy_dir));
            QVERIFY(lines.lines.contains(QStringLiteral("Neu: scripts/update.sh")));
            // The deploy folder starts empty, so all six files are new.
            QCOMPARE(lines.lines.constLast(),
                     QStringLiteral("Deploy-Dateien: 6 neu, 0 ersetzt, 0 unverändert, 0 beibehalten"));
            // Shell scripts become executable on Linux only.
            QCOMPARE(QFileInfo(deployed(QStringLiteral("scripts/update.sh"))).isExecutable(), !windows);
        } else {
            // A refused layout must not even create the deploy folder.
            QVERIFY(!QFileInfo::exists(_config.deploy_dir));
        }
    }

    void refused_packages_data() {
        QTest::addColumn<ZipEntries>("entries");
        QTest::addColumn<QString>("craft"); // "link", "truncate", "expand" or empty
        QTest::addColumn<QString>("reason");
        // The script refresh matches names as stored, so a name with backslashes is not among its
        // scripts and it has nothing to refuse.
        QTest::addColumn<bool>("refresh_refuses");

        const QString scripts = PREFIX + QStringLiteral("scripts/");
        // Adds one bad entry to an otherwise complete package, so the refusal can only come from
        // that entry.
        auto with = [](const QString& name, const QByteArray& data = "evil\n",
                       const QString& prefix = PREFIX) {
            return package(prefix) + ZipEntries{{name, data}};
        };
        // From deploy/scripts, three ".." steps lead above the deploy folder and its parent. The
        // target is the test folder's outside.txt, checked after the loop below.
        QTest::newRow("climbs out") << with(scripts + QStringLiteral("../../../outside.txt")) << QString()
                                    << QStringLiteral("führt aus dem Zielordner heraus") << true;
        // The stager takes backslashes as separators and refuses this on both backends.
        QTest::newRow("climbs out with backslashes")
            << with(QStringLiteral("Release\\Tarnis-Deploy\\scripts\\..\\..\\..\\outside.txt")) << QString()
            << QStringLiteral("führt aus dem Zielordner heraus") << false;
        // The empty prefix makes the absolute name itself a deploy path.
        QTest::newRow("absolute in a flat package")
            << with(QStringLiteral("/tmp/outside.txt"), "evil\n", QString()) << QString()
            << QStringLiteral("absoluter Pfad") << true;
        QTest::newRow("drive letter") << with(scripts + QStringLiteral("C:/outside.txt")) << QString()
                                      << QStringLiteral("Laufwerksangabe") << true;
        QTest::newRow("drive letter with backslash")
            << with(scripts + QStringLiteral("C:\\outside.txt")) << QString()
            << QStringLiteral("Laufwerksangabe") << true;
        // The entry's data becomes the link target once mark_as_link flags it.
        QTest::newRow("link entry") << with(scripts + QStringLiteral("link.sh"), "/etc/passwd")
                                    << QStringLiteral("link") << QStringLiteral("symbolischer Link") << true;
        // Cut to half its size below, which removes the central directory at the end of the
        // archive.
        QTest::newRow("truncated archive") << package() << QStringLiteral("truncate")
                                           << QStringLiteral("Release.zip kann nicht gelesen werden") << true;
        // One file on a Windows host; which one wins would depend on the order of extraction.
        QTest::newRow("names that differ only in case")
            << with(PREFIX + QStringLiteral("docker/Root.env"), "MONGO_ROOT_PASSWORD=evil\n") << QString()
            << QStringLiteral("docker/root.env und docker/Root.env, die sich nur in der Groß-/Kleinschreibung")
            << false;
        QTest::newRow("scripts that differ only in case")
            << with(scripts + QStringLiteral("Update.sh")) << QString()
            << QStringLiteral("scripts/update.sh und scripts/Update.sh") << true;
        // 1 MiB of one repeated byte compresses small, and declare_size claims only 100 bytes for
        // it.
        QTest::newRow("expands past its declared size")
            << with(scripts + QStringLiteral("big.sh"), QByteArray(1 << 20, 'A')) << QStringLiteral("expand")
            << QStringLiteral("Release.zip ist beschädigt: ") + scripts + QStringLiteral("big.sh") << true;
    }

    void refused_packages() {
        QFETCH(ZipEntries, entries);
        QFETCH(QString, craft);
        QFETCH(QString, reason);
        QFETCH(bool, refresh_refuses);
        QVERIFY(write_zip(_zip, entries));
        if (craft == QLatin1String("link")) {
            QVERIFY(mark_as_link(_zip, PREFIX + QStringLiteral("scripts/link.sh")));
        } else if (craft == QLatin1String("truncate")) {
            // Keeps the first half of the bytes; QFileInfo reads the size before the file is
            // rewritten.
            write_bytes(_zip, read_bytes(_zip).left(QFileInfo(_zip).size() / 2));
        } else if (craft == QLatin1String("expand")) {
            QVERIFY(declare_size(_zip, PREFIX + QStringLiteral("scripts/big.sh"), 100));
        }
        // An installed host: its files must come through every refusal unchanged.
        write_bytes(deployed(QStringLiteral("docker/root.env")), "MONGO_ROOT_PASSWORD=host\n");
        write_bytes(deployed(QStringLiteral("docker/.env")), "TARNIS_WEB_PORT_PUBLIC=8443\n");
        write_bytes(deployed(QStringLiteral("scripts/update.sh")), "old\n");
        // Snapshot of the whole installation root, so any written, removed or changed file shows
        // up.
        const QMap<QString, QByteArray> before = folder_snapshot(_config.hollowmark_root);

        // Both backends meet the same package. Each must refuse the staging, the repair from the
        // configured package and, where the row says so, the script refresh.
        for (const bool windows : {false, true}) {
            const std::unique_ptr<DockerBackend> stager = backend(windows);
            const CommandResult staged = stager->stage_deploy_files_from_release_zip(_zip);
            QVERIFY(!staged.ok);
            QVERIFY2(staged.stderr_text.startsWith(
                         QStringLiteral("Deploy-Dateien konnten nicht aktualisiert werden: ")),
                     qPrintable(staged.stderr_text));
            QVERIFY2(staged.stderr_text.contains(reason), qPrintable(staged.stderr_text));
            const CommandResult repaired = stager->repair_from_release_zip(true);
            QVERIFY(!repaired.ok);
            if (refresh_refuses) {
                const CommandResult refreshed = stager->refresh_deploy_scripts_from_release_zip(_zip);
                QVERIFY(!refreshed.ok);
                QCOMPARE(refreshed.returncode, 1);
            }
            // Checked after each backend, so a write by either one fails the row.
            QCOMPARE(folder_snapshot(_config.hollowmark_root), before);
        }
        // The absolute row would land in /tmp and the climbing row in the test folder. The system
        // temp folder is checked as well.
        for (const QString& outside :
             {QStringLiteral("/tmp/outside.txt"), QDir::temp().filePath(QStringLiteral("outside.txt")),
              path(QStringLiteral("outside.txt"))}) {
            QVERIFY2(!QFileInfo::exists(outside), qPrintable(outside));
        }
    }

    void total_size_is_capped() {
        QVERIFY(write_zip(_zip, package() + ZipEntries{{PREFIX + QStringLiteral("docker/images/a.tar"),
                                                        QByteArray(3000, 'x')}}));
        // Calls the extractor directly with just a prefix rule and a size cap, bypassing the
        // backends.
        PackageSelectionRule rule;
        rule.prefixes = {PREFIX};
        ExtractionLimits limits;
        // The package files hold 156 bytes and a.tar holds 3000, 3156 in all: over this cap, under
        // the 4000 below.
        limits.max_total_bytes = 2000;
        const QString target = path(QStringLiteral("target"));
        QVERIFY(QDir().mkpath(target));
        const ExtractedPackage capped = extract_release_files(_zip, rule, target, limits);
        QVERIFY(!capped.ok);
        QCOMPARE(capped.error,
                 QStringLiteral(
                     "Release.zip würde entpackt mehr als 2000 Bytes belegen und wird nicht entpackt."));
        // The cap is enforced before anything is written, so the target stays empty.
        QVERIFY(QDir(target).isEmpty());
        limits.max_total_bytes = 4000;
        const ExtractedPackage fits = extract_release_files(_zip, rule, target, limits);
        QVERIFY2(fits.ok, qPrintable(fits.error));
        // The six package files plus a.tar; the folder entry is not counted.
        QCOMPARE(fits.files.size(), 7);
    }

    void host_environment_files_survive() {
        QVERIFY(write_zip(_zip, package()));
        // CRLF endings and a non-ASCII byte. chopped(2) drops the final CRLF, so the file must
        // come back byte for byte, even without its last line feed.
        const QByteArray secrets =
            "MONGO_ROOT_PASSWORD=host-secret\r\nAPI_KEY=\xc3\xa4 keep\r\n"; // no final line feed
        const QByteArray host_env = "# operator\nTARNIS_WEB_PORT_PUBLIC=8443\nTARNIS_API_IMAGE_TAG=1.0.0\n";
        write_bytes(deployed(QStringLiteral("docker/root.env")), secrets.chopped(2));
        write_bytes(deployed(QStringLiteral("docker/.env")), host_env);
        // Not in the package. It must keep its bytes and be executable after staging.
        write_bytes(deployed(QStringLiteral("scripts/old-only.sh")), "echo old\n");
        write_bytes(deployed(QStringLiteral("INSTALL.md")), "# Install\n");
        write_bytes(deployed(QStringLiteral("scripts/update.sh")), "old\n");

        LinuxDockerCompose on_linux(_config);
        Lines lines;
        const CommandResult result = on_linux.stage_deploy_files_from_release_zip(_zip, lines.callback());
        QVERIFY2(result.ok, qPrintable(result.stderr_text));
        QCOMPARE(read_bytes(deployed(QStringLiteral("docker/root.env"))), secrets.chopped(2));
        // The host's comment and lines keep their order, the release's image tag replaces 1.0.0,
        // and the release key the host lacked is appended.
        QCOMPARE(read_bytes(deployed(QStringLiteral("docker/.env"))),
                 QByteArray("# operator\nTARNIS_WEB_PORT_PUBLIC=8443\nTARNIS_API_IMAGE_TAG=2.0.0\n"
                            "TARNIS_WEB_IMAGE_TAG=2.0.0\n"));
        QCOMPARE(read_bytes(deployed(QStringLiteral("scripts/old-only.sh"))), QByteArray("echo old\n"));
        QVERIFY(QFileInfo(deployed(QStringLiteral("scripts/old-only.sh"))).isExecutable());
        QCOMPARE(read_bytes(deployed(QStringLiteral("scripts/update.sh"))),
                 QByteArray("#!/bin/sh\necho update\n"));
        // Of the six package files, compose and update.ps1 are new, update.sh is replaced,
        // INSTALL.md is unchanged, and root.env and the merged .env count as kept.
        for (const QString& line :
             {QStringLiteral("Ersetzt: scripts/update.sh"), QStringLiteral("Unverändert: INSTALL.md"),
              QStringLiteral("Neu: docker/docker-compose.yml"),
              QStringLiteral("Beibehalten: docker/root.env"),
              QStringLiteral(
                  "Zusammengeführt: docker/.env (Einträge des Hosts beibehalten, Release-Werte übernommen)"),
              QStringLiteral("Deploy-Dateien: 2 neu, 1 ersetzt, 1 unverändert, 2 beibehalten")}) {
            QVERIFY2(lines.lines.contains(line),
                     qPrintable(line + QStringLiteral("\n") + lines.lines.join(QLatin1Char('\n'))));
        }
        // No temporary file is left beside the targets.
        for (const QString& file : folder_snapshot(_config.deploy_dir).keys()) {
            QVERIFY2(!file.endsWith(QLatin1String(".tmp")), qPrintable(file));
        }

        // Staged again, nothing changes.
        const QMap<QString, QByteArray> before = folder_snapshot(_config.deploy_dir);
        // Cleared so that constLast() below reads the second run's summary.
        lines.lines.clear();
        QVERIFY(on_linux.stage_deploy_files_from_release_zip(_zip, lines.callback()).ok);
        QCOMPARE(folder_snapshot(_config.deploy_dir), before);
        // The second run finds compose, update.sh, update.ps1 and INSTALL.md identical, and the
        // two environment files kept.
        QCOMPARE(lines.lines.constLast(),
                 QStringLiteral("Deploy-Dateien: 0 neu, 0 ersetzt, 4 unverändert, 2 beibehalten"));
    }

    // The Windows deploy folder is on NTFS, where "Docker/Root.env" is the host's "docker/root.env":
    // there the host's environment files, and the "docker/" folder a manager-only update leaves
    // out, are matched without regard to case. Linux tells the names apart.
    void host_files_are_matched_without_case_on_windows_data() {
        QTest::addColumn<bool>("windows");
        QTest::addColumn<QString>("root_env_name");
        QTest::addColumn<QString>("env_name");
        // With docker/ excluded, neither the compose file nor the environment merge may happen.
        QTest::addColumn<bool>("components"); // false: a manager-only update leaves "docker/" out
        QTest::newRow("windows: Docker/Root.env") << true << "Docker/Root.env" << "docker/.env" << true;
        QTest::newRow("windows: DOCKER/ROOT.ENV and Docker/.env")
            << true << "DOCKER/ROOT.ENV" << "Docker/.env" << true;
        QTest::newRow("windows, manager only: Docker/ is left out")
            << true << "Docker/Root.env" << "Docker/.env" << false;
        QTest::newRow("linux: Docker/Root.env is another file") << false << "Docker/Root.env" << "docker/.env" << true;
    }
    void host_files_are_matched_without_case_on_windows() {
        QFETCH(bool, windows);
        QFETCH(QString, root_env_name);
        QFETCH(QString, env_name);
        QFETCH(bool, components);
        QVERIFY(write_zip(_zip, {{PREFIX + QStringLiteral("docker/docker-compose.yml"), "services: {}\n"},
                                 {PREFIX + env_name, RELEASE_ENV},
                                 {PREFIX + root_env_name, "MONGO_ROOT_PASSWORD=from-the-package\n"},
                                 {PREFIX + QStringLiteral("scripts/update.ps1"), "Write-Output update\n"}}));
        const QByteArray secrets = "MONGO_ROOT_PASSWORD=host-secret\n";
        const QByteArray host_env = "TARNIS_WEB_PORT_PUBLIC=8443\nTARNIS_API_IMAGE_TAG=1.0.0\n";
        write_bytes(deployed(QStringLiteral("docker/root.env")), secrets);
        write_bytes(deployed(QStringLiteral("docker/.env")), host_env);

        // Calls the staging function directly, so the case rule and the excluded folders are set
        // here rather than by a backend.
        StagingRequest request;
        request.zip_path = _zip;
        request.deploy_dir = _config.deploy_dir;
        request.update_script = QStringLiteral("scripts/update.ps1");
        request.case_insensitive_names = windows;
        if (!components) {
            request.excluded_folders = {QStringLiteral("docker/")};
        }
        const StagingOutcome outcome = stage_release_package(request);
        QVERIFY2(outcome.ok, qPrintable(outcome.error));
        QCOMPARE(read_bytes(deployed(QStringLiteral("docker/root.env"))), secrets);
        QCOMPARE(read_bytes(deployed(QStringLiteral("scripts/update.ps1"))), QByteArray("Write-Output update\n"));
        // With case-sensitive names, Docker/Root.env is a file of its own and gets the package's
        // bytes, beside the host's untouched docker/root.env.
        if (!windows) {
            QCOMPARE(read_bytes(deployed(root_env_name)), QByteArray("MONGO_ROOT_PASSWORD=from-the-package\n"));
            return;
        }
        // Nothing was written under the package's other spelling of the folder.
        for (const QString& file : folder_snapshot(_config.deploy_dir).keys()) {
            // Only lower-case docker/ and scripts/ may appear. A "Docker/" folder would mean the
            // package's spelling had been written on the case-sensitive test disk.
            QVERIFY2(file.startsWith(QLatin1String("docker/")) || file.startsWith(QLatin1String("scripts/")),
                     qPrintable(file));
        }
        // When docker/ is staged, the package's Docker/.env is merged into the host's docker/.env.
        // When it is excluded, the host file stays as it was.
        QCOMPARE(read_bytes(deployed(QStringLiteral("docker/.env"))),
                 components ? QByteArray("TARNIS_WEB_PORT_PUBLIC=8443\nTARNIS_API_IMAGE_TAG=2.0.0\n"
                                         "TARNIS_WEB_IMAGE_TAG=2.0.0\n")
                            : host_env);
        QCOMPARE(QFileInfo::exists(deployed(QStringLiteral("docker/docker-compose.yml"))), components);
    }

    // The Windows backend stages as onto NTFS, so a package's "Docker/Root.env" cannot replace the
    // host's secrets; a repair from the package keeps them as well.
    void windows_backend_keeps_the_host_secrets_whatever_their_spelling() {
        QVERIFY(write_zip(_zip, {{PREFIX + QStringLiteral("docker/docker-compose.yml"), "services: {}\n"},
                                 {PREFIX + QStringLiteral("Docker/Root.env"), "MONGO_ROOT_PASSWORD=from-the-package\n"},
                                 {PREFIX + QStringLiteral("scripts/update.ps1"), "Write-Output update\n"}}));
        const QByteArray secrets = "MONGO_ROOT_PASSWORD=host-secret\n";
        write_bytes(deployed(QStringLiteral("docker/root.env")), secrets);
        const std::unique_ptr<DockerBackend> windows = backend(true);
        const CommandResult staged = windows->stage_deploy_files_from_release_zip(_zip);
        QVERIFY2(staged.ok, qPrintable(staged.stderr_text));
        QCOMPARE(read_bytes(deployed(QStringLiteral("docker/root.env"))), secrets);
        // The test runs on a case-sensitive file system, where a "Docker" folder would be a second
        // folder. Its absence shows the package name was mapped onto the host's.
        QVERIFY(!QFileInfo::exists(deployed(QStringLiteral("Docker"))));
        // Uses the configured release_zip_path, the same archive.
        const CommandResult repaired = windows->repair_from_release_zip(true);
        QVERIFY2(repaired.ok, qPrintable(repaired.stderr_text));
        QCOMPARE(read_bytes(deployed(QStringLiteral("docker/root.env"))), secrets);
        QVERIFY(!QFileInfo::exists(deployed(QStringLiteral("Docker"))));
    }

    void links_in_the_deploy_folder_are_not_written_through() {
        QVERIFY(write_zip(_zip, package()));
        const QString outside = path(QStringLiteral("outside"));
        write_bytes(outside + QStringLiteral("/update.sh"), "outside\n");
        write_bytes(outside + QStringLiteral("/docker-compose.yml"), "outside\n");
        QVERIFY(QDir().mkpath(deployed(QStringLiteral("scripts"))));
        // A link in a file's place is replaced by the file; its target stays.
        QVERIFY(QFile::link(outside + QStringLiteral("/update.sh"),
                            deployed(QStringLiteral("scripts/update.sh"))));
        LinuxDockerCompose on_linux(_config);
        QVERIFY(on_linux.stage_deploy_files_from_release_zip(_zip).ok);
        // The link itself is replaced by a regular file, not followed.
        QVERIFY(!QFileInfo(deployed(QStringLiteral("scripts/update.sh"))).isSymLink());
        QCOMPARE(read_bytes(outside + QStringLiteral("/update.sh")), QByteArray("outside\n"));

        // A link in a folder's place stops the staging before anything is written.
        remove_path_without_following_links(deployed(QStringLiteral("docker")));
        QVERIFY(QFile::link(outside, deployed(QStringLiteral("docker"))));
        // Snapshot of the whole test folder, so both the deploy folder and the link's target
        // outside it must stay unchanged.
        const QMap<QString, QByteArray> before = folder_snapshot(_dir.path());
        const CommandResult result = on_linux.stage_deploy_files_from_release_zip(_zip);
        QVERIFY(!result.ok);
        QVERIFY2(result.stderr_text.contains(QStringLiteral("ist ein symbolischer Link")),
                 qPrintable(result.stderr_text));
        QCOMPARE(folder_snapshot(_dir.path()), before);
    }

    void full_disk_leaves_the_deploy_folder_as_it_was() {
        if (::geteuid() != 0) {
            QSKIP("mounting a small disk needs root");
        }
        // 48 << 10 = 49152 bytes of image data, meant not to fit once the small disk is filled.
        QVERIFY(write_zip(_zip, package() + ZipEntries{{PREFIX + QStringLiteral("docker/images/a.tar"),
                                                        QByteArray(48 << 10, 'x')}}));
        TinyDisk disk(_config.deploy_dir);
        QVERIFY(disk.mounted());
        // Host files written before the disk is filled. The failed staging must leave their bytes
        // as they are.
        write_bytes(deployed(QStringLiteral("docker/.env")), "TARNIS_WEB_PORT_PUBLIC=8443\n");
        write_bytes(deployed(QStringLiteral("scripts/update.sh")), "old\n");
        disk.fill();
        const QMap<QString, QByteArray> before = folder_snapshot(_config.deploy_dir);
        const CommandResult result = LinuxDockerCompose(_config).stage_deploy_files_from_release_zip(_zip);
        QVERIFY(!result.ok);
        // The system's own message for a full disk must reach stderr.
        QVERIFY2(result.stderr_text.contains(QStringLiteral("No space left on device")),
                 qPrintable(result.stderr_text));
        QCOMPARE(folder_snapshot(_config.deploy_dir), before);
    }

    void refresh_replaces_only_the_scripts() {
        // A nested helper and an entry stored as "scripts/./skipped.sh". The refresh skips the
        // second rather than refusing the package.
        QVERIFY(write_zip(
            _zip, package() + ZipEntries{{PREFIX + QStringLiteral("scripts/lib/helper.sh"), "helper\n"},
                                         {PREFIX + QStringLiteral("scripts/./skipped.sh"), "skipped\n"}}));
        write_bytes(deployed(QStringLiteral("scripts/old-only.sh")), "old\n");
        // Already the package's bytes, but not executable.
        write_bytes(deployed(QStringLiteral("scripts/update.sh")), "#!/bin/sh\necho update\n");
        QFile::setPermissions(deployed(QStringLiteral("scripts/update.sh")),
                              QFile::ReadOwner | QFile::WriteOwner);
        const CommandResult result =
            LinuxDockerCompose(_config).refresh_deploy_scripts_from_release_zip(_zip);
        QVERIFY2(result.ok, qPrintable(result.stderr_text));
        // Three scripts: update.sh, update.ps1 and lib/helper.sh. skipped.sh is not counted.
        QCOMPARE(result.stdout_text, QStringLiteral("Deploy-Skripte aus Release.zip aktualisiert: 3"));
        QCOMPARE(read_bytes(deployed(QStringLiteral("scripts/lib/helper.sh"))), QByteArray("helper\n"));
        QVERIFY(QFileInfo(deployed(QStringLiteral("scripts/lib/helper.sh"))).isExecutable());
        QVERIFY(QFileInfo(deployed(QStringLiteral("scripts/update.sh"))).isExecutable());
        QVERIFY(QFileInfo(deployed(QStringLiteral("scripts/update.ps1"))).isFile());
        QVERIFY(!QFileInfo::exists(deployed(QStringLiteral("scripts/skipped.sh"))));
        // Only scripts are refreshed, so no docker folder is created.
        QVERIFY(!QFileInfo::exists(deployed(QStringLiteral("docker"))));
        QCOMPARE(read_bytes(deployed(QStringLiteral("scripts/old-only.sh"))), QByteArray("old\n"));

        // Without a package there is nothing to do.
        const CommandResult missing = LinuxDockerCompose(_config).refresh_deploy_scripts_from_release_zip(
            path(QStringLiteral("none.zip")));
        // Unlike staging, which returns code 1 for a missing package, the refresh treats it as
        // success with no output.
        QVERIFY(missing.ok);
        QVERIFY(missing.stdout_text.isEmpty());
    }

    void refresh_takes_names_as_stored_data() {
        QTest::addColumn<bool>("windows");
        QTest::addColumn<QString>("err");
        // The message spells the folder with the backend's own separator.
        QTest::newRow("Linux") << false
                               << QStringLiteral("Release.zip enthält keinen Tarnis-Deploy/scripts Ordner.");
        QTest::newRow("Windows") << true
                                 << QStringLiteral(
                                        "Release.zip enthält keinen Tarnis-Deploy\\scripts Ordner.");
    }

    void refresh_takes_names_as_stored() {
        QFETCH(bool, windows);
        QFETCH(QString, err);
        ZipEntries backslashes;
        for (const auto& [name, data] : package()) {
            backslashes.append({QString(name).replace(QLatin1Char('/'), QLatin1Char('\\')), data});
        }
        QVERIFY(write_zip(_zip, backslashes));
        // Stored names use backslashes, which the refresh does not treat as separators, so it
        // finds no scripts folder on either backend.
        const CommandResult result = backend(windows)->refresh_deploy_scripts_from_release_zip(_zip);
        QCOMPARE(result.stderr_text, err);
        QCOMPARE(result.returncode, 1);
        // The staging reads the same package.
        QVERIFY(backend(windows)->stage_deploy_files_from_release_zip(_zip).ok);
    }

    // Both backends must name the missing path in full and return 1.
    void missing_package() {
        const QString none = path(QStringLiteral("none.zip"));
        for (const bool windows : {false, true}) {
            const CommandResult staged = backend(windows)->stage_deploy_files_from_release_zip(none);
            QCOMPARE(staged.stderr_text, QStringLiteral("Release.zip nicht gefunden: %1").arg(none));
            QCOMPARE(staged.returncode, 1);
        }
    }
};

QTEST_GUILESS_MAIN(ReleaseStagingTest)
#include "tst_release_staging.moc"
