// The manager's calls of the release package's PowerShell scripts, as the simulated Windows host
// sees them: every flow that runs a script of the package runs once per variant against stand-ins
// of the scripts, the fake powershell.exe records each command line, and the script and parameter
// names of every call are written to a JSON file. The PowerShell check (tests/powershell, CTest
// test "scripts_powershell") compares them with the param() blocks of the real scripts: a parameter
// the manager passes must be declared there, and a mandatory one must be passed.

#include "backends/interrupted_runs.h"
#include "backends/network_access.h"
#include "backends/wsl_docker_compose.h"
#include "config/atomic_file.h"
#include "support/test_support.h"
#include "support/windows_setup.h"
#include "support/zip_fixture.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QtTest>

#include <functional>

using namespace tarnis;
using namespace tarnis::test;

namespace {

const QString SCRIPTS_DIR = QStringLiteral(TARNIS_SOURCE_DIR "/release/Release/Tarnis-Deploy/scripts");

// Every script of the package is this stand-in, except the two that run elevated: their fakes
// follow the log file, and the network script answers each call as the row's answers say.
const QByteArray STAND_IN = "#!/bin/sh\necho \"$(basename \"$0\") ran\"\nexit 0\n";

// A backend whose network steps after a start are left out: the flows that run them have rows of
// their own, and a flow under test ends with its own script.
class Backend : public WslDockerCompose {
public:
    using WslDockerCompose::WslDockerCompose;

protected:
    CommandResult _with_web_lan_access(const CommandResult& result, const OutputCallback&) override {
        return result;
    }
};

// What a row changes in the configuration, and the flow it runs.
using Tweak = std::function<void(AppConfig& config)>;
using Flow = std::function<void(Backend& backend, const AppConfig& config)>;

} // namespace

Q_DECLARE_METATYPE(Tweak)
Q_DECLARE_METATYPE(Flow)

class PowerShellCallsTest : public QObject, public SimulatedWindowsSetup {
    Q_OBJECT

    AppConfig _config;
    QJsonArray _calls;

    QString package() const { return path(QStringLiteral("packages/Release.zip")); }

    // The package's scripts under their own names, each a stand-in.
    ZipEntries package_entries() const {
        ZipEntries entries = {
            {QStringLiteral("Release/Tarnis-Deploy/docker/docker-compose.yml"), "services: {}\n"},
            {QStringLiteral("Release/Tarnis-Deploy/docker/.env"), "TARNIS_WEB_PORT=46000\n"}};
        for (const QString& name : QDir(SCRIPTS_DIR).entryList({QStringLiteral("*.ps1")}, QDir::Files)) {
            QByteArray text = STAND_IN;
            if (name == QLatin1String("prepare-prerequisites.ps1")) {
                text = read_bytes(fake_program(QStringLiteral("elevated-script")));
            } else if (name == QLatin1String("Configure-NetworkAccess.ps1")) {
                text = read_bytes(fake_program(QStringLiteral("network-access-script")));
            }
            entries.append({QStringLiteral("Release/Tarnis-Deploy/scripts/") + name, text});
        }
        return entries;
    }

    // The calls of scripts by "-File" in the fake powershell.exe's record: the script's file name
    // and the parameter names that follow it.
    QList<std::pair<QString, QStringList>> recorded_calls() const {
        static const QRegularExpression parameter(QStringLiteral("^-[A-Za-z][A-Za-z0-9]*$"));
        QList<std::pair<QString, QStringList>> calls;
        QStringList args;
        auto take = [&] {
            const qsizetype file = args.indexOf(QStringLiteral("-File"));
            if (file >= 0 && file + 1 < args.size()) {
                QStringList parameters;
                for (const QString& arg : args.mid(file + 2)) {
                    if (parameter.match(arg).hasMatch()) {
                        parameters << arg.mid(1);
                    }
                }
                calls.append(
                    {QFileInfo(QString(args.at(file + 1)).replace(QLatin1Char('\\'), QLatin1Char('/')))
                         .fileName(),
                     parameters});
            }
            args.clear();
        };
        for (const QString& line : record(QStringLiteral("powershell.exe.log")).split(QLatin1Char('\n'))) {
            if (line == QLatin1String("program=powershell.exe")) {
                take();
            } else if (line.startsWith(QLatin1String("arg="))) {
                args << line.mid(4);
            }
        }
        take();
        return calls;
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(set_up(QStringLiteral("taskkill.log"), {"FAKE_SCRIPT_MODE", "FAKE_SCRIPT_EXIT"}));
        env().set("ProgramData", path(QStringLiteral("ProgramData")));
        env().set("XDG_STATE_HOME", path(QStringLiteral("state")));
        QVERIFY(QFileInfo(SCRIPTS_DIR + QStringLiteral("/update.ps1")).isFile());
        QFile::remove(QStringLiteral(TARNIS_POWERSHELL_CALLS_FILE));
    }

    void init() {
        reset_host();
        clear_records();
        QDir(path(QStringLiteral("hm"))).removeRecursively();
        QDir(path(QStringLiteral("packages"))).removeRecursively();
        QDir(path(QStringLiteral("host"))).removeRecursively();
        _config = config();
        _config.deploy_dir = path(QStringLiteral("hm/Tarnis-Deploy"));
        _config.scripts_dir = _config.deploy_dir + QStringLiteral("/scripts");
        _config.compose_project_dir = _config.deploy_dir + QStringLiteral("/docker");
        _config.release_zip_path = package();
        _config.backup_root = path(QStringLiteral("hm/backups"));
        _config.mongo_image = QStringLiteral("registry.example/tarnis-mongodb:7.0.14");
        QVERIFY(write_zip(package(), package_entries()));
        for (const auto& [name, data] : package_entries()) {
            write_bytes(_config.deploy_dir + QLatin1Char('/') + name.section(QLatin1Char('/'), 2), data);
        }
    }

    void flows_data() {
        QTest::addColumn<Tweak>("tweak");
        QTest::addColumn<Flow>("flow");
        QTest::addColumn<QStringList>("scripts"); // the scripts the flow runs, in order
        const Tweak as_set = [](AppConfig&) {};
        const auto backup = [](bool compress) {
            return Flow([compress](Backend& b, const AppConfig&) { b.backup(compress); });
        };
        QTest::newRow("backup") << as_set << backup(false) << QStringList{"backup.ps1"};
        QTest::newRow("compressed backup") << as_set << backup(true) << QStringList{"backup.ps1"};
        QTest::newRow("backup, the script's own image") << Tweak([](AppConfig& c) { c.mongo_image.clear(); })
                                                        << backup(false) << QStringList{"backup.ps1"};
        for (const bool with_config : {false, true}) {
            QTest::addRow("restore%s", with_config ? ", with the configuration" : "")
                << as_set << Flow([with_config](Backend& b, const AppConfig& c) {
                       b.restore_backup(c.backup_root + QStringLiteral("/tarnis-backup-1"), with_config);
                   })
                << QStringList{"restore.ps1"};
        }
        for (const QString& kind : INTERRUPTED_RUN_KINDS) {
            QTest::addRow("recovery of an interrupted %s", qPrintable(kind))
                << as_set << Flow([kind](Backend& b, const AppConfig&) { b.recover_interrupted_run(kind); })
                << QStringList{kind + QStringLiteral(".ps1")};
        }
        QTest::newRow("diagnostics") << as_set << Flow([](Backend& b, const AppConfig& c) {
            b.collect_diagnostics(c.hollowmark_root + QStringLiteral("/diagnostics.zip"));
        }) << QStringList{"collect-diagnostics.ps1"};
        QTest::newRow("secrets") << as_set
                                 << Flow([](Backend& b, const AppConfig&) { b.ensure_root_env_secrets(); })
                                 << QStringList{"Ensure-RootEnvSecrets.ps1"};
        QTest::newRow("offline start")
            << as_set << Flow([](Backend& b, const AppConfig&) { b.start_offline(); })
            << QStringList{"start-offline.ps1"};
        QTest::newRow("offline images")
            << as_set << Flow([](Backend& b, const AppConfig&) { b.load_offline_images(); })
            << QStringList{"load-offline-images.ps1"};
        // The update's switches: none, each, all.
        const QStringList switches = {"skip backup", "compress", "offline", "skip docker", "skip manager"};
        for (qsizetype set = -2; set < switches.size(); ++set) {
            const auto on = [set](qsizetype i) { return set == -1 || set == i; };
            UpdateOptions options;
            options.skip_backup = on(0);
            options.compress_backup = on(1);
            options.offline = on(2);
            options.skip_docker_update = on(3);
            options.skip_manager_update = on(4);
            options.manager_sha256 = QString(64, QLatin1Char('a'));
            const QString name = set == -2   ? QStringLiteral("nothing")
                                 : set == -1 ? QStringLiteral("everything")
                                             : switches.at(set);
            QTest::addRow("update, %s", qPrintable(name))
                << as_set << Flow([options](Backend& b, const AppConfig& c) {
                       b.update(options, {}, c.release_zip_path);
                   })
                << QStringList{"update.ps1"};
        }
        for (const bool offline : {false, true}) {
            for (const bool skip_wsl : {false, true}) {
                QTest::addRow("prerequisites%s%s", offline ? ", offline" : "",
                              skip_wsl ? ", without WSL" : "")
                    << Tweak([skip_wsl](AppConfig& c) { c.skip_wsl_prerequisites = skip_wsl; })
                    << Flow([offline](Backend& b, const AppConfig&) { b.prepare_prerequisites({}, offline); })
                    << QStringList{"prepare-prerequisites.ps1"};
            }
        }
        // The check finds the configuration due; the elevated configuration, then the check again.
        QTest::newRow("network access")
            << as_set << Flow([](Backend& b, const AppConfig&) { b.ensure_web_lan_access(); })
            << QStringList{"Configure-NetworkAccess.ps1", "Configure-NetworkAccess.ps1",
                           "Configure-NetworkAccess.ps1"};
    }

    void flows() {
        QFETCH(Tweak, tweak);
        QFETCH(Flow, flow);
        QFETCH(QStringList, scripts);
        tweak(_config);
        write_bytes(records() + QStringLiteral("/network-answers"),
                    QByteArray::number(NETWORK_ACCESS_CONFIGURATION_REQUIRED_EXIT_CODE) + "|\n");
        Backend backend(_config, host());
        ElevationIntervals intervals;
        intervals.script_poll = std::chrono::milliseconds(20);
        backend._set_elevation_intervals(intervals);
        flow(backend, _config);

        const auto calls = recorded_calls();
        QStringList ran;
        for (const auto& [script, parameters] : calls) {
            ran << script;
            _calls.append(
                QJsonObject{{QStringLiteral("flow"), QString::fromUtf8(QTest::currentDataTag())},
                            {QStringLiteral("script"), script},
                            {QStringLiteral("parameters"), QJsonArray::fromStringList(parameters)}});
        }
        // A flow that stopped calling its script would leave nothing for the check to compare.
        QCOMPARE(ran, scripts);
    }

    // Written once every flow has run; the PowerShell check reads it.
    void cleanupTestCase() {
        const QString error = write_file_atomically(QStringLiteral(TARNIS_POWERSHELL_CALLS_FILE),
                                                    QJsonDocument(_calls).toJson());
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
};

QTEST_GUILESS_MAIN(PowerShellCallsTest)
#include "tst_powershell_calls.moc"
