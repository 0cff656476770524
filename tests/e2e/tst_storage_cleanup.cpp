// The storage report and the two Docker clean-ups of LinuxDockerCompose against the private Docker
// Engine of tests/e2e/docker-sandbox with the stand-in images: the report agrees with du and with
// Docker's own disk-usage figures, the Tarnis clean-up leaves a foreign container and image alone,
// and the full clean-up frees what Docker called reclaimable. Both clean-ups remove the stand-in
// images, so the test builds them again at its end.

#include "backends/linux_docker_compose.h"
#include "backends/storage_operations.h"
#include "backends/wsl_docker_compose.h"
#include "support/e2e_support.h"
#include "support/test_support.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace tarnis;
using namespace tarnis::test;

namespace {

const QString PROJECT = QStringLiteral("tarnis-e2e-storage-cleanup");
// Resources outside the stack; whether they survive shows each clean-up's reach.
const QString FOREIGN_IMAGE = QStringLiteral("e2e-foreign-app:1");
const QString FOREIGN_RUNNING = QStringLiteral("e2e-foreign-running");
const QString FOREIGN_STOPPED = QStringLiteral("e2e-foreign-stopped");


// Stdout split into non-empty lines.
QStringList lines_of(const Run& run) {
    return QString::fromUtf8(run.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Sum of the sizes `find` prints for the entries of one type ("d", "l") below a folder.
qint64 find_sizes(const QString& folder, const QString& type) {
    // find -printf "%s" prints each entry's own byte size, one per line; the report test subtracts
    // these from du's total.
    const Run run = run_program(QStringLiteral("find"), {folder, QStringLiteral("-type"), type,
                                                         QStringLiteral("-printf"), QStringLiteral("%s\\n")});
    qint64 total = 0;
    for (const QString& line : lines_of(run)) {
        // A line that is not a number adds zero.
        total += line.toLongLong();
    }
    return total;
}

// Docker's "Size" summed over the kinds of "docker system df".
std::optional<qint64> docker_df_total(const QString& column) {
    // With a JSON format each output line is one object per kind of Docker resource.
    const Run run = docker({QStringLiteral("system"), QStringLiteral("df"), QStringLiteral("--format"),
                            QStringLiteral("{{json .}}")});
    if (!run.ok()) {
        return std::nullopt;
    }
    qint64 total = 0;
    for (const QString& line : lines_of(run)) {
        // Parsing without exceptions yields a non-object for a bad line, which the check below
        // skips.
        const OrderedJson row = OrderedJson::parse(line.toStdString(), nullptr, false);
        if (row.is_object() && row.contains(column.toStdString())) {
            // A size parse_docker_size cannot read counts as zero.
            total += parse_docker_size(QString::fromStdString(row[column.toStdString()].get<std::string>()))
                         .value_or(0);
        }
    }
    return total;
}

// True when the absolute difference is within slack, e.g. a=1000, b=1500, slack=600 is true,
// slack=400 false.
bool close_to(qint64 a, qint64 b, qint64 slack) {
    return std::llabs(a - b) <= slack;
}

} // namespace

class StorageCleanupE2eTest : public QObject {
    Q_OBJECT

    ScopedEnv _env;
    QTemporaryDir _root;
    // Deploy, scripts and docker folders from lay_out_deploy_folder.
    DeployFolder _deploy;
    bool _touched_engine = false;

    // Built fresh from defaults on each call; backups points under the root, which the shown code
    // never creates, and the report test expects null for it.
    AppConfig config() const {
        AppConfig config = AppConfig::defaults();
        config.hollowmark_root = _root.path();
        config.deploy_dir = _deploy.deploy_dir;
        config.scripts_dir = _deploy.scripts_dir;
        config.compose_project_dir = _deploy.docker_dir;
        config.compose_file = QStringLiteral("docker-compose.yml");
        config.backup_root = _root.filePath(QStringLiteral("backups"));
        return config;
    }

    // Empty on success, else the described failure.
    QString up_stack() {
        LinuxDockerCompose backend(config());
        const CommandResult up = backend.up();
        return up.ok ? QString() : describe(up);
    }

    // The foreign image, a running and a stopped container. The image is imported on its own
    // (busybox and a marker file), so that it shares no layer with the stand-ins and Docker's
    // figures of what is reclaimable are exact.
    QString start_foreign() {
        const QString folder = _root.filePath(QStringLiteral("foreign-image"));
        QDir().mkpath(folder + QStringLiteral("/bin"));
        // QFile::copy will not overwrite, so an earlier copy is removed for when this runs a
        // second time.
        QFile::remove(folder + QStringLiteral("/bin/busybox"));
        if (!QFile::copy(QStringLiteral("/bin/busybox"), folder + QStringLiteral("/bin/busybox"))) {
            return QStringLiteral("cannot copy /bin/busybox");
        }
        // Busybox must be executable inside the container, where it runs as the command.
        QFile::setPermissions(folder + QStringLiteral("/bin/busybox"),
                              QFileDevice::ReadOwner | QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                  QFileDevice::ExeOther);
        // The project name as marker content gives the image its own content.
        write_bytes(folder + QStringLiteral("/marker"), PROJECT.toUtf8());
        const QString archive = _root.filePath(QStringLiteral("foreign-image.tar"));
        const Run tar =
            run_program(QStringLiteral("tar"), {QStringLiteral("-C"), folder, QStringLiteral("-cf"), archive,
                                                QStringLiteral("bin"), QStringLiteral("marker")});
        if (!tar.ok()) {
            return tar.describe();
        }
        // Import, then a container left sleeping, then one created but never started; the first
        // failing step returns its description.
        for (const QStringList& args :
             {QStringList{QStringLiteral("import"), archive, FOREIGN_IMAGE},
              QStringList{QStringLiteral("run"), QStringLiteral("-d"), QStringLiteral("--name"),
                          FOREIGN_RUNNING, FOREIGN_IMAGE, QStringLiteral("/bin/busybox"),
                          QStringLiteral("sleep"), QStringLiteral("3600")},
              QStringList{QStringLiteral("create"), QStringLiteral("--name"), FOREIGN_STOPPED, FOREIGN_IMAGE,
                          QStringLiteral("/bin/busybox"), QStringLiteral("true")}}) {
            const Run run = docker(args);
            if (!run.ok()) {
                return run.describe();
            }
        }
        return QString();
    }

    // These list the whole engine, not just the project, so foreign resources show too.
    static QStringList container_names() {
        return lines_of(docker({QStringLiteral("ps"), QStringLiteral("--all"), QStringLiteral("--format"),
                                QStringLiteral("{{.Names}}")}));
    }
    static QStringList image_names() {
        return lines_of(docker({QStringLiteral("images"), QStringLiteral("--format"),
                                QStringLiteral("{{.Repository}}:{{.Tag}}")}));
    }
    static QStringList volume_names() {
        return lines_of(docker({QStringLiteral("volume"), QStringLiteral("ls"), QStringLiteral("--format"),
                                QStringLiteral("{{.Name}}")}));
    }

    // Results are ignored, so this also runs when nothing exists, as in setup.
    void remove_foreign() {
        docker({QStringLiteral("rm"), QStringLiteral("-f"), FOREIGN_RUNNING, FOREIGN_STOPPED});
        docker({QStringLiteral("rmi"), FOREIGN_IMAGE});
    }

private Q_SLOTS:
    void initTestCase() {
        QString why;
        if (enter_sandbox(_env, PROJECT, &why).isEmpty()) {
            QSKIP(qPrintable(sandbox_missing(why)));
        }
        QVERIFY(_root.isValid());
        const QString missing = missing_standin_image(read_standin_table());
        QVERIFY2(missing.isEmpty(), qPrintable(missing));
        const QString laid_out = lay_out_deploy_folder(_root.path(), _env, &_deploy);
        QVERIFY2(laid_out.isEmpty(), qPrintable(laid_out));
        _env.set("TARNIS_WEB_PORT_PUBLIC", QString::number(free_port()));
        _env.set("TARNIS_MONGO_PORT_PUBLIC", QString::number(free_port()));
        _touched_engine = true;
        // Leftovers from an earlier run are removed before the engine is checked for other stacks.
        remove_compose_project(_deploy.docker_dir);
        remove_foreign();
        const QString others = stack_containers_in_engine();
        QVERIFY2(others.isEmpty(), qPrintable(others));
    }

    void cleanupTestCase() {
        if (!_touched_engine) {
            return;
        }
        remove_compose_project(_deploy.docker_dir);
        remove_foreign();
        // The clean-ups removed the stand-in images; the other end-to-end tests need them.
        const Run rebuilt = run_program(SOURCE_DIR + QStringLiteral("/tests/e2e/build-standin-images"), {},
                                        SOURCE_DIR, 600'000);
        QVERIFY2(rebuilt.ok(), qPrintable(rebuilt.describe()));
    }

    // Folder figures as du counts them (less the folders' own entries), Docker figures as Docker
    // reports the stack's images and volumes.
    void report_agrees_with_du_and_docker() {
        const QString problem = up_stack();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        // Files of known size, 123457 and 5000 bytes, and a symlink from state back to itself; du
        // does not follow it, so the report must not either to match.
        write_bytes(_root.filePath(QStringLiteral("state/uploads/a.bin")), QByteArray(123457, 'a'));
        write_bytes(_root.filePath(QStringLiteral("media/b.bin")), QByteArray(5000, 'b'));
        QVERIFY(QFile::link(_root.filePath(QStringLiteral("state")),
                            _root.filePath(QStringLiteral("state/loop"))));

        LinuxDockerCompose backend(config());
        const CommandResult result = backend.storage_report();
        QVERIFY2(result.ok, qPrintable(describe(result)));
        const OrderedJson report = OrderedJson::parse(result.stdout_text.toStdString());
        qInfo("%s", qPrintable(result.stdout_text));

        for (const auto& [key, folder] :
             {std::pair{"hollowmarkRootBytes", _root.path()}, std::pair{"deployDirBytes", _deploy.deploy_dir},
              std::pair{"stateDirBytes", _root.filePath(QStringLiteral("state"))},
              std::pair{"mediaDirBytes", _root.filePath(QStringLiteral("media"))}}) {
            const Run du = run_program(QStringLiteral("du"), {QStringLiteral("-sb"), folder});
            QVERIFY2(du.ok(), qPrintable(du.describe()));
            // du -sb prints "bytes<TAB>path"; the first field is taken.
            const qint64 du_bytes = QString::fromUtf8(du.out).section(QLatin1Char('\t'), 0, 0).toLongLong();
            // E.g. du 140000, folders 12288, link 40 gives 127672 expected.
            const qint64 expected =
                du_bytes - find_sizes(folder, QStringLiteral("d")) - find_sizes(folder, QStringLiteral("l"));
            // Folder figures must match exactly.
            QCOMPARE(report[key].get<qint64>(), expected);
        }
        // The backups folder does not exist.
        QVERIFY(report["backupRootBytes"].is_null());

        // The stack's images, each once, and its volumes as "docker system df -v" lists them.
        const Run verbose = docker({QStringLiteral("system"), QStringLiteral("df"), QStringLiteral("-v"),
                                    QStringLiteral("--format"), QStringLiteral("{{json .}}")});
        QVERIFY2(verbose.ok(), qPrintable(verbose.describe()));
        const OrderedJson df = OrderedJson::parse(verbose.out.toStdString());
        qint64 images = 0;
        QStringList seen;
        // An image appears once per tag, so IDs are counted once; the name is the repository's
        // last path segment.
        for (const OrderedJson& image : df["Images"]) {
            const QString repository = QString::fromStdString(image["Repository"].get<std::string>());
            const QString id = QString::fromStdString(image["ID"].get<std::string>());
            const QString name = repository.section(QLatin1Char('/'), -1);
            if (seen.contains(id) || !QStringList{"tarnis-api", "tarnis-web", "tarnis-ingestion",
                                                  "tarnis-mongodb", "tarnis-mongo-keyfile-init"}
                                          .contains(name)) {
                continue;
            }
            seen << id;
            images += parse_docker_size(QString::fromStdString(image["Size"].get<std::string>())).value_or(0);
        }
        // At least one stack image must have been found.
        QVERIFY(!seen.isEmpty());
        const qint64 reported_images = report["dockerImagesBytes"].get<qint64>();
        // Docker prints three significant digits.
        QVERIFY2(close_to(reported_images, images, images / 100 + 1000),
                 qPrintable(QStringLiteral("%1 vs %2").arg(reported_images).arg(images)));
        qint64 volumes = 0;
        for (const OrderedJson& volume : df["Volumes"]) {
            // Only volumes is_tarnis_volume_name accepts are counted.
            if (is_tarnis_volume_name(QString::fromStdString(volume["Name"].get<std::string>()))) {
                volumes +=
                    parse_docker_size(QString::fromStdString(volume["Size"].get<std::string>())).value_or(0);
            }
        }
        // du also counts the volumes' folders themselves.
        const qint64 reported_volumes = report["dockerVolumesBytes"].get<qint64>();
        // Between 99% and 102% plus 256 KiB; e.g. 10000000 allows 9900000 to 10462144.
        QVERIFY2(reported_volumes >= volumes * 99 / 100 &&
                     reported_volumes <= volumes + volumes / 50 + 256 * 1024,
                 qPrintable(QStringLiteral("%1 vs %2").arg(reported_volumes).arg(volumes)));

        // The added files and the loop go, so later tests do not count them.
        QDir(_root.filePath(QStringLiteral("state"))).removeRecursively();
        QDir(_root.filePath(QStringLiteral("media"))).removeRecursively();
    }

    // Only the stack's containers, volumes and images go; the foreign ones stay.
    void tarnis_prune_spares_foreign_docker_resources() {
        const QString problem = up_stack();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        const QString foreign = start_foreign();
        QVERIFY2(foreign.isEmpty(), qPrintable(foreign));
        LinuxDockerCompose backend(config());
        // The Tarnis share must be above zero, or the prune would have nothing to remove.
        const CommandResult usage = backend.docker_disk_usage();
        QVERIFY2(usage.ok, qPrintable(describe(usage)));
        const ReclaimableSpace space = reclaimable_space(usage.stdout_text);
        QVERIFY(space.tarnis.has_value() && *space.tarnis > 0);

        // The images the services use, asked of compose before the prune removes the stack.
        const Run config_images = run_program(QStringLiteral("docker"),
                                              {QStringLiteral("compose"), QStringLiteral("-f"),
                                               QStringLiteral("docker-compose.yml"), QStringLiteral("config"),
                                               QStringLiteral("--images")},
                                              _deploy.docker_dir);
        QVERIFY2(config_images.ok(), qPrintable(config_images.describe()));
        const QStringList used_images = lines_of(config_images);
        QVERIFY(!used_images.isEmpty());
        const CommandResult result = backend.docker_tarnis_prune();
        QVERIFY2(result.ok, qPrintable(describe(result)));

        const QStringList containers = container_names();
        // Both foreign containers must survive, running and stopped.
        QVERIFY2(containers.contains(FOREIGN_RUNNING) && containers.contains(FOREIGN_STOPPED),
                 qPrintable(containers.join(u' ')));
        for (const QString& name : containers) {
            // No stack container name may remain.
            QVERIFY2(!TARNIS_CONTAINER_NAMES().contains(name), qPrintable(name));
        }
        const QStringList images = image_names();
        QVERIFY2(images.contains(FOREIGN_IMAGE), qPrintable(images.join(u' ')));
        QVERIFY2(images.contains(QStringLiteral("tarnis-standin-base:latest")),
                 qPrintable(images.join(u' ')));
        // Compose removes the image references its running services use; Docker keeps an image while
        // another tag still names it.
        for (const QString& used : used_images) {
            QVERIFY2(!images.contains(used), qPrintable(used));
        }
        // No volume of this compose project may remain.
        for (const QString& volume : volume_names()) {
            QVERIFY2(!volume.startsWith(PROJECT + QLatin1Char('_')), qPrintable(volume));
        }
    }

    // The full clean-up removes at least what Docker called reclaimable before it: the stopped
    // foreign container goes, the running one and its image stay.
    void system_prune_frees_what_docker_called_reclaimable() {
        // The stand-ins again, so that there is a stack to stop.
        const Run rebuilt = run_program(SOURCE_DIR + QStringLiteral("/tests/e2e/build-standin-images"), {},
                                        SOURCE_DIR, 600'000);
        QVERIFY2(rebuilt.ok(), qPrintable(rebuilt.describe()));
        const QString problem = up_stack();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        // The foreign containers are made only if they are missing, since QtTest may run this slot
        // alone.
        if (!container_names().contains(FOREIGN_RUNNING)) {
            const QString foreign = start_foreign();
            QVERIFY2(foreign.isEmpty(), qPrintable(foreign));
        }
        LinuxDockerCompose backend(config());
        const CommandResult usage = backend.docker_disk_usage();
        QVERIFY2(usage.ok, qPrintable(describe(usage)));
        // The backend's reclaimable figure must equal the sum of df's Reclaimable column.
        const std::optional<qint64> reclaimable = reclaimable_space(usage.stdout_text).system;
        QVERIFY(reclaimable.has_value());
        QCOMPARE(reclaimable, docker_df_total(QStringLiteral("Reclaimable")));
        const std::optional<qint64> before = docker_df_total(QStringLiteral("Size"));
        QVERIFY(before.has_value());

        // Runs the full Docker clean-up through the backend.
        const CommandResult result = backend.docker_system_prune();
        QVERIFY2(result.ok, qPrintable(describe(result)));
        QVERIFY2(result.stdout_text.contains(QStringLiteral("Total reclaimed space")),
                 qPrintable(result.stdout_text));

        const std::optional<qint64> after = docker_df_total(QStringLiteral("Size"));
        QVERIFY(after.has_value());
        // Three significant digits per figure.
        const qint64 freed = *before - *after;
        QVERIFY2(freed + *before / 100 + 10000 >= *reclaimable,
                 qPrintable(QStringLiteral("freed %1, reclaimable %2").arg(freed).arg(*reclaimable)));
        const QStringList containers = container_names();
        QVERIFY2(containers.contains(FOREIGN_RUNNING), qPrintable(containers.join(u' ')));
        // The stopped foreign container goes; the running one stays, and its image with it.
        QVERIFY2(!containers.contains(FOREIGN_STOPPED), qPrintable(containers.join(u' ')));
        QVERIFY(image_names().contains(FOREIGN_IMAGE));
    }
};

QTEST_GUILESS_MAIN(StorageCleanupE2eTest)
#include "tst_storage_cleanup.moc"
