/*
 * Tests the atomic file writer, which writes new content to a temporary file beside the target and
 * then replaces the target with it. The tests check that the temporary name is built from the
 * target name and the process id, and that a stale file of that name is overwritten and then gone.
 * They also check that permissions are kept or reset as asked, that missing folders are made only
 * on request, and that a symbolic link is written through. When a write fails, the old file must
 * remain and no stray entry may be left in the folder.
 */
#include "config/atomic_file.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

using namespace tarnis;
using tarnis::test::read_bytes;
using tarnis::test::write_bytes;

namespace {

// Builds write options from the three fields these tests vary; any other field keeps its default.
AtomicWriteOptions options(const QString& temporary_path, bool keep_permissions, bool create_folder) {
    AtomicWriteOptions options;
    options.temporary_path = temporary_path;
    options.keep_permissions = keep_permissions;
    options.create_folder = create_folder;
    return options;
}

// Hidden entries are included so that dot-prefixed temporary files show up, and sorting by name
// keeps list comparisons stable.
QStringList folder_entries(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

class TestAtomicFile : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void replaces_through_the_chosen_temporary_file() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("state.json"));
        // For "state.json" the temporary path is the same folder plus ".state.json.<pid>.tmp".
        const QString temporary = process_temporary_path(path);
        QCOMPARE(QFileInfo(temporary).fileName(),
                 QStringLiteral(".state.json.%1.tmp").arg(QCoreApplication::applicationPid()));
        // A leftover of an earlier process with the same id is overwritten, then gone.
        write_bytes(temporary, "stale leftover that is longer than the new content");
        write_bytes(path, "old");
        const QString error =
            write_file_atomically(path, "new", options(temporary, true, false));
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(read_bytes(path), QByteArray("new"));
        // Only the target is left in the folder, so the stale temporary was consumed by the
        // replacement and not left beside it.
        QCOMPARE(folder_entries(dir.path()), QStringList{QStringLiteral("state.json")});
    }

    void permissions_data() {
        QTest::addColumn<bool>("keep");
        QTest::newRow("kept when asked") << true;
        QTest::newRow("those of a new file otherwise") << false;
    }

    void permissions() {
        QFETCH(bool, keep);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral(".env"));
        const QString fresh = dir.filePath(QStringLiteral("fresh"));
        // An empty file created now shows which permissions a newly created file gets, as a
        // reference for the reset case.
        write_bytes(fresh, "");
        write_bytes(path, "A=1\n");
        const QFileDevice::Permissions narrow = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
        QVERIFY(QFile::setPermissions(path, narrow));
        const QString error =
            write_file_atomically(path, "A=2\n", options(QString(), keep, false));
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(read_bytes(path), QByteArray("A=2\n"));
        if (keep) {
            // The User flags describe the current user's access and mirror the owner bits here, so
            // they are masked out before the comparison with the owner-only set.
            QCOMPARE(QFile::permissions(path) & ~(QFileDevice::ReadUser | QFileDevice::WriteUser), narrow);
        } else {
            QCOMPARE(QFile::permissions(path), QFile::permissions(fresh));
        }
    }

    void creates_the_folder_when_asked() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("a/b/state.json"));
        // With default options the write fails and creates nothing, not even the first missing
        // folder.
        QVERIFY(!write_file_atomically(path, "{}").isEmpty());
        QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("a"))));
        const QString error = write_file_atomically(path, "{}", options(QString(), true, true));
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(read_bytes(path), QByteArray("{}"));
    }

    void writes_through_a_symbolic_link() {
        QTemporaryDir dir;
        const QString target = dir.filePath(QStringLiteral("real.json"));
        const QString link = dir.filePath(QStringLiteral("link.json"));
        write_bytes(target, "old");
        // The link must still be a link after the write, while the new bytes land in the file it
        // points to.
        QVERIFY(QFile::link(target, link));
        const QString error = write_file_atomically(link, "new");
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY(QFileInfo(link).isSymLink());
        QCOMPARE(read_bytes(target), QByteArray("new"));
    }

    void failures_leave_the_old_file_and_no_temporary_data() {
        QTest::addColumn<QString>("case_name");
        QTest::newRow("target is a folder") << QStringLiteral("folder");
        QTest::newRow("folder cannot be created") << QStringLiteral("parent is a file");
        QTest::newRow("temporary file cannot be opened") << QStringLiteral("temporary is a folder");
    }

    void failures_leave_the_old_file_and_no_temporary() {
        QFETCH(QString, case_name);
        QTemporaryDir dir;
        QString path = dir.filePath(QStringLiteral("target"));
        AtomicWriteOptions options;
        // Each case makes a different step fail: the target itself is a folder, a file sits where
        // a parent folder must be created, or the temporary path is already taken by a folder.
        if (case_name == u"folder") {
            QVERIFY(QDir().mkpath(path));
        } else if (case_name == u"parent is a file") {
            write_bytes(path, "old");
            path += QStringLiteral("/inner/file");
            options.create_folder = true;
        } else {
            write_bytes(path, "old");
            options.temporary_path = dir.filePath(QStringLiteral("busy"));
            QVERIFY(QDir().mkpath(options.temporary_path));
        }
        // Entries are taken before the write so that the check afterwards proves nothing was added
        // or removed.
        const QStringList before = folder_entries(dir.path());
        const QString error = write_file_atomically(path, "new", options);
        QVERIFY(!error.isEmpty());
        // The error text must name the failing location, which lies under the temporary folder.
        QVERIFY2(error.contains(dir.path()), qPrintable(error));
        QCOMPARE(folder_entries(dir.path()), before);
        // In the folder case there is no old file content to compare.
        if (case_name != u"folder") {
            QCOMPARE(read_bytes(dir.filePath(QStringLiteral("target"))), QByteArray("old"));
        }
    }
};

QTEST_GUILESS_MAIN(TestAtomicFile)
#include "tst_atomic_file.moc"
