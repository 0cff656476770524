// The root helper: its fixed verbs, the arguments it refuses before anything runs, the script it runs
// as root only when nobody but root can change it, and the caller it works for.

#include "backends/root_helper.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>

#include <sys/stat.h>
#include <unistd.h>

using namespace tarnis;
using namespace tarnis::test;

namespace {

// One call of the helper in this process: what it printed and what it would have started.
struct Call {
    int code = -1;
    QStringList out;
    QStringList err;
    std::optional<QStringList> started; // program, then arguments
};

Call call(const QStringList& args, const QString& scripts_folder = QString()) {
    Call result;
    RootHelperContext context;
    context.caller = {4242, 4343};
    context.scripts_folder = scripts_folder;
    context.out = [&result](const QString& line) { result.out << line; };
    context.err = [&result](const QString& line) { result.err << line; };
    context.run_program = [&result](const QString& program, const QStringList& program_args) {
        result.started = QStringList{program} + program_args;
        return 0;
    };
    result.code = run_root_helper(args, context);
    return result;
}

} // namespace

class RootHelperTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;

    QString path(const QString& relative) const { return _dir.filePath(relative); }
    // A scripts folder as the package installs it: the two scripts, writable by their owner only.
    QString scripts_folder() const {
        const QString folder = path(QStringLiteral("root-scripts"));
        for (const QString& name : {PREPARE_SCRIPT_NAME, QStringLiteral("tarnis-common.sh")}) {
            write_bytes(folder + QLatin1Char('/') + name, "#!/bin/bash\n");
            QFile::setPermissions(folder + QLatin1Char('/') + name,
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
        }
        return folder;
    }

private Q_SLOTS:
    void init() {
        QVERIFY(_dir.isValid());
        QDir(_dir.path()).removeRecursively();
        QVERIFY(QDir().mkpath(_dir.path()));
        QVERIFY(QFile::setPermissions(_dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    // Only the fixed verbs, each with its own options, each value a plain absolute path; anything
    // else is refused with the usage before anything runs or is written.
    void refused_arguments_start_nothing_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("said");
        QTest::newRow("no verb") << QStringList() << "Aufruf:";
        QTest::newRow("unknown verb") << QStringList{"shell", "/bin/sh"} << "Aufruf:";
        QTest::newRow("stage without a deploy folder") << QStringList{"stage", "/srv/Release.zip"} << "Aufruf:";
        QTest::newRow("stage: relative package") << QStringList{"stage", "Release.zip", "/srv/deploy"}
                                                 << "Kein absoluter, bereinigter Pfad: Release.zip";
        QTest::newRow("stage: a path with ..") << QStringList{"stage", "/srv/Release.zip", "/srv/x/../etc"}
                                               << "Kein absoluter, bereinigter Pfad: /srv/x/../etc";
        QTest::newRow("stage: an owner of the caller's choice")
            << QStringList{"stage", "/srv/Release.zip", "/srv/deploy", "--owner=0:0"}
            << "Unbekanntes Argument: --owner=0:0";
        QTest::newRow("stage: a package folder leading out")
            << QStringList{"stage", "/srv/Release.zip", "/srv/deploy", "--exclude-folder=../docker/"}
            << "Ungültiger Paketordner: ../docker/";
        QTest::newRow("prepare without the installation root")
            << QStringList{"prepare", "--deploy-root=/srv/root/Tarnis-Deploy"} << "Aufruf:";
        QTest::newRow("prepare: an option twice")
            << QStringList{"prepare", "--deploy-root=/srv/a", "--deploy-root=/srv/b", "--installation-root=/srv"}
            << "Option doppelt angegeben: --deploy-root=";
        QTest::newRow("prepare: a line break in a path")
            << QStringList{"prepare", "--deploy-root=/srv/a\n--offline", "--installation-root=/srv"}
            << "Kein absoluter, bereinigter Pfad:";
        QTest::newRow("prepare: a relative cancel file")
            << QStringList{"prepare", "--deploy-root=/srv/a", "--installation-root=/srv", "--cancel-file=x.cancel"}
            << "Kein absoluter, bereinigter Pfad: --cancel-file=x.cancel";
        QTest::newRow("prepare: a script option passed through")
            << QStringList{"prepare", "--deploy-root=/srv/a", "--installation-root=/srv", "--log-path=/root/x"}
            << "Unbekanntes Argument: --log-path=/root/x";
        QTest::newRow("start-docker with an argument") << QStringList{"start-docker", "sshd"} << "Aufruf:";
    }
    void refused_arguments_start_nothing() {
        QFETCH(QStringList, args);
        QFETCH(QString, said);
        const Call result = call(args, scripts_folder());
        QCOMPARE(result.code, 2);
        QVERIFY2(result.err.join(QLatin1Char('\n')).contains(said), qPrintable(result.err.join(QLatin1Char('\n'))));
        QVERIFY(!result.started);
        QVERIFY(result.out.isEmpty());
    }

    // Root never lays a package into a folder that the system or other users own as a whole.
    void stage_refuses_a_system_folder() {
        write_bytes(path(QStringLiteral("Release.zip")), "not read");
        const Call result = call({ROOT_HELPER_STAGE, path(QStringLiteral("Release.zip")), QStringLiteral("/usr/tarnis")});
        QCOMPARE(result.code, 1);
        QVERIFY2(result.err.join(QLatin1Char('\n')).contains(QStringLiteral("/usr/tarnis ist ein Systemordner")),
                 qPrintable(result.err.join(QLatin1Char('\n'))));
        QVERIFY(!QFileInfo::exists(QStringLiteral("/usr/tarnis")));
    }

    // The preparation runs the helper's own copy of the script with bash, the values in the
    // script's options; the deploy folder's script is never named.
    void prepare_runs_its_own_script() {
        const QString folder = scripts_folder();
        const Call result = call({ROOT_HELPER_PREPARE, QStringLiteral("--offline"),
                                  QStringLiteral("--deploy-root=/srv/tarnis root/Tarnis-Deploy"),
                                  QStringLiteral("--installation-root=/srv/tarnis root"),
                                  QStringLiteral("--backup-root=/mnt/backups"),
                                  QStringLiteral("--cancel-file=/home/u/.local/state/prepare.log.cancel")},
                                 folder);
        QVERIFY2(result.code == 0, qPrintable(result.err.join(QLatin1Char('\n'))));
        QVERIFY(result.started);
        QCOMPARE(QFileInfo(result.started->first()).fileName(), QStringLiteral("bash"));
        QCOMPARE(result.started->mid(1),
                 (QStringList{folder + QStringLiteral("/prepare-prerequisites.sh"), "--deploy-root",
                              "/srv/tarnis root/Tarnis-Deploy", "--hollowmark-root", "/srv/tarnis root",
                              "--backup-root", "/mnt/backups", "--cancel-path",
                              "/home/u/.local/state/prepare.log.cancel", "--offline"}));
    }

    // A script that someone but root (or the user who runs the helper) could have changed is not
    // run: not the script, not what it sources, not a folder above them.
    void prepare_refuses_a_script_others_can_change_data() {
        QTest::addColumn<QString>("change"); // relative to the scripts folder
        QTest::addColumn<int>("mode");       // the change's new permissions; 0: removed
        QTest::addColumn<QString>("said");
        QTest::newRow("script writable by the group")
            << PREPARE_SCRIPT_NAME << 0664 << "prepare-prerequisites.sh ist für andere Benutzer beschreibbar.";
        QTest::newRow("what it sources, writable by all")
            << "tarnis-common.sh" << 0666 << "tarnis-common.sh ist für andere Benutzer beschreibbar.";
        QTest::newRow("the folder, writable by all") << "." << 0777 << "root-scripts ist für andere Benutzer beschreibbar.";
        QTest::newRow("what it sources, missing") << "tarnis-common.sh" << 0 << "Script nicht gefunden:";
    }
    void prepare_refuses_a_script_others_can_change() {
        QFETCH(QString, change);
        QFETCH(int, mode);
        QFETCH(QString, said);
        const QString folder = scripts_folder();
        const QString changed = QDir::cleanPath(folder + QLatin1Char('/') + change);
        if (mode == 0) {
            QVERIFY(QFile::remove(changed));
        } else {
            QVERIFY(::chmod(QFile::encodeName(changed).constData(), static_cast<mode_t>(mode)) == 0);
        }
        const Call result =
            call({ROOT_HELPER_PREPARE, QStringLiteral("--deploy-root=/srv/a/Tarnis-Deploy"),
                  QStringLiteral("--installation-root=/srv/a")},
                 folder);
        QCOMPARE(result.code, 1);
        QVERIFY2(result.err.join(QLatin1Char('\n')).contains(said), qPrintable(result.err.join(QLatin1Char('\n'))));
        QVERIFY(!result.started);
    }

    void prepare_refuses_a_script_of_another_user() {
        if (::geteuid() != 0) {
            QSKIP("giving a file to another user needs root");
        }
        const QString folder = scripts_folder();
        QVERIFY(::chown(QFile::encodeName(folder + QStringLiteral("/tarnis-common.sh")).constData(), 4242, 4242) == 0);
        const Call result = call({ROOT_HELPER_PREPARE, QStringLiteral("--deploy-root=/srv/a/Tarnis-Deploy"),
                                  QStringLiteral("--installation-root=/srv/a")},
                                 folder);
        QCOMPARE(result.code, 1);
        QVERIFY2(result.err.join(QLatin1Char('\n')).contains(QStringLiteral("gehört dem Benutzer 4242")),
                 qPrintable(result.err.join(QLatin1Char('\n'))));
        QVERIFY(!result.started);
    }

    void start_docker_asks_systemctl() {
        const QString bin = path(QStringLiteral("bin"));
        write_bytes(bin + QStringLiteral("/systemctl"), "#!/bin/sh\n");
        QVERIFY(QFile::setPermissions(bin + QStringLiteral("/systemctl"), QFile::ReadOwner | QFile::ExeOwner));
        ScopedEnv env("PATH", bin);
        const Call result = call({ROOT_HELPER_START_DOCKER});
        QCOMPARE(result.code, 0);
        QCOMPARE(result.started, (QStringList{bin + QStringLiteral("/systemctl"), "start", "docker"}));

        env.set("PATH", path(QStringLiteral("empty")));
        const Call missing = call({ROOT_HELPER_START_DOCKER});
        QCOMPARE(missing.code, 1);
        QCOMPARE(missing.err, QStringList{QStringLiteral("systemctl wurde nicht gefunden.")});
    }

    // The caller is whom pkexec or sudo names; the user cannot pass an owner of their choice.
    void caller_comes_from_pkexec_or_sudo_data() {
        QTest::addColumn<QString>("pkexec_uid");
        QTest::addColumn<QString>("sudo_uid");
        QTest::addColumn<QString>("sudo_gid");
        QTest::addColumn<qint64>("uid"); // -1: the process's own
        QTest::addColumn<qint64>("gid");
        QTest::newRow("neither") << QString() << QString() << QString() << qint64(-1) << qint64(-1);
        QTest::newRow("sudo") << QString() << "4242" << "4343" << qint64(4242) << qint64(4343);
        QTest::newRow("sudo without a group") << QString() << "4242" << QString() << qint64(-1) << qint64(-1);
        // root's account gives the group.
        QTest::newRow("pkexec") << "0" << "4242" << "4343" << qint64(0) << qint64(0);
        QTest::newRow("pkexec's id unreadable") << "x" << "4242" << "4343" << qint64(4242) << qint64(4343);
    }
    void caller_comes_from_pkexec_or_sudo() {
        QFETCH(QString, pkexec_uid);
        QFETCH(QString, sudo_uid);
        QFETCH(QString, sudo_gid);
        QFETCH(qint64, uid);
        QFETCH(qint64, gid);
        ScopedEnv env;
        for (const auto& [name, value] : {std::pair{"PKEXEC_UID", pkexec_uid}, std::pair{"SUDO_UID", sudo_uid},
                                          std::pair{"SUDO_GID", sudo_gid}}) {
            if (value.isEmpty()) {
                env.unset(name);
            } else {
                env.set(name, value);
            }
        }
        const RootHelperCaller caller = root_helper_caller_from_environment();
        QCOMPARE(qint64(caller.uid), uid < 0 ? qint64(::getuid()) : uid);
        QCOMPARE(qint64(caller.gid), gid < 0 ? qint64(::getgid()) : gid);
    }

    // The program itself: a refused call says how to call it and changes nothing.
    void the_program_refuses_what_it_does_not_know() {
        QProcess helper;
        helper.start(QStringLiteral(TARNIS_BIN_DIR "/tarnis-root-helper"), {QStringLiteral("run"), QStringLiteral("id")});
        QVERIFY(helper.waitForFinished(30000));
        QCOMPARE(helper.exitCode(), 2);
        QVERIFY(helper.readAllStandardError().startsWith("Aufruf: tarnis-root-helper stage "));
    }
};

QTEST_GUILESS_MAIN(RootHelperTest)
#include "tst_root_helper.moc"
