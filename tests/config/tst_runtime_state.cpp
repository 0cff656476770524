/*
 * Tests the runtime state file functions: where the file lives, how unusable content reads as an
 * empty map and is set aside, the exact format and key order of a save, how a failed read blocks
 * saving until the file is read again, one-time marker claims, marker timestamps, tidying at
 * start, and that killed writers never leave a half-written file. The same executable doubles as
 * the writer that gets killed: main checks an environment variable and, when it is set, runs an
 * endless save loop instead of the tests. Tests that touch files each work in a fresh
 * QTemporaryDir, so they share no files.
 */
#include "config/runtime_state.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <QTimeZone>
#include <QtTest>

#include <signal.h>

using namespace tarnis;
using tarnis::test::read_bytes;
using tarnis::test::write_bytes;

namespace {

// Switches main into writer mode; its value is the state file path the child process saves to.
constexpr char WRITER_VARIABLE[] = "TARNIS_RUNTIME_STATE_WRITER";

QStringList temporaries(const QString& folder) {
    // QDir::Hidden is needed because the temporary names start with a dot; an empty result means
    // no save left a temporary file behind.
    return QDir(folder).entryList({QStringLiteral(".runtime_state.json.*.tmp")}, QDir::Files | QDir::Hidden);
}

// The kill test's child: saves a growing map over and over, announcing itself once it has saved.
int write_forever(const QString& path) {
    OrderedJson state = OrderedJson::object();
    // The loop has no exit of its own: the parent ends it with SIGKILL, and it returns 1 only if a
    // save fails.
    for (int round = 0;; ++round) {
        // The language alternates and the version text grows with the round, so consecutive files
        // differ in content and length, e.g. round 9 writes "1.9.0" plus a non-ASCII suffix and
        // round 10 writes "1.10.0" plus the suffix.
        state[runtime_key::LANGUAGE] = round % 2 == 0 ? "de" : "fr";
        state[runtime_key::INSTALLED_COMPONENT_VERSIONS]["api"] =
            "1." + std::to_string(round) + ".0 \xC3\xA9";
        if (!write_runtime_state_file(path, state)) {
            return 1;
        }
        // "ready" goes out only after the first save succeeded, so once the parent sees it the
        // file already holds a complete map; the flush is needed because stdout is a pipe and
        // would otherwise stay buffered.
        if (round == 0) {
            std::fputs("ready\n", stdout);
            std::fflush(stdout);
        }
    }
}

} // namespace

class TestRuntimeState : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void location_follows_the_environment() {
        const QByteArray old_state = qgetenv("XDG_STATE_HOME");
        qputenv("XDG_STATE_HOME", "/srv/state");
        QCOMPARE(current_runtime_state_path(),
                 QStringLiteral("/srv/state/Hollowmark/TarnisManager/runtime_state.json"));
        // An empty value counts as unset, so the path falls back to .local/state under the home
        // folder.
        qputenv("XDG_STATE_HOME", "");
        QCOMPARE(current_runtime_state_path(),
                 QDir::homePath() +
                     QStringLiteral("/.local/state/Hollowmark/TarnisManager/runtime_state.json"));
        qputenv("XDG_STATE_HOME", old_state);
    }

    // Empty content and a byte-order mark plus whitespace read as Missing and are not set aside;
    // valid JSON that is not an object, and cut-off JSON, read as Corrupt and are kept aside.
    void unusable_files_read_as_empty_maps_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("read");
        QTest::addColumn<bool>("set_aside");
        QTest::newRow("empty") << QByteArray() << int(RuntimeStateRead::Missing) << false;
        QTest::newRow("blank with mark")
            << QByteArray("\xEF\xBB\xBF \n") << int(RuntimeStateRead::Missing) << false;
        QTest::newRow("array") << QByteArray("[1, 2]") << int(RuntimeStateRead::Corrupt) << true;
        QTest::newRow("text") << QByteArray("\"de\"") << int(RuntimeStateRead::Corrupt) << true;
        QTest::newRow("cut off") << QByteArray("{\"language\": \"d") << int(RuntimeStateRead::Corrupt)
                                 << true;
    }
    void unusable_files_read_as_empty_maps() {
        QFETCH(QByteArray, content);
        QFETCH(int, read);
        QFETCH(bool, set_aside);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("runtime_state.json"));
        write_bytes(path, content);

        // Whatever the read result, the state comes back as an empty object that can be filled and
        // saved over the file.
        RuntimeStateLoad load = read_runtime_state_file(path);
        QCOMPARE(int(load.read), read);
        QVERIFY(load.state.is_object() && load.state.empty());

        load.state[runtime_key::LANGUAGE] = "it";
        QVERIFY(write_runtime_state_file(path, load.state));
        // Saves are indented by two spaces and end without a newline.
        QCOMPARE(read_bytes(path), QByteArray("{\n  \"language\": \"it\"\n}"));
        // A damaged file is kept for the operator, byte for byte.
        const QStringList aside =
            QDir(dir.path()).entryList({QStringLiteral("runtime_state.json.corrupt-*")});
        // Exactly one runtime_state.json.corrupt-* copy exists after the save for corrupt rows,
        // and none for missing ones.
        QCOMPARE(aside.size(), set_aside ? 1 : 0);
        if (set_aside) {
            QCOMPARE(read_bytes(dir.filePath(aside.first())), content);
        }
    }

    void missing_file_and_folder_are_created_on_save() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("a/b/runtime_state.json"));
        // Missing parent folders give Missing rather than Unreadable; the save then creates a/b
        // and an empty map is written as "{}".
        const RuntimeStateLoad load = read_runtime_state_file(path);
        QCOMPARE(load.read, RuntimeStateRead::Missing);
        QVERIFY(write_runtime_state_file(path, load.state));
        QCOMPARE(read_bytes(path), QByteArray("{}"));
    }

    void format_is_exact_and_round_trips() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("runtime_state.json"));
        // A file written elsewhere, with a byte-order mark and its own key order.
        write_bytes(
            path, QByteArray("\xEF\xBB\xBF{\"zeta\": 1, \"language\": \"fr\", \"note\": \"Gr\xC3\xBC\xC3\x9F"
                             "e \xE2\x82\xAC \xF0\x9F\x98\x80\"}"));
        // The byte-order mark is dropped on save, loaded keys keep their order (zeta before
        // language) and new keys follow in insertion order.
        RuntimeStateLoad load = read_runtime_state_file(path);
        QCOMPARE(load.read, RuntimeStateRead::Loaded);
        load.state[runtime_key::PENDING_OFFLINE_INSTALLATION] = true;
        load.state[runtime_key::AUTOSTART_TARGET] = {{"mode", "stack"}};
        QVERIFY(write_runtime_state_file(path, load.state));

        const QByteArray expected = "{\n"
                                    "  \"zeta\": 1,\n"
                                    "  \"language\": \"fr\",\n"
                                    "  \"note\": \"Gr\\u00fc\\u00dfe \\u20ac \\ud83d\\ude00\",\n"
                                    "  \"pending_offline_installation\": true,\n"
                                    "  \"autostart_target\": {\n"
                                    "    \"mode\": \"stack\"\n"
                                    "  }\n"
                                    "}";
        QCOMPARE(read_bytes(path), expected);
        const RuntimeStateLoad again = read_runtime_state_file(path);
        // Reading the escaped file back yields the same map and the original text.
        QCOMPARE(again.state, load.state);
        QCOMPARE(runtime_text(again.state, "note"), QStringLiteral("Grüße € 😀"));
        QVERIFY(temporaries(dir.path()).isEmpty());
    }

    void failed_saves_keep_the_old_state() {
        QTemporaryDir dir;
        // The folder cannot be created: a file stands where it would be.
        write_bytes(dir.filePath(QStringLiteral("blocked")), "x");
        QString error;
        // The save fails, the error names the blocking path, and the folder is left holding only
        // "blocked": no temporary or corrupt copies.
        QVERIFY(!write_runtime_state_file(dir.filePath(QStringLiteral("blocked/sub/runtime_state.json")),
                                          OrderedJson::object(), &error));
        QVERIFY(error.contains(QStringLiteral("blocked")));
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("blocked")});

        // A file that could not be read (a scanner held it) is not replaced by the one key a caller
        // changed on the empty map it got, not even after it became readable again ...
        const QString path = dir.filePath(QStringLiteral("runtime_state.json"));
        // A folder at the state path makes the read Unreadable (not Missing) and makes a marker
        // claim fail.
        QVERIFY(QDir().mkdir(path));
        QVERIFY(!claim_runtime_marker_at(path, runtime_key::WSL_PREREQUISITE_RESTART_PROMPT,
                                         {{"operationId", "x"}}));
        RuntimeStateLoad load = read_runtime_state_file(path);
        QCOMPARE(load.read, RuntimeStateRead::Unreadable);
        QVERIFY(load.state.empty());
        QVERIFY(QDir().rmdir(path));
        const QByteArray recorded = "{\"language\": \"de\", \"skipped_manager_update_version\": \"9.0.0\"}";
        write_bytes(path, recorded);
        load.state[runtime_key::LANGUAGE] = "fr";
        // The file is readable again, yet saving the map from the unreadable read is refused, so
        // the recorded skipped version survives.
        QVERIFY(!write_runtime_state_file(path, load.state));
        // ... until it has been read again.
        load = read_runtime_state_file(path);
        load.state[runtime_key::LANGUAGE] = "fr";
        QVERIFY(write_runtime_state_file(path, load.state));
        QCOMPARE(
            runtime_text(read_runtime_state_file(path).state, runtime_key::SKIPPED_MANAGER_UPDATE_VERSION),
            QStringLiteral("9.0.0"));
        QVERIFY(temporaries(dir.path()).isEmpty());
    }

    void markers_are_claimed_once() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("runtime_state.json"));
        const char* key = runtime_key::WSL_PREREQUISITE_RESTART_PROMPT;
        const OrderedJson marker = {{"operationId", "op-1"},
                                    {"state", "feature_restart_required"},
                                    {"bootTime", "2026-12-16T08:00:00+00:00"}};
        // A claim succeeds only when no equal marker is already stored under the key.
        QVERIFY(claim_runtime_marker_at(path, key, marker));
        QVERIFY(!claim_runtime_marker_at(path, key, marker));
        // The same marker stored by an older version with its fields in another order.
        OrderedJson reordered = OrderedJson::object();
        reordered["bootTime"] = marker["bootTime"];
        reordered["state"] = marker["state"];
        reordered["operationId"] = marker["operationId"];
        OrderedJson state = read_runtime_state_file(path).state;
        state[key] = reordered;
        QVERIFY(write_runtime_state_file(path, state));
        // Equality ignores the order of a marker's fields.
        QVERIFY(!claim_runtime_marker_at(path, key, marker));

        OrderedJson next_boot = marker;
        next_boot["bootTime"] = "2026-12-17T08:00:00+00:00";
        // A marker differing in any field, here bootTime, is a new claim.
        QVERIFY(claim_runtime_marker_at(path, key, next_boot));
        QVERIFY(!claim_runtime_marker_at(path, key, next_boot));
        // Another marker key is independent.
        QVERIFY(claim_runtime_marker_at(path, runtime_key::WSL_PREREQUISITE_AUTO_RESUME_ATTEMPT, marker));

        // A claim that cannot be recorded fails.
        write_bytes(dir.filePath(QStringLiteral("blocked")), "x");
        // When the claim cannot be written it is reported as not claimed.
        QVERIFY(!claim_runtime_marker_at(dir.filePath(QStringLiteral("blocked/runtime_state.json")), key,
                                         marker));
    }

    // Times are converted to UTC with a +00:00 suffix: a +3600-second offset turns 01:00 into
    // 00:00. Milliseconds are written with six fractional digits (250 ms becomes .250000), and
    // whole seconds have no fraction.
    void marker_times_data() {
        QTest::addColumn<QDateTime>("time");
        QTest::addColumn<QString>("text");
        QTest::newRow("utc") << QDateTime(QDate(2026, 12, 16), QTime(8, 5, 9), Qt::UTC)
                             << QStringLiteral("2026-12-16T08:05:09+00:00");
        QTest::newRow("offset") << QDateTime(QDate(2026, 1, 1), QTime(1, 0, 0), QTimeZone(3600))
                                << QStringLiteral("2026-01-01T00:00:00+00:00");
        QTest::newRow("fraction") << QDateTime(QDate(2026, 12, 16), QTime(8, 5, 9, 250), Qt::UTC)
                                  << QStringLiteral("2026-12-16T08:05:09.250000+00:00");
    }
    void marker_times() {
        QFETCH(QDateTime, time);
        QFETCH(QString, text);
        QCOMPARE(runtime_marker_time(time), text);
    }

    void tidying_at_start_data() {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("after"); // empty: the file is left as it was
        // Legacy skip keys are renamed to their component names and appended after the remaining
        // keys.
        QTest::newRow("legacy skip keys move")
            << QByteArray(
                   R"({"skipped_update_version": "2.1.0", "skipped_update_key": "k-2.1.0", "language": "de"})")
            << QByteArray("{\n  \"language\": \"de\",\n  \"skipped_component_update_version\": \"2.1.0\",\n"
                          "  \"skipped_component_update_identity\": \"k-2.1.0\"\n}");
        // When the current key already exists it is kept and the legacy key is dropped.
        QTest::newRow("current skip keys win")
            << QByteArray(
                   R"({"skipped_component_update_version": "3.0.0", "skipped_update_version": "2.1.0"})")
            << QByteArray("{\n  \"skipped_component_update_version\": \"3.0.0\"\n}");
        // Against running version 1.4.0, the skipped 1.4.0 and the trimmed pending 1.3.9 are not
        // newer and go; the reminder 1.4.1 is newer and stays; installed_version is dropped too.
        QTest::newRow("manager versions not newer than the running one")
            << QByteArray(
                   R"({"skipped_manager_update_version": "1.4.0", "pending_manager_update_version": " 1.3.9 ",)"
                   R"( "pending_manager_update_reminder_version": "1.4.1", "installed_version": "1.0.0"})")
            << QByteArray("{\n  \"pending_manager_update_reminder_version\": \"1.4.1\"\n}");
        // Manager entries leave both installed maps, even when that leaves an empty object behind.
        QTest::newRow("manager entries of the installed maps")
            << QByteArray(R"({"installed_component_versions": {"api": "2.0.0", "manager": "1.0.0"},)"
                          R"( "installed_component_product_releases": {"manager": "2.0.0"}})")
            << QByteArray("{\n  \"installed_component_versions\": {\n    \"api\": \"2.0.0\"\n  },\n"
                          "  \"installed_component_product_releases\": {}\n}");
        // With nothing to change, the file is not rewritten, so even its odd spacing survives byte
        // for byte.
        QTest::newRow("nothing to tidy")
            << QByteArray("{\"skipped_manager_update_version\":    \"1.5.0\",\n\"language\": \"de\"}")
            << QByteArray();
    }
    void tidying_at_start() {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, after);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("runtime_state.json"));
        write_bytes(path, before);
        // The call returns true both when it rewrites the file and when it leaves it alone.
        QVERIFY(prune_runtime_manager_version_at(path, QStringLiteral("1.4.0")));
        QCOMPARE(read_bytes(path), after.isEmpty() ? before : after);
    }

    void skipped_component_update_prefers_the_identity() {
        const OrderedJson legacy = {{"skipped_update_version", " 1.0.0 "}, {"skipped_update_key", ""}};
        // The legacy version is trimmed, and the empty legacy key is passed over.
        QCOMPARE(skipped_component_update(legacy), QStringLiteral("1.0.0"));
        OrderedJson state = legacy;
        state[runtime_key::SKIPPED_COMPONENT_UPDATE_VERSION] = "2.0.0";
        // A current version beats the legacy one, and an identity beats both.
        QCOMPARE(skipped_component_update(state), QStringLiteral("2.0.0"));
        state[runtime_key::SKIPPED_COMPONENT_UPDATE_IDENTITY] = "id-3";
        QCOMPARE(skipped_component_update(state), QStringLiteral("id-3"));
    }

    // A writer killed at any moment leaves either the old or the new file, and at most its own
    // temporary file, which the next writer clears away.
    void killed_writers_never_damage_the_file() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("runtime_state.json"));
        // A fixed seed makes the kill delays repeat from run to run.
        QRandomGenerator random(20261216);
        constexpr int ROUNDS = 300;
        int killed_mid_write = 0;
        for (int round = 0; round < ROUNDS; ++round) {
            QProcess writer;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QString::fromLatin1(WRITER_VARIABLE), path);
            writer.setProcessEnvironment(environment);
            // Restarts this test binary; the variable makes main run write_forever on the shared
            // path.
            writer.start(QCoreApplication::applicationFilePath(), {});
            // Waiting for "ready" guarantees a complete file exists before the kill.
            QVERIFY2(writer.waitForReadyRead(10000), qPrintable(writer.errorString()));
            // The kill lands at a random point of the write loop.
            QThread::usleep(random.bounded(3000));
            ::kill(static_cast<pid_t>(writer.processId()), SIGKILL);
            QVERIFY(writer.waitForFinished(10000));

            const RuntimeStateLoad load = read_runtime_state_file(path);
            // Whatever moment the kill hit, the file must load as a whole map, either the old one
            // or the new one.
            QVERIFY2(load.read == RuntimeStateRead::Loaded, qPrintable(QString::number(round)));
            QVERIFY(load.state.contains(runtime_key::INSTALLED_COMPONENT_VERSIONS));
            const QStringList left = temporaries(dir.path());
            // At most one temporary file may remain across all rounds, so each new writer must
            // remove the one its killed predecessor left.
            QVERIFY2(left.size() <= 1, qPrintable(left.join(QLatin1Char(' '))));
            // Counts the kills that landed while a temporary file existed, showing how often the
            // dangerous window was hit.
            killed_mid_write += static_cast<int>(left.size());
        }
        qInfo("%d of %d writers were killed while their temporary file existed", killed_mid_write, ROUNDS);
        OrderedJson state = read_runtime_state_file(path).state;
        // A normal save from the test process clears the last leftover temporary file.
        QVERIFY(write_runtime_state_file(path, state));
        QVERIFY(temporaries(dir.path()).isEmpty());
    }
};

int main(int argc, char** argv) {
    // Writer mode never reaches QTest, so the child prints nothing but "ready".
    if (qEnvironmentVariableIsSet(WRITER_VARIABLE)) {
        QCoreApplication app(argc, argv);
        return write_forever(qEnvironmentVariable(WRITER_VARIABLE));
    }
    QCoreApplication app(argc, argv);
    TestRuntimeState test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_runtime_state.moc"
