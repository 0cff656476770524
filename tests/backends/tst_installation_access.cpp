// Which folders of an installation may be handed to its user, and how: never a system folder, never
// through a link, and only the folder itself, not what it holds.
#include "backends/installation_access.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace tarnis;
using tarnis::test::write_bytes;

namespace {

// lstat reports a link's own owner rather than its target's; its result is not checked, so the
// zero-initialised struct gives "0:0" for a path that cannot be read.
QString owner(const QString& path) {
    struct stat info {};
    ::lstat(QFile::encodeName(path).constData(), &info);
    return QStringLiteral("%1:%2").arg(info.st_uid).arg(info.st_gid);
}

} // namespace

class InstallationAccessTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;

    QString path(const QString& relative) const { return _dir.filePath(relative); }

private Q_SLOTS:
    // Top-level folders are system folders, and so are some deeper ones such as /usr/local/...,
    // /etc/..., /run/user/1000 and a home folder itself. Paths are normalised first, so
    // "/opt/hollowmark/.." and "/opt/./" count as /opt, and relative or empty paths are always
    // refused. One level below a home folder, /opt, /srv, /var/lib, /mnt/nas, /tmp or /data is
    // allowed, with or without a trailing slash.
    void system_folders_data() {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("system");
        for (const char* folder : {"/",
                                   "/opt",
                                   "/opt/",
                                   "/home",
                                   "/var",
                                   "/usr",
                                   "/srv",
                                   "/tmp",
                                   "/root",
                                   "/data",
                                   "/usr/local",
                                   "/usr/local/hollowmark",
                                   "/etc/hollowmark",
                                   "/run/user/1000",
                                   "/var/lib",
                                   "/var/opt",
                                   "/home/alice",
                                   "/mnt/nas",
                                   "/media/usb",
                                   "/opt/hollowmark/..",
                                   "/opt/./",
                                   "relative/hollowmark"}) {
            QTest::newRow(folder) << QString::fromLatin1(folder) << true;
        }
        QTest::newRow("(empty)") << QString() << true;
        for (const char* folder :
             {"/opt/hollowmark", "/opt/hollowmark/state", "/srv/tarnis", "/var/lib/hollowmark",
              "/home/alice/hollowmark", "/mnt/nas/tarnis-backups", "/tmp/test-root", "/data/hollowmark/"}) {
            QTest::newRow(folder) << QString::fromLatin1(folder) << false;
        }
    }

    void system_folders() {
        QFETCH(QString, folder);
        QTEST(is_system_folder(folder), "system");
    }

    // Strictly below: the root itself, a sibling sharing only the prefix, a path leaving through
    // "..", or an empty root all give false; a trailing slash on the root changes nothing.
    void below_data() {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("root");
        QTest::addColumn<bool>("below");
        QTest::newRow("child") << "/opt/hollowmark/backups"
                               << "/opt/hollowmark" << true;
        QTest::newRow("deeper, root with a slash") << "/opt/hollowmark/a/b"
                                                   << "/opt/hollowmark/" << true;
        QTest::newRow("the root itself") << "/opt/hollowmark"
                                         << "/opt/hollowmark" << false;
        QTest::newRow("a sibling sharing the prefix") << "/opt/hollowmark-backups"
                                                      << "/opt/hollowmark" << false;
        QTest::newRow("out again through ..") << "/opt/hollowmark/../backups"
                                              << "/opt/hollowmark" << false;
        QTest::newRow("no root") << "/opt/hollowmark/backups"
                                 << "" << false;
    }

    void below() {
        QFETCH(QString, folder);
        QFETCH(QString, root);
        QTEST(folder_is_below(folder, root), "below");
    }

    // Targets are relative to the test folder: a link, or any path through one, is refused as
    // ThroughLink, and both a file and a missing path are NotAFolder.
    void hand_over_data() {
        QTest::addColumn<QString>("target"); // below the test folder
        QTest::addColumn<HandOver>("outcome");
        QTest::newRow("a folder") << "root" << HandOver::Done;
        QTest::newRow("a link to a folder") << "link" << HandOver::ThroughLink;
        QTest::newRow("a folder behind a link") << "link/state" << HandOver::ThroughLink;
        QTest::newRow("a file") << "root/file" << HandOver::NotAFolder;
        QTest::newRow("missing") << "missing" << HandOver::NotAFolder;
    }

    // Only the folder itself changes hands; a link is never followed, nor changed itself.
    void hand_over() {
        QFETCH(QString, target);
        QFETCH(HandOver, outcome);
        // Changing ownership to other IDs needs an effective UID of 0, so without it the test is
        // skipped.
        if (::geteuid() != 0) {
            QSKIP("changing owners needs root");
        }
        // Builds root/state, root/file and a link to root, all owned by root.
        QVERIFY(QDir().mkpath(path(QStringLiteral("root/state"))));
        write_bytes(path(QStringLiteral("root/file")), "data\n");
        QVERIFY(QFile::link(path(QStringLiteral("root")), path(QStringLiteral("link"))));

        // Different UID and GID values make a swapped pair show up in the owner check.
        const HandOverResult result = hand_over_folder(path(target), 4242, 4343);
        QCOMPARE(result.outcome, outcome);
        QVERIFY(result.error.isEmpty());
        // Only "root" itself changes owner, and only when the outcome is Done; every refusal
        // leaves it at 0:0.
        QCOMPARE(owner(path(QStringLiteral("root"))),
                 outcome == HandOver::Done ? QStringLiteral("4242:4343") : QStringLiteral("0:0"));
        // Nothing inside the folder changes hands, and neither does the link itself.
        for (const char* kept : {"root/state", "root/file", "link"}) {
            QCOMPARE(owner(path(QString::fromLatin1(kept))), QStringLiteral("0:0"));
        }
        QCOMPARE(owner(_dir.path()), QStringLiteral("0:0"));
    }

    // Decided before the folder is even looked at: a system folder that does not exist is refused
    // as one, not as missing.
    void system_folder_is_refused_as_such() {
        // A missing top-level folder and a relative path are both refused as system folders, never
        // reported as missing.
        QCOMPARE(hand_over_folder(QStringLiteral("/tarnis-no-such-top-level-folder"), 4242, 4242).outcome,
                 HandOver::SystemFolder);
        QCOMPARE(hand_over_folder(QStringLiteral("relative"), 4242, 4242).outcome, HandOver::SystemFolder);
    }

    // Each row starts from an empty folder, since a hand-over changes owners and the setup
    // recreates the folder, file and link.
    void init() {
        QVERIFY(_dir.isValid());
        QDir(_dir.path()).removeRecursively();
        QVERIFY(QDir().mkpath(_dir.path()));
    }
};

QTEST_GUILESS_MAIN(InstallationAccessTest)
#include "tst_installation_access.moc"
