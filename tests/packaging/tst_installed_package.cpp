// Unpacks the built Debian package below a throw-away root and starts the manager from there with a
// private home, as a user would run it after installing the package. Registered with CTest by
// packaging/CMakeLists.txt, behind the test that builds the package.
#include "support/test_support.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <filesystem>

namespace {

// Both values come from compile definitions. PROGRAM_DIR is an absolute path inside the package,
// so every check joins it below the unpacked root through installed() rather than reading the live
// system.
const QString APP_ID = QStringLiteral(TARNIS_APP_ID);
const QString PROGRAM_DIR = QStringLiteral(TARNIS_PROGRAM_DIR);

// Outcome of one child process. code stays -1 when the process timed out or did not exit normally,
// so a check for code == 0 fails in both cases.
struct Run {
    int code = -1;
    QByteArray out;
    QByteArray err;
};

// Starts the program and waits up to 60 s for it. On timeout it kills the process, waits up to 5 s
// more and returns code -1 with err naming the program. Otherwise both output streams are read
// once, after the process has finished.
Run run(const QString& program, const QStringList& args) {
    QProcess process;
    process.start(program, args);
    Run result;
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(5000);
        result.err = "did not finish: " + program.toLocal8Bit();
        return result;
    }
    // A crashed process reports -1 here instead of an exit code that QProcess would not have set
    // meaningfully.
    result.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

// A missing file, bad JSON or a top-level array all give an empty object, which is why the example
// configuration is checked for emptiness before it is compared.
QJsonObject read_json_object(const QString& path) {
    return QJsonDocument::fromJson(tarnis::test::read_bytes(path)).object();
}

} // namespace

// _dir holds both the unpacked package root and the private home of the started manager, and it is
// removed with the test object.
class InstalledPackageTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    // The one .deb found in the package test folder.
    QString _deb;
    // Folder that dpkg -x fills with the package's files.
    QString _root;

    // A path of the package, below the throw-away root.
    QString installed(const QString& path) const { return QDir::cleanPath(_root + QLatin1Char('/') + path); }

private Q_SLOTS:
    // Exactly one .deb is required, so no older package left in the folder can be tested by
    // mistake. dpkg -x only extracts the data files; it runs no maintainer scripts and leaves the
    // system's package database alone.
    void initTestCase() {
        QVERIFY(_dir.isValid());
        const QStringList debs =
            QDir(QStringLiteral(TARNIS_PACKAGE_TEST_DIR)).entryList({QStringLiteral("*.deb")}, QDir::Files);
        QCOMPARE(debs.size(), 1);
        _deb = QDir(QStringLiteral(TARNIS_PACKAGE_TEST_DIR)).filePath(debs.first());
        _root = _dir.filePath(QStringLiteral("root"));
        const Run unpack = run(QStringLiteral("dpkg"), {QStringLiteral("-x"), _deb, _root});
        QVERIFY2(unpack.code == 0, unpack.err.constData());
    }

    // dpkg-deb --field prints each named control field as a "Name: value" line, which the checks
    // below search.
    void control_fields_declare_the_runtime_dependencies() {
        const Run fields =
            run(QStringLiteral("dpkg-deb"), {QStringLiteral("--field"), _deb, QStringLiteral("Package"),
                                             QStringLiteral("Version"), QStringLiteral("Depends")});
        QVERIFY2(fields.code == 0, fields.err.constData());
        const QString text = QString::fromUtf8(fields.out);
        QVERIFY2(text.contains(QStringLiteral("Package: tarnis-manager\n")), qPrintable(text));
        // The version the program shows, with Debian's pre-release "~", and "~testkey" when the build
        // trusts the repository's test release key.
        QVERIFY2(QRegularExpression(QStringLiteral("Version: [0-9]+\\.[0-9]+\\.[0-9]+(~[0-9A-Za-z.]+)*-1\n"))
                     .match(text)
                     .hasMatch(),
                 qPrintable(text));
        // The "~testkey" suffix must appear exactly when the build trusts the test key. For
        // example, "1.4.0~testkey-1" passes only with TARNIS_TRUSTS_TEST_KEY set.
        QCOMPARE(text.contains(QStringLiteral("~testkey-1\n")), TARNIS_TRUSTS_TEST_KEY != 0);
        // Captures the rest of the Depends line; "." does not match the newline, so the next field
        // is not included.
        const QRegularExpression depends_line(QStringLiteral("Depends: (.*)"));
        const QString depends = depends_line.match(text).captured(1);
        // Qt's GUI library carries the X11 platform plugin; libzip, libssl and libcurl are opened at
        // run time, so dpkg-shlibdeps cannot see them and the package names them itself.
        for (const QString& package :
             {QStringLiteral(TARNIS_LIBZIP_PACKAGE), QStringLiteral("libqt6core6"),
              QStringLiteral("libqt6gui6"), QStringLiteral("libqt6widgets6"),
              QStringLiteral("libqt6network6"), QStringLiteral(TARNIS_OPENSSL_PACKAGE),
              QStringLiteral("libfontconfig1"), QStringLiteral(TARNIS_CURL_PACKAGE)}) {
            // A name counts as listed only where it starts the list or follows ", " or "| ", and
            // ends at a space, comma, colon or the end. A name that merely begins with it does not
            // match: "libqt6gui6-extra" is no match for "libqt6gui6", because "-" follows.
            const QRegularExpression listed(QStringLiteral("(^|, |\\| )") +
                                            QRegularExpression::escape(package) +
                                            QStringLiteral("([ ,:]|$)"));
            QVERIFY2(listed.match(depends).hasMatch(),
                     qPrintable(package + QStringLiteral(" missing from: ") + depends));
        }
    }

    // Each row gives a path below the root, whether the file must carry the executable bit, and
    // the pixel size it must load at, where 0 means it is not loaded as an image.
    void files_are_where_they_are_looked_for_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("executable");
        QTest::addColumn<int>("image_size");
        QTest::newRow("manager") << PROGRAM_DIR + QStringLiteral("/tarnis-manager") << true << 0;
        QTest::newRow("root helper beside the manager")
            << PROGRAM_DIR + QStringLiteral("/tarnis-root-helper") << true << 0;
        // Run as root by the helper, so not executable on their own.
        QTest::newRow("preparation script of the root helper")
            << PROGRAM_DIR + QStringLiteral("/root-scripts/prepare-prerequisites.sh") << false << 0;
        QTest::newRow("what it sources") << PROGRAM_DIR + QStringLiteral("/root-scripts/tarnis-common.sh") << false << 0;
        QTest::newRow("polkit action")
            << QStringLiteral("/usr/share/polkit-1/actions/%1.policy").arg(APP_ID) << false << 0;
        QTest::newRow("example configuration")
            << PROGRAM_DIR + QStringLiteral("/config.linux.example.json") << false << 0;
        QTest::newRow("release package") << PROGRAM_DIR + QStringLiteral("/assets/Release.zip") << false << 0;
        QTest::newRow("window icon") << PROGRAM_DIR + QStringLiteral("/assets/favicon.png") << false << 64;
        QTest::newRow("desktop entry")
            << QStringLiteral("/usr/share/applications/%1.desktop").arg(APP_ID) << false << 0;
        QTest::newRow("metainfo") << QStringLiteral("/usr/share/metainfo/%1.metainfo.xml").arg(APP_ID)
                                  << false << 0;
        // For example, size 48 adds /usr/share/icons/hicolor/48x48/apps/<APP_ID>.png, which must
        // load as 48×48.
        for (const int size : {48, 64, 128, 256}) {
            QTest::newRow(qPrintable(QStringLiteral("icon %1").arg(size)))
                << QStringLiteral("/usr/share/icons/hicolor/%1x%1/apps/%2.png").arg(size).arg(APP_ID) << false
                << size;
        }
        QTest::newRow("scalable icon")
            << QStringLiteral("/usr/share/icons/hicolor/scalable/apps/%1.svg").arg(APP_ID) << false << 0;
    }

    void files_are_where_they_are_looked_for() {
        QFETCH(QString, path);
        QFETCH(bool, executable);
        QFETCH(int, image_size);
        const QFileInfo file(installed(path));
        // isFile follows symbolic links, so the isSymLink check is needed to reject a link that
        // points at a regular file.
        QVERIFY2(file.isFile() && !file.isSymLink(), qPrintable(file.filePath()));
        QVERIFY(file.size() > 0);
        // The comparison is exact both ways: the programs must be executable, and the scripts and
        // data must not be.
        QCOMPARE(file.isExecutable(), executable);
        if (image_size > 0) {
            // A file that does not load as an image gives a null size, so a broken icon fails here
            // as well as a wrongly sized one.
            QCOMPARE(QImage(file.filePath()).size(), QSize(image_size, image_size));
        }
    }

    // What the manager reads from its own folder is what the build folder holds.
    void resources_are_those_of_the_build_folder_data() {
        QTest::addColumn<QString>("file");
        QTest::newRow("release package") << QStringLiteral("assets/Release.zip");
        QTest::newRow("example configuration") << QStringLiteral("config.linux.example.json");
        QTest::newRow("window icon") << QStringLiteral("assets/favicon.png");
    }

    // The build copy and the installed copy are compared byte for byte. Requiring the build copy
    // to be non-empty keeps two empty results from comparing equal.
    void resources_are_those_of_the_build_folder() {
        QFETCH(QString, file);
        const QByteArray built = tarnis::test::read_bytes(QStringLiteral(TARNIS_BIN_DIR "/") + file);
        QVERIFY(!built.isEmpty());
        QVERIFY(tarnis::test::read_bytes(installed(PROGRAM_DIR + QLatin1Char('/') + file)) == built);
    }

    // A relative link, so that the command also works in an unpacked copy below another root.
    void the_command_is_a_relative_link_to_the_program() {
        // The command's path inside the unpacked root.
        const QString command = installed(QStringLiteral("/usr/bin/tarnis-manager"));
        QVERIFY(QFileInfo(command).isSymLink());
        // read_symlink returns the target as stored in the link. An absolute target would resolve
        // against the real system instead of the unpacked copy.
        QVERIFY(std::filesystem::read_symlink(command.toStdString()).is_relative());
        // Resolving the link inside the root must land on the same file as the program itself.
        QCOMPARE(QFileInfo(command).canonicalFilePath(),
                 QFileInfo(installed(PROGRAM_DIR + QStringLiteral("/tarnis-manager"))).canonicalFilePath());
    }

    // QSettings in IniFormat reads the entry's [Desktop Entry] group. Exec must be the bare
    // command name, so it is found through PATH in /usr/bin.
    void the_desktop_entry_starts_the_command_with_the_installed_icon() {
        QSettings entry(installed(QStringLiteral("/usr/share/applications/%1.desktop").arg(APP_ID)),
                        QSettings::IniFormat);
        entry.beginGroup(QStringLiteral("Desktop Entry"));
        QCOMPARE(entry.value(QStringLiteral("Exec")).toString(), QStringLiteral("tarnis-manager"));
        QCOMPARE(entry.value(QStringLiteral("Icon")).toString(), APP_ID);
        // X11 desktops match the window to the entry by its class, which is the application name.
        QCOMPARE(entry.value(QStringLiteral("StartupWMClass")).toString(), QStringLiteral("Tarnis Manager"));
        const QByteArray metainfo = tarnis::test::read_bytes(
            installed(QStringLiteral("/usr/share/metainfo/%1.metainfo.xml").arg(APP_ID)));
        const QByteArray launchable =
            "<launchable type=\"desktop-id\">" + APP_ID.toUtf8() + ".desktop</launchable>";
        QVERIFY(metainfo.contains(launchable));
        QVERIFY(!metainfo.contains('@'));
    }

    // pkexec asks with the action's message only for the program its action names; the helper and
    // the scripts it runs as root belong to root and only root may change them.
    void the_root_helper_is_root_owned_and_named_by_its_polkit_action() {
        const QByteArray policy =
            tarnis::test::read_bytes(installed(QStringLiteral("/usr/share/polkit-1/actions/%1.policy").arg(APP_ID)));
        const QByteArray exec_path = QByteArray("<annotate key=\"org.freedesktop.policykit.exec.path\">" +
                                                (PROGRAM_DIR + QStringLiteral("/tarnis-root-helper")).toUtf8() +
                                                "</annotate>");
        QVERIFY2(policy.contains(exec_path), policy.constData());
        QVERIFY(policy.contains(QByteArray("<action id=\"" + APP_ID.toUtf8() + ".root-helper\">")));
        QVERIFY(!policy.contains('@'));

        // dpkg-deb --contents lists each entry in tar's long form: mode, owner/group, size, date
        // and time, then the path starting with "./".
        const Run listing = run(QStringLiteral("dpkg-deb"), {QStringLiteral("--contents"), _deb});
        QVERIFY2(listing.code == 0, listing.err.constData());
        for (const QString& file : {QStringLiteral("/tarnis-root-helper"), QStringLiteral("/root-scripts/prepare-prerequisites.sh"),
                                    QStringLiteral("/root-scripts/tarnis-common.sh")}) {
            // "-rwxr-xr-x root/root  123 2026-01-01 00:00 ./usr/lib/tarnis-manager/tarnis-root-helper"
            const QRegularExpression line(QStringLiteral("^(\\S+) root/root .* \\.") +
                                          QRegularExpression::escape(PROGRAM_DIR + file) + QLatin1Char('$'),
                                          QRegularExpression::MultilineOption);
            const QRegularExpressionMatch match = line.match(QString::fromUtf8(listing.out));
            QVERIFY2(match.hasMatch(), qPrintable(file + QStringLiteral(" not root's in:\n") + QString::fromUtf8(listing.out)));
            const QString mode = match.captured(1);
            // In a mode such as "-rwxr-xr-x", index 5 is the group's write bit and index 8 is the
            // others'. "-rwxrwxr-x" has a 'w' at 5 and fails.
            QVERIFY2(mode.at(5) != QLatin1Char('w') && mode.at(8) != QLatin1Char('w'), qPrintable(file + QLatin1Char(' ') + mode));
        }
    }

    // The package's own program reads the package's example configuration into a fresh home and
    // shows its window; its debug lines say when the window is shown and the instance server runs.
    void the_installed_manager_creates_its_configuration_and_shows_its_window() {
        // Home, runtime and temporary folders all live inside _dir, so the manager neither reads
        // nor writes anything of the user running the test.
        const QString home = _dir.filePath(QStringLiteral("home"));
        const QString runtime = _dir.filePath(QStringLiteral("runtime"));
        const QString tmp = _dir.filePath(QStringLiteral("tmp"));
        for (const QString& folder : {home, runtime, tmp}) {
            QVERIFY(QDir().mkpath(folder));
        }
        // Mode 0700, the owner-only mode the XDG base directory rules ask of a runtime folder.
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Without the XDG_* variables, the configuration and data locations follow from the
        // private HOME. Dropping QT_MESSAGE_PATTERN keeps the message text in the log lines the
        // test searches.
        for (const char* name :
             {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "QT_MESSAGE_PATTERN"}) {
            env.remove(QString::fromLatin1(name));
        }
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        env.insert(QStringLiteral("TMPDIR"), tmp);
        // The offscreen platform lets the window be shown without any display.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // Turns on the two debug categories whose lines signal "window shown" and "listening on".
        env.insert(QStringLiteral("QT_LOGGING_RULES"),
                   QStringLiteral("tarnis.startup.debug=true;tarnis.instance.debug=true"));

        QProcess manager;
        manager.setProcessEnvironment(env);
        manager.setWorkingDirectory(home);
        manager.start(installed(QStringLiteral("/usr/bin/tarnis-manager")), {});
        QVERIFY(manager.waitForStarted(10000));
        QByteArray seen;
        // Each call appends whatever stderr has arrived to seen and searches all of it. A line
        // that was split across two reads is therefore still found.
        const auto saw = [&](const QByteArray& line) {
            seen += manager.readAllStandardError();
            return seen.contains(line);
        };
        // Polls both conditions until they hold or 45 s pass, and prints everything seen on
        // failure.
        QTRY_VERIFY2_WITH_TIMEOUT(saw("window shown") && saw("listening on"), seen.constData(), 45000);
        // Stopped right away: the example configuration asks for an update check shortly after the
        // window shows, and the test reaches nothing beyond this machine.
        const QString exe =
            QFileInfo(QStringLiteral("/proc/%1/exe").arg(manager.processId())).canonicalFilePath();
        manager.kill();
        manager.waitForFinished(5000);

        // Proves the command started the program inside the unpacked root, not a copy installed on
        // the system.
        QCOMPARE(exe,
                 QFileInfo(installed(PROGRAM_DIR + QStringLiteral("/tarnis-manager"))).canonicalFilePath());
        // With XDG_CONFIG_HOME removed, the configuration is expected under the private home's
        // .config folder.
        const QString config_path =
            QDir(home).filePath(QStringLiteral(".config/Hollowmark/TarnisManager/config.json"));
        QVERIFY2(QFileInfo::exists(config_path), qPrintable(config_path));
        const QJsonObject config = read_json_object(config_path);
        const QJsonObject example =
            read_json_object(installed(PROGRAM_DIR + QStringLiteral("/config.linux.example.json")));
        QVERIFY(!example.isEmpty());
        // Every top-level key of the example must appear in the created configuration with an
        // equal value. Extra keys in the configuration are allowed.
        for (auto it = example.begin(); it != example.end(); ++it) {
            QVERIFY2(config.value(it.key()) == it.value(), qPrintable(it.key()));
        }
    }
};

QTEST_GUILESS_MAIN(InstalledPackageTest)
#include "tst_installed_package.moc"
