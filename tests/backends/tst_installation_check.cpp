// The installation check over a laid-out deployment, and the full check that adds the
// prerequisite check.
#include "backends/linux_docker_compose.h"
#include "backends/wsl_docker_compose.h"
#include "platform/simulated_windows_host.h"
#include "support/test_support.h"
#include "support/user_operation.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace tarnis;
using tarnis::test::write_bytes;

namespace {

// The eight scripts init writes into scripts_dir. complete_installation_lists_every_item_in_order
// expects one "[OK]" row per entry, in this order, between the Scripts directory row and the State
// directory row. Reordering or extending this list changes the expected output.
const QStringList LINUX_SCRIPTS = {QStringLiteral("start.sh"),           QStringLiteral("stop.sh"),
                                   QStringLiteral("update.sh"),          QStringLiteral("backup.sh"),
                                   QStringLiteral("restore.sh"),         QStringLiteral("collect-diagnostics.sh"),
                                   QStringLiteral("tarnis-common.sh"),   QStringLiteral("prepare-prerequisites.sh")};

// A Linux backend whose prerequisite check answers with a prepared result and counts its calls.
class PreparedPrerequisites : public LinuxDockerCompose {
public:
    using LinuxDockerCompose::LinuxDockerCompose;
    // The result that check_prerequisites hands back unchanged. full_check sets it from its data
    // row before calling check_full_installation.
    CommandResult prerequisites = CommandResult::success();
    // Counts the calls to check_prerequisites, so full_check can see whether the full check
    // reached the prerequisite step: the data rows expect 1 when the installation is complete and
    // 0 when it is not.
    int prerequisite_checks = 0;
    CommandResult check_prerequisites() override {
        ++prerequisite_checks;
        return prerequisites;
    }
};

} // namespace

// Every test function starts from the complete layout that init builds below _dir. _config points
// every installation path into that tree, so a test provokes a row by removing, re-owning or
// re-pointing one part of it.
class InstallationCheckTest : public QObject {
    Q_OBJECT

private:
    // Lives as long as the test object. init empties and rebuilds it rather than making a new
    // folder, so every test sees the same paths.
    QTemporaryDir _dir;
    AppConfig _config;

    // Resolves a path below the test folder, e.g. "root/state" becomes "<test folder>/root/state".
    QString path(const QString& relative) const { return _dir.filePath(relative); }

private Q_SLOTS:
    // Qt Test runs this before each test function and before each data row. It lays out a full
    // installation: the root, state, media and backup folders, the docker folder with its three
    // files, every Linux script, and Release.zip.
    void init() {
        QVERIFY(_dir.isValid());
        // Clearing and recreating drops whatever the previous test left behind, including folders
        // that write_access re-owned and re-moded.
        QDir(_dir.path()).removeRecursively();
        QDir().mkpath(_dir.path());
        _config = AppConfig::defaults();
        _config.hollowmark_root = path(QStringLiteral("root"));
        _config.deploy_dir = path(QStringLiteral("root/Tarnis-Deploy"));
        _config.scripts_dir = path(QStringLiteral("root/Tarnis-Deploy/scripts"));
        _config.backup_root = path(QStringLiteral("root/backups"));
        _config.release_zip_path = path(QStringLiteral("Release.zip"));
        for (const char* folder : {"root/state", "root/media", "root/backups", "root/Tarnis-Deploy/scripts"}) {
            QVERIFY(QDir().mkpath(path(QString::fromLatin1(folder))));
        }
        // The compose file, .env and root.env are the three docker rows of the check. Tests delete
        // single files to turn their rows into "[FEHLT]" or "[OPTIONAL FEHLT]".
        write_bytes(path(QStringLiteral("root/Tarnis-Deploy/docker/docker-compose.yml")), "services: {}\n");
        write_bytes(path(QStringLiteral("root/Tarnis-Deploy/docker/.env")), "");
        write_bytes(path(QStringLiteral("root/Tarnis-Deploy/docker/root.env")), "");
        write_bytes(_config.release_zip_path, "PK");
        for (const QString& script : LINUX_SCRIPTS) {
            write_bytes(_config.scripts_dir + QLatin1Char('/') + script, "#!/bin/sh\n");
        }
    }

    // The check prints one row per item, joined by newlines with no trailing newline; otherwise
    // the split would end in an empty element and the list comparison would fail. 7 fixed rows, 8
    // script rows and 4 more rows give 19 lines, all "[OK]", with return code 0.
    void complete_installation_lists_every_item_in_order() {
        LinuxDockerCompose backend(_config);
        const CommandResult result = backend.check_installation();
        QVERIFY2(result.ok, qPrintable(result.stderr_text));
        QStringList expected = {
            QStringLiteral("[OK] Hollowmark root: %1").arg(_config.hollowmark_root),
            QStringLiteral("[OK] Deploy directory: %1").arg(_config.deploy_dir),
            QStringLiteral("[OK] Docker directory: %1/docker").arg(_config.deploy_dir),
            QStringLiteral("[OK] docker-compose.yml: %1/docker/docker-compose.yml").arg(_config.deploy_dir),
            QStringLiteral("[OK] docker .env: %1/docker/.env").arg(_config.deploy_dir),
            QStringLiteral("[OK] root.env: %1/docker/root.env").arg(_config.deploy_dir),
            QStringLiteral("[OK] Scripts directory: %1").arg(_config.scripts_dir),
        };
        // %1 appears twice and takes the script name both times, e.g. "[OK] stop.sh:
        // <scripts_dir>/stop.sh".
        for (const QString& script : LINUX_SCRIPTS) {
            expected << QStringLiteral("[OK] %1: %2/%1").arg(script, _config.scripts_dir);
        }
        expected << QStringLiteral("[OK] State directory: %1/state").arg(_config.hollowmark_root)
                 << QStringLiteral("[OK] Media directory: %1/media").arg(_config.hollowmark_root)
                 << QStringLiteral("[OK] Backup root: %1").arg(_config.backup_root)
                 << QStringLiteral("[OK] Release.zip: %1").arg(_config.release_zip_path);
        QCOMPARE(result.stdout_text.split(QLatin1Char('\n')), expected);
        QCOMPARE(result.returncode, 0);
    }

    // Removes two required items (stop.sh, docker .env) and two optional ones (root.env, the
    // backup root). The check fails with code 1, and stderr names only the required ones, in row
    // order: docker .env comes before stop.sh.
    void missing_items() {
        QFile::remove(_config.scripts_dir + QStringLiteral("/stop.sh"));
        QFile::remove(path(QStringLiteral("root/Tarnis-Deploy/docker/.env")));
        QFile::remove(path(QStringLiteral("root/Tarnis-Deploy/docker/root.env")));
        QDir(_config.backup_root).removeRecursively();
        LinuxDockerCompose backend(_config);
        const CommandResult result = backend.check_installation();
        QVERIFY(!result.ok);
        QCOMPARE(result.returncode, 1);
        // Only required items count; optional ones are listed but do not fail the check.
        QCOMPARE(result.stderr_text, QStringLiteral("Fehlende Komponenten: docker .env, stop.sh"));
        const QStringList lines = result.stdout_text.split(QLatin1Char('\n'));
        QVERIFY(lines.contains(QStringLiteral("[FEHLT] stop.sh: %1/stop.sh").arg(_config.scripts_dir)));
        QVERIFY(lines.contains(QStringLiteral("[OPTIONAL FEHLT] root.env: %1/docker/root.env").arg(_config.deploy_dir)));
        QVERIFY(lines.contains(QStringLiteral("[OPTIONAL FEHLT] Backup root: %1").arg(_config.backup_root)));

        // An empty path is never taken for the current folder.
        AppConfig unset = _config;
        // State and media are derived from the root (their rows read "<root>/state"), so an empty
        // root makes those two rows missing as well. The backup root and Release.zip keep their
        // explicit paths and stay off the list.
        unset.hollowmark_root.clear();
        QCOMPARE(LinuxDockerCompose(unset).check_installation().stderr_text,
                 QStringLiteral("Fehlende Komponenten: Hollowmark root, docker .env, stop.sh, State directory, Media directory"));
    }

    void write_access_data() {
        // "folder=kind" below the test folder, made when missing: "user" the ordinary user's (755),
        // "group" root's but writable for the user's group (775), "read-only" the user's (555),
        // "root" root's (755). Everything else stays as root laid it out.
        QTest::addColumn<QStringList>("owners");
        // A path relative to the test folder; write_access resolves it with path() before it runs
        // the check.
        QTest::addColumn<QString>("backup_root");
        QTest::addColumn<QStringList>("unwritable"); // the labels the check names, in its order

        // The three deploy folders, handed to the ordinary user. handed adds the root, state,
        // media and backup folders on top of them.
        const QStringList deploy = {QStringLiteral("root/Tarnis-Deploy=user"),
                                    QStringLiteral("root/Tarnis-Deploy/docker=user"),
                                    QStringLiteral("root/Tarnis-Deploy/scripts=user")};
        const QStringList handed =
            QStringList{QStringLiteral("root=user"), QStringLiteral("root/state=user"),
                        QStringLiteral("root/media=user"), QStringLiteral("root/backups=user")} +
            deploy;
        QStringList grouped = handed;
        // The same folders as handed, but each stays root's with the user's group and mode 775. No
        // row is expected to be unwritable.
        grouped.replaceInStrings(QStringLiteral("=user"), QStringLiteral("=group"));
        QStringList read_only_state = handed;
        read_only_state.replaceInStrings(QStringLiteral("root/state=user"),
                                         QStringLiteral("root/state=read-only"));

        QTest::newRow("handed to the user") << handed << "root/backups" << QStringList();
        // Only the deploy folders are the user's. The root, state, media and backup folders keep
        // root's ownership and the 755 that init gave them, so exactly those four labels are
        // expected, in the check's order.
        QTest::newRow("as a preparation run by root left it")
            << deploy << "root/backups"
            << QStringList{QStringLiteral("Hollowmark root"), QStringLiteral("State directory"),
                           QStringLiteral("Media directory"), QStringLiteral("Backup root")};
        // handed.mid(0, 4) takes just root, state, media and backups. The deploy, docker and
        // scripts folders stay root's, which gives three unwritable labels.
        QTest::newRow("deploy folder left to root")
            << handed.mid(0, 4) << "root/backups"
            << QStringList{QStringLiteral("Deploy directory"), QStringLiteral("Docker directory"),
                           QStringLiteral("Scripts directory")};
        QTest::newRow("writable through the user's group") << grouped << "root/backups" << QStringList();
        QTest::newRow("the user's but read-only")
            << read_only_state << "root/backups" << QStringList{QStringLiteral("State directory")};
        // The backup makes a missing one itself, in a root the user may write.
        QTest::newRow("missing backup root in the installation root")
            << handed << "root/nightly" << QStringList();
        // "srv" lies below the test folder. write_access creates it with mkpath and then gives it
        // the owner that the row names.
        QTest::newRow("backup root elsewhere, the user's")
            << handed + QStringList{QStringLiteral("srv=user")} << "srv" << QStringList();
        QTest::newRow("backup root elsewhere, root's") << handed + QStringList{QStringLiteral("srv=root")}
                                                       << "srv" << QStringList{QStringLiteral("Backup root")};
        // "srv/tarnis/backups" does not exist. The outcome follows the owner of srv: the user's
        // srv passes, while root's srv (the next row) makes the Backup root unwritable.
        QTest::newRow("missing backup root elsewhere, the user may make it")
            << handed + QStringList{QStringLiteral("srv=user")} << "srv/tarnis/backups" << QStringList();
        QTest::newRow("missing backup root elsewhere, below a folder of root")
            << handed + QStringList{QStringLiteral("srv=root")} << "srv/tarnis/backups"
            << QStringList{QStringLiteral("Backup root")};
    }

    // The manager and the scripts run as the user, not as root: a folder they write that exists but
    // only root may write fails the check, which runs here as an ordinary user.
    void write_access() {
        QFETCH(QStringList, owners);
        QFETCH(QString, backup_root);
        QFETCH(QStringList, unwritable);
        // chown needs root, and running the check as the ordinary user needs setpriv. Without
        // both, the test is skipped rather than failed.
        if (::geteuid() != 0 || test::setpriv_program().isEmpty()) {
            QSKIP("checking as another user needs root and setpriv");
        }
        // Opens the test folder for others to read and traverse, so the ordinary user can reach
        // the folders below it at all.
        QVERIFY(QFile::setPermissions(_dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                       QFile::ReadOther | QFile::ExeOther));
        for (const QString& entry : owners) {
            const QString folder = path(entry.section(QLatin1Char('='), 0, 0));
            const QString kind = entry.section(QLatin1Char('='), 1);
            QVERIFY(QDir().mkpath(folder));
            // "user" and "read-only" folders go to the ordinary user; "group" and "root" folders
            // stay root's. Only "root" gets gid 0, so a "group" folder at 775 is writable through
            // the user's group.
            const bool user = kind != QLatin1String("group") && kind != QLatin1String("root");
            const unsigned gid = kind == QLatin1String("root") ? 0 : test::ORDINARY_USER.gid;
            QVERIFY(::chown(QFile::encodeName(folder).constData(), user ? test::ORDINARY_USER.uid : 0, gid) ==
                    0);
            // "user" and "root" both get 755, so only the owner may write. "read-only" at 555
            // blocks even its owning user.
            const mode_t mode = kind == QLatin1String("group")       ? 0775
                                : kind == QLatin1String("read-only") ? 0555
                                                                     : 0755;
            QVERIFY(::chmod(QFile::encodeName(folder).constData(), mode) == 0);
        }
        _config.backup_root = path(backup_root);

        // Runs the check as the ordinary user in a separate process, so file access is judged for
        // that user and not for the root-run test.
        const CommandResult result =
            test::run_as_user(test::ORDINARY_USER, _config, {QStringLiteral("check_installation")},
                              QProcessEnvironment::systemEnvironment());
        const QStringList lines = result.stdout_text.split(QLatin1Char('\n'));
        // The count must match exactly, so a folder flagged beyond the expected ones fails the row
        // just as a missing flag would.
        QCOMPARE(lines.filter(QStringLiteral("[NICHT BESCHREIBBAR] ")).size(), unwritable.size());
        for (const QString& label : unwritable) {
            QVERIFY2(!lines.filter(QStringLiteral("[NICHT BESCHREIBBAR] %1: ").arg(label)).isEmpty(),
                     qPrintable(result.stdout_text));
        }
        QCOMPARE(result.ok, unwritable.isEmpty());
        // On failure, stderr is the fixed prefix followed by the labels joined with ", ". On
        // success it is empty.
        QCOMPARE(result.stderr_text, unwritable.isEmpty()
                                         ? QString()
                                         : QStringLiteral("Für den aktuellen Benutzer nicht beschreibbar: ") +
                                               unwritable.join(QStringLiteral(", ")));
        // Root may write all of it: the check asks for the user who runs it.
        QVERIFY(LinuxDockerCompose(_config).check_installation().ok);
    }

    // After init every folder is root's, so the ordinary user can write none of them; removing
    // media adds a missing item. stderr carries two lines: the missing list first, then the
    // unwritable list. Media appears only on the missing line.
    void missing_and_unwritable_are_both_named() {
        if (::geteuid() != 0 || test::setpriv_program().isEmpty()) {
            QSKIP("checking as another user needs root and setpriv");
        }
        QVERIFY(QFile::setPermissions(_dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                       QFile::ReadOther | QFile::ExeOther));
        QVERIFY(QDir(path(QStringLiteral("root/media"))).removeRecursively());
        const CommandResult result =
            test::run_as_user(test::ORDINARY_USER, _config, {QStringLiteral("check_installation")},
                              QProcessEnvironment::systemEnvironment());
        QVERIFY(!result.ok);
        QCOMPARE(result.returncode, 1);
        // A missing folder is missing, not also unwritable.
        QVERIFY(result.stdout_text.contains(QStringLiteral("[FEHLT] Media directory: ")));
        QCOMPARE(result.stderr_text.split(QLatin1Char('\n')).first(),
                 QStringLiteral("Fehlende Komponenten: Media directory"));
        QVERIFY(
            result.stderr_text.split(QLatin1Char('\n'))
                .last()
                .startsWith(QStringLiteral(
                    "Für den aktuellen Benutzer nicht beschreibbar: Hollowmark root, Deploy directory, ")));
    }

    // Nothing exists at "C:\Nowhere" on the simulated host, so every row is "[FEHLT]". The rows
    // follow the Linux order: index 3 is docker-compose.yml, index 6 the Scripts directory, and
    // indices 7 to 18 the twelve .ps1 scripts from start.ps1 to network-access-runtime.ps1. State
    // comes at index 19.
    void windows_rows_use_windows_paths_and_scripts() {
        AppConfig config = AppConfig::defaults();
        config.hollowmark_root = QStringLiteral("C:\\Nowhere");
        config.deploy_dir = QStringLiteral("C:\\Nowhere\\Tarnis-Deploy");
        config.scripts_dir = QStringLiteral("C:\\Nowhere\\Tarnis-Deploy\\scripts");
        WslDockerCompose backend(config, std::make_shared<SimulatedWindowsHost>(path(QStringLiteral("host"))));
        const CommandResult result = backend.check_installation();
        QVERIFY(!result.ok);
        const QStringList lines = result.stdout_text.split(QLatin1Char('\n'));
        QCOMPARE(lines.value(3), QStringLiteral("[FEHLT] docker-compose.yml: C:\\Nowhere\\Tarnis-Deploy\\docker\\docker-compose.yml"));
        QCOMPARE(lines.value(7), QStringLiteral("[FEHLT] start.ps1: C:\\Nowhere\\Tarnis-Deploy\\scripts\\start.ps1"));
        QCOMPARE(lines.value(18), QStringLiteral("[FEHLT] network-access-runtime.ps1: C:\\Nowhere\\Tarnis-Deploy\\scripts\\network-access-runtime.ps1"));
        QCOMPARE(lines.value(19), QStringLiteral("[FEHLT] State directory: C:\\Nowhere\\state"));
    }

    void full_check_data() {
        QTest::addColumn<bool>("installed");
        QTest::addColumn<CommandResult>("prerequisites");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("err");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("prerequisite_checks");
        // When prerequisites print something, their stdout follows the check rows after a blank
        // line ("\n\nDocker ok"). When they print nothing, stdout ends with the last check row,
        // "Release.zip".
        QTest::addColumn<QString>("tail"); // end of stdout after the check list

        QTest::newRow("both pass") << true << CommandResult::success(QStringLiteral("Docker ok")) << true << QString() << 0
                                   << 1 << QStringLiteral("\n\nDocker ok");
        QTest::newRow("prerequisites silent") << true << CommandResult::success() << true << QString() << 0 << 1
                                              << QStringLiteral("Release.zip");
        QTest::newRow("prerequisites fail") << true << CommandResult::failure(QStringLiteral("no docker"), 10, QStringLiteral("probe"))
                                            << false << QStringLiteral("no docker") << 10 << 1 << QStringLiteral("\n\nprobe");
        // An empty failure text is replaced by a fixed message, while the return code (12) is
        // taken from the prerequisite result.
        QTest::newRow("prerequisites fail without text")
            << true << CommandResult::failure(QString(), 12) << false << QStringLiteral("Tarnis prerequisites are not ready.") << 12
            << 1 << QStringLiteral("Release.zip");
        // A missing start.sh fails the installation part with code 1, and the prerequisite check
        // is not called at all (0 calls).
        QTest::newRow("installation incomplete") << false << CommandResult::success() << false
                                                 << QStringLiteral("Fehlende Komponenten: start.sh") << 1 << 0
                                                 << QStringLiteral("Release.zip");
    }

    void full_check() {
        QFETCH(bool, installed);
        QFETCH(CommandResult, prerequisites);
        if (!installed) {
            QFile::remove(_config.scripts_dir + QStringLiteral("/start.sh"));
        }
        PreparedPrerequisites backend(_config);
        backend.prerequisites = prerequisites;
        const CommandResult result = backend.check_full_installation();
        QTEST(result.ok, "ok");
        QTEST(result.stderr_text, "err");
        QTEST(result.returncode, "code");
        QTEST(backend.prerequisite_checks, "prerequisite_checks");
        // Every row, including the failing ones, begins with the installation rows.
        QVERIFY(result.stdout_text.startsWith(QStringLiteral("[OK] Hollowmark root: ")));
        QFETCH(QString, tail);
        // On a mismatch, the last 60 characters of stdout are shown.
        QVERIFY2(result.stdout_text.endsWith(tail), qPrintable(result.stdout_text.right(60)));
    }
};

int main(int argc, char** argv) {
    // When the command line asks for a user operation, that operation runs and its exit code is
    // returned without starting any test.
    if (const std::optional<int> code = test::run_requested_user_operation(argc, argv)) {
        return *code;
    }
    QCoreApplication app(argc, argv);
    InstallationCheckTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_installation_check.moc"
