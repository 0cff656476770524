// The storage report's pieces (byte formatting, folder walk, probe answers and scripts, clean-up
// summary, Docker's disk-usage figures) and the Linux backend's report and clean-ups against the
// fake docker.

#include "backends/linux_docker_compose.h"
#include "backends/storage_operations.h"
#include "support/fake_docker.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace tarnis;
using tarnis::test::FakeDockerHost;
using tarnis::test::write_bytes;

using Secrets = QMap<QString, QString>;
// Needed so addColumn and QFETCH can carry std::optional<qint64> through QVariant.
Q_DECLARE_METATYPE(std::optional<qint64>)

namespace {

// dump() without indentation gives compact JSON, so {"a": 1} comes back as {"a":1} in the
// expectations.
QString text(const OrderedJson& value) {
    return QString::fromStdString(value.dump());
}

// Links the system tools the Docker probe's script uses into the fake program folder. The probe
// runs in a login shell, whose profile sets its own search path; a profile in a private home
// puts the fake programs back in front.
void add_probe_tools(FakeDockerHost& host, tarnis::test::ScopedEnv& env, const QString& home) {
    // The profile sets PATH to the fake program folder alone. That is why the few real tools the
    // probe needs are linked in beside the fake docker.
    write_bytes(home + QStringLiteral("/.profile"), ("PATH='" + host.bin_dir() + "'\n").toUtf8());
    // Points HOME at the private folder so the login shell reads the profile above instead of the
    // user's own.
    env.set("HOME", home);
    // Takes the first copy found, /usr/bin before /bin. A failed link is not checked, so a missing
    // tool surfaces later as a wrong probe figure.
    for (const char* tool : {"grep", "du", "sort", "sed"}) {
        for (const char* folder : {"/usr/bin/", "/bin/"}) {
            const QString target = QString::fromLatin1(folder) + QString::fromLatin1(tool);
            if (QFile::exists(target)) {
                QFile::link(target, QDir(host.bin_dir()).filePath(QString::fromLatin1(tool)));
                break;
            }
        }
    }
}

} // namespace

class StorageTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Units step by 1024 with one decimal place; below 1024 the count is shown whole, and
    // negatives show as "0 B". 1048575 bytes is 1023.999 KB and rounds to "1024.0 KB" without
    // moving up to MB. TB is the largest unit, so 2048 TB stays in TB.
    void format_bytes_data() {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("expected");
        QTest::newRow("zero") << qint64(0) << QStringLiteral("0 B");
        QTest::newRow("negative") << qint64(-5) << QStringLiteral("0 B");
        QTest::newRow("one less than a KB") << qint64(1023) << QStringLiteral("1023 B");
        QTest::newRow("one KB") << qint64(1024) << QStringLiteral("1.0 KB");
        QTest::newRow("one and a half KB") << qint64(1536) << QStringLiteral("1.5 KB");
        QTest::newRow("one MB") << qint64(1024 * 1024) << QStringLiteral("1.0 MB");
        QTest::newRow("just under a MB") << qint64(1024 * 1024 - 1) << QStringLiteral("1024.0 KB");
        // 5 * 512 MiB = 2560 MiB = 2.5 GiB.
        QTest::newRow("2.5 GB") << qint64(5) * 512 * 1024 * 1024 << QStringLiteral("2.5 GB");
        QTest::newRow("TB stays TB") << qint64(2048) * 1024 * 1024 * 1024 * 1024
                                     << QStringLiteral("2048.0 TB");
    }
    void format_bytes() {
        QFETCH(qint64, bytes);
        QFETCH(QString, expected);
        QCOMPARE(tarnis::format_bytes(bytes), expected);
    }

    // Regular files below the folder count once; links (to a file outside, to a folder above, a
    // dangling one) add nothing and never make the walk loop.
    void directory_size_counts_regular_files_only() {
        // Expected total: 1000 + 234 + 6 = 1240. The hidden folder counts. The 50000-byte file
        // outside the root is reached only through a link and adds nothing, and the link back to
        // root would loop if followed.
        QTemporaryDir dir;
        const QString root = dir.filePath(QStringLiteral("root"));
        write_bytes(root + QStringLiteral("/a.bin"), QByteArray(1000, 'a'));
        write_bytes(root + QStringLiteral("/sub/deeper/b.bin"), QByteArray(234, 'b'));
        write_bytes(root + QStringLiteral("/.hidden/c"), QByteArray(6, 'c'));
        write_bytes(dir.filePath(QStringLiteral("outside.bin")), QByteArray(50000, 'o'));
        QVERIFY(
            QFile::link(dir.filePath(QStringLiteral("outside.bin")), root + QStringLiteral("/outside-link")));
        QVERIFY(QFile::link(root, root + QStringLiteral("/sub/loop")));
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("missing")), root + QStringLiteral("/dangling")));

        QCOMPARE(directory_size(root), std::optional<qint64>(1240));
        // A path naming a single file gives that file's size.
        QCOMPARE(directory_size(root + QStringLiteral("/a.bin")), std::optional<qint64>(1000));
        QCOMPARE(directory_size(dir.filePath(QStringLiteral("nothing-here"))), std::nullopt);
        // Checked before mkpath: a missing path is nullopt, while the same path as an empty
        // existing folder gives 0.
        QCOMPARE(directory_size(dir.filePath(QStringLiteral("empty"))), std::nullopt);
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("empty"))));
        QCOMPARE(directory_size(dir.filePath(QStringLiteral("empty"))), std::optional<qint64>(0));
    }

    void free_bytes_of_a_missing_path_come_from_its_nearest_folder() {
        QTemporaryDir dir;
        const std::optional<qint64> free = drive_free_bytes(dir.filePath(QStringLiteral("not/yet/there")));
        QVERIFY(free.has_value());
        // Assumes the temporary folder's drive is not completely full.
        QVERIFY(*free > 0);
    }

    // The last line that parses as a JSON object wins; carriage returns and surrounding spaces are
    // ignored. With none, the result is an empty object, so an array or empty output gives "{}".
    void json_line_data() {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("expected");
        QTest::newRow("banner before")
            << QStringLiteral("MongoDB shell\nconnecting...\n{\"a\": 1}\n") << QStringLiteral("{\"a\":1}");
        QTest::newRow("noise after") << QStringLiteral("{\"a\": 1}\nbye\n  \n")
                                     << QStringLiteral("{\"a\":1}");
        QTest::newRow("last object wins")
            << QStringLiteral("{\"a\": 1}\r\n  {\"a\": 2}  \r\nwarning") << QStringLiteral("{\"a\":2}");
        // The broken last line is skipped and the earlier object is used.
        QTest::newRow("broken last line")
            << QStringLiteral("{\"a\": 1}\n{not json}\n") << QStringLiteral("{\"a\":1}");
        QTest::newRow("an array is no answer") << QStringLiteral("[1, 2]\n") << QStringLiteral("{}");
        QTest::newRow("nothing") << QString() << QStringLiteral("{}");
    }
    void json_line() {
        QFETCH(QString, output);
        QFETCH(QString, expected);
        QCOMPARE(text(tarnis::json_line(output)), expected);
    }

    // The first argument is the action label, followed by "abgeschlossen" or "fehlgeschlagen"
    // according to ok. The freed line appears only when after is smaller: 3 MB - 1 MB = 2.0 MB.
    // Equal or larger gives the "not smaller" text, as do the 2 KB -> 4 KB and 10 B -> 10 B rows.
    void cleanup_summary_data() {
        QTest::addColumn<bool>("ok");
        QTest::addColumn<std::optional<qint64>>("before");
        QTest::addColumn<std::optional<qint64>>("after");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        const QString disk = QStringLiteral("C:\\WSL\\ext4.vhdx");
        QTest::newRow("freed") << true << std::optional<qint64>(3 * 1024 * 1024)
                               << std::optional<qint64>(1024 * 1024) << disk
                               << QStringLiteral("Aktion abgeschlossen.\nWSL-Festplatte: C:\\WSL\\ext4.vhdx\n"
                                                 "WSL-Dateigröße vorher/nachher: 3.0 MB -> 1.0 MB\n"
                                                 "Auf Windows freigegeben: 2.0 MB");
        QTest::newRow("not smaller")
            << true << std::optional<qint64>(2048) << std::optional<qint64>(4096) << disk
            << QStringLiteral("Aktion abgeschlossen.\nWSL-Festplatte: C:\\WSL\\ext4.vhdx\n"
                              "WSL-Dateigröße vorher/nachher: 2.0 KB -> 4.0 KB\n"
                              "Die ext4.vhdx wurde nicht kleiner. Entweder ist darin kein ungenutzter "
                              "Speicher vorhanden oder Windows konnte die Datei nicht weiter "
                              "verkleinern.");
        QTest::newRow("failed, sizes still shown")
            << false << std::optional<qint64>(10) << std::optional<qint64>(10) << disk
            << QStringLiteral(
                   "Aktion fehlgeschlagen.\nWSL-Festplatte: C:\\WSL\\ext4.vhdx\n"
                   "WSL-Dateigröße vorher/nachher: 10 B -> 10 B\n"
                   "Die ext4.vhdx wurde nicht kleiner. Entweder ist darin kein ungenutzter Speicher "
                   "vorhanden oder Windows konnte die Datei nicht weiter verkleinern.");
        // With before unmeasured, no size line or comparison is printed, even though after is
        // known.
        QTest::newRow("disk not measured")
            << true << std::optional<qint64>() << std::optional<qint64>(10) << disk
            << QStringLiteral(
                   "Aktion abgeschlossen.\nWSL-Festplatte: C:\\WSL\\ext4.vhdx\n"
                   "Die Größe der WSL-Festplatte konnte nicht gemessen werden. Docker-Bereinigung gibt "
                   "Speicher in WSL frei; Windows verkleinert ext4.vhdx erst nach einer Kompaktierung.");
        // With no disk path, only the first line remains.
        QTest::newRow("no disk") << true << std::optional<qint64>() << std::optional<qint64>() << QString()
                                 << QStringLiteral("Aktion abgeschlossen.");
    }
    void cleanup_summary() {
        QFETCH(bool, ok);
        QFETCH(std::optional<qint64>, before);
        QFETCH(std::optional<qint64>, after);
        QFETCH(QString, path);
        QFETCH(QString, expected);
        QCOMPARE(cleanup_storage_summary(QStringLiteral("Aktion"), before, after, path, ok), expected);
    }

    void mongo_script_credentials_data() {
        QTest::addColumn<Secrets>("secrets");
        QTest::addColumn<QStringList>("literals"); // user, password, auth database, database
        // The root user authenticates against "admin"; MONGO_DB names the database.
        QTest::newRow("root user") << Secrets{{"MONGO_INITDB_ROOT_USERNAME", "root"},
                                              {"MONGO_INITDB_ROOT_PASSWORD", "pw"},
                                              {"MONGO_APP_USER", "app"},
                                              {"MONGO_APP_PASS", "apppw"},
                                              {"MONGO_DB", "shop"}}
                                   << QStringList{"\"root\"", "\"pw\"", "\"admin\"", "\"shop\""};
        // An empty root password makes the application user the credentials, with
        // MONGO_AUTH_SOURCE as the auth database. With no MONGO_DB the database name is "tarnis".
        QTest::newRow("root without password falls back to the application user")
            << Secrets{{"MONGO_INITDB_ROOT_USERNAME", "root"},
                       {"MONGO_INITDB_ROOT_PASSWORD", ""},
                       {"MONGO_APP_USER", "app"},
                       {"MONGO_APP_PASS", "apppw"},
                       {"MONGO_AUTH_SOURCE", "authdb"}}
            << QStringList{"\"app\"", "\"apppw\"", "\"authdb\"", "\"tarnis\""};
        // Without MONGO_AUTH_SOURCE the application user authenticates against the database
        // itself.
        QTest::newRow("application user authenticates against the database")
            << Secrets{{"MONGO_APP_USER", "app"}, {"MONGO_APP_PASS", "apppw"}, {"MONGO_DB", "shop"}}
            << QStringList{"\"app\"", "\"apppw\"", "\"shop\"", "\"shop\""};
        // Every quote and backslash is escaped, so a value cannot close the string literal and add
        // its own statements; the auth database and database fall back as above.
        QTest::newRow("quotes and backslashes stay inside the literal")
            << Secrets{{"MONGO_INITDB_ROOT_USERNAME", "ro\"ot"},
                       {"MONGO_INITDB_ROOT_PASSWORD", "p\\w\"; quit(); \""}}
            << QStringList{"\"ro\\\"ot\"", "\"p\\\\w\\\"; quit(); \\\"\"", "\"admin\"", "\"tarnis\""};
    }
    void mongo_script_credentials() {
        QFETCH(Secrets, secrets);
        QFETCH(QStringList, literals);
        const QString script = mongo_stats_script(secrets);
        // Matching the whole "var name = literal;\n" line catches a wrong value as well as a
        // broken literal.
        QVERIFY2(script.contains(QStringLiteral("var user = %1;\n").arg(literals.at(0))), qPrintable(script));
        QVERIFY2(script.contains(QStringLiteral("var password = %1;\n").arg(literals.at(1))),
                 qPrintable(script));
        QVERIFY2(script.contains(QStringLiteral("var authDatabase = %1;\n").arg(literals.at(2))),
                 qPrintable(script));
        QVERIFY2(script.contains(QStringLiteral("var databaseName = %1;\n").arg(literals.at(3))),
                 qPrintable(script));
    }

    // Each row gives the expected answer of both name tests. "tarnis-api" counts as both a volume
    // name and an image repository, while "tarnis" glued inside a longer word ("othertarnis",
    // "footarnis-web") matches neither.
    void stack_volumes_and_images_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("volume");
        QTest::addColumn<bool>("image");
        QTest::newRow("compose volume") << "tarnis_mongo_data" << true << false;
        QTest::newRow("other project's tarnis volume") << "myproject_tarnis_data" << true << false;
        QTest::newRow("mongo keyfile after a dash") << "x-mongo_keyfile" << true << false;
        QTest::newRow("tarnis inside a word") << "othertarnis" << false << false;
        QTest::newRow("registry path image") << "ghcr.io/hollowmark/tarnis-web" << false << true;
        QTest::newRow("plain image") << "tarnis-api" << true << true;
        QTest::newRow("stand-in base") << "tarnis-standin-base" << true << false;
        QTest::newRow("foreign image") << "library/busybox" << false << false;
        QTest::newRow("suffix is not the name") << "ghcr.io/x/footarnis-web" << false << false;
    }
    void stack_volumes_and_images() {
        QFETCH(QString, name);
        QFETCH(bool, volume);
        QFETCH(bool, image);
        QCOMPARE(is_tarnis_volume_name(name), volume);
        QCOMPARE(is_tarnis_image_repository(name), image);
    }

    // kB and GB are decimal (12kB = 12000, 1.5GB = 1500000000), KiB is binary (2KiB = 2048), and a
    // parenthesised tail is ignored. "N/A" and a unit glued to a longer word give nullopt.
    void docker_sizes_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<qint64>>("bytes");
        QTest::newRow("bytes") << "0B" << std::optional<qint64>(0);
        QTest::newRow("decimal kB") << "12kB" << std::optional<qint64>(12000);
        QTest::newRow("reclaimable with share") << "1.5GB (50%)" << std::optional<qint64>(1500000000);
        QTest::newRow("container with virtual") << "4.1MB (virtual 20MB)" << std::optional<qint64>(4100000);
        QTest::newRow("binary") << "2KiB" << std::optional<qint64>(2048);
        QTest::newRow("not a size") << "N/A" << std::optional<qint64>();
        QTest::newRow("unit glued to a word") << "5 Bytes" << std::optional<qint64>();
    }
    void docker_sizes() {
        QFETCH(QString, text);
        QFETCH(std::optional<qint64>, bytes);
        QCOMPARE(parse_docker_size(text), bytes);
    }

    // Docker's own "Reclaimable" sums up for the full clean-up; the stack's containers, volumes and
    // images (each image once, by its unique size) for the Tarnis clean-up.
    void reclaimable_space_from_docker_disk_usage() {
        // Three per-type summary lines followed by one verbose object with Images, Containers,
        // Volumes and BuildCache lists.
        const QString output = QStringLiteral(
            R"j({"Active":"2","Reclaimable":"1.5GB (50%)","Size":"3GB","TotalCount":"4","Type":"Images"})j"
            "\n"
            R"j({"Active":"1","Reclaimable":"2kB (10%)","Size":"20kB","TotalCount":"2","Type":"Containers"})j"
            "\n"
            R"({"Active":"0","Reclaimable":"0B","Size":"0B","TotalCount":"0","Type":"Build Cache"})"
            "\n"
            R"j({"Images":[)j"
            R"({"Repository":"ghcr.io/hollowmark/tarnis-api","Tag":"1.4.0","ID":"sha256:aa","Size":"30MB","UniqueSize":"10MB"},)"
            R"({"Repository":"ghcr.io/hollowmark/tarnis-api","Tag":"latest","ID":"sha256:aa","Size":"30MB","UniqueSize":"10MB"},)"
            R"({"Repository":"busybox","Tag":"latest","ID":"sha256:bb","Size":"4MB","UniqueSize":"4MB"}],)"
            R"("Containers":[{"Names":"tarnis-api","Size":"1kB"},{"Names":"foreign","Size":"9kB"}],)"
            R"("Volumes":[{"Name":"tarnis_mongo_data","Size":"5MB"},{"Name":"other_data","Size":"7MB"}],)"
            R"("BuildCache":[]})");
        const ReclaimableSpace space = reclaimable_space(output);
        // Sum of the Reclaimable fields: 1.5GB + 2kB + 0B = 1500000000 + 2000 + 0 = 1500002000.
        QCOMPARE(space.system, std::optional<qint64>(1500002000));
        // The two tarnis-api tags share ID sha256:aa, so its 10MB unique size counts once; adding
        // container tarnis-api 1kB and volume tarnis_mongo_data 5MB gives 10000000 + 1000 +
        // 5000000 = 15001000. busybox, foreign and other_data are left out.
        QCOMPARE(space.tarnis, std::optional<qint64>(15001000));
        // Output without the expected JSON gives nullopt for both figures; empty output as well.
        QCOMPARE(reclaimable_space(QStringLiteral("Cannot connect to the Docker daemon")).system,
                 std::nullopt);
        QCOMPARE(reclaimable_space(QString()).tarnis, std::nullopt);
    }

    // The elevated script's text: its parameters, what it logs, the two WSL stops, both ways of
    // compacting and the detach after a failed diskpart run.
    void compaction_script_contents() {
        // Each fragment is checked as a plain substring of the generated PowerShell text.
        const QString script = wsl_compaction_script();
        for (const char* expected : {
                 "[Parameter(Mandatory = $true)][string]$Distro",
                 "[Parameter(Mandatory = $true)][string]$VhdxPath",
                 "[Parameter(Mandatory = $true)][string]$LogPath",
                 "$ErrorActionPreference = 'Stop'",
                 "(Get-Date -Format 'yyyy-MM-dd HH:mm:ss')",
                 "Write-Log ('Logdatei: ' + $LogPath)",
                 "throw ('WSL-Festplatte nicht gefunden: ' + $VhdxPath)",
                 "Write-Log ('VHDX-Größe vorher: ' + $before + ' Bytes')",
                 "& wsl.exe --terminate $Distro | Out-Null",
                 "& wsl.exe --shutdown | Out-Null",
                 "Start-Sleep -Seconds 3",
                 "Optimize-VHD -Path $VhdxPath -Mode Full",
                 "'tarnis-compact-' + [guid]::NewGuid().ToString('N') + '.txt'",
                 "-Encoding ASCII",
                 "@($select, 'attach vdisk readonly', 'compact vdisk', 'detach vdisk')",
                 "Invoke-Diskpart @($select, 'detach vdisk')",
                 "Write-Log ('diskpart ExitCode: ' + $code)",
                 "Write-Log ('Freigegeben auf Windows: '",
                 "exit 1",
             }) {
            QVERIFY2(script.contains(QString::fromUtf8(expected)), expected);
        }
        // The terminate comes before the shutdown, and both before any compaction.
        QVERIFY(script.indexOf(QStringLiteral("--terminate")) < script.indexOf(QStringLiteral("--shutdown")));
        QVERIFY(script.indexOf(QStringLiteral("--shutdown")) <
                script.indexOf(QStringLiteral("Optimize-VHD -Path")));
    }

    // The Linux report: folder figures, both probes through the fake docker, the password only on
    // the database shell's standard input.
    void linux_storage_report_with_probes() {
        FakeDockerHost docker;
        QTemporaryDir dir;
        tarnis::test::ScopedEnv env;
        add_probe_tools(docker, env, dir.filePath(QStringLiteral("home")));
        const QString volume = dir.filePath(QStringLiteral("volume"));
        write_bytes(volume + QStringLiteral("/data"), QByteArray(5000, 'v'));
        // The fake docker matches its whole argument string. Of the three volumes, "othertarnis"
        // is not a stack volume, proj_tarnis_x's mount point does not exist, and only
        // tarnis_mongo_data points at the 5000-byte folder. Image aaa is listed twice.
        docker.set_responses(QStringLiteral(R"(
case "$*" in
  "volume ls --format {{.Name}}") printf 'tarnis_mongo_data\nothertarnis\nproj_tarnis_x\n' ;;
  "volume inspect --format {{.Mountpoint}} tarnis_mongo_data") echo "%1" ;;
  "volume inspect --format {{.Mountpoint}} proj_tarnis_x") echo "/does/not/exist" ;;
  "images --format {{.Repository}} {{.ID}}") printf 'ghcr.io/hollowmark/tarnis-web aaa\nghcr.io/hollowmark/tarnis-web aaa\ntarnis-api bbb\nbusybox ccc\n' ;;
  "image inspect --format {{.Size}} aaa") echo 1000 ;;
  "image inspect --format {{.Size}} bbb") echo 20 ;;
  "image inspect --format {{.Size}} ccc") echo 999999 ;;
  "exec -i tarnis-mongodb sh -lc "*) echo "Current Mongosh Log ID: x"; echo '{"mongoDataSizeBytes": 1, "mongoStorageSizeBytes": 2048, "mongoIndexSizeBytes": 3, "mongoTotalSizeBytes": 0}'; echo "bye" ;;
esac
)")
                                 .arg(volume));
        AppConfig config = AppConfig::defaults();
        config.hollowmark_root = dir.filePath(QStringLiteral("hm"));
        config.deploy_dir = dir.filePath(QStringLiteral("hm/Tarnis-Deploy"));
        config.backup_root = dir.filePath(QStringLiteral("backups"));
        write_bytes(config.hollowmark_root + QStringLiteral("/state/s"), QByteArray(100, 's'));
        // root.env starts with a UTF-8 byte order mark and quotes MONGO_DB; the probe's "shop"
        // database line below shows that both are stripped.
        write_bytes(config.deploy_dir + QStringLiteral("/docker/root.env"),
                    "\xEF\xBB\xBFMONGO_DB=\"shop\"\nMONGO_INITDB_ROOT_USERNAME=root\nMONGO_INITDB_ROOT_"
                    "PASSWORD=s3cret\n");
        const qint64 root_env_size = QFileInfo(config.deploy_dir + QStringLiteral("/docker/root.env")).size();

        LinuxDockerCompose backend(config);
        const CommandResult result = backend.storage_report();
        QVERIFY(result.ok);
        const OrderedJson report = OrderedJson::parse(result.stdout_text.toStdString());
        QStringList keys;
        for (const auto& [key, value] : report.items()) {
            keys << QString::fromStdString(key);
        }
        // OrderedJson keeps insertion order, so this pins the report's field order, not just its
        // keys.
        QCOMPARE(keys, (QStringList{"hollowmarkRootBytes", "deployDirBytes", "stateDirBytes", "mediaDirBytes",
                                    "backupRootBytes", "hollowmarkRootFreeBytes", "dockerVolumesBytes",
                                    "dockerImagesBytes", "mongoDataSizeBytes", "mongoStorageSizeBytes",
                                    "mongoIndexSizeBytes", "mongoTotalSizeBytes"}));
        // The hm root holds state/s (100 bytes) and the deploy folder with root.env, so its size
        // is their sum.
        QCOMPARE(report["hollowmarkRootBytes"].get<qint64>(), 100 + root_env_size);
        QCOMPARE(report["deployDirBytes"].get<qint64>(), root_env_size);
        QCOMPARE(report["stateDirBytes"].get<qint64>(), 100);
        // Media and backup folders were never created, so their figures are null rather than 0.
        QVERIFY(report["mediaDirBytes"].is_null());
        QVERIFY(report["backupRootBytes"].is_null());
        QVERIFY(report["hollowmarkRootFreeBytes"].is_number_integer());
        // At least 5000, not exactly, because the folder is measured by the probe's shell tools
        // rather than by directory_size.
        QVERIFY2(report["dockerVolumesBytes"].get<qint64>() >= 5000, qPrintable(result.stdout_text));
        // aaa counts once (1000) plus tarnis-api's bbb (20) = 1020; busybox's ccc is left out.
        QCOMPARE(report["dockerImagesBytes"].get<qint64>(), 1020);
        QCOMPARE(report["mongoStorageSizeBytes"].get<qint64>(), 2048);
        // A zero from the database probe stays 0 and is not turned into null.
        QCOMPARE(report["mongoTotalSizeBytes"].get<qint64>(), 0);

        bool database_probe = false;
        for (const test::FakeCall& call : docker.calls()) {
            // The password may appear only on the database shell's standard input.
            QVERIFY2(!call.args.join(u' ').contains(QStringLiteral("s3cret")),
                     "the password is on a command line");
            if (call.args.value(0) == QLatin1String("exec")) {
                database_probe = true;
                QCOMPARE(call.args,
                         (QStringList{"exec", "-i", "tarnis-mongodb", "sh", "-lc", MONGO_SHELL_COMMAND}));
                QVERIFY(call.stdin_text.contains(QStringLiteral("var password = \"s3cret\";")));
                QVERIFY(call.stdin_text.contains(QStringLiteral("var databaseName = \"shop\";")));
            }
        }
        QVERIFY(database_probe);
    }

    // Without root.env no database probe runs; a failing Docker leaves its figures null.
    void linux_storage_report_without_secrets_or_docker() {
        FakeDockerHost docker;
        QTemporaryDir dir;
        tarnis::test::ScopedEnv env;
        add_probe_tools(docker, env, dir.filePath(QStringLiteral("home")));
        // Every docker call prints to stderr and exits 1.
        docker.set_responses(QStringLiteral("FAKE_EXIT=1; echo 'Cannot connect' >&2"));
        AppConfig config = AppConfig::defaults();
        config.hollowmark_root = dir.filePath(QStringLiteral("hm"));
        config.deploy_dir = dir.filePath(QStringLiteral("hm/Tarnis-Deploy"));
        LinuxDockerCompose backend(config);
        const CommandResult result = backend.storage_report();
        QVERIFY(result.ok);
        const OrderedJson report = OrderedJson::parse(result.stdout_text.toStdString());
        // The hm root was never created in this test, so its figure is null.
        QVERIFY(report["hollowmarkRootBytes"].is_null());
        QCOMPARE(report["dockerVolumesBytes"].get<qint64>(), 0); // the probe itself ran and found nothing
        for (const char* key :
             {"mongoDataSizeBytes", "mongoStorageSizeBytes", "mongoIndexSizeBytes", "mongoTotalSizeBytes"}) {
            QVERIFY(report[key].is_null());
        }
        for (const test::FakeCall& call : docker.calls()) {
            QVERIFY(call.args.value(0) != QLatin1String("exec"));
        }
    }

    // The full clean-up runs the compose clean-up first and Docker's prune only after it worked.
    void linux_system_prune_stops_after_a_failed_compose_step_data() {
        QTest::addColumn<bool>("compose_ok");
        QTest::newRow("compose fails") << false;
        QTest::newRow("compose works") << true;
    }
    // The compose "down" step either succeeds or prints "boom" to stderr and exits 1, chosen by
    // the %1 substitution below.
    void linux_system_prune_stops_after_a_failed_compose_step() {
        QFETCH(bool, compose_ok);
        FakeDockerHost docker;
        docker.set_responses(
            QStringLiteral(R"(
case "$*" in
  "compose version") echo "Docker Compose version v2.26.1" ;;
  "info") echo "Server Version: 24.0" ;;
  *" down --volumes --remove-orphans --rmi all") echo "Removed tarnis"; %1 ;;
  "system prune -a --volumes -f") echo "Total reclaimed space: 1.2GB" ;;
esac
)")
                .arg(compose_ok ? QStringLiteral("true") : QStringLiteral("echo boom >&2; FAKE_EXIT=1")));
        QTemporaryDir dir;
        AppConfig config = AppConfig::defaults();
        config.compose_project_dir = dir.path();
        // Keeps the backend from trying to start Docker before the clean-up.
        config.auto_start_wsl_docker = false;
        LinuxDockerCompose backend(config);
        QStringList lines;
        // The callback collects each line streamed during the clean-up.
        const CommandResult result = backend.docker_system_prune([&lines](const QString& l) { lines << l; });
        QCOMPARE(result.ok, compose_ok);
        const QStringList calls = docker.call_lines();
        QCOMPARE(calls.contains(QStringLiteral("system prune -a --volumes -f")), compose_ok);
        if (compose_ok) {
            // Both steps' outputs are joined with a blank line between them.
            QCOMPARE(result.stdout_text, QStringLiteral("Removed tarnis\n\nTotal reclaimed space: 1.2GB"));
            QVERIFY(lines.contains(QStringLiteral("Total reclaimed space: 1.2GB")));
        } else {
            // On failure, stderr carries the compose step's own error.
            QCOMPARE(result.stderr_text.trimmed(), QStringLiteral("boom"));
        }
    }

    void linux_has_no_disk_compaction() {
        LinuxDockerCompose backend(AppConfig::defaults());
        const CommandResult result = backend.compact_wsl_disk();
        QVERIFY(!result.ok);
        // Linux gets a fixed code string in stderr rather than a sentence.
        QCOMPARE(result.stderr_text, QStringLiteral("TARNIS_WSL_COMPACTION_UNAVAILABLE_ON_LINUX"));
    }
};

QTEST_GUILESS_MAIN(StorageTest)
#include "tst_storage.moc"
