// Installing a fresh host from the built Release.zip with LinuxDockerCompose against the private
// engine of tests/e2e/docker-sandbox: the staging lays the deployment out, the installation check
// passes, the stand-in stack comes up with the package's own scripts, and a repair with backup
// keeps root.env and the operator's lines of .env byte for byte, so the stack comes up again on
// the same database.

#include "backends/linux_docker_compose.h"
#include "config/paths.h"
#include "config/status_parsing.h"
#include "support/e2e_support.h"
#include "support/test_support.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

using namespace tarnis;
using namespace tarnis::test;

namespace {

// Project name handed to enter_sandbox; it also names the sandbox in which the compose project for
// this test is created.
const QString PROJECT = QStringLiteral("tarnis-e2e-release-install");
// Services judged by how they ended, not by running: wait_until_settled accepts them only with a
// status that starts with "Exited (0)", so "Exited (1) ..." never settles.
const QStringList ONE_SHOT_SERVICES = {QStringLiteral("mongo-keyfile-init"), QStringLiteral("mongo-setup")};
// Container names that wait_until_settled collects; the stack counts as settled only when all four
// are in its healthy list.
const QStringList CORE_CONTAINERS = {QStringLiteral("tarnis-mongodb"), QStringLiteral("tarnis-api"),
                                     QStringLiteral("tarnis-ingestion"), QStringLiteral("tarnis-web")};
// Total budget for the stack to settle, 120 s. At one poll per second that is roughly 120 ps
// snapshots before wait_until_settled gives up.
constexpr int SETTLE_TIMEOUT_MS = 120'000;
constexpr int POLL_INTERVAL_MS = 1000;
// Lines an operator added to the compose .env; they must survive a repair untouched.
const QByteArray OPERATOR_LINES =
    "# Betreiber: eigene Werte\nTARNIS_OPERATOR_NOTE=\"bleibt  so\" # Kommentar\n";

} // namespace

// QtTest runs the private slots in declaration order. So stack_comes_up relies on the files staged
// by fresh_host_is_installed_from_the_package, and repair_keeps_the_host_environment relies on the
// root.env written while the stack came up.
class ReleaseInstallTest : public QObject {
    Q_OBJECT

private:
    // Holds the sandbox variables and the two public ports set in initTestCase, so every backend
    // command of this case sees them.
    ScopedEnv _env;
    // Installation root of the fresh host; fresh_host_config derives all the paths used below from
    // it.
    QTemporaryDir _root;
    AppConfig _config;
    // Becomes true only after the sandbox, the systemctl guard and the images check out. When
    // initTestCase skips or fails earlier, cleanupTestCase leaves the engine alone.
    bool _touched_engine = false;

    void remove_project() const { remove_compose_project(_config.compose_project_dir); }

    // Polls until the core containers run healthy and the one-shot services ended with 0.
    QString wait_until_settled(LinuxDockerCompose& backend) {
        QDeadlineTimer deadline(SETTLE_TIMEOUT_MS);
        QString last;
        for (;;) {
            // Each pass takes a fresh ps snapshot. last keeps the most recent output so that the
            // timeout message shows the state that did not settle.
            const CommandResult ps = backend.ps();
            QStringList healthy;
            last = ps.stdout_text;
            for (const StatusRow& row : parse_status_rows(ps.stdout_text)) {
                // The rule depends on the service: one-shot services need an exit status of 0,
                // every other service needs the state running and a "(healthy)" marker in its
                // status.
                const bool settled = ONE_SHOT_SERVICES.contains(row.service)
                                         ? row.status.startsWith(QLatin1String("Exited (0)"))
                                         : row.state == QLatin1String("running") &&
                                               row.status.contains(QLatin1String("(healthy)"));
                // Only rows whose container name is in CORE_CONTAINERS are counted; settled rows
                // with any other name are ignored.
                if (settled && CORE_CONTAINERS.contains(row.name)) {
                    healthy << row.name;
                }
            }
            // One healthy entry per core container, four here, ends the wait with an empty string,
            // which callers treat as success.
            if (healthy.size() == CORE_CONTAINERS.size()) {
                return QString();
            }
            // Checked after the snapshot has been judged, so the last poll before the deadline can
            // still succeed.
            if (deadline.hasExpired()) {
                return QStringLiteral("the stack did not settle:\n") + last;
            }
            // qWait keeps the event loop turning while waiting for the next poll.
            QTest::qWait(POLL_INTERVAL_MS);
        }
    }

private Q_SLOTS:
    void initTestCase() {
        QString why;
        // An empty variable map means no private engine is available; the whole case is skipped
        // with the reason, before _touched_engine is set.
        if (enter_sandbox(_env, PROJECT, &why).isEmpty()) {
            QSKIP(qPrintable(sandbox_missing(why)));
        }
        QVERIFY(_root.isValid());
        // install_systemctl_guard, missing_standin_image and stack_containers_in_engine each
        // return an error text that is empty on success.
        const QString guarded = install_systemctl_guard(_root.path(), _env);
        QVERIFY2(guarded.isEmpty(), qPrintable(guarded));
        const QString missing = missing_standin_image(read_standin_table());
        QVERIFY2(missing.isEmpty(), qPrintable(missing));

        // A fresh host: nothing but an empty installation root.
        _config = fresh_host_config(_root.path());
        // The release package must already be built; the message names the path that was expected.
        QVERIFY2(QFileInfo(_config.release_zip_path).isFile(), qPrintable(_config.release_zip_path));
        // Ports chosen free for each run, so the published web and Mongo ports do not clash with
        // anything already listening on the host.
        _env.set("TARNIS_WEB_PORT_PUBLIC", QString::number(free_port()));
        _env.set("TARNIS_MONGO_PORT_PUBLIC", QString::number(free_port()));

        _touched_engine = true;
        // Refuses to run while the engine already holds containers of the stack, since fixed names
        // such as tarnis-api would collide.
        const QString others = stack_containers_in_engine();
        QVERIFY2(others.isEmpty(), qPrintable(others));
    }

    void cleanupTestCase() {
        if (!_touched_engine) {
            return;
        }
        // Runs after every test function, including failed ones, so a stack left running is taken
        // down before the project folder is removed.
        const CommandResult down = LinuxDockerCompose(_config).down();
        if (!down.ok) {
            qWarning("down failed: %s", qPrintable(describe(down)));
        }
        remove_project();
    }

    void fresh_host_is_installed_from_the_package() {
        LinuxDockerCompose backend(_config);
        // On the empty root the check must fail; this shows the later pass comes from the staging.
        QVERIFY(!backend.check_installation().ok);
        QStringList lines;
        const CommandResult staged = backend.stage_deploy_files_from_release_zip(
            _config.release_zip_path, [&lines](const QString& line) { lines << line; });
        QVERIFY2(staged.ok, qPrintable(describe(staged)));
        QVERIFY(lines.contains(QStringLiteral("Neu: scripts/start.sh")));
        // The data folders come from the prerequisite preparation, which this test bed does not run.
        QVERIFY(QDir().mkpath(_config.hollowmark_root + QStringLiteral("/state")));
        QVERIFY(QDir().mkpath(_config.hollowmark_root + QStringLiteral("/media")));
        const CommandResult check = backend.check_installation();
        QVERIFY2(check.ok, qPrintable(describe(check)));
        // A passing result alone is not enough: the report must also contain no "[FEHLT]" marker.
        QVERIFY(!check.stdout_text.contains(QStringLiteral("[FEHLT]")));
    }

    void stack_comes_up() {
        LinuxDockerCompose backend(_config);
        const CommandResult up = backend.up();
        QVERIFY2(up.ok, qPrintable(describe(up)));
        const QString problem = wait_until_settled(backend);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }

    void repair_keeps_the_host_environment() {
        const QString docker = _config.compose_project_dir;
        // root.env was written while stack_comes_up brought the stack up. Its exact bytes are kept
        // for the byte-for-byte comparisons after the repair and after the restart.
        const QByteArray secrets = read_bytes(docker + QStringLiteral("/root.env"));
        QVERIFY2(secrets.contains("MONGO"), "the secrets script wrote no root.env");
        QFile env(docker + QStringLiteral("/.env"));
        // Append mode keeps the staged .env and adds the operator's lines at its end. The double
        // space, the quoting and the trailing comment would show any reformatting.
        QVERIFY(env.open(QIODevice::Append));
        env.write(OPERATOR_LINES);
        env.close();

        LinuxDockerCompose backend(_config);
        // true asks for a backup. On a fresh root that has been repaired once, exactly one folder
        // must appear under repair-backups.
        const CommandResult repaired = backend.repair_from_release_zip(true);
        QVERIFY2(repaired.ok, qPrintable(describe(repaired)));
        QCOMPARE(QDir(_config.hollowmark_root + QStringLiteral("/repair-backups"))
                     .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                     .size(),
                 1);
        QCOMPARE(read_bytes(docker + QStringLiteral("/root.env")), secrets);
        // Checks containment rather than equality, since the repair may rewrite the package's own
        // lines. On failure the message prints the whole .env.
        QVERIFY2(read_bytes(docker + QStringLiteral("/.env")).contains(OPERATOR_LINES),
                 read_bytes(docker + QStringLiteral("/.env")).constData());
        QVERIFY(backend.check_installation().ok);

        // The same secrets open the same database.
        const CommandResult up = backend.up();
        QVERIFY2(up.ok, qPrintable(describe(up)));
        const QString problem = wait_until_settled(backend);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        // The restart must not have regenerated root.env either.
        QCOMPARE(read_bytes(docker + QStringLiteral("/root.env")), secrets);
    }
};

QTEST_MAIN(ReleaseInstallTest)
#include "tst_release_install.moc"
