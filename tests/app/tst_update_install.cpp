// Installing an online release: the thinned download lines against a local server (with and
// without a size), the failures that leave nothing behind, the bookkeeping of installed versions
// in the runtime state, and the update check of a stack start in the window.

#include "app/download_progress_panel.h"
#include "app/main_window.h"
#include "app/online_update_install.h"
#include "backends/linux_docker_compose.h"
#include "config/constants.h"
#include "config/runtime_state.h"
#include "support/gui_support.h"
#include "support/http_test_server.h"
#include "support/local_updates.h"
#include "support/main_window_probe.h"
#include "support/pool_call.h"
#include "support/release_signing.h"
#include "support/scripted_backend.h"
#include "support/test_support.h"
#include "support/test_timing.h"
#include "support/zip_fixture.h"
#include "updates/version.h"

#include <QDir>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QtTest>

#include <mutex>

using namespace tarnis;
using namespace tarnis::test;

namespace {

// Placeholders {percent}, {done_mb} and {total_mb} are filled per reported chunk; the expected
// lines below show "?" for the percent and the total when the server sends no size.
const QString FORMAT = QStringLiteral("Download: {percent}% ({done_mb}/{total_mb} MB)");

// dump() with no indent gives a one-line text in the order the keys are stored, so the expected
// JSON literals must be written compactly and in that same key order.
QString compact(const OrderedJson& value) {
    return QString::fromStdString(value.dump());
}

// What the background step reported, read on the test's thread.
class Recorder {
public:
    // Called from the pool thread while the test thread may read, so every access goes through the
    // mutex.
    void line(const QString& text) {
        const std::lock_guard lock(_mutex);
        _lines << text;
    }
    // An unknown total is stored as -1, which progress_lines relies on to tell the unsized case
    // apart.
    void chunk(qint64 received, std::optional<qint64> total) {
        const std::lock_guard lock(_mutex);
        _chunks.append({received, total.value_or(-1)});
    }
    // Returns a copy taken under the lock, so the caller may iterate it without holding the mutex.
    QStringList lines() const {
        const std::lock_guard lock(_mutex);
        return _lines;
    }
    QList<std::pair<qint64, qint64>> chunks() const {
        const std::lock_guard lock(_mutex);
        return _chunks;
    }

private:
    // mutable so that the const readers can lock it.
    mutable std::mutex _mutex;
    QStringList _lines;
    QList<std::pair<qint64, qint64>> _chunks;
};

} // namespace

// One object serves every test function: _dir, _server and _package are set up once in
// initTestCase, while the window, the backend and the gate are rebuilt per test by make_window and
// cleanup.
class UpdateInstallTest : public QObject {
    Q_OBJECT

    ModalWatchdog _watchdog;
    // Holds the cache folder, the runtime state file, the host tree of the staging test and the
    // catalog written by serve_due_release.
    QTemporaryDir _dir;
    ScopedEnv _env;
    HttpTestServer _server;
    // Built once and served by several tests, so its size drives the expected "3.5/3.5 MB" lines.
    QByteArray _package;
    // Replaced by execute and by make_window; the tests read its recorded calls afterwards.
    std::shared_ptr<ScriptedBackend> _backend;
    std::unique_ptr<MainWindow> _window;
    // A shared_ptr, so the backend's answer lambda keeps its own copy alive even after cleanup
    // swaps in a new one. It starts with no permits, so acquire blocks until release_and_wait or
    // cleanup gives one.
    std::shared_ptr<QSemaphore> _gate = std::make_shared<QSemaphore>();

    // The folder the download lands in; failure tests require it to hold no file afterwards.
    QString updates_dir() const { return release_download_dir(); }
    QString state_path() const { return _dir.filePath(QStringLiteral("runtime_state.json")); }
    // Reads the file back from disk, so the tests see what the window actually persisted rather
    // than its in-memory state.
    OrderedJson state() const { return read_runtime_state_file(state_path()).state; }
    MainWindowProbe probe() const { return MainWindowProbe(*_window); }

    // Fixes the version at 1.5.0 and marks the manifest as verified, so only the URL and the
    // expected hash vary between tests.
    UpdateInfo release_at(const QString& target, const QString& hash) const {
        UpdateInfo release;
        release.version = QStringLiteral("1.5.0");
        release.release_zip_url = _server.url(target);
        release.release_zip_sha256 = hash;
        release.manifest_verified = true;
        return release;
    }

    // Runs the background step as the operation would, on the pool.
    CommandResult execute(const UpdateInfo& release, Recorder& recorder,
                          TransferCancellation* cancellation = nullptr, std::function<void()> on_chunk = {}) {
        // Builds the job the way the operation would; start_line is the first line the tests
        // expect from the recorder.
        OnlineUpdateJob job;
        job.release = release;
        job.start_line = QStringLiteral("start ") + release.release_zip_url;
        job.progress_format = FORMAT;
        DownloadObserver observer;
        // Records each chunk first, then runs the test's hook, which the cancellation row uses to
        // cancel right after the first chunk.
        observer.on_chunk = [&recorder, on_chunk](qint64 received, std::optional<qint64> total) {
            recorder.chunk(received, total);
            if (on_chunk) {
                on_chunk();
            }
        };
        // A fresh scripted backend per call, kept in _backend so the test can check afterwards
        // that only the package step, or nothing, reached it.
        auto backend = std::make_shared<ScriptedBackend>();
        _backend = backend;
        // on_pool runs the step on the pool and waits; an empty result is mapped to a "timed out"
        // failure below so the assertions fail with a message instead of crashing.
        const auto outcome = on_pool([&] {
            return execute_online_update(
                job, *backend, [&recorder](const QString& line) { recorder.line(line); }, cancellation,
                observer);
        });
        return outcome ? outcome->result : CommandResult::failure(QStringLiteral("timed out"));
    }

    // The backend is built from the same config and handed to the window through the factory, so
    // every operation the window runs is recorded and can be scripted.
    void make_window(const AppConfig& config) {
        _backend = std::make_shared<ScriptedBackend>(config);
        MainWindow::Options options;
        options.backend_factory = test::backend_factory_of(_backend);
        options.runtime_state_path = state_path();
        _window = std::make_unique<MainWindow>(config, options);
        // Forcing the installation state to "ready" and clearing busy makes the Start stack button
        // enabled, which start_stack checks before clicking.
        probe().installation_state() = QStringLiteral("ready");
        probe().set_busy(false);
    }

    // Clicks "Start stack"; the operation named `held` waits inside the backend until released,
    // so that the log view can be read before the refresh after the operation replaces it.
    void start_stack(const QString& held) {
        // The lambda copies the shared_ptr, so it still blocks on this test's semaphore after
        // cleanup has replaced _gate.
        auto gate = _gate;
        _backend->answer = [gate, held](const QString& operation, const OutputCallback&) {
            // A prefix match, so "apply_release_zip_update" also catches the call that carries the
            // package path.
            if (operation.startsWith(held)) {
                gate->acquire();
            }
            return CommandResult::success();
        };
        QPushButton* start = probe().main_buttons().value(QStringLiteral("stack_start"));
        QVERIFY(start && start->isEnabled());
        start->click();
        // Returns only once the held operation has been entered, so the caller knows the worker is
        // now blocked inside it.
        QTRY_VERIFY_WITH_TIMEOUT(!_backend->calls().filter(held).isEmpty(), scaled_ms(30000));
    }
    // One permit lets the held operation finish; the wait then covers the refresh that follows it.
    void release_and_wait() {
        _gate->release();
        QTRY_VERIFY_WITH_TIMEOUT(probe().active_workers().empty() && !probe().is_busy(), scaled_ms(30000));
    }

    QStringList operations() const { return _backend->operation_calls(); }

private Q_SLOTS:
    // Runs once before all tests; the server and the package serve every row.
    void initTestCase() {
        QVERIFY(_dir.isValid());
        // Moves the cache under _dir; init wipes that folder before each test, so a package
        // downloaded by one test is gone when the next checks the download folder.
        _env.set("XDG_CACHE_HOME", _dir.filePath(QStringLiteral("cache")));
        QVERIFY(_server.start());
        // Several chunks and an odd end, so that the last percent and the last chunk both show.
        _package = package_bytes(7 * DOWNLOAD_CHUNK_BYTES + 12345);
    }

    // Clears only the cache; the state file is removed in cleanup instead.
    void init() { QDir(_dir.filePath(QStringLiteral("cache"))).removeRecursively(); }

    // Ten permits free any operation still held by a failed test, so the workers can end before
    // the window is destroyed. A fresh semaphore follows, because leftover permits would let the
    // next test's held operation pass straight through.
    void cleanup() {
        _gate->release(10);
        TARNIS_TRY_VERIFY(!_window || probe().active_workers().empty());
        _window.reset();
        _gate = std::make_shared<QSemaphore>();
        _backend.reset();
        // Removes the state file so each test starts with no recorded state.
        QFile::remove(state_path());
        clear_preset_dialog_answers();
    }

    void progress_lines_data() {
        QTest::addColumn<bool>("announce_length");
        QTest::newRow("with Content-Length") << true;
        QTest::newRow("without Content-Length") << false;
    }
    void progress_lines() {
        QFETCH(bool, announce_length);
        HttpResponse response;
        response.body = _package;
        // Toggles the Content-Length header, which decides between a sized and an unsized
        // download.
        response.send_length = announce_length;
        _server.set_response(QStringLiteral("/Release.zip"), response);
        Recorder recorder;
        const CommandResult result =
            execute(release_at(QStringLiteral("/Release.zip"), sha256_hex(_package)), recorder);
        QVERIFY2(result.ok, qPrintable(result.stderr_text));

        const QList<std::pair<qint64, qint64>> chunks = recorder.chunks();
        // Seven full chunks plus a remainder of 12345 bytes give at least eight chunk reports.
        QVERIFY(chunks.size() >= 8);
        // The last report covers the whole body, so the final line shows the full size.
        QCOMPARE(chunks.last().first, qint64(_package.size()));
        QStringList lines = recorder.lines();
        // The start line comes first and is removed here, so the rest can be compared with the
        // rebuilt progress lines.
        QCOMPARE(lines.takeFirst(), QStringLiteral("start ") + _server.url(QStringLiteral("/Release.zip")));
        // The package went to the backend, nothing else ran.
        QCOMPARE(_backend->calls().size(), qsizetype(1));
        QVERIFY(_backend->calls().constFirst().startsWith(QStringLiteral("apply_release_zip_update ")));

        // Rebuilds the expected thinning from the recorded chunks: with a size, a line appears
        // when the whole percent changes or reaches 100; without one, every chunk gives a line.
        QStringList expected;
        qint64 last_percent = -1;
        for (const auto& [received, total] : chunks) {
            // Bytes to MiB with one decimal; for example 1572864 bytes give "1.5".
            const QString done = QString::number(static_cast<double>(received) / 1048576.0, 'f', 1);
            if (!announce_length) {
                QCOMPARE(total, qint64(-1));
                expected << QStringLiteral("Download: ?% (%1/? MB)").arg(done);
                continue;
            }
            // Integer division truncates; for example a third of the total gives 33, not 33.3.
            const qint64 percent = received * 100 / total;
            if (percent != last_percent || percent == 100) {
                expected << QStringLiteral("Download: %1% (%2/%3 MB)")
                                .arg(percent)
                                .arg(done, QString::number(static_cast<double>(total) / 1048576.0, 'f', 1));
                last_percent = percent;
            }
        }
        QCOMPARE(lines, expected);
        if (announce_length) {
            // One line per whole percent reached, far fewer than the chunks once they are small.
            QVERIFY(lines.last().startsWith(QStringLiteral("Download: 100% (3.5/3.5 MB)")));
            // removeDuplicates returns how many lines it dropped, so 0 means no percent line was
            // repeated.
            QCOMPARE(lines.removeDuplicates(), qsizetype(0));
        } else {
            // Without a total nothing is thinned, so there is exactly one line per chunk.
            QCOMPARE(lines.size(), chunks.size());
        }
    }

    void thinning_rules() {
        // A fresh object, so the first call has no previous percent to compare against.
        DownloadProgressLines lines(FORMAT);
        QCOMPARE(lines.line_for(0, 1000).value_or(QString()), QStringLiteral("Download: 0% (0.0/0.0 MB)"));
        // 9 of 1000 bytes is still 0%, which was already reported, so no line comes back.
        QVERIFY(!lines.line_for(9, 1000));
        // 10 of 1000 reaches 1%; 1000 bytes round to 0.0 MB.
        QCOMPARE(lines.line_for(10, 1000).value_or(QString()), QStringLiteral("Download: 1% (0.0/0.0 MB)"));
        QCOMPARE(lines.line_for(1000, 1000).value_or(QString()),
                 QStringLiteral("Download: 100% (0.0/0.0 MB)"));
        // A second report at 100% is not skipped.
        QVERIFY(lines.line_for(1000, 1000));
        DownloadProgressLines unsized(FORMAT);
        // 1572864 bytes with no total give "1.5" MB and "?" for both the percent and the total.
        QCOMPARE(unsized.line_for(3 * 1048576 / 2, std::nullopt).value_or(QString()),
                 QStringLiteral("Download: ?% (1.5/? MB)"));
        // With no total the same count again still yields a line.
        QVERIFY(unsized.line_for(3 * 1048576 / 2, std::nullopt));
    }

    void failed_downloads_leave_nothing_data() {
        QTest::addColumn<QString>("hash");
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("error");
        // A hash that differs from the package's, so the check after the download fails with exit
        // code 1.
        QTest::newRow("hash mismatch") << QString(64, QLatin1Char('0')) << false << 1
                                       << QStringLiteral("Release ZIP SHA256 verification failed.");
        // The correct hash, so only the cancellation can make this row fail.
        QTest::newRow("cancelled") << sha256_hex(_package) << true << COMMAND_CANCELLED_EXIT_CODE
                                   << TRANSFER_CANCELLED;
    }
    void failed_downloads_leave_nothing() {
        QFETCH(QString, hash);
        QFETCH(bool, cancel);
        QFETCH(int, code);
        QFETCH(QString, error);
        HttpResponse response;
        response.body = _package;
        _server.set_response(QStringLiteral("/Release.zip"), response);
        TransferCancellation cancellation;
        Recorder recorder;
        const CommandResult result =
            execute(release_at(QStringLiteral("/Release.zip"), hash), recorder, &cancellation, [&] {
                if (cancel) {
                    cancellation.cancel();
                }
            });
        QVERIFY(!result.ok);
        QCOMPARE(result.returncode, code);
        QCOMPARE(result.stderr_text, error);
        QCOMPARE(is_cancelled_result(result), cancel);
        // Neither failure reached the backend; the empty list means no apply call was made.
        QCOMPARE(_backend->calls(), QStringList());
        // Hidden and system files are listed too, so no partial or temporary download file may
        // stay behind.
        QCOMPARE(QDir(updates_dir()).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList());
    }

    // The package is hashed again right before it is staged and before its scripts are taken: one
    // changed on disk after the download's own check never reaches the deploy folder or runs.
    void package_changed_after_the_download_is_refused_data() {
        QTest::addColumn<QString>("changed_at");
        QTest::newRow("unchanged") << QString();
        QTest::newRow("changed after the download") << QStringLiteral("download");
        QTest::newRow("changed after staging") << QStringLiteral("staging");
    }
    void package_changed_after_the_download_is_refused() {
        QFETCH(QString, changed_at);
        const QString root = _dir.filePath(QStringLiteral("host"));
        // Starts each row from an empty host tree; QDir reports true when the folder is already
        // absent.
        QVERIFY(QDir(root).removeRecursively());
        AppConfig config = AppConfig::defaults();
        config.deploy_dir = root + QStringLiteral("/Tarnis-Deploy");
        config.scripts_dir = config.deploy_dir + QStringLiteral("/scripts");
        config.compose_project_dir = config.deploy_dir + QStringLiteral("/docker");
        config.release_zip_path = root + QStringLiteral("/bundled.zip");
        const QString source = _dir.filePath(QStringLiteral("changed-source.zip"));
        // The script touches update.ran next to itself, so the file's presence shows that the
        // script ran.
        QVERIFY(write_zip(source, {{QStringLiteral("Release/Tarnis-Deploy/docker/docker-compose.yml"), "services: {}\n"},
                                   {QStringLiteral("Release/Tarnis-Deploy/docker/.env"), "TARNIS_WEB_IMAGE_TAG=1.0.0\n"},
                                   {QStringLiteral("Release/Tarnis-Deploy/scripts/update.sh"),
                                    "#!/bin/sh\ntouch \"$(dirname \"$0\")/update.ran\"\n"}}));
        const QByteArray package = read_bytes(source);
        HttpResponse response;
        response.body = package;
        _server.set_response(QStringLiteral("/Changed.zip"), response);

        // Appends bytes to every downloaded zip, which changes its hash while its name stays the
        // same.
        const auto change_downloaded_package = [this] {
            for (const QFileInfo& file : QDir(updates_dir()).entryInfoList({QStringLiteral("*.zip")}, QDir::Files)) {
                QFile zip(file.filePath());
                if (zip.open(QIODevice::Append)) {
                    zip.write("appended after the download");
                }
            }
        };
        OnlineUpdateJob job;
        // The release documents may write the hash in upper case.
        job.release = release_at(QStringLiteral("/Changed.zip"), sha256_hex(package).toUpper());
        DownloadObserver observer;
        if (changed_at == QLatin1String("download")) {
            // Changes the file right after the download ends, before anything is staged.
            observer.on_end = change_downloaded_package;
        }
        const OutputCallback progress = [&](const QString& line) {
            // Changes the file once the line about updated deploy files appears, that is after
            // staging and before the scripts run.
            if (changed_at == QLatin1String("staging") && line.startsWith(QStringLiteral("Deploy-Dateien aktualisiert"))) {
                change_downloaded_package();
            }
        };
        // The real backend, so files are actually copied and the script actually runs.
        LinuxDockerCompose backend(config);
        const auto outcome = on_pool([&] { return execute_online_update(job, backend, progress, nullptr, observer); });
        QVERIFY(outcome);
        const CommandResult& result = outcome->result;
        const bool script_ran = QFileInfo::exists(config.scripts_dir + QStringLiteral("/update.ran"));
        if (changed_at.isEmpty()) {
            QVERIFY2(result.ok, qPrintable(result.stderr_text));
            QVERIFY(script_ran);
            return;
        }
        QVERIFY(!result.ok);
        QVERIFY2(result.stderr_text.contains(QStringLiteral("nicht mehr das geprüfte Paket")) &&
                     result.stderr_text.contains(QStringLiteral("Release ZIP SHA256 verification failed.")),
                 qPrintable(result.stderr_text));
        QVERIFY(!script_ran);
        // Only the row changed after the download reaches nothing in the deploy tree; in the
        // staging row the files were already copied.
        if (changed_at == QLatin1String("download")) {
            QVERIFY(!QFileInfo::exists(config.compose_project_dir + QStringLiteral("/docker-compose.yml")));
        }
    }

    void bookkeeping_data() {
        QTest::addColumn<bool>("components");
        QTest::addColumn<bool>("staged");
        QTest::addColumn<QString>("versions");
        QTest::addColumn<QString>("product_releases");
        QTest::addColumn<QString>("rest");
        // The state before the update, with manager, remote-agent and remote-gateway at the
        // configured 0.9.5.
        const QString before_versions = QStringLiteral(
            R"({"api":"1.4.0","ingestion":"1.3.2","manager":"0.9.5","remote-agent":"0.9.5","remote-gateway":"0.9.5","web":"1.4.1"})");
        // Web takes the component's 1.5.2 rather than the release's 1.5.0, api stays at its pin of
        // 1.4.0, and the new remoteapp is added. In the product releases web takes its 1.5.1 and
        // remoteapp falls back to the release's 1.5.0. The stale skip keys, the pending marker and
        // installed_version are dropped.
        QTest::newRow("components: the pin, not the release's version")
            << true << false
            << QStringLiteral(
                   R"({"api":"1.4.0","ingestion":"1.3.2","manager":"0.9.5","remote-agent":"0.9.5","remote-gateway":"0.9.5","remoteapp":"2.0.0","web":"1.5.2"})")
            << QStringLiteral(R"({"api":"1.4.0","manager":"0.9.5","remoteapp":"1.5.0","web":"1.5.1"})")
            << QStringLiteral(R"({"language":"de","skipped_component_update_identity":"other"})");
        // With the manager staged, the component versions and product releases stay as they were.
        // The pending marker is set to the release's identity and the pending manager version to
        // 1.0.0, while the skipped manager version and its reminder are cleared.
        QTest::newRow("manager staged with components due after it")
            << false << true << before_versions << QStringLiteral(R"({"manager":"0.9.5","web":"1.4.0"})")
            << QStringLiteral(
                   R"({"language":"de","skipped_component_update_version":"1.5.0","skipped_component_update_identity":"other","skipped_update_key":"x","pending_component_update_after_manager":"{identity}","pending_manager_update_version":"1.0.0"})");
    }
    void bookkeeping() {
        QFETCH(bool, components);
        QFETCH(bool, staged);
        QFETCH(QString, versions);
        QFETCH(QString, product_releases);
        QFETCH(QString, rest);
        UpdateInfo release;
        release.version = QStringLiteral("1.5.0");
        release.component_versions = {{QStringLiteral("manager"), QStringLiteral("1.0.0")},
                                      {QStringLiteral("api"), QStringLiteral("1.5.0")},
                                      {QStringLiteral("ingestion"), QStringLiteral("1.3.2")},
                                      {QStringLiteral("web"), QStringLiteral("1.5.2")},
                                      {QStringLiteral("remoteapp"), QStringLiteral("2.0.0")}};
        ComponentReleaseInfo web;
        web.changed = true;
        web.product_release_version = QStringLiteral("1.5.1");
        ComponentReleaseInfo api;
        api.changed = true;
        ComponentReleaseInfo remoteapp;
        remoteapp.changed = true;
        release.component_releases = {{QStringLiteral("web"), web},
                                      {QStringLiteral("api"), api},
                                      {QStringLiteral("remoteapp"), remoteapp},
                                      {QStringLiteral("ingestion"), ComponentReleaseInfo{}}};
        // Five configured image tags at 0.9.5, used when no installed version is known for a
        // component.
        QMap<QString, QString> configured;
        for (const QString& key : {QStringLiteral("api"), QStringLiteral("ingestion"), QStringLiteral("web"),
                                   QStringLiteral("remote-agent"), QStringLiteral("remote-gateway")}) {
            configured.insert(key, QStringLiteral("0.9.5"));
        }
        // Every configured component follows "latest" except api, which is pinned to 1.4.0.
        QMap<QString, QString> pins;
        for (const QString& key : configured.keys()) {
            pins.insert(key, QStringLiteral("latest"));
        }
        pins.insert(QStringLiteral("api"), QStringLiteral("1.4.0"));
        const InstalledVersions installed =
            installed_versions(QStringLiteral("0.9.5"), configured,
                               {{QStringLiteral("api"), QStringLiteral("1.4.0")},
                                {QStringLiteral("ingestion"), QStringLiteral("1.3.2")},
                                {QStringLiteral("web"), QStringLiteral("1.4.1")}},
                               {{QStringLiteral("web"), QStringLiteral("1.4.0")}}, pins);

        // Holds the stale keys that each row expects to be dropped or kept.
        OrderedJson state = OrderedJson::parse(
            R"({"language":"de","installed_version":"0.1","skipped_component_update_version":"1.5.0",
                "skipped_component_update_identity":"other","skipped_update_key":"x",
                "skipped_manager_update_version":"1.0.0","pending_manager_update_reminder_version":"1.0.0",
                "pending_component_update_after_manager":"old"})");
        record_installed_release(state, release, installed, components, staged);
        QCOMPARE(compact(state[runtime_key::INSTALLED_COMPONENT_VERSIONS]), versions);
        QCOMPARE(compact(state[runtime_key::INSTALLED_COMPONENT_PRODUCT_RELEASES]), product_releases);
        state.erase(runtime_key::INSTALLED_COMPONENT_VERSIONS);
        state.erase(runtime_key::INSTALLED_COMPONENT_PRODUCT_RELEASES);
        // In the unstaged row the reminder key is erased without being checked; only the skipped
        // manager version is asserted to survive.
        if (!staged) {
            // Left alone when no manager update was staged.
            QCOMPARE(json_to_qstring(state[runtime_key::SKIPPED_MANAGER_UPDATE_VERSION]),
                     QStringLiteral("1.0.0"));
            state.erase(runtime_key::SKIPPED_MANAGER_UPDATE_VERSION);
            state.erase(runtime_key::PENDING_MANAGER_UPDATE_REMINDER_VERSION);
        }
        // The placeholder stands for update_identity of this release, which is known only at run
        // time.
        QCOMPARE(compact(state),
                 QString(rest).replace(QStringLiteral("{identity}"), update_identity(release)));
    }

    // A release that names an older component than the one installed (api 2.12.1 installed, the
    // release's api 2.5.0) leaves that component's recorded version and product release alone.
    void bookkeeping_keeps_a_newer_installed_component() {
        UpdateInfo release;
        release.version = QStringLiteral("1.6.0");
        release.component_versions = {{QStringLiteral("api"), QStringLiteral("2.5.0")},
                                      {QStringLiteral("web"), QStringLiteral("1.6.0")}};
        ComponentReleaseInfo changed;
        changed.changed = true;
        release.component_releases = {{QStringLiteral("api"), changed}, {QStringLiteral("web"), changed}};
        QMap<QString, QString> pins;
        for (const QString& key : {QStringLiteral("api"), QStringLiteral("ingestion"), QStringLiteral("web"),
                                   QStringLiteral("remote-agent"), QStringLiteral("remote-gateway")}) {
            pins.insert(key, QStringLiteral("latest"));
        }
        // Installed api 2.12.1 is newer than the release's 2.5.0, and its product release 1.5.0 is
        // recorded alongside it.
        const InstalledVersions installed = installed_versions(
            QStringLiteral("0.9.5"), {},
            {{QStringLiteral("api"), QStringLiteral("2.12.1")}, {QStringLiteral("web"), QStringLiteral("1.5.0")}},
            {{QStringLiteral("api"), QStringLiteral("1.5.0")}}, pins);
        OrderedJson state = OrderedJson::object();
        record_installed_release(state, release, installed, true, false);
        QCOMPARE(compact(state[runtime_key::INSTALLED_COMPONENT_VERSIONS]),
                 QStringLiteral(R"({"api":"2.12.1","manager":"0.9.5","web":"1.6.0"})"));
        QCOMPARE(compact(state[runtime_key::INSTALLED_COMPONENT_PRODUCT_RELEASES]),
                 QStringLiteral(R"({"api":"1.5.0","manager":"0.9.5","web":"1.6.0"})"));
    }

    void progress_panel_shows_every_chunk() {
        DownloadProgressPanel panel(
            [](const QString& key, const TrArgs& args) { return tr_text(QStringLiteral("en"), key, args); });
        // The panel stays hidden until the first progress report arrives.
        QVERIFY(panel.isHidden());
        panel.show_progress(1536, 4096);
        QVERIFY(!panel.isHidden());
        // 1536 of 4096 is 37.5%, shown truncated as "37%".
        QCOMPARE(panel.bar()->format(), QStringLiteral("37%"));
        QVERIFY2(panel.text_label()->text().startsWith(QStringLiteral("1.5 KB of 4.0 KB (37%) at ")),
                 qPrintable(panel.text_label()->text()));
        panel.show_progress(1600, 4096);
        // The bar counts in thousandths, so 1600 of 4096 gives 390.
        QCOMPARE(panel.bar()->value(), 1600 * 1000 / 4096);
        panel.show_progress(512, -1);
        // An unknown total turns the bar into a busy indicator by setting its maximum to 0.
        QCOMPARE(panel.bar()->maximum(), 0); // busy
        QVERIFY2(panel.text_label()->text().startsWith(QStringLiteral("512 B received at ")),
                 qPrintable(panel.text_label()->text()));
        panel.end();
        QVERIFY(panel.isHidden());

        // add takes a time in ms and the total bytes so far.
        TransferRateMeter meter;
        meter.add(0, 0);
        // A single sample cannot give a rate.
        QVERIFY(!meter.bytes_per_second());
        meter.add(1000, 1048576);
        // 1 MiB received over 1000 ms gives 1048576 bytes per second.
        QCOMPARE(*meter.bytes_per_second(), 1048576.0);
        meter.add(5000, 2 * 1048576);
        // Only the last seconds count: 1 MiB in the 4 s since the previous sample.
        QCOMPARE(*meter.bytes_per_second(), 1048576.0 / 4);
        // Below 1024 the size is shown in bytes; 5.5 MiB is shown as "5.5 MB".
        QCOMPARE(format_transfer_bytes(1023), QStringLiteral("1023 B"));
        QCOMPARE(format_transfer_bytes(5 * 1048576 + 1048576 / 2), QStringLiteral("5.5 MB"));
    }

    void refusals_before_any_download_data() {
        QTest::addColumn<bool>("newer_manager");
        QTest::addColumn<bool>("ask_manager"); // "Update Manager" pressed
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<int>("answer");
        const auto through_package = [](const QString& version) {
            return QStringLiteral(
                       "On Linux, Tarnis Manager is updated through its Debian package tarnis-manager, "
                       "not from within the Manager. Install version %1 with the system's package "
                       "manager, for example: sudo apt install ./tarnis-manager_%1-1_*.deb\n\n"
                       "Nothing was changed.")
                .arg(version);
        };
        // A manager newer than the running one leads only to the package instructions, with 9.0.0
        // named in them.
        QTest::newRow("newer manager on Linux")
            << true << false << "/Release.zip" << through_package(QStringLiteral("9.0.0"))
            << int(QMessageBox::Ok);
        // The offer's "Update Manager" on Linux never downloads, replaces or reports a manager, even
        // where the release's manager is the running one.
        QTest::newRow("Update Manager on Linux, same manager")
            << false << true << "/Release.zip" << through_package(APP_VERSION) << int(QMessageBox::Ok);
        // An empty target clears the URL, so the refusal names the missing package for 1.5.0.
        QTest::newRow("no package") << false << false << ""
                                    << "No release ZIP is configured for version 1.5.0."
                                    << int(QMessageBox::Ok);
        // Cancelling the backup question stops the install before any request is made.
        QTest::newRow("backup question cancelled")
            << false << false << "/Release.zip"
            << "Create a backup before the update?" << int(QMessageBox::Cancel);
    }
    void refusals_before_any_download() {
        QFETCH(bool, newer_manager);
        QFETCH(bool, ask_manager);
        QFETCH(QString, target);
        QFETCH(QString, shown);
        QFETCH(int, answer);
        make_window(with_local_update_server(AppConfig::defaults()));
        UpdateInfo release = release_at(target, sha256_hex(_package));
        // release_at always builds a URL, so the no-package row clears it here.
        if (target.isEmpty()) {
            release.release_zip_url.clear();
        }
        // Decides whether the release's manager is newer than the running one.
        release.component_versions.insert(QStringLiteral("manager"),
                                          newer_manager ? QStringLiteral("9.0.0") : APP_VERSION);
        OnlineInstallOptions options;
        if (ask_manager) {
            options.update_manager = true;
        }
        QStringList texts;
        // Answers every dialog with the row's button and keeps its text, so the test can check
        // that exactly one dialog was shown.
        DialogAnswerer answerer([&](QWidget* dialog) {
            texts << dialog_text(dialog);
            press(dialog, static_cast<QMessageBox::StandardButton>(answer));
        });
        // The request count and the state file bytes are captured before the install, so the
        // checks after it prove that nothing was downloaded or written.
        const qsizetype requests = _server.requests().size();
        const QByteArray state_before = read_bytes(state_path());
        probe().install_online_update(release, options);
        QCOMPARE(texts, QStringList{shown});
        QVERIFY(!probe().is_busy());
        QCOMPARE(_server.requests().size(), requests);
        QCOMPARE(read_bytes(state_path()), state_before);
    }

    // The bar mid-download: percent and bytes with a known size, a busy bar without one; Cancel
    // stops the download, and neither a file nor a record of it stays behind.
    void cancel_during_the_download_data() {
        QTest::addColumn<bool>("sized");
        QTest::newRow("known size") << true;
        QTest::newRow("unknown size") << false;
    }
    void cancel_during_the_download() {
        QFETCH(bool, sized);
        HttpResponse response;
        if (sized) {
            // Sends 4000 bytes slowly at a drip interval of 5 ms, so a known size stays in
            // progress long enough to be seen and cancelled.
            response.mode = HttpResponse::Body::Drip;
            response.body = QByteArray(4000, 'x');
            response.drip_interval_ms = 5;
        } else {
            // A body that never ends, so the size stays unknown and only a cancel can stop the
            // download.
            response.mode = HttpResponse::Body::Endless;
        }
        _server.set_response(QStringLiteral("/slow.zip"), response);
        make_window(with_local_update_server(AppConfig::defaults()));
        _window->resize(960, 780);
        _window->show();
        QVERIFY(QTest::qWaitForWindowExposed(_window.get()));
        // A known state file content, so the last check proves that the cancelled install wrote
        // nothing to it.
        write_bytes(state_path(), R"({"language": "en"})");
        OnlineInstallOptions options;
        options.update_manager = false;
        // Presets the backup choice, so the install starts straight away.
        options.forced_backup = UpdateBackupChoice{};
        // The hash is never compared, because the download is cancelled before it ends.
        probe().install_online_update(release_at(QStringLiteral("/slow.zip"), QString(64, QLatin1Char('a'))),
                                      options);
        QVERIFY(probe().is_busy());

        auto* panel = _window->findChild<DownloadProgressPanel*>(QStringLiteral("download_progress"));
        QVERIFY(panel);
        if (sized) {
            // The bar counts in thousandths, so 50 means at least 5% has arrived; 4000 bytes are
            // shown as 3.9 KB.
            QTRY_VERIFY_WITH_TIMEOUT(panel->isVisible() && panel->bar()->value() >= 50, scaled_ms(10000));
            QVERIFY2(panel->text_label()->text().contains(QStringLiteral(" of 3.9 KB (")),
                     qPrintable(panel->text_label()->text()));
            QVERIFY(panel->bar()->format().endsWith(QLatin1Char('%')));
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(panel->isVisible() &&
                                         panel->text_label()->text().contains(QStringLiteral("MB received")),
                                     scaled_ms(10000));
            QCOMPARE(panel->bar()->maximum(), 0);
        }
        // Saves a picture of the bar only when the variable names a folder.
        if (const QString folder = qEnvironmentVariable("TARNIS_SCREENSHOT_DIR"); !folder.isEmpty()) {
            _window->grab().save(
                QDir(folder).filePath(QStringLiteral("download-progress-%1.png")
                                          .arg(sized ? QStringLiteral("sized") : QStringLiteral("unsized"))));
        }
        // Cancel must end the worker, hide the panel and leave neither a file nor a state change.
        probe().cancel_button()->click();
        QTRY_VERIFY_WITH_TIMEOUT(probe().active_workers().empty() && !probe().is_busy(), scaled_ms(10000));
        QVERIFY(panel->isHidden());
        QCOMPARE(_backend->calls().filter(QStringLiteral("apply_release_zip_update")), QStringList());
        QCOMPARE(QDir(updates_dir()).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList());
        QCOMPARE(read_bytes(state_path()), QByteArray(R"({"language": "en"})"));
    }

    void stack_start_with_unreachable_server_starts_plainly() {
        // The default configuration serves no catalog, so the version check fails.
        make_window(with_local_update_server(AppConfig::defaults()));
        // Holds "up", so the log can be read before the refresh after the operation replaces it.
        start_stack(QStringLiteral("up"));
        QVERIFY(probe().is_busy());
        // The failed check is only logged; the start goes on.
        QCOMPARE(probe().log_view()->lines_oldest_first().last(),
                 QStringLiteral("The version information could not be loaded.\n\n"
                                "Signed release catalog is empty or unavailable."));
        release_and_wait();
        // Only the prerequisite check and "up" ran, with no install attempt.
        QCOMPARE(operations(), (QStringList{"check_prerequisites", "up"}));
        // The start still records the stack as the autostart target.
        QCOMPARE(compact(state()[runtime_key::AUTOSTART_TARGET]), QStringLiteral(R"({"mode":"stack"})"));
    }

    // Serves a signed catalog with release 1.5.0, whose web component is newer than the installed
    // one, and its package; the configuration that points at it pins api to 1.4.0.
    AppConfig serve_due_release() {
        // The manager version is the running one, so no manager update is due; api, ingestion and
        // web are all listed at 1.5.0.
        const QByteArray catalog = QStringLiteral(R"({"releases": [{"version": "1.5.0", "channel": "beta",
                 "releaseZip": "packages/Tarnis-Release-1.5.0.zip",
                 "artifactHashes": {"releaseZipSha256": "%1"},
                 "managerVersion": "%2",
                 "componentVersions": {"api": "1.5.0", "ingestion": "1.5.0", "web": "1.5.0"}}]})")
                                       .arg(sha256_hex(_package), APP_VERSION)
                                       .toUtf8();
        const QString catalog_path = _dir.filePath(QStringLiteral("releases.json"));
        write_bytes(catalog_path, catalog);
        QString error;
        // Without a signature the catalog is refused, so the later checks fail; the warning shows
        // why.
        const QByteArray signature = sign_with_tool(catalog_path, &error);
        if (signature.isEmpty()) {
            qWarning("signing failed: %s", qPrintable(error));
        }
        HttpResponse document;
        document.body = catalog;
        _server.set_response(QStringLiteral("/releases.json"), document);
        document.body = signature;
        _server.set_response(QStringLiteral("/releases.json.sig"), document);
        document.body = _package;
        _server.set_response(QStringLiteral("/packages/Tarnis-Release-1.5.0.zip"), document);
        // The configuration points the update source at the local server root.
        AppConfig config = with_local_update_server(AppConfig::defaults(), _server.url(QString()));
        // The pin keeps api at 1.4.0 even though the catalog offers 1.5.0.
        config.stack_image_tags[QStringLiteral("api")] = QStringLiteral("1.4.0");
        return config;
    }

    void stack_start_installs_a_due_update_first() {
        make_window(serve_due_release());
        // Holds the apply step, so the download lines can be read in the log before the refresh.
        start_stack(QStringLiteral("apply_release_zip_update"));
        TARNIS_TRY_VERIFY(
            probe().log_view()->toPlainText().contains(QStringLiteral("Download: 100% (3.5/3.5 MB)")));
        // The progress panel hides again once the download has ended.
        TARNIS_TRY_VERIFY(_window->findChild<QWidget*>(QStringLiteral("download_progress"))->isHidden());
        release_and_wait();
        const QStringList ran = operations();
        QCOMPARE(ran.size(), qsizetype(2));
        QCOMPARE(ran.at(0), QStringLiteral("check_prerequisites"));
        // The apply step receives the downloaded package by its path in the download folder.
        QCOMPARE(ran.at(1), QStringLiteral("apply_release_zip_update ") + updates_dir() +
                                QStringLiteral("/Tarnis-Release-1.5.0.zip"));
        const OrderedJson recorded = state();
        QCOMPARE(compact(recorded[runtime_key::AUTOSTART_TARGET]), QStringLiteral(R"({"mode":"stack"})"));
        const OrderedJson versions = recorded[runtime_key::INSTALLED_COMPONENT_VERSIONS];
        QCOMPARE(json_to_qstring(versions["web"]), QStringLiteral("1.5.0"));
        QCOMPARE(json_to_qstring(versions["ingestion"]), QStringLiteral("1.5.0"));
        // Api keeps its pinned 1.4.0 even though the catalog names 1.5.0.
        QCOMPARE(json_to_qstring(versions["api"]), QStringLiteral("1.4.0"));
        QCOMPARE(json_to_qstring(versions["manager"]), APP_VERSION);
        // A manager equal to the running one leaves no pending manager update behind.
        QVERIFY(!recorded.contains(runtime_key::PENDING_MANAGER_UPDATE_VERSION));
    }

    // A release that cannot be installed (its images cannot be pulled) never blocks the start:
    // the user hears once why, the installed version starts, and the next start does not try the
    // same release again.
    void stack_start_is_not_blocked_by_a_failing_update() {
        make_window(serve_due_release());
        QStringList dialogs;
        DialogAnswerer answerer([&](QWidget* dialog) {
            dialogs << dialog_text(dialog);
            press(dialog, QMessageBox::Ok);
        });
        // Only the apply step fails; every other operation succeeds.
        _backend->answer = [](const QString& operation, const OutputCallback&) {
            return operation.startsWith(QLatin1String("apply_release_zip_update"))
                       ? CommandResult{false, QString(), QStringLiteral("Die Images konnten nicht heruntergeladen werden."), 1}
                       : CommandResult::success();
        };
        QPushButton* start = probe().main_buttons().value(QStringLiteral("stack_start"));
        start->click();
        // "up" still runs after the failed update.
        QTRY_VERIFY_WITH_TIMEOUT(operations().contains(QStringLiteral("up")), scaled_ms(30000));
        QTRY_VERIFY_WITH_TIMEOUT(probe().active_workers().empty() && !probe().is_busy(), scaled_ms(30000));
        QCOMPARE(dialogs.size(), 1);
        QVERIFY2(dialogs.first().contains(QStringLiteral("Die Images konnten nicht heruntergeladen werden.")),
                 qPrintable(dialogs.first()));
        // The failed release is recorded, so later starts skip it.
        QCOMPARE(json_to_qstring(state()[runtime_key::STACK_START_FAILED_RELEASE]), QStringLiteral("1.5.0"));
        QCOMPARE(compact(state()[runtime_key::AUTOSTART_TARGET]), QStringLiteral(R"({"mode":"stack"})"));

        const qsizetype applied = operations().filter(QStringLiteral("apply_release_zip_update")).size();
        QCOMPARE(applied, qsizetype(1));
        // The second start must run "up" again without a new apply step and without a second
        // dialog.
        start->click();
        QTRY_VERIFY_WITH_TIMEOUT(operations().count(QStringLiteral("up")) == 2, scaled_ms(30000));
        QTRY_VERIFY_WITH_TIMEOUT(probe().active_workers().empty() && !probe().is_busy(), scaled_ms(30000));
        QCOMPARE(operations().filter(QStringLiteral("apply_release_zip_update")).size(), applied);
        QCOMPARE(dialogs.size(), 1);
    }
};

QTEST_MAIN(UpdateInstallTest)
#include "tst_update_install.moc"
