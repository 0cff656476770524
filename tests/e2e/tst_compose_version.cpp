// Which Compose the Linux backend accepts, against the private engine of tests/e2e/docker-sandbox:
// Debian 12's docker-compose (Compose v1) as the only Compose is refused with the version message
// (it cannot read the release's compose file and answers the status listing with its usage text and
// exit code 0), while the sandbox's Compose v2 plugin passes the check and lists the project.

#include "backends/compose_version.h"
#include "backends/linux_docker_compose.h"
#include "config/status_parsing.h"
#include "support/e2e_support.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using namespace tarnis;
using namespace tarnis::test;

namespace {

// A project of its own, so that the listing is empty whatever another test left in the engine.
const QString PROJECT = QStringLiteral("tarnis-e2e-compose-version");

} // namespace

class ComposeVersionTest : public QObject {
    Q_OBJECT

    ScopedEnv _env;
    QTemporaryDir _root;
    QString _docker_dir;
    QString _sandbox_config;
    QString _plain_config;

    AppConfig config() const {
        AppConfig config = AppConfig::defaults();
        config.compose_project_dir = _docker_dir;
        config.compose_file = QStringLiteral("docker-compose.yml");
        config.deploy_dir = _root.filePath(QStringLiteral("Tarnis-Deploy"));
        config.hollowmark_root = _root.path();
        // Nothing here may start or stop the engine.
        config.auto_start_wsl_docker = false;
        return config;
    }

    QString ready_marker() const { return linux_prerequisites_ready_marker(); }

    // Puts a "docker" first on the search path that runs the real one in a mount namespace of its
    // own where an empty folder covers each of the Docker command line's system plugin folders, so
    // that a Compose plugin the machine has installed there cannot stand in for v1. With the plain
    // client configuration no plugin folder is left.
    bool hide_system_compose_plugins(ScopedEnv& env) {
        const QString docker = QStandardPaths::findExecutable(QStringLiteral("docker"));
        if (docker.isEmpty()) {
            qWarning("no docker program on the search path");
            return false;
        }
        const QString empty = _root.filePath(QStringLiteral("no-plugins"));
        const QString wrapper = _root.filePath(QStringLiteral("no-plugins-bin/docker"));
        if (!QDir().mkpath(empty)) {
            return false;
        }
        write_bytes(wrapper, QStringLiteral(R"sh(#!/bin/sh
exec unshare --mount --propagation private -- sh -c '
plugins="/usr/local/lib/docker/cli-plugins /usr/local/libexec/docker/cli-plugins"
for dir in $plugins /usr/lib/docker/cli-plugins /usr/libexec/docker/cli-plugins; do
    if [ -d "$dir" ]; then mount --bind "%1" "$dir" || exit 125; fi
done
exec "%2" "$@"' docker "$@"
)sh")
                                 .arg(empty, docker)
                                 .toUtf8());
        if (!QFile::setPermissions(wrapper, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                QFileDevice::ExeOwner)) {
            return false;
        }
        prepend_path(env, {QFileInfo(wrapper).path()});
        // The wrapper itself must work: the engine answers through it.
        const Run info = run_program(QStringLiteral("docker"), {QStringLiteral("version"),
                                                                QStringLiteral("--format"),
                                                                QStringLiteral("{{.Server.Version}}")});
        if (!info.ok()) {
            qWarning("%s", qPrintable(info.describe()));
            return false;
        }
        return true;
    }

private Q_SLOTS:
    void initTestCase() {
        QString why;
        const QMap<QString, QString> variables = enter_sandbox(_env, PROJECT, &why);
        if (variables.isEmpty()) {
            QSKIP(qPrintable(sandbox_missing(why)));
        }
        _env.set("XDG_STATE_HOME", _root.filePath(QStringLiteral("state")));
        _sandbox_config = variables.value(QStringLiteral("DOCKER_CONFIG"));
        QVERIFY2(!_sandbox_config.isEmpty(), "the sandbox sets no DOCKER_CONFIG");
        // The same client settings without the sandbox's Compose plugin.
        _plain_config = _root.filePath(QStringLiteral("docker-config"));
        QVERIFY(QDir().mkpath(_plain_config));
        write_bytes(_plain_config + QStringLiteral("/config.json"), "{}\n");
        _docker_dir = _root.filePath(QStringLiteral("Tarnis-Deploy/docker"));
        QVERIFY(copy_tree(RELEASE_DOCKER_DIR, _docker_dir));
    }

    void compose_v1_alone_is_refused() {
        _env.set("DOCKER_CONFIG", _plain_config);
        ScopedEnv path;
        QVERIFY(hide_system_compose_plugins(path));
        const Run plugin =
            run_program(QStringLiteral("docker"), {QStringLiteral("compose"), QStringLiteral("version")});
        QVERIFY2(!plugin.ok(), qPrintable(QStringLiteral("a Compose plugin is still found:\n") + plugin.describe()));
        // The sandbox installs Debian's docker-compose package for this check.
        const Run v1 = run_program(QStringLiteral("docker-compose"), {QStringLiteral("version")});
        QVERIFY2(v1.ok() && QString::fromUtf8(v1.out).startsWith(QStringLiteral("docker-compose version 1.")),
                 qPrintable(QStringLiteral("Debian's docker-compose (Compose v1) is missing; "
                                           "tests/e2e/docker-sandbox start installs it:\n") +
                            v1.describe()));
        const QString found = compose_version_number(QString::fromUtf8(v1.out));

        // What the status read used to take for an empty project: no records, usage text, exit code 0.
        const Run listing =
            run_program(QStringLiteral("docker-compose"),
                        {QStringLiteral("-f"), QStringLiteral("docker-compose.yml"), QStringLiteral("ps"),
                         QStringLiteral("--all"), QStringLiteral("--format"), QStringLiteral("json")},
                        _docker_dir);
        QVERIFY2(listing.ok(), qPrintable(listing.describe()));
        QVERIFY(is_failed_compose_listing(QString::fromUtf8(listing.out), QString::fromUtf8(listing.err)));

        LinuxDockerCompose backend(config());
        const CommandResult check = backend.check_prerequisites();
        QVERIFY(!check.ok);
        QCOMPARE(check.returncode, 1);
        QVERIFY2(check.stderr_text.startsWith(
                     QStringLiteral("Docker Compose %1 ist zu alt für die Compose-Datei des "
                                    "Tarnis-Stacks; benötigt wird Docker Compose %2 oder neuer.")
                         .arg(found, MINIMUM_COMPOSE_VERSION)),
                 qPrintable(check.stderr_text));
        QVERIFY(!QFile::exists(ready_marker()));

        // The status read reports the same instead of an empty table.
        const CommandResult status = backend.ps();
        QVERIFY(!status.ok);
        QCOMPARE(status.stderr_text, check.stderr_text);
    }

    void sandbox_plugin_passes() {
        _env.set("DOCKER_CONFIG", _sandbox_config);
        LinuxDockerCompose backend(config());
        const CommandResult check = backend.check_prerequisites();
        QVERIFY2(check.ok, qPrintable(check.stderr_text));
        QVERIFY(check.stdout_text.contains(QStringLiteral("Docker Compose version")));
        QVERIFY(QFile::exists(ready_marker()));
        const CommandResult status = backend.ps();
        QVERIFY2(status.ok, qPrintable(status.stderr_text));
        QVERIFY(parse_status_rows(status.stdout_text).isEmpty());
    }
};

QTEST_GUILESS_MAIN(ComposeVersionTest)
#include "tst_compose_version.moc"
