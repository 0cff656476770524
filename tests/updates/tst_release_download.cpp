/*
 * Tests download_release_zip against a local HTTP test server, with XDG_CACHE_HOME pointed into a
 * temporary folder so the updates folder is created inside it. initTestCase creates the temporary
 * folder, the server and a generated package once, and every test shares them. Each case starts a
 * download, mostly on the thread pool through on_pool. It then checks the final path, the bytes on
 * disk, any leftover .part file, the folder's permissions, the progress reports and the error
 * text. Data functions register the server responses that their test rows fetch. The last test
 * pins how _safe_release_version turns a version into a file-name part.
 */
#include "support/http_test_server.h"
#include "support/pool_call.h"
#include "support/test_support.h"
#include "support/test_timing.h"
#include "updates/release_download.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <atomic>
#include <mutex>

using namespace tarnis;
using namespace tarnis::test;

namespace {

using Body = HttpResponse::Body;

// One progress report as the download delivered it; total stays empty when the server sent no
// Content-Length, as downloads_and_verifies expects.
struct ProgressCall {
    qint64 received = 0;
    std::optional<qint64> total;
};

// Progress calls arrive on the download's thread and are read on the test's thread.
class ProgressLog {
public:
    void add(qint64 received, std::optional<qint64> total) {
        const std::lock_guard lock(_mutex);
        _calls.append({received, total});
    }
    // Returns a copy made under the lock, so the caller can iterate without holding the mutex.
    QList<ProgressCall> calls() const {
        const std::lock_guard lock(_mutex);
        return _calls;
    }

private:
    mutable std::mutex _mutex;
    QList<ProgressCall> _calls;
};

// Only the body is set; every other field, such as status and whether Content-Length is sent,
// keeps HttpResponse's defaults.
HttpResponse whole(const QByteArray& body) {
    HttpResponse response;
    response.body = body;
    return response;
}

} // namespace

class ReleaseDownloadTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Setting XDG_CACHE_HOME before any download makes updates_dir() below the real target.
    void initTestCase() {
        QVERIFY(_dir.isValid());
        _env.set("XDG_CACHE_HOME", _dir.filePath("cache"));
        QVERIFY(_server.start());
        // Makes the package one and a half chunks plus 17 bytes: more than one chunk and not a
        // multiple of one. Progress therefore needs at least two calls, and the last chunk is
        // partial.
        _package = package_bytes(3 * DOWNLOAD_CHUNK_BYTES / 2 + 17);
        _server.set_response("/Release.zip", whole(_package));
    }

    // Each test and data row starts with no cache folder, so the file lists and permission checks
    // never see what an earlier case left.
    void init() { QDir(_dir.filePath("cache")).removeRecursively(); }

    void downloads_and_verifies_data() {
        QTest::addColumn<bool>("announce_length");
        QTest::addColumn<bool>("redirected");
        QTest::newRow("with Content-Length") << true << false;
        QTest::newRow("without Content-Length") << false << false;
        QTest::newRow("through a redirect") << true << true;
    }
    void downloads_and_verifies() {
        QFETCH(bool, announce_length);
        QFETCH(bool, redirected);
        // With send_length false the same bytes are served without Content-Length, which makes
        // each progress total empty.
        HttpResponse response = whole(_package);
        response.send_length = announce_length;
        _server.set_response("/files/Release.zip", response);
        HttpResponse moved;
        moved.status = 302;
        moved.reason = "Found";
        // A relative Location; the download must resolve it against the server to reach
        // /files/Release.zip.
        moved.headers.append(std::pair<QByteArray, QByteArray>("Location", "/files/Release.zip"));
        _server.set_response("/moved.zip", moved);

        const UpdateInfo release =
            verified_release(redirected ? "/moved.zip" : "/files/Release.zip", "1.4.0 (hotfix)/x");
        ProgressLog log;
        const DownloadResult result = download(release, &log);
        QVERIFY2(result.ok, qPrintable(result.error));
        QCOMPARE(result.path, updates_dir() + "/Tarnis-Release-1.4.0-hotfix-x.zip");
        QCOMPARE(read_bytes(result.path), _package);
        // After success the partial file has been renamed away, not copied.
        QVERIFY(!QFileInfo::exists(result.path + ".part"));
        // The mask 0x7077 keeps Qt's owner, group and other bits and drops the user bits, which
        // depend on who runs the test. The result must be owner read, write and execute only, as
        // mode 0700.
        QCOMPARE(QFileInfo(updates_dir()).permissions() & 0x7077,
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // After a redirect, last_header reads the final request for /files/Release.zip, so the
        // headers are checked on the request that fetched the package.
        QCOMPARE(_server.last_header("User-Agent"), QByteArray("TarnisManager-Updater"));
        QVERIFY(_server.last_header("Accept").isEmpty());

        // One call per chunk of at most 512 KiB, counting up to the whole package.
        const QList<ProgressCall> calls = log.calls();
        QVERIFY(calls.size() >= 2);
        qint64 previous = 0;
        for (const ProgressCall& call : calls) {
            // Counts must rise strictly, by at most one chunk each time.
            QVERIFY(call.received > previous && call.received - previous <= DOWNLOAD_CHUNK_BYTES);
            previous = call.received;
            QCOMPARE(call.total, announce_length ? std::optional<qint64>(_package.size()) : std::nullopt);
        }
        // The last report equals the whole package, so no bytes went unreported.
        QCOMPARE(previous, _package.size());
    }

    // Whatever goes wrong, the partial file is gone and a package downloaded before stays as it was.
    void failures_leave_no_partial_file_data() {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("hash");
        QTest::addColumn<qint64>("max_bytes");
        QTest::addColumn<QString>("error_part");
        // The connection is cut five bytes after the first chunk. With Content-Length, the error
        // names the announced total.
        HttpResponse dropped = whole(_package);
        dropped.drop_after = DOWNLOAD_CHUNK_BYTES + 5;
        HttpResponse dropped_unannounced = dropped;
        // Without Content-Length the cut body looks complete, so only the hash comparison catches
        // it (row "body cut short without length").
        dropped_unannounced.send_length = false;
        HttpResponse endless;
        endless.mode = Body::Endless;
        HttpResponse endless_huge = endless;
        // Announces 2^50 bytes, far beyond MAX_RELEASE_ZIP_BYTES, while the body itself never
        // ends.
        endless_huge.declared_length = 1LL << 50;
        _server.set_response("/dropped.zip", dropped);
        _server.set_response("/dropped-unannounced.zip", dropped_unannounced);
        _server.set_response("/endless.zip", endless);
        _server.set_response("/endless-huge.zip", endless_huge);
        const QString right = sha256_hex(_package);
        QTest::newRow("hash mismatch")
            << "/Release.zip" << sha256_hex("other") << MAX_RELEASE_ZIP_BYTES << RELEASE_SHA256_MISMATCH;
        // An upper-case digest of other bytes still ends in the mismatch error, not a different
        // error.
        QTest::newRow("hash of a different case still checked")
            << "/Release.zip" << sha256_hex("other").toUpper() << MAX_RELEASE_ZIP_BYTES
            << RELEASE_SHA256_MISMATCH;
        QTest::newRow("connection dropped mid-body") << "/dropped.zip" << right << MAX_RELEASE_ZIP_BYTES
                                                     << QString("of %1 bytes").arg(_package.size());
        QTest::newRow("body cut short without length")
            << "/dropped-unannounced.zip" << right << MAX_RELEASE_ZIP_BYTES << RELEASE_SHA256_MISMATCH;
        // No response is registered for /missing.zip, so the server's reason phrase appears in the
        // error.
        QTest::newRow("not found") << "/missing.zip" << right << MAX_RELEASE_ZIP_BYTES << "Not Found";
        // The cap is lowered to two chunks, so the endless body fails after a bounded read.
        QTest::newRow("endless body")
            << "/endless.zip" << right << qint64(2 * DOWNLOAD_CHUNK_BYTES) << "larger than";
        QTest::newRow("announced beyond the cap")
            << "/endless-huge.zip" << right << MAX_RELEASE_ZIP_BYTES << "larger than";
    }
    void failures_leave_no_partial_file() {
        QFETCH(QString, target);
        QFETCH(QString, hash);
        QFETCH(qint64, max_bytes);
        QFETCH(QString, error_part);
        UpdateInfo release = verified_release(target, "1.4.0");
        release.release_zip_sha256 = hash;
        const QString final_path = updates_dir() + "/Tarnis-Release-1.4.0.zip";
        // _prepare_download_dir returns an empty string on success; the folder must exist before
        // an older package can be written into it.
        QCOMPARE(_prepare_download_dir(updates_dir()), QString());
        // A package from before, at the very path the failing download would produce, which must
        // survive unchanged.
        write_bytes(final_path, "the package of yesterday");

        // The timeout is 5 and there is no progress callback; outcome is empty if the pool call
        // gives no answer.
        const auto outcome =
            on_pool([=] { return download_release_zip(release, {}, 5, nullptr, max_bytes); });
        QVERIFY(outcome);
        const DownloadResult& result = outcome->result;
        QVERIFY(!result.ok);
        QVERIFY(!result.cancelled);
        QVERIFY(result.path.isEmpty());
        QVERIFY2(!result.error.isEmpty() && result.error.contains(error_part), qPrintable(result.error));
        QVERIFY(!QFileInfo::exists(final_path + ".part"));
        QCOMPARE(read_bytes(final_path), QByteArray("the package of yesterday"));
        // Hidden and System also list dot files and links, so any stray partial or temporary file
        // would show up here.
        QCOMPARE(QDir(updates_dir()).entryList(QDir::Files | QDir::Hidden | QDir::System),
                 QStringList{"Tarnis-Release-1.4.0.zip"});
    }

    void refuses_before_any_transfer_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("verified");
        QTest::addColumn<QString>("hash");
        QTest::addColumn<QString>("error");
        const QString url = _server.url("/Release.zip");
        // A blank URL wins over the missing verification and hash, so the URL is checked first.
        QTest::newRow("no URL") << " " << false << "" << NO_RELEASE_ZIP_URL;
        // A hash is present but the manifest is unverified; this shows that verification is
        // checked before the hash.
        QTest::newRow("not verified") << url << false << "aa" << RELEASE_NOT_VERIFIED;
        QTest::newRow("no hash") << url << true << " " << RELEASE_WITHOUT_SHA256;
    }
    void refuses_before_any_transfer() {
        QFETCH(QString, url);
        QFETCH(bool, verified);
        QFETCH(QString, hash);
        QFETCH(QString, error);
        UpdateInfo release;
        release.version = "1.4.0";
        release.release_zip_url = url;
        release.manifest_verified = verified;
        release.release_zip_sha256 = hash;
        // Request count taken before the call, to prove afterwards that no request reached the
        // server.
        const qsizetype requests = _server.requests().size();
        // Called on the test thread, since it must return before any transfer.
        const DownloadResult result = download_release_zip(release);
        QCOMPARE(result.error, error);
        QCOMPARE(_server.requests().size(), requests);
        // Refusal also leaves the updates folder uncreated.
        QVERIFY(!QFileInfo::exists(updates_dir()));
    }

    // Cancelled from this (the user-interface) thread while the server sends a byte every two
    // seconds: the download ends at once, not when the next byte or the time-out wakes it.
    void cancels_from_another_thread() {
        HttpResponse drip;
        drip.mode = Body::Drip;
        drip.body = QByteArray(100, 'x');
        // The 100 bytes come one every two seconds, so the transfer is still waiting long after
        // the first progress report.
        drip.drip_interval_ms = scaled_ms(2000);
        _server.set_response("/slow.zip", drip);
        const UpdateInfo release = verified_release("/slow.zip", "2.0");
        // Shared with the download's thread, which may outlive this function if the test fails.
        struct State {
            TransferCancellation cancellation;
            std::atomic_bool started = false;
            std::atomic_bool done = false;
            DownloadResult result;
        };
        // Both lambdas hold the shared_ptr, so the state lives until the pool task ends even if
        // this function has returned.
        const auto state = std::make_shared<State>();
        QThreadPool::globalInstance()->start([state, release] {
            state->result = download_release_zip(
                release, [state](qint64, std::optional<qint64>) { state->started = true; }, scaled_sec(5),
                &state->cancellation);
            state->done = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(state->started.load(), scaled_ms(10000));
        QVERIFY(QFileInfo::exists(updates_dir() + "/Tarnis-Release-2.0.zip.part"));
        QElapsedTimer clock;
        clock.start();
        state->cancellation.cancel();
        QTRY_VERIFY_WITH_TIMEOUT(state->done.load(), scaled_ms(5000));
        // Finishing in under half the drip interval shows the cancel woke the blocked read rather
        // than the next byte arriving.
        QVERIFY2(clock.elapsed() < drip.drip_interval_ms / 2, qPrintable(QString::number(clock.elapsed())));
        const DownloadResult& result = state->result;
        QVERIFY(!result.ok);
        QVERIFY(result.cancelled);
        QCOMPARE(result.error, TRANSFER_CANCELLED);
        // The .part file seen above is removed on cancellation, leaving the folder empty.
        QCOMPARE(QDir(updates_dir()).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList());
    }

    // Something placed at the partial file's name beforehand, a link to a file elsewhere, does
    // not receive the package; a folder opened up to others is narrowed to its owner.
    void partial_file_is_created_afresh() {
        const QString elsewhere = _dir.filePath("elsewhere.txt");
        write_bytes(elsewhere, "keep me");
        QVERIFY(QDir().mkpath(updates_dir()));
        // 0x7055 is owner read, write and execute plus read and execute for group and others
        // (0755), which the download must narrow.
        QVERIFY(QFile::setPermissions(updates_dir(), QFile::Permissions(0x7055)));
        // A link to an outside file sits at the partial file's exact name.
        QVERIFY(QFile::link(elsewhere, updates_dir() + "/Tarnis-Release-1.4.0.zip.part"));
        const auto outcome = on_pool(
            [this] { return download_release_zip(verified_release("/Release.zip", "1.4.0"), {}, 5); });
        QVERIFY(outcome);
        QVERIFY2(outcome->result.ok, qPrintable(outcome->result.error));
        // The linked file keeps its content, so the package was written to a new file rather than
        // through the link.
        QCOMPARE(read_bytes(elsewhere), QByteArray("keep me"));
        QCOMPARE(read_bytes(outcome->result.path), _package);
        QCOMPARE(QFileInfo(updates_dir()).permissions() & 0x7077,
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    void download_folder_must_be_a_folder() {
        // The parent must exist so the updates path itself can be a link to another folder.
        QVERIFY(QDir().mkpath(QFileInfo(updates_dir()).absolutePath()));
        QVERIFY(QDir().mkpath(_dir.filePath("other-place")));
        QVERIFY(QFile::link(_dir.filePath("other-place"), updates_dir()));
        const auto outcome = on_pool(
            [this] { return download_release_zip(verified_release("/Release.zip", "1.4.0"), {}, 5); });
        QVERIFY(outcome);
        QVERIFY(!outcome->result.ok);
        QVERIFY2(outcome->result.error.contains("is not a folder"), qPrintable(outcome->result.error));
        // Nothing was written through the link into the other folder.
        QVERIFY(QDir(_dir.filePath("other-place")).isEmpty());
    }

    void safe_versions_data() {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("safe");
        QTest::newRow("plain") << "1.4.0-beta.1_a"
                               << "1.4.0-beta.1_a";
        QTest::newRow("runs become one hyphen") << "1.4.0 (hotfix)/x"
                                                << "1.4.0-hotfix-x";
        QTest::newRow("outer hyphens go") << "--1.0--"
                                          << "1.0";
        // Slashes become hyphens while the dots stay, so the result is a single name part.
        QTest::newRow("path parts") << "../../etc"
                                    << "..-..-etc";
        // The non-ASCII letter leaves no character in the result.
        QTest::newRow("non-ASCII") << QStringLiteral("\u00fc1") << "1";
        // A version that sanitizes to nothing falls back to "latest", as an empty one does.
        QTest::newRow("nothing left") << " / "
                                      << "latest";
        QTest::newRow("empty") << ""
                               << "latest";
    }
    void safe_versions() {
        QFETCH(QString, version);
        QFETCH(QString, safe);
        QCOMPARE(_safe_release_version(version), safe);
    }

private:
    // Matches the cache home set in initTestCase; the expected paths in the tests are built from
    // it.
    QString updates_dir() const { return _dir.filePath("cache/Hollowmark/TarnisManager/updates"); }

    UpdateInfo verified_release(const QString& target, const QString& version) const {
        UpdateInfo release;
        release.version = version;
        release.release_zip_url = _server.url(target);
        // The hash is of the shared package, so any row serving different bytes gets a mismatch
        // unless the row replaces it.
        release.release_zip_sha256 = sha256_hex(_package);
        release.manifest_verified = true;
        return release;
    }

    DownloadResult download(const UpdateInfo& release, ProgressLog* log) {
        const auto outcome = on_pool([release, log] {
            return download_release_zip(
                release, [log](qint64 received, std::optional<qint64> total) { log->add(received, total); },
                5);
        });
        // If the pool call gives no answer, a failed result carries a test-specific error that
        // QVERIFY2 prints.
        return outcome ? outcome->result : DownloadResult{false, {}, QStringLiteral("test: no answer")};
    }

    QTemporaryDir _dir;
    ScopedEnv _env;
    HttpTestServer _server;
    QByteArray _package;
};

QTEST_GUILESS_MAIN(ReleaseDownloadTest)
#include "tst_release_download.moc"
