// The manager's side of the self-update handshake: the ready file is written only inside the
// executable's own folder, under the expected name, never through a link, and the variable that
// names it never reaches a child process.

#include "app/self_update.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

using namespace tarnis;
using namespace tarnis::test;

// Runs signal_self_update_startup against a set of prepared ready-file paths passed through
// SELF_UPDATE_READY_ENVIRONMENT, then checks where a file appeared, what it holds and what stayed
// untouched.
class SelfUpdateTest : public QObject {
    Q_OBJECT

    // What a row puts in the executable's folder (the test binary's), removed after each row.
    QStringList _own_entries;
    // Row counter that gives each row its own ready-file name. It is incremented before use, so
    // the first row writes "TarnisManager.exe.started.test-1", the second "...test-2", and rows
    // cannot see each other's leftovers.
    int _row = 0;

    // Builds a path in the test binary's folder and records it for cleanup. It also deletes any
    // file already there, so each row starts without the ready file unless the setup writes one.
    QString own_path(const QString& name) {
        const QString path = QDir(QCoreApplication::applicationDirPath()).filePath(name);
        _own_entries << path;
        QFile::remove(path);
        return path;
    }

private Q_SLOTS:
    // Called after every row of a data-driven test. It removes every own-folder path handed out by
    // own_path, including the links the rows made.
    void cleanup() {
        for (const QString& path : std::as_const(_own_entries)) {
            QFile::remove(path);
        }
        _own_entries.clear();
    }

    // The setup string picks a branch in ready_file. Only a true `written` means the ready file
    // must exist at the expected path and hold the process id.
    void ready_file_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("written");
        QTest::newRow("own folder, not there yet") << "plain" << true;
        QTest::newRow("own folder, an older ready file replaced") << "stale" << true;
        QTest::newRow("own folder reached through a linked folder") << "linked folder" << true;
        QTest::newRow("wrong name prefix") << "wrong name" << false;
        QTest::newRow("another folder") << "elsewhere" << false;
        QTest::newRow("a folder that does not exist") << "missing folder" << false;
        QTest::newRow("ready path is a link to a file elsewhere") << "linked file" << false;
        QTest::newRow("temporary name taken by a link") << "linked temporary" << false;
        QTest::newRow("empty variable") << "empty" << false;
    }
    void ready_file() {
        QFETCH(QString, setup);
        QFETCH(bool, written);
        // A fresh folder outside the executable's folder. Rows that target it must find nothing
        // written there.
        QTemporaryDir elsewhere;
        QVERIFY(elsewhere.isValid());
        const QString pid = QString::number(QCoreApplication::applicationPid());
        const QString name = QStringLiteral("TarnisManager.exe.started.test-%1").arg(++_row);
        // A file outside the own folder holding "untouched". Any write that followed a link would
        // change these bytes, and the test checks them after every row.
        const QString victim = elsewhere.filePath(QStringLiteral("victim"));
        write_bytes(victim, "untouched");

        QString path = own_path(name);
        // Defaults to the own-folder path. Rows that point the variable somewhere else reset it,
        // so the existence checks look at the pointed-to place.
        QString expected = path; // where the ready file must appear
        if (setup == QLatin1String("stale")) {
            write_bytes(path, "old");
        } else if (setup == QLatin1String("linked folder")) {
            const QString link = elsewhere.filePath(QStringLiteral("manager-folder"));
            QVERIFY(QFile::link(QCoreApplication::applicationDirPath(), link));
            // The variable names the file through the linked folder, while `expected` stays the
            // real own-folder path. So this row passes only if the write lands in the resolved own
            // folder.
            path = QDir(link).filePath(name);
        } else if (setup == QLatin1String("wrong name")) {
            path = own_path(QStringLiteral("Other.exe.started.42-test"));
            expected = path;
        } else if (setup == QLatin1String("elsewhere")) {
            path = elsewhere.filePath(name);
            expected = path;
        } else if (setup == QLatin1String("missing folder")) {
            path = elsewhere.filePath(QStringLiteral("gone/") + name);
            expected = path;
        } else if (setup == QLatin1String("linked file")) {
            // The ready path itself becomes a link to the victim. The row then requires the link
            // to stay a link and the victim to keep its bytes.
            QVERIFY(QFile::link(victim, path));
        } else if (setup == QLatin1String("linked temporary")) {
            // Occupies the temporary name before the call. For pid 4242 and name "...test-8" that
            // is "TarnisManager.exe.started.test-8.4242.tmp", a link to the victim that the write
            // must not reuse.
            const QString temporary = own_path(name + QLatin1Char('.') + pid + QStringLiteral(".tmp"));
            QVERIFY(QFile::link(victim, temporary));
        } else if (setup == QLatin1String("empty")) {
            // Only spaces. With the padding added below, the variable holds seven spaces and
            // nothing else.
            path = QStringLiteral("   ");
        }

        // Two spaces on each side, so each row also checks that surrounding blanks are trimmed
        // before the path is used.
        qputenv(SELF_UPDATE_READY_ENVIRONMENT, ("  " + path + "  ").toUtf8());
        signal_self_update_startup();
        // The variable is gone after the call in every row, whatever was written, so it cannot
        // reach a child process.
        QVERIFY(!qEnvironmentVariableIsSet(SELF_UPDATE_READY_ENVIRONMENT));

        if (written) {
            // A written ready file must be a regular file, not a link, and hold exactly the
            // decimal process id in Latin-1.
            QVERIFY(!QFileInfo(expected).isSymLink());
            QCOMPARE(read_bytes(expected), pid.toLatin1());
        } else if (setup == QLatin1String("linked file")) {
            // The link planted at the ready path is left in place, not replaced by a regular file.
            QVERIFY(QFileInfo(path).isSymLink());
        } else if (setup != QLatin1String("empty")) {
            QVERIFY(!QFileInfo::exists(expected));
        }
        // Nothing was written through a link, and no temporary file stays behind.
        QCOMPARE(read_bytes(victim), QByteArray("untouched"));
        // Only the "linked temporary" row may leave a temporary behind, and that one is the link
        // the test planted. Any other match means the write left its temporary file.
        const QStringList temporaries = QDir(QCoreApplication::applicationDirPath())
                                            .entryList({name + QStringLiteral(".*.tmp")}, QDir::Files);
        QCOMPARE(temporaries.size(), qsizetype(setup == QLatin1String("linked temporary") ? 1 : 0));
        QCOMPARE(QDir(elsewhere.path()).entryList({QStringLiteral("*.tmp")}, QDir::Files), QStringList());
    }

    // With the variable unset, the call must leave it unset and add or remove no file in the
    // executable's folder.
    void missing_variable_changes_nothing() {
        qunsetenv(SELF_UPDATE_READY_ENVIRONMENT);
        const QStringList before = QDir(QCoreApplication::applicationDirPath()).entryList(QDir::Files);
        signal_self_update_startup();
        QVERIFY(!qEnvironmentVariableIsSet(SELF_UPDATE_READY_ENVIRONMENT));
        QCOMPARE(QDir(QCoreApplication::applicationDirPath()).entryList(QDir::Files), before);
    }
};

QTEST_MAIN(SelfUpdateTest)
#include "tst_self_update.moc"
