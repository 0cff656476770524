/*
 * Builds and inspects the simulated Windows world of the WSL backend tests inside one temporary
 * folder. set_up runs first: it creates the simulated host under "host" and installs the fake
 * Windows programs, whose record folder the later methods read. reset_host, clear_records and
 * make_distro then restore a known state for each test. Each make_distro call makes a new numbered
 * distribution folder and points FAKE_WSL_ROOT at it, so distro_file and touch_state always work
 * on the newest one. Every backend made here shares the one host object that the test adjusts.
 */
#include "support/windows_setup.h"

#include <QDir>
#include <QFile>
#include <QtTest>

namespace tarnis::test {

namespace {

// The registry key under which reset_host registers the "Ubuntu" distribution on the simulated
// host.
const QString LXSS = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Lxss");

} // namespace

// Returns false before anything is made when the temporary folder could not be created. Otherwise
// success rests only on install_fake_windows giving a non-empty record folder path, and the names
// in `unset` are removed from the environment after that install.
bool SimulatedWindowsSetup::set_up(const QString& record_file, const QList<const char*>& unset) {
    if (!_dir.isValid()) {
        return false;
    }
    _host = std::make_shared<SimulatedWindowsHost>(_dir.filePath(QStringLiteral("host")));
    _records = install_fake_windows(_dir.path(), _env, record_file);
    for (const char* name : unset) {
        _env.unset(name);
    }
    return !_records.isEmpty();
}

void SimulatedWindowsSetup::reset_host() {
    _host->set_is_windows(true);
    _host->set_build_number(19045);
    _host->set_launch_error(0);
    _host->set_launch_hook({});
    _host->set_folder_restriction_error(0);
    _host->set_registry_value(LXSS + QStringLiteral("\\{0f3c-ubuntu}"), QStringLiteral("DistributionName"),
                              QStringLiteral("Ubuntu"));
}

QString SimulatedWindowsSetup::record(const QString& name) const {
    return QString::fromUtf8(read_bytes(_records + QLatin1Char('/') + name));
}

void SimulatedWindowsSetup::clear_records() {
    for (const QString& name : QDir(_records).entryList(QDir::Files)) {
        QFile::remove(_records + QLatin1Char('/') + name);
    }
}

QList<WslCall> SimulatedWindowsSetup::wsl_calls() const {
    QList<WslCall> calls;
    // Each "program=wsl.exe" line opens a call, "arg=" lines append in order and a "stdin=" line
    // replaces the stdin text. So "program=wsl.exe", "arg=-d", "arg=Ubuntu" gives one call with
    // args [-d, Ubuntu]. Lines before the first call are dropped.
    for (const QString& line : record(QStringLiteral("wsl.exe.log")).split(QLatin1Char('\n'))) {
        if (line == QLatin1String("program=wsl.exe")) {
            calls << WslCall();
        } else if (line.startsWith(QLatin1String("arg=")) && !calls.isEmpty()) {
            calls.last().args << line.mid(4);
        } else if (line.startsWith(QLatin1String("stdin=")) && !calls.isEmpty()) {
            calls.last().stdin_text = line.mid(6);
        }
    }
    return calls;
}

AppConfig SimulatedWindowsSetup::config() const {
    AppConfig config = AppConfig::defaults();
    config.hollowmark_root = _dir.filePath(QStringLiteral("hm"));
    config.wsl_distribution = QStringLiteral("Ubuntu");
    return config;
}

std::unique_ptr<WslDockerCompose>
SimulatedWindowsSetup::make_backend(AppConfig config, std::optional<ElevationIntervals> intervals) const {
    auto backend = std::make_unique<WslDockerCompose>(std::move(config), _host);
    if (intervals) {
        backend->_set_elevation_intervals(*intervals);
    }
    return backend;
}

void SimulatedWindowsSetup::make_distro(const QStringList& programs, const QStringList& state,
                                        const QStringList& plugins) {
    // Numbering the folder (distro-1, distro-2, ...) gives each call a fresh root, while earlier
    // ones stay on disk.
    _distro_root = _dir.filePath(QStringLiteral("distro-%1").arg(++_distros));
    for (const QString& folder : {QStringLiteral("bin"), QStringLiteral("state"), QStringLiteral("tmp")}) {
        QDir().mkpath(_distro_root + QLatin1Char('/') + folder);
    }
    // pgrep is installed even when the caller does not list it.
    for (const QString& program : programs + QStringList{QStringLiteral("pgrep")}) {
        // QVERIFY returns from this function on failure, so the later steps, including setting
        // FAKE_WSL_ROOT, are skipped.
        QVERIFY(install_fake_program(QStringLiteral("wsl-distro/") + program,
                                     _distro_root + QStringLiteral("/bin/") + program));
    }
    for (const QString& plugin : plugins) {
        // Each plugin path is appended directly to the root, so it must begin with "/". Every
        // plugin is the same fake compose program.
        QVERIFY(install_fake_program(QStringLiteral("wsl-distro/docker-compose"), _distro_root + plugin));
    }
    for (const QString& tool : {QStringLiteral("tail"), QStringLiteral("nohup")}) {
        QVERIFY(
            QFile::link(QStringLiteral("/usr/bin/") + tool, _distro_root + QStringLiteral("/bin/") + tool));
    }
    // sleep links to /bin/true, so the start probe's waits end at once.
    QVERIFY(QFile::link(QStringLiteral("/bin/true"), _distro_root + QStringLiteral("/bin/sleep")));
    for (const QString& file : state) {
        touch_state(file);
    }
    // The environment points at the new root only after it is fully laid out.
    _env.set("FAKE_WSL_ROOT", _distro_root);
}

QString SimulatedWindowsSetup::distro_file(const QString& relative) const {
    return QString::fromUtf8(read_bytes(_distro_root + QLatin1Char('/') + relative));
}

void SimulatedWindowsSetup::touch_state(const QString& name) const {
    write_bytes(_distro_root + QStringLiteral("/state/") + name, "");
}

QString SimulatedWindowsSetup::marker() const {
    // "host/C" is the simulated C: drive of the host created in set_up.
    return _dir.filePath(QStringLiteral("host/C/Hollowmark/Tarnis/Cache/prerequisites-ready"));
}

void SimulatedWindowsSetup::set_marker(bool present) const {
    if (present) {
        write_bytes(marker(), "ready\n");
    } else {
        QFile::remove(marker());
    }
}

QString SimulatedWindowsSetup::state_file() const {
    // Uses the base configuration's root, so the file lies under "hm" in the temporary folder.
    return config().hollowmark_root + QStringLiteral("/Tarnis/Cache/wsl-prerequisites-state.json");
}

} // namespace tarnis::test
