// The Windows backend's storage report and clean-ups on the simulated host: the virtual disk's
// location, the probes inside the distribution, the clean-up summaries, and the compaction's steps
// with an elevated stand-in script, also when it fails half-way.
#include "backends/storage_operations.h"
#include "support/line_log.h"
#include "support/wsl_compose_setup.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

using namespace tarnis;
using tarnis::test::LineLog;
using tarnis::test::read_bytes;
using tarnis::test::ROOT_PREFIX;
using tarnis::test::write_bytes;

namespace {

// Registry key whose BasePath value points at the distribution's disk folder. init resets this
// value before every test. disk_location and the report test write vhdx_folder() into it to make
// the registered location known.
const QString LXSS_UBUNTU =
    QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Lxss\\{0f3c-ubuntu}");

// The compaction with a shell stand-in for its PowerShell script (the fake powershell.exe runs
// scripts with sh).
class StandInCompaction : public WslDockerCompose {
public:
    // Forwards config and host unchanged to WslDockerCompose and keeps the script text that the
    // override below returns.
    StandInCompaction(AppConfig config, std::shared_ptr<WindowsHost> host, QString script)
        : WslDockerCompose(std::move(config), std::move(host)), _script(std::move(script)) {}

protected:
    // compact_wsl_disk writes this text, not the base class's PowerShell text, into the runtime
    // folder. compaction_steps compares that written file byte for byte with stand_in_script().
    QString _wsl_compaction_script_text() const override { return _script; }

private:
    QString _script;
};

// Linear search starting at from. It returns the first index whose argument list satisfies match,
// or -1 if none does. compaction_steps uses it to prove the order of WSL calls. A -1 anywhere
// there fails the chained comparison, because down must be at least 0 and each later index must be
// larger.
int index_of(const QList<QStringList>& calls, const std::function<bool(const QStringList&)>& match,
             int from = 0) {
    for (int i = from; i < calls.size(); ++i) {
        if (match(calls.at(i))) {
            return i;
        }
    }
    return -1;
}

} // namespace

// Each test builds a fresh backend from config() and host(). It checks the backend's result
// together with the WSL calls and host launches recorded during that test.
class WslStorageTest : public QObject, public tarnis::test::WslComposeSetup {
    Q_OBJECT

    QString vhdx_folder() const { return path(QStringLiteral("lxss-ubuntu")); }
    // The disk file inside the folder the registry's BasePath names. It only counts as registered
    // once a test writes that folder into the LXSS_UBUNTU key.
    QString registered_vhdx() const { return vhdx_folder() + QStringLiteral("/ext4.vhdx"); }
    // The per-user disk path the backend falls back to. Per disk_location it is used when no
    // BasePath is set, or when the registered file is missing and this one exists.
    QString fallback_vhdx() const { return path(QStringLiteral("hm/Tarnis/WSL/Ubuntu/ext4.vhdx")); }

    // The shell stand-in of the compaction script: logs, stops the distribution and WSL through
    // the fake wsl.exe, then fails when the mark exists or shrinks the disk.
    QString stand_in_script(const QString& wsl_exe) const {
        // Each flag consumes its value with the extra shift inside the case. The script appends a
        // VHDX line to the -LogPath file, then calls the fake wsl.exe (%1) with --terminate and
        // --shutdown, so both show up in the recorded WSL calls. If %2 exists it exits 1 with WSL
        // already down and the disk untouched. Otherwise it truncates the disk to zero bytes,
        // which makes the after-size 0 B.
        return QStringLiteral(R"(distro=""; vhdx=""; log=""
while [ $# -gt 0 ]; do
  case "$1" in -Distro) distro=$2; shift ;; -VhdxPath) vhdx=$2; shift ;; -LogPath) log=$2; shift ;; esac
  shift
done
echo "VHDX: $vhdx" >> "$log"
'%1' --terminate "$distro"
'%1' --shutdown
if [ -e '%2' ]; then echo "diskpart ExitCode: 1" >> "$log"; exit 1; fi
: > "$vhdx"
echo "VHDX-Größe nachher: 0 Bytes" >> "$log"
exit 0
)")
            .arg(wsl_exe, fail_mark());
    }
    // Its presence switches the script to the failing branch. init deletes it before every test,
    // and only the failing compaction row creates it.
    QString fail_mark() const { return path(QStringLiteral("compaction-fails")); }

    // A plain backend is built first only to learn _wsl_exe(), because the script text must embed
    // that path before the compaction backend is constructed. The 20 ms script_poll interval sets
    // how often the backend checks the launched script while it waits for it.
    std::unique_ptr<StandInCompaction> make_compaction_backend() const {
        auto probe = make_backend(config());
        auto backend =
            std::make_unique<StandInCompaction>(config(), host(), stand_in_script(probe->_wsl_exe()));
        ElevationIntervals intervals;
        intervals.script_poll = std::chrono::milliseconds(20);
        backend->_set_elevation_intervals(intervals);
        return backend;
    }

    // Links the tools the Docker probe's script needs into the fake distribution.
    void add_probe_tools() const {
        // For each tool, the first of /usr/bin or /bin that has it is symlinked into the
        // distribution's /bin, and break skips the second folder. A tool found in neither folder
        // is silently left out, and the probe script then runs without it.
        for (const char* tool : {"grep", "awk", "du", "sort", "sed"}) {
            for (const char* folder : {"/usr/bin/", "/bin/"}) {
                const QString target = QString::fromLatin1(folder) + QString::fromLatin1(tool);
                if (QFile::exists(target)) {
                    QFile::link(target, distro_root() + QStringLiteral("/bin/") + QString::fromLatin1(tool));
                    break;
                }
            }
        }
    }

private Q_SLOTS:
    // If prepare() fails, QVERIFY aborts initTestCase and no test in the class runs.
    void initTestCase() { QVERIFY(prepare()); }
    // Both disk locations, the fail mark and the registered BasePath are cleared, so every test
    // and data row starts with no disk and no registration.
    void init() {
        reset();
        QDir(vhdx_folder()).removeRecursively();
        QDir(path(QStringLiteral("hm/Tarnis"))).removeRecursively();
        QFile::remove(fail_mark());
        host()->set_registry_value(LXSS_UBUNTU, QStringLiteral("BasePath"), QString());
    }

    // Four cases. Registered with both files present gives the registered path. Registered but
    // only the fallback present gives the fallback. Registered with no file still expects the
    // registered path, with exists false. No BasePath gives the fallback, also with exists false.
    void disk_location_data() {
        QTest::addColumn<bool>("registered");
        QTest::addColumn<bool>("registered_exists");
        QTest::addColumn<bool>("fallback_exists");
        QTest::addColumn<QString>("expected"); // "registered" or "fallback"
        QTest::addColumn<bool>("exists");
        QTest::newRow("registered disk") << true << true << true << "registered" << true;
        QTest::newRow("only the fallback exists") << true << false << true << "fallback" << true;
        QTest::newRow("none: the registered place is expected")
            << true << false << false << "registered" << false;
        QTest::newRow("no base path: the fallback is expected")
            << false << false << false << "fallback" << false;
    }
    void disk_location() {
        QFETCH(bool, registered);
        QFETCH(bool, registered_exists);
        QFETCH(bool, fallback_exists);
        QFETCH(QString, expected);
        QFETCH(bool, exists);
        if (registered) {
            host()->set_registry_value(LXSS_UBUNTU, QStringLiteral("BasePath"), vhdx_folder());
        }
        if (registered_exists) {
            write_bytes(registered_vhdx(), "disk");
        }
        if (fallback_exists) {
            write_bytes(fallback_vhdx(), "disk");
        }
        const auto backend = make_backend(config());
        const WslDockerCompose::WslVhdx vhdx = backend->_wsl_vhdx_location();
        // Both sides are passed through cleanPath, so a doubled or trailing separator in the
        // joined path does not fail the comparison.
        QCOMPARE(
            QDir::cleanPath(vhdx.path),
            QDir::cleanPath(expected == QLatin1String("registered") ? registered_vhdx() : fallback_vhdx()));
        QCOMPARE(vhdx.exists, exists);
    }

    // The report ends with the disk's path and size; both probes run as root in the distribution,
    // the database script on standard input.
    void storage_report_probes_inside_the_distribution() {
        host()->set_registry_value(LXSS_UBUNTU, QStringLiteral("BasePath"), vhdx_folder());
        // 4096 bytes so wslVhdxBytes can be compared with an exact size.
        write_bytes(registered_vhdx(), QByteArray(4096, 'd'));
        // The password is quoted and contains a space. The database script must turn it into var
        // password = "pa ss"; exactly, as checked on the WSL log below.
        write_bytes(config().deploy_dir + QStringLiteral("/docker/root.env"),
                    "MONGO_APP_USER=app\nMONGO_APP_PASS='pa ss'\n");
        add_probe_tools();
        // The fake docker matches its joined arguments. The image list yields one image with ID
        // abc, inspecting abc yields 777, and the exec into the database container prints a JSON
        // object with mongoTotalSizeBytes 5. These three numbers reappear in the report.
        set_answers(QStringLiteral(R"sh(
case "$*" in
  "images --format {{.Repository}} {{.ID}}") echo "ghcr.io/hollowmark/tarnis-web abc"; exit 0 ;;
  "image inspect --format {{.Size}} abc") echo 777; exit 0 ;;
  "exec -i tarnis-mongodb sh -lc "*) echo '{"mongoTotalSizeBytes": 5}'; exit 0 ;;
esac
)sh"));
        const auto backend = make_backend(config());
        const CommandResult result = backend->storage_report();
        QVERIFY(result.ok);
        const OrderedJson report = OrderedJson::parse(result.stdout_text.toStdString());
        // OrderedJson keeps insertion order, so the last element is the last key written: the disk
        // size comes after all probe results.
        QCOMPARE(QString::fromStdString(std::prev(report.end()).key()), QStringLiteral("wslVhdxBytes"));
        QCOMPARE(report["wslVhdxBytes"].get<qint64>(), 4096);
        QCOMPARE(QDir::cleanPath(QString::fromStdString(report["wslVhdxPath"].get<std::string>())),
                 QDir::cleanPath(registered_vhdx()));
        QCOMPARE(report["dockerImagesBytes"].get<qint64>(), 777);
        QCOMPARE(report["mongoTotalSizeBytes"].get<qint64>(), 5);

        const QList<tarnis::test::WslCall> calls = wsl_calls();
        // Exactly two calls: the Docker probe, then the database probe. The disk is measured on
        // the Windows side and adds no WSL call.
        QCOMPARE(calls.size(), 2);
        const QStringList docker_probe =
            ROOT_PREFIX +
            QStringList{QStringLiteral("sh"), QStringLiteral("-lc"), docker_storage_probe_script()};
        const QStringList database_probe =
            ROOT_PREFIX + QStringList{QStringLiteral("docker"), QStringLiteral("exec"),
                                      QStringLiteral("-i"),     QStringLiteral("tarnis-mongodb"),
                                      QStringLiteral("sh"),     QStringLiteral("-lc"),
                                      MONGO_SHELL_COMMAND};
        QCOMPARE(calls.at(0).args, docker_probe);
        QCOMPARE(calls.at(1).args, database_probe);
        // The script's lines after the first stand unprefixed in the record.
        QVERIFY(calls.at(1).stdin_text.startsWith(QStringLiteral("var user = \"app\";")));
        QVERIFY(
            record(QStringLiteral("wsl.exe.log")).contains(QStringLiteral("\nvar password = \"pa ss\";\n")));
        // The password only travels on standard input, never in the command line recorded for the
        // call.
        QVERIFY(!calls.at(1).args.join(u' ').contains(QStringLiteral("pa ss")));
    }

    // While a preparation is pending nothing runs in WSL; the disk is still reported, missing.
    void storage_report_while_the_preparation_blocks() {
        // A pending preparation state makes the backend skip every WSL call. With BasePath cleared
        // by init, the reported path is the fallback and its size is null.
        write_bytes(state_file(), R"({"state": "downloading"})");
        const auto backend = make_backend(config());
        const OrderedJson report = OrderedJson::parse(backend->storage_report().stdout_text.toStdString());
        QVERIFY(wsl_calls().isEmpty());
        QVERIFY(report["wslVhdxBytes"].is_null());
        QCOMPARE(QDir::cleanPath(QString::fromStdString(report["wslVhdxPath"].get<std::string>())),
                 QDir::cleanPath(fallback_vhdx()));
        QVERIFY(report["dockerVolumesBytes"].is_null());
    }

    void tarnis_prune_reports_the_disk_before_and_after() {
        // 2048 bytes prints as 2.0 KB. The fake prune leaves the file unchanged, so before and
        // after match and the summary adds the line saying the disk did not shrink.
        write_bytes(fallback_vhdx(), QByteArray(2048, 'd'));
        const auto backend = make_backend(config());
        LineLog log;
        const CommandResult result = backend->docker_tarnis_prune(log.callback());
        QVERIFY2(result.ok, qPrintable(result.stderr_text));
        QVERIFY(log.snapshot().contains(QStringLiteral("Nur Tarnis Docker-Ressourcen werden entfernt.")));
        // The project-only prune removes the compose project's containers, volumes, orphans and
        // images rather than running a system-wide prune.
        QVERIFY(wsl_argument_lists().contains(expected_wsl_args(
            QStringLiteral("compose down --volumes --remove-orphans --rmi all"), config())));
        QVERIFY2(result.stdout_text.contains(
                     QStringLiteral("Tarnis Docker-Bereinigung abgeschlossen.\nWSL-Festplatte: ") +
                     fallback_vhdx() +
                     QStringLiteral("\nWSL-Dateigröße vorher/nachher: 2.0 KB -> 2.0 KB\n"
                                    "Die ext4.vhdx wurde nicht kleiner.")),
                 qPrintable(result.stdout_text));
        QVERIFY(result.stdout_text.contains(QStringLiteral("Logdatei: ")));
    }

    void system_prune_runs_only_after_the_compose_step_data() {
        QTest::addColumn<bool>("compose_ok");
        QTest::newRow("compose works") << true;
        QTest::newRow("compose fails") << false;
    }
    void system_prune_runs_only_after_the_compose_step() {
        QFETCH(bool, compose_ok);
        // %1 becomes either a successful answer for compose down or a failure on stderr with exit
        // 1. The system prune answer always succeeds, so only the compose step decides the
        // outcome.
        set_answers(QStringLiteral(R"sh(case "$*" in
  "system prune -a --volumes -f") echo "Total reclaimed space: 3MB"; exit 0 ;;
  *" down --volumes --remove-orphans --rmi all") %1 ;;
esac
)sh")
                        .arg(compose_ok ? QStringLiteral("echo removed; exit 0")
                                        : QStringLiteral("echo 'down failed' >&2; exit 1")));
        const auto backend = make_backend(config());
        const CommandResult result = backend->docker_system_prune();
        QCOMPARE(result.ok, compose_ok);
        const QStringList prune =
            ROOT_PREFIX + QStringList{QStringLiteral("docker"),    QStringLiteral("system"),
                                      QStringLiteral("prune"),     QStringLiteral("-a"),
                                      QStringLiteral("--volumes"), QStringLiteral("-f")};
        // The system prune must appear exactly when compose down succeeded; a failed down stops
        // the sequence before it.
        QCOMPARE(wsl_argument_lists().contains(prune), compose_ok);
        if (compose_ok) {
            // Expected output: the compose step's output, a blank line, the prune's output, a
            // blank line, then the summary.
            QVERIFY2(result.stdout_text.startsWith(QStringLiteral("removed\n\nTotal reclaimed space: 3MB\n\n"
                                                                  "Docker-Bereinigung abgeschlossen.")),
                     qPrintable(result.stdout_text));
        } else {
            QVERIFY(result.stderr_text.contains(QStringLiteral("down failed")));
        }
    }

    // Stop the stack, write the script into the protected folder, run it elevated (it stops the
    // distribution and WSL), measure, then start WSL again: also when the script failed after WSL
    // was shut down.
    void compaction_steps_data() {
        QTest::addColumn<bool>("fails");
        QTest::newRow("compacts") << false;
        QTest::newRow("fails half-way") << true;
    }
    void compaction_steps() {
        QFETCH(bool, fails);
        if (fails) {
            write_bytes(fail_mark(), "x");
        }
        // 3 * 1024 = 3072 bytes, printed as 3.0 KB in both summaries. In the failing row the
        // after-size stays 3.0 KB because the script exits before truncating.
        write_bytes(fallback_vhdx(), QByteArray(3 * 1024, 'd'));
        // Launches recorded before this test are skipped by mid(earlier_launches), so only this
        // run's elevated launch is counted.
        const qsizetype earlier_launches = host()->launches().size();
        const auto backend = make_compaction_backend();
        LineLog log;
        const CommandResult result = backend->compact_wsl_disk(log.callback());
        QCOMPARE(result.ok, !fails);
        // The failing script's exit 1 is passed through as the result's return code.
        QCOMPARE(result.returncode, fails ? 1 : 0);

        const QList<QStringList> calls = wsl_argument_lists();
        // Compose down runs first, then the script's --terminate and --shutdown. The restart is
        // searched only from shutdown + 1, so a root-prefixed call before the shutdown cannot be
        // mistaken for it.
        const int down = index_of(calls, [this](const QStringList& a) {
            return a == expected_wsl_args(QStringLiteral("compose down"), config());
        });
        const int terminate = index_of(calls, [](const QStringList& a) {
            return a == QStringList{QStringLiteral("--terminate"), QStringLiteral("Ubuntu")};
        });
        const int shutdown = index_of(
            calls, [](const QStringList& a) { return a == QStringList{QStringLiteral("--shutdown")}; });
        const int restart = index_of(
            calls, [](const QStringList& a) { return a.mid(0, 5) == ROOT_PREFIX; }, shutdown + 1);
        QVERIFY2(
            down >= 0 && down < terminate && terminate < shutdown && shutdown < restart,
            qPrintable(QStringLiteral("%1 %2 %3 %4").arg(down).arg(terminate).arg(shutdown).arg(restart)));

        // Exactly one elevated launch: the compaction script, run once.
        const QList<SimulatedWindowsHost::Launch> launches = host()->launches().mid(earlier_launches);
        QCOMPARE(launches.size(), 1);
        const QString runtime = path(QStringLiteral("hm/Tarnis/Cache/wsl-compact-runtime"));
        // The runtime folder the script is written into must be registered as restricted with the
        // host.
        QVERIFY(host()->restricted_folders().contains(runtime));
        // Exactly one file named wsl-compact-*.ps1 may be present, and its content is the script
        // text supplied by the override.
        const QStringList scripts =
            QDir(runtime).entryList({QStringLiteral("wsl-compact-*.ps1")}, QDir::Files);
        QCOMPARE(scripts.size(), 1);
        QCOMPARE(QString::fromUtf8(read_bytes(runtime + QLatin1Char('/') + scripts.first())),
                 stand_in_script(backend->_wsl_exe()));
        QVERIFY2(launches.first().parameters.contains(QStringLiteral("-Distro Ubuntu -VhdxPath ")),
                 qPrintable(launches.first().parameters));

        QVERIFY(log.snapshot().contains(
            QStringLiteral("WSL wird beendet und die ext4.vhdx wird mit Administratorrechten komprimiert.")));
        // The VHDX line comes from the file the script wrote through -LogPath, so the script's log
        // reaches the progress callback.
        QVERIFY(log.snapshot().contains(QStringLiteral("VHDX: ") + fallback_vhdx()));
        // Success: 3.0 KB becomes 0 B and the freed amount is 3.0 KB. Failure: sizes are unchanged
        // and the summary reports the failure.
        const QString summary =
            fails ? QStringLiteral("WSL-Festplattenkompaktierung fehlgeschlagen.\nWSL-Festplatte: %1\n"
                                   "WSL-Dateigröße vorher/nachher: 3.0 KB -> 3.0 KB")
                  : QStringLiteral(
                        "WSL-Festplattenkompaktierung abgeschlossen.\nWSL-Festplatte: %1\n"
                        "WSL-Dateigröße vorher/nachher: 3.0 KB -> 0 B\nAuf Windows freigegeben: 3.0 KB");
        QVERIFY2(result.stdout_text.contains(summary.arg(fallback_vhdx())), qPrintable(result.stdout_text));
        // Both rows report the WSL restart, including the one where the script failed after the
        // shutdown.
        QVERIFY(result.stdout_text.contains(
            QStringLiteral("WSL wurde wieder gestartet; der Tarnis-Stack bleibt gestoppt.")));
        // The stack is not started again.
        QVERIFY(!wsl_argument_lists().contains(
            expected_wsl_args(QStringLiteral("compose up -d --remove-orphans"), config())));
    }

    // The declined row has no expected text and is checked only by its return code. The no-disk
    // message gets the fallback path for %1, because no BasePath is registered.
    void compaction_refusals_data() {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QString>("error");
        QTest::newRow("not Windows") << "linux"
                                     << "WSL-Festplattenkompaktierung ist nur unter Windows verfügbar.";
        QTest::newRow("no disk") << "no-disk"
                                 << "WSL-Festplatte nicht gefunden: %1";
        QTest::newRow("stack does not stop") << "down-fails"
                                             << "down failed";
        QTest::newRow("prompt declined") << "declined"
                                         << "";
    }
    void compaction_refusals() {
        QFETCH(QString, situation);
        QFETCH(QString, error);
        // Every row except no-disk has a disk, so each refusal is caused by its own situation and
        // not by a missing file.
        if (situation != QLatin1String("no-disk")) {
            write_bytes(fallback_vhdx(), "disk");
        }
        if (situation == QLatin1String("linux")) {
            host()->set_is_windows(false);
        } else if (situation == QLatin1String("down-fails")) {
            set_answers(
                QStringLiteral("case \"$*\" in *\" down\") echo 'down failed' >&2; exit 1 ;; esac\n"));
        } else if (situation == QLatin1String("declined")) {
            // The host's launch fails as cancelled, like a declined elevation prompt.
            host()->set_launch_error(HOST_ERROR_CANCELLED);
        }
        const qsizetype earlier_launches = host()->launches().size();
        const auto backend = make_compaction_backend();
        const CommandResult result = backend->compact_wsl_disk();
        QVERIFY(!result.ok);
        if (!error.isEmpty()) {
            const QString expected =
                error.contains(QStringLiteral("%1")) ? error.arg(fallback_vhdx()) : error;
            QVERIFY2(result.stderr_text.contains(expected), qPrintable(result.stderr_text));
        }
        // A declined prompt returns the cancelled exit code and never reaches a shutdown. All
        // other rows stop before any elevated launch; for down-fails, a failed compose down alone
        // prevents the launch.
        if (situation == QLatin1String("declined")) {
            QCOMPARE(result.returncode, COMMAND_CANCELLED_EXIT_CODE);
            QVERIFY(!wsl_argument_lists().contains(QStringList{QStringLiteral("--shutdown")}));
        } else {
            QCOMPARE(host()->launches().size(), earlier_launches);
        }
    }
};

// QTEST_GUILESS_MAIN runs the test class without a GUI application object.
QTEST_GUILESS_MAIN(WslStorageTest)
#include "tst_wsl_storage.moc"
