/*
 * Runs a cross-compiled Windows driver once under Wine in initTestCase, then checks its output in
 * the data-driven test functions. initTestCase picks a Wine loader, creates a temporary prefix,
 * copies the driver and the argv child into the prefix's drive C, and writes a request file. Each
 * request line is a name followed by the hex of UTF-8 text, and the request includes every quoting
 * row encoded by windows_command_line. The driver's standard output, split into trimmed non-empty
 * lines, is kept in _lines, which every later test reads. All Wine and wineserver calls share _env
 * and so the same prefix, whose server cleanupTestCase stops.
 */
#include "backends/wsl_docker_compose.h"
#include "platform/windows_command_line.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using namespace tarnis;

namespace {

// Where Windows keeps the programs it starts once at the next sign-in; the restart continuation
// registers the manager there.
const QString RUN_ONCE_KEY = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce");
// Value name under RUN_ONCE_KEY; it reaches the driver only through the request file.
const QString RUN_ONCE_VALUE = QStringLiteral("Hollowmark.Tarnis.PrerequisiteResume");

// The folder inside the Wine prefix's drive C that receives the programs and the request.
const QString PROGRAM_FOLDER = QStringLiteral("Tarnis Test");

// One data row: name becomes the QTest row name, and args is the argument list the child must
// report after its C runtime has parsed the encoded command line.
struct QuotingRow {
    const char* name;
    QStringList args;
};

// Arguments that the Windows quoting rules treat specially, each row one command line.
QList<QuotingRow> quoting_rows() {
    // Row order matters: a row's index is its number in both the "quote N" request lines and the
    // "argv N" output lines, so inserting a row renumbers all the rows after it.
    return {
        {"empty", {QString()}},
        {"empty between others", {QStringLiteral("a"), QString(), QStringLiteral("b")}},
        {"blanks", {QStringLiteral("two words"), QStringLiteral(" leading"), QStringLiteral("trailing ")}},
        {"tab", {QStringLiteral("tab\there")}},
        {"quotes", {QStringLiteral("say \"hi\""), QStringLiteral("\""), QStringLiteral("\"\"")}},
        {"trailing backslash", {QStringLiteral("C:\\dir\\")}},
        {"trailing backslashes with blank",
         {QStringLiteral("C:\\Program Files\\Tarnis\\"), QStringLiteral("a b\\\\")}},
        {"inner backslashes", {QStringLiteral("C:\\a\\b c\\d"), QStringLiteral("x\\\\y")}},
        {"backslash before quote", {QStringLiteral("a\\\"b"), QStringLiteral("a\\\\\"b c")}},
        {"network path", {QStringLiteral("\\\\server\\share name\\")}},
        {"non-ASCII",
         {QStringLiteral("Grüße"), QStringLiteral("日本語 テキスト"), QStringLiteral("emoji 😀")}},
        {"script call",
         {QStringLiteral("-File"), QStringLiteral("C:\\Program Files\\Tarnis\\script.ps1"),
          QStringLiteral("-Name"), QStringLiteral("value with \"quote\" and \\")}},
    };
}

// The name, a blank and the hex of the value's UTF-8 bytes, so blanks, quotes and non-ASCII text
// cannot break the line format; name "k" with value "a b" gives "k 612062\n".
QByteArray request_line(const QByteArray& name, const QString& value) {
    return name + ' ' + value.toUtf8().toHex() + '\n';
}

} // namespace

// Builds nothing itself: CMake cross-compiles the Win32 host with a driver and an argv child, and
// this test runs them under Wine in a prefix of its own, which it throws away at the end.
class WineWindowsHostTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    // Path of the chosen Wine loader; stays empty when the test is skipped for lack of one.
    QString _wine;
    // The wineserver beside the loader, or the one on PATH; when empty, stop_wineserver does
    // nothing.
    QString _wineserver;
    // Environment for every Wine and wineserver process: the system environment with WINEPREFIX
    // pointing into _dir.
    QProcessEnvironment _env;
    // Trimmed non-empty lines of the driver's output, filled once by initTestCase and only read
    // afterwards.
    QStringList _lines;
    bool _prefix_created = false;

    // Runs a Windows program under Wine; the standard output, or nothing when it did not end well.
    std::optional<QByteArray> run_wine(const QStringList& arguments, int timeout_ms, QString* failure) {
        QProcess wine;
        wine.setProcessEnvironment(_env);
        wine.start(_wine, arguments);
        // A loader that has not started within ten seconds is a failure, with Qt's error text as
        // the reason.
        if (!wine.waitForStarted(10000)) {
            *failure = wine.errorString();
            return std::nullopt;
        }
        // With standard input closed, a program that reads it sees end of file instead of waiting
        // until the timeout.
        wine.closeWriteChannel();
        if (!wine.waitForFinished(timeout_ms)) {
            // After a timeout the loader is killed and given five more seconds to end, so the
            // QProcess is not destroyed while its process still runs.
            wine.kill();
            wine.waitForFinished(5000);
            *failure = QStringLiteral("no end within %1 ms").arg(timeout_ms);
            return std::nullopt;
        }
        // A crash or a nonzero exit code is a failure; only the last 2000 bytes of standard error
        // go into the message.
        if (wine.exitStatus() != QProcess::NormalExit || wine.exitCode() != 0) {
            *failure = QStringLiteral("exit code %1: %2")
                           .arg(wine.exitCode())
                           .arg(QString::fromUtf8(wine.readAllStandardError().right(2000)));
            return std::nullopt;
        }
        return wine.readAllStandardOutput();
    }

    // Ends this prefix's wineserver so that the next Wine call starts a new session; _env carries
    // WINEPREFIX, which selects the server of this prefix.
    void stop_wineserver() {
        if (_wineserver.isEmpty()) {
            return;
        }
        QProcess server;
        server.setProcessEnvironment(_env);
        // Each call waits up to twenty seconds; neither result is checked.
        server.start(_wineserver, {QStringLiteral("-k")});
        server.waitForFinished(20000);
        // -k returns at once; -w waits until the server and its processes are gone.
        server.start(_wineserver, {QStringLiteral("-w")});
        server.waitForFinished(20000);
    }

    // Lines of _lines that begin with prefix, in output order. Callers end their prefixes with "."
    // or a blank so that one group or row does not match another, such as "argv 1 " against a line
    // for row 10.
    QStringList lines_starting(const QString& prefix) const {
        QStringList found;
        for (const QString& line : _lines) {
            if (line.startsWith(prefix)) {
                found << line;
            }
        }
        return found;
    }

private Q_SLOTS:
    void initTestCase() {
#ifndef TARNIS_WINE_PROGRAMS_DIR
        // Skipping here skips every test function of the class.
        QSKIP("The MinGW cross compiler was not found when the build was configured.");
#else
        // TARNIS_WINE names another Wine loader (a WineHQ build, say).
        for (const QString& candidate :
             {qEnvironmentVariable("TARNIS_WINE"), QStandardPaths::findExecutable(QStringLiteral("wine64")),
              QStringLiteral("/usr/lib/wine/wine64")}) {
            // The first usable candidate wins: TARNIS_WINE, then wine64 on PATH, then the fixed
            // path.
            if (!candidate.isEmpty() && QFileInfo(candidate).isExecutable()) {
                _wine = candidate;
                break;
            }
        }
        if (_wine.isEmpty()) {
            QSKIP("wine64 is not installed.");
        }
        // The wineserver next to the chosen loader is preferred, so a loader named by TARNIS_WINE
        // is paired with its own server; otherwise PATH is searched, which can give an empty
        // string.
        const QString server = QFileInfo(_wine).dir().filePath(QStringLiteral("wineserver"));
        _wineserver = QFileInfo(server).isExecutable()
                          ? server
                          : QStandardPaths::findExecutable(QStringLiteral("wineserver"));
        QVERIFY(_dir.isValid());
        const QString prefix = _dir.filePath(QStringLiteral("prefix"));
        _env = QProcessEnvironment::systemEnvironment();
        _env.insert(QStringLiteral("WINEPREFIX"), prefix);
        _env.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all"));
        // No Mono, Gecko or menu entries in a prefix that lives for one test run.
        _env.insert(QStringLiteral("WINEDLLOVERRIDES"),
                    QStringLiteral("mscoree,mshtml=;winemenubuilder.exe=d"));
        // With neither display variable set, Wine has no display session to connect to.
        _env.remove(QStringLiteral("DISPLAY"));
        _env.remove(QStringLiteral("WAYLAND_DISPLAY"));

        // Creating the prefix is also the test whether Wine runs here at all. The null display
        // driver gives windows without an X server; it takes effect from the next Wine session.
        QElapsedTimer clock;
        clock.start();
        QString failure;
        // Set before the first call, so cleanupTestCase also stops a server that a failed first
        // call may have started.
        _prefix_created = true;
        // Two minutes, since this first call in an empty prefix also builds the prefix.
        if (!run_wine({QStringLiteral("reg"), QStringLiteral("add"),
                       QStringLiteral("HKCU\\Software\\Wine\\Drivers"), QStringLiteral("/v"),
                       QStringLiteral("Graphics"), QStringLiteral("/d"), QStringLiteral("null"),
                       QStringLiteral("/f")},
                      120000, &failure)) {
            // A Wine that cannot start skips the test case rather than failing it.
            QSKIP(qPrintable(QStringLiteral("Wine cannot start here: ") + failure));
        }
        // Ending this session makes the driver run in a new one, where the null display driver is
        // in effect.
        stop_wineserver();
        // restart() returns the time so far and starts a new measurement for the driver run.
        qInfo("prefix created in %lld ms", static_cast<long long>(clock.restart()));

        const QDir programs(QStringLiteral(TARNIS_WINE_PROGRAMS_DIR));
        const QString folder = prefix + QStringLiteral("/drive_c/") + PROGRAM_FOLDER;
        QVERIFY(QDir().mkpath(folder));
        for (const QString& program :
             {QStringLiteral("tarnis-host-driver.exe"), QStringLiteral("tarnis-argv-child.exe")}) {
            // QFile::copy does not overwrite an existing file; the folder is new in each temporary
            // prefix.
            QVERIFY2(QFile::copy(programs.filePath(program), folder + QLatin1Char('/') + program),
                     qPrintable(program));
        }
        QByteArray request;
        request += request_line("lxss_key", LXSS_REGISTRY_KEY);
        request += request_line("distribution_name_value", QStringLiteral("DistributionName"));
        request += request_line("run_once_key", RUN_ONCE_KEY);
        request += request_line("run_once_value", RUN_ONCE_VALUE);
        // The RunOnce data: the manager's path, quoted as a command line since it holds blanks.
        request += request_line(
            "run_once_command",
            windows_command_line({QStringLiteral("C:\\Program Files\\Tarnis Manager\\TarnisManager.exe")}));
        const QList<QuotingRow> rows = quoting_rows();
        // Each quote line carries the row index and the hex of the encoded command line; row 3
        // gives a line beginning "quote 3 ".
        for (qsizetype i = 0; i < rows.size(); ++i) {
            request += "quote " + QByteArray::number(i) + ' ' +
                       windows_command_line(rows[i].args).toUtf8().toHex() + '\n';
        }
        QFile file(folder + QStringLiteral("/request.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(request);
        file.close();

        // The same folder as programs under Wine see it: C:\Tarnis Test\.
        const QString windows_folder = QStringLiteral("C:\\") + PROGRAM_FOLDER + QLatin1Char('\\');
        // The driver gets the Windows path of request.txt as its only argument; two minutes covers
        // the whole run.
        const auto output = run_wine({windows_folder + QStringLiteral("tarnis-host-driver.exe"),
                                      windows_folder + QStringLiteral("request.txt")},
                                     120000, &failure);
        QVERIFY2(output, qPrintable(QStringLiteral("the driver failed: ") + failure));
        for (QString line : QString::fromUtf8(*output).split(QLatin1Char('\n'))) {
            // Trimming also drops the carriage returns of Windows line ends, so lines compare
            // equal to plain text such as "done".
            line = line.trimmed();
            if (!line.isEmpty()) {
                _lines << line;
            }
        }
        qInfo("driver ran in %lld ms", static_cast<long long>(clock.elapsed()));
        // Fact lines are only logged, never checked.
        for (const QString& fact : lines_starting(QStringLiteral("fact "))) {
            qInfo("%s", qPrintable(fact));
        }
        // Without a "done" line the run counts as incomplete, and the whole output becomes the
        // failure message.
        QVERIFY2(_lines.contains(QStringLiteral("done")), qPrintable(_lines.join(QLatin1Char('\n'))));
#endif
    }

    void cleanupTestCase() {
        // The flag keeps it from calling wineserver when no Wine call was made.
        if (_prefix_created) {
            stop_wineserver();
        }
    }

    // One row per group; the row name and the group value are the same string.
    void host_members_behave_as_on_windows_data() {
        QTest::addColumn<QString>("group");
        // One group per area of the interface; the driver's checks are named "<group>.<check>".
        for (const char* group : {"basics", "registry", "run_once", "process", "elevated", "errors", "folder",
                                  "window", "signature"}) {
            QTest::newRow(group) << QString::fromLatin1(group);
        }
    }
    void host_members_behave_as_on_windows() {
        QFETCH(QString, group);
        // A group passes only with its "end" line, no "fail <group>." line and at least one "ok
        // <group>." line, so a group that ran no check also fails.
        QVERIFY2(_lines.contains(QStringLiteral("end ") + group), "the driver did not finish this group");
        const QStringList failed = lines_starting(QStringLiteral("fail ") + group + QLatin1Char('.'));
        QVERIFY2(failed.isEmpty(), qPrintable(failed.join(QLatin1Char('\n'))));
        QVERIFY(!lines_starting(QStringLiteral("ok ") + group + QLatin1Char('.')).isEmpty());
    }

    // Row i carries its index i, which command_line_reaches_the_c_runtime uses to find the child's
    // "argv i" lines.
    void command_line_reaches_the_c_runtime_data() {
        QTest::addColumn<int>("row");
        QTest::addColumn<QStringList>("args");
        const QList<QuotingRow> rows = quoting_rows();
        for (qsizetype i = 0; i < rows.size(); ++i) {
            QTest::newRow(rows[i].name) << static_cast<int>(i) << rows[i].args;
        }
    }
    void command_line_reaches_the_c_runtime() {
        QFETCH(int, row);
        QFETCH(QStringList, args);
        // Each "argv <row> <hex>" line is one argument as the child saw it, in order.
        const QString prefix = QStringLiteral("argv %1 ").arg(row);
        QStringList parsed;
        for (const QString& line : lines_starting(prefix)) {
            const QString hex = line.mid(prefix.size());
            // "-" stands for an empty argument: with empty hex, trimming would cut the trailing
            // blank and the line would no longer match the prefix; "argv 0 -" gives QString().
            parsed << (hex == QLatin1String("-") ? QString()
                                                 : QString::fromUtf8(QByteArray::fromHex(hex.toLatin1())));
        }
        // The line must end in 0; any other value fails the row with "the child did not end well".
        QVERIFY2(_lines.contains(QStringLiteral("argv-end %1 0").arg(row)), "the child did not end well");
        QCOMPARE(parsed, args);
    }
};

// A QCoreApplication is enough, since the test only starts processes and reads their output.
QTEST_GUILESS_MAIN(WineWindowsHostTest)
#include "tst_windows_host.moc"
