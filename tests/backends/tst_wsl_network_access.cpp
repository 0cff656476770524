// Network access after a start on Windows: the web front end from the local network (check, repair,
// elevated configuration) and the database on the Windows loopback, and where the steps follow a start.
#include "backends/network_access.h"
#include "platform/windows_command_line.h"
#include "support/line_log.h"
#include "support/loopback_listener.h"
#include "support/test_timing.h"
#include "support/wsl_compose_setup.h"
#include "support/zip_fixture.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QtTest>

using namespace tarnis;
using tarnis::test::DistroCall;
using tarnis::test::LineLog;
using tarnis::test::LoopbackListener;
using tarnis::test::read_bytes;
using tarnis::test::write_bytes;
using tarnis::test::write_zip;
using tarnis::test::ZipEntries;

namespace {

// The folder is fixed at build time by string-literal concatenation with TARNIS_SOURCE_DIR. The
// trailing slash lets script_text append a bare file name. Only the static checks of the shipped
// PowerShell scripts near the end read from it.
const QString SCRIPTS_DIR = QStringLiteral(TARNIS_SOURCE_DIR "/release/Release/Tarnis-Deploy/scripts/");

// A release script's text (without its byte-order mark).
QString script_text(const QString& name) {
    // QString::remove drops every U+FEFF in the text, not only a leading one. The substring checks
    // below then see plain text wherever the file had a mark.
    return QString::fromUtf8(read_bytes(SCRIPTS_DIR + name)).remove(QChar(0xFEFF));
}

// The body of the PowerShell function `name` in `text`: from its "function" line to the closing
// brace at the start of a line; empty when there is no such function.
QString ps_function(const QString& text, const QString& name) {
    // Multiline mode anchors the header to a whole line: "function Name {" and nothing after the
    // brace. The name is escaped, so the hyphen in a verb-noun name such as Set-TarnisFirewallRule
    // matches literally.
    const QRegularExpression start(QStringLiteral("(?m)^function %1 \\{$").arg(QRegularExpression::escape(name)));
    const QRegularExpressionMatch found = start.match(text);
    if (!found.hasMatch()) {
        return QString();
    }
    // The body ends at the first closing brace that stands at the start of a line after the
    // header, so indented inner braces do not end it. The result runs from just after "{" up to,
    // not including, that "\n}". Without such a line the result is empty, like a missing function.
    const qsizetype end = text.indexOf(QStringLiteral("\n}"), found.capturedEnd());
    return end < 0 ? QString() : text.mid(found.capturedEnd(), end - found.capturedEnd());
}

// The statements of a PowerShell text with their backtick continuations joined into one line.
QStringList ps_statements(const QString& text) {
    QString joined = text;
    // A backtick, optional blanks, a newline and the next line's indentation collapse to one
    // space. So "New-NetFirewallRule `" followed by "    -Action Allow" on the next line becomes
    // "New-NetFirewallRule -Action Allow". Each cmdlet call can then be checked as one entry.
    joined.replace(QRegularExpression(QStringLiteral("`\\s*\\n\\s*")), QStringLiteral(" "));
    // Splitting keeps blank lines as empty entries. Callers only test entries with contains(), so
    // these never match.
    return joined.split(QLatin1Char('\n'));
}

// The web step's failure text starts with this marker line and the database step's with the next
// one. The rows compare the whole stderr_text against marker plus detail.
const QString WEB_PREFIX = QStringLiteral("TARNIS_NETWORK_ACCESS_FAILED\n");
const QString DB_PREFIX = QStringLiteral("TARNIS_MONGODB_LOCAL_ACCESS_FAILED\n");
// This is the stdout the web step returns when set_network_answers got an empty list. The first
// web_access row and the in-place runs elsewhere rely on it.
const QString IN_PLACE = QStringLiteral("Netzwerkzugriff auf Port 46000 ist eingerichtet.");
// The check prints this JSON line. WSL_WEB_UNREACHABLE is the one reason code in these rows after
// which the web container is recreated and checked once more.
const QString UNREACHABLE =
    QStringLiteral(R"({"ReasonCode":"WSL_WEB_UNREACHABLE","Detail":"keine Antwort"})");
// This reason code gets no repair in the rows. The check fails at once and its output becomes the
// error detail.
const QString HYPERV = QStringLiteral(R"({"ReasonCode":"HYPERV_FIREWALL_RULE_NOT_OWNED","Detail":"fremd"})");
// These two lines come from the fake compose in RECREATE_ANSWERS. In the expected stdout they
// stand between the outputs of the steps before and after a recreate, separated by blank lines.
const QString WEB_RECREATED = QStringLiteral("Container tarnis-web  Recreated");
const QString DB_RECREATED = QStringLiteral("Container tarnis-mongodb  Recreated");
// The fake compose prints this for an up. It is expected at the very start of stdout after up,
// before any network step's output.
const QString STARTED =
    QStringLiteral("Container tarnis-remote-gateway  Removed\nContainer tarnis-api  Started");
// The web step returns this text after the host's elevated launch fails with 1223. The return code
// stays 1223 instead of becoming 1.
const QString PROMPT_DECLINED =
    QStringLiteral("Die Windows-Administratorabfrage wurde abgebrochen. Bitte mit „Ja“ bestätigen, damit "
                   "Tarnis die Voraussetzungen vorbereiten kann.");
// The same exact string is used as the case pattern in set_ports_answer and as the whole-line
// match counted by mongo_probes. A change to one without the other makes the fake answer or the
// probe count miss.
const QString MONGO_INSPECT =
    QStringLiteral("inspect --format {{json .NetworkSettings.Ports}} tarnis-mongodb");

// docker inspect's port map of the database container with one binding.
QString ports(const QString& ip, const QString& port) {
    return QStringLiteral(R"({"27017/tcp":[{"HostIp":"%1","HostPort":"%2"}]})").arg(ip, port);
}

// A fake script answer that prints `line` (single-quoted for the shell) and ends with `code`.
QString answer(int code, const QString& line) {
    // The fake script takes "code|shell": it runs the shell part and exits with the code.
    // answer(10, "Einrichtung nötig") gives "10|echo 'Einrichtung nötig'". The line is not
    // escaped, so it must not contain a single quote. In the rows, 10 from a first check leads to
    // the elevated configuration.
    return QStringLiteral("%1|echo '%2'").arg(code).arg(line);
}

// This builds the expected text for the long-output row. numbered(21, 100) is "Zeile 21" through
// "Zeile 100" joined by single newlines, exactly 80 lines.
QString numbered(int first, int last) {
    QStringList lines;
    for (int i = first; i <= last; ++i) {
        lines << QStringLiteral("Zeile %1").arg(i);
    }
    return lines.join(QLatin1Char('\n'));
}

// Compose answers of the two recreations.
const QString RECREATE_ANSWERS = QStringLiteral(R"sh(
case "$*" in
  *" up -d --force-recreate web")
    if [ -e "$state/web-recreate-fails" ]; then echo "no such service: web" >&2; exit 1; fi
    echo "Container tarnis-web  Recreated"; exit 0 ;;
  *" up -d --no-deps --force-recreate mongodb")
    if [ -e "$state/db-recreate-fails" ]; then echo "Fehler: Volume lässt sich nicht einhängen" >&2; exit 1; fi
    : > "$state/recreated"; echo "Container tarnis-mongodb  Recreated"; exit 0 ;;
esac
)sh");

} // namespace

// QObject lets QtTest run the private slots. WslComposeSetup supplies the fake distro, the
// simulated Windows host, the recorded calls and config(). The helper members above the slots are
// private by class default.
class WslNetworkAccessTest : public QObject, public tarnis::test::WslComposeSetup {
    Q_OBJECT

    QString runtime_root() const {
        // The bundle is extracted below this folder. check_then_configure_runs_elevated expects it
        // to be the last folder the host was asked to protect before the elevated start.
        return config().hollowmark_root + QStringLiteral("/Tarnis/Cache/network-access-runtime");
    }
    QString extracted_script() const {
        // The extracted copy sits in a per-version subfolder named through safe_bundle_version.
        // This is the -File of both the checks and the elevated run, and its folder is the
        // launch's working folder.
        return runtime_root() + QLatin1Char('/') + safe_bundle_version(config().app_version) +
               QStringLiteral("/Configure-NetworkAccess.ps1");
    }
    // The configuration's -LogPath must lie in this folder of the simulated C: drive.
    QString log_dir() const { return path(QStringLiteral("host/C/Hollowmark/Tarnis Manager Logs")); }
    // The -LogPath of the configuration run, empty when none ran.
    QString configure_log() const {
        // Only the configuration run passes -LogPath, so the first call carrying it decides the
        // result. QStringList::value gives an empty string when -LogPath is the last argument,
        // which counts as no log.
        for (const QStringList& call : network_access_calls()) {
            const qsizetype at = call.indexOf(QStringLiteral("-LogPath"));
            if (at >= 0) {
                return call.value(at + 1);
            }
        }
        return QString();
    }
    // Each run with -CheckOnly counts once. A web step with a repair therefore counts 2 or 3, and
    // the elevated configuration itself never counts.
    int check_count() const {
        int checks = 0;
        for (const QStringList& call : network_access_calls()) {
            checks += call.contains(QStringLiteral("-CheckOnly")) ? 1 : 0;
        }
        return checks;
    }
    // The arguments are joined with single spaces and matched as a substring. "--force-recreate"
    // thus finds both the web and the database recreate, whatever comes before it.
    QStringList compose_calls_with(const QString& words) const {
        QStringList found;
        for (const DistroCall& call : work_calls()) {
            const QString joined = call.args.join(QLatin1Char(' '));
            if (joined.contains(words)) {
                found << joined;
            }
        }
        return found;
    }
    // Only lines equal to MONGO_INSPECT count. A docker call with other arguments, or with the
    // container name in another place, is not a database probe here.
    int mongo_probes() const {
        return static_cast<int>(
            distro_file(QStringLiteral("state/docker.calls")).split(QLatin1Char('\n')).count(MONGO_INSPECT));
    }
    // The answers of the fake docker for the database container's ports, tried first.
    void set_ports_answer(const QString& shell) const {
        // The inspect case comes first and RECREATE_ANSWERS follows as its own case block, so a
        // recreate still answers after the ports answer is replaced. Every shell passed in ends
        // with its own exit.
        set_answers(QStringLiteral("case \"$*\" in\n  \"%1\")\n%2\n;;\nesac\n").arg(MONGO_INSPECT, shell) +
                    RECREATE_ANSWERS);
    }
    // A loopback wait that does not sleep and tells how often it would have.
    LoopbackWait counting_wait(int* pauses, std::function<void(int)> on_pause = {}) const {
        // The returned wait never sleeps. The caller's counter must outlive it, because the pause
        // lambda keeps only the raw pointer.
        LoopbackWait wait;
        wait.pause = [pauses, on_pause](std::chrono::milliseconds delay) {
            // Each pause is expected to be exactly 500 ms. The 29 pauses of loopback_never_answers
            // thus stand for about 14.5 seconds of waiting that the test skips.
            QCOMPARE(delay, std::chrono::milliseconds(500));
            ++*pauses;
            if (on_pause) {
                // The callback gets the count after the increment, so the first pause passes 1.
                // The tests use this to act at a chosen attempt.
                on_pause(*pauses);
            }
        };
        return wait;
    }

private Q_SLOTS:
    // Preparation runs once for the whole class. A failure there fails every test.
    void initTestCase() { QVERIFY(prepare()); }
    // Each test and each data row starts from a reset fixture with only the recreate answers
    // installed. A ports answer or failure marker from one row cannot reach the next.
    void init() {
        reset();
        set_answers(RECREATE_ANSWERS);
    }

    // The answers are used in the order the script runs: first check, then configuration, then the
    // next check. checks is the number of -CheckOnly runs, and configured says whether a -LogPath
    // run happened.
    void web_access_data() {
        QTest::addColumn<QStringList>("answers");
        QTest::addColumn<bool>("recreate_fails");
        QTest::addColumn<int>("launch_error");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("out"); // {log} stands for the configuration run's log file
        QTest::addColumn<QString>("err");
        QTest::addColumn<int>("checks");
        QTest::addColumn<bool>("configured"); // the elevated configuration ran
        // The configuration writes to "$log" and not to stdout. Its output reaches stdout_text
        // only through the log file, after a "Logdatei:" line naming that file.
        const QString configured = QStringLiteral("0|echo 'Portweiterleitung eingerichtet' >> \"$log\"");
        // Exit 0 on the first check ends the step: one check, no launch, no log.
        QTest::newRow("in place at once: no prompt")
            << QStringList() << false << 0 << true << 0 << IN_PLACE << "" << 1 << false;
        // The first check's own text "Einrichtung nötig" does not appear in stdout. Only the log
        // header, the log lines and the final check's output are joined, with blank lines between
        // them.
        QTest::newRow("configuration required, configured elevated, verified")
            << QStringList{answer(10, "Einrichtung nötig"), configured, answer(0, "Zugriff geprüft")} << false
            << 0 << true << 0 << "Logdatei: {log}\n\nPortweiterleitung eingerichtet\n\nZugriff geprüft"
            << "" << 2 << true;
        // After the recreate the check runs once more. Exit 0 finishes without an elevated run, so
        // checks is 2 and configured is false.
        QTest::newRow("unreachable web is recreated, then in place")
            << QStringList{answer(10, UNREACHABLE), answer(0, "Zugriff geprüft")} << false << 0 << true << 0
            << UNREACHABLE + "\n\n" + WEB_RECREATED + "\n\nZugriff geprüft"
            << "" << 2 << false;
        // The recreate is followed by a second check that still asks for configuration, then the
        // elevated run and a third check. The outputs keep that order.
        QTest::newRow("still required after the recreate: configured elevated")
            << QStringList{answer(10, UNREACHABLE), answer(10, "Einrichtung nötig"), configured,
                           answer(0, "Zugriff geprüft")}
            << false << 0 << true << 0
            << UNREACHABLE + "\n\n" + WEB_RECREATED +
                   "\n\nLogdatei: {log}\n\nPortweiterleitung eingerichtet\n\nZugriff geprüft"
            << "" << 3 << true;
        // A second WSL_WEB_UNREACHABLE does not recreate again; web_access expects exactly one
        // recreate call. The detail is the last check's output.
        QTest::newRow("still unreachable after the recreate")
            << QStringList{answer(10, UNREACHABLE), answer(1, UNREACHABLE)} << false << 0 << false << 1
            << UNREACHABLE + "\n\n" + WEB_RECREATED + "\n\n" + UNREACHABLE << WEB_PREFIX + UNREACHABLE << 2
            << false;
        // The failing recreate's stderr becomes the detail, and no further check runs.
        QTest::newRow("recreate fails") << QStringList{answer(10, UNREACHABLE)} << true << 0 << false << 1
                                        << UNREACHABLE << WEB_PREFIX + "no such service: web" << 1 << false;
        // With a nonzero code other than 10 and no reason code, the detail is the check's stderr
        // only. Its stdout stays in stdout_text.
        QTest::newRow("check fails without a reason: its error output")
            << QStringList{"2|echo 'Prüfung gestartet'; echo 'netsh: Zugriff verweigert' >&2"} << false << 0
            << false << 1 << "Prüfung gestartet" << WEB_PREFIX + "netsh: Zugriff verweigert" << 1 << false;
        // The script prints each line followed by a blank one, 200 lines in all. stdout keeps them
        // as printed, minus the trailing blank. The detail drops the blank lines and keeps the
        // last 80: Zeile 21 to Zeile 100.
        QTest::newRow("check fails: the last 80 lines of its output")
            << QStringList{"2|printf 'Zeile %s\\n\\n' $(seq 1 100)"} << false << 0 << false << 1
            << numbered(1, 100).replace("\n", "\n\n") << WEB_PREFIX + numbered(21, 100) << 1 << false;
        // Here stderr is empty, so the detail is taken from stdout. Both stdout lines appear, not
        // only the JSON one.
        QTest::newRow("foreign Hyper-V rule")
            << QStringList{"1|echo 'Prüfung gestartet'; echo '" + HYPERV + "'"} << false << 0 << false << 1
            << "Prüfung gestartet\n" + HYPERV << WEB_PREFIX + "Prüfung gestartet\n" + HYPERV << 1 << false;
        // The launch error applies only to the elevated start: one launch is attempted and no log
        // is recorded. The prompt text replaces any output as the detail.
        QTest::newRow("prompt declined") << QStringList{answer(10, "Einrichtung nötig")} << false << 1223
                                         << false << 1223 << "" << WEB_PREFIX + PROMPT_DECLINED << 1 << false;
        // The log's content still reaches stdout, but the detail is the fixed English text and not
        // the log line. No verification check follows.
        QTest::newRow("configuration fails")
            << QStringList{answer(10, "Einrichtung nötig"), "1|echo 'netsh fehlgeschlagen' >> \"$log\""}
            << false << 0 << false << 1 << "Logdatei: {log}\n\nnetsh fehlgeschlagen"
            << WEB_PREFIX + "Network access configuration failed." << 1 << true;
        // The second check exits 10 again. Its output becomes the detail and no second elevated
        // run starts, so there is only one launch.
        QTest::newRow("verification fails")
            << QStringList{answer(10, "Einrichtung nötig"), configured, answer(10, "weiterhin nötig")}
            << false << 0 << false << 1
            << "Logdatei: {log}\n\nPortweiterleitung eingerichtet\n\nweiterhin nötig"
            << WEB_PREFIX + "weiterhin nötig" << 2 << true;
    }
    // Each row drives one ensure_web_lan_access call. The result is compared field by field,
    // together with the recorded checks, launches and compose calls.
    void web_access() {
        QFETCH(QStringList, answers);
        QFETCH(bool, recreate_fails);
        QFETCH(int, launch_error);
        QFETCH(bool, ok);
        QFETCH(int, code);
        QFETCH(QString, out);
        QFETCH(QString, err);
        QFETCH(int, checks);
        QFETCH(bool, configured);
        set_network_answers(answers);
        if (recreate_fails) {
            touch_state(QStringLiteral("web-recreate-fails"));
        }
        // A nonzero value makes the simulated elevated start fail with that code. 0 lets it
        // succeed.
        host()->set_launch_error(static_cast<std::uint32_t>(launch_error));
        // The host's launch list is counted before the call, so only launches of this row are
        // compared.
        const qsizetype launches = host()->launches().size();
        const CommandResult result = make_backend(config())->ensure_web_lan_access();
        QCOMPARE(result.stderr_text, err);
        // The log file name is known only after the run, from the recorded -LogPath, so {log} is
        // filled in afterwards.
        QCOMPARE(result.stdout_text, QString(out).replace(QStringLiteral("{log}"), configure_log()));
        QCOMPARE(result.ok, ok);
        QCOMPARE(result.returncode, code);
        QCOMPARE(check_count(), checks);
        // A launch is recorded when the configuration ran, and also when it was attempted but the
        // prompt was declined.
        QCOMPARE(static_cast<int>(host()->launches().size() - launches),
                 configured || launch_error != 0 ? 1 : 0);
        QCOMPARE(configure_log().isEmpty(), !configured);
        // The web container is recreated only on its reason code, and never with its dependencies' start.
        QCOMPARE(compose_calls_with(QStringLiteral("--force-recreate")),
                 answers.value(0).contains(QStringLiteral("WSL_WEB_UNREACHABLE"))
                     ? QStringList{QStringLiteral("compose -f docker-compose.yml up -d --force-recreate web")}
                     : QStringList());
        // The web step runs nothing that probe_count records.
        QCOMPARE(probe_count(), 0);
    }

    // The configuration writes a real line and a line holding only a blank to its log. The
    // streamed lines below show that the blank one is not passed on.
    void check_then_configure_runs_elevated() {
        set_network_answers({answer(10, "Einrichtung nötig"),
                             "0|echo 'Portweiterleitung eingerichtet' >> \"$log\"; echo ' ' >> \"$log\"",
                             answer(0, "Zugriff geprüft")});
        AppConfig c = config(true);
        // A deploy folder outside the installation root: the script reads the port from this one.
        c.deploy_dir = path(QStringLiteral("host/D/Tarnis/Deploy"));
        LineLog lines;
        const qsizetype before = host()->launches().size();
        const CommandResult result = make_backend(c)->ensure_web_lan_access(lines.callback());
        QVERIFY2(result.ok, qPrintable(result.stderr_text));

        const QString log = configure_log();
        QCOMPARE(QFileInfo(log).absolutePath(), log_dir());
        QVERIFY2(QFileInfo(log).fileName().startsWith(QStringLiteral("configure-network-access-")),
                 qPrintable(log));
        // Both checks and the configuration share these arguments. The distro name, the root and
        // the deploy folder reach all three runs the same way.
        const QStringList common = {QStringLiteral("-Distro"),         QStringLiteral("Ubuntu"),
                                    QStringLiteral("-HollowmarkRoot"), c.hollowmark_root,
                                    QStringLiteral("-DeployDir"),      c.deploy_dir};
        // The exact order check, configure, check shows that verification follows the elevated run
        // and that the configuration has no -CheckOnly.
        QCOMPARE(network_access_calls(),
                 QList<QStringList>({common + QStringList{QStringLiteral("-CheckOnly")},
                                     common + QStringList{QStringLiteral("-LogPath"), log},
                                     common + QStringList{QStringLiteral("-CheckOnly")}}));
        // The checks run unelevated through powershell.exe with a hidden window.
        const QString powershell = record(QStringLiteral("powershell.exe.log"));
        // The fake powershell.exe records each argument on its own line as "arg=value". Joining
        // with "\narg=" rebuilds that record for the whole check command line.
        const QString check_args = QStringList{QStringLiteral("-NoProfile"),
                                               QStringLiteral("-ExecutionPolicy"),
                                               QStringLiteral("Bypass"),
                                               QStringLiteral("-WindowStyle"),
                                               QStringLiteral("Hidden"),
                                               QStringLiteral("-File"),
                                               extracted_script()}
                                       .join(QStringLiteral("\narg="));
        // Two matches mean both checks went through this unelevated invocation with the hidden
        // window and the extracted script.
        QCOMPARE(powershell.count(
                     QStringLiteral("arg=") + check_args + QStringLiteral("\narg=") +
                     (common + QStringList{QStringLiteral("-CheckOnly")}).join(QStringLiteral("\narg=")) +
                     QLatin1Char('\n')),
                 2);

        // The configuration runs elevated from the protected folder, the script's folder as working folder.
        const QList<SimulatedWindowsHost::Launch> launches = host()->launches();
        // Exactly one new launch: only the configuration is started through the host.
        QCOMPARE(launches.size(), before + 1);
        // The launch names powershell.exe by its full path under the simulated System32 folder.
        QCOMPARE(launches.last().file,
                 path(QStringLiteral("Windows/System32/WindowsPowerShell/v1.0/powershell.exe")));
        // The elevated run gets the same leading options as the checks, then the common arguments
        // and -LogPath. The command line must split back into exactly this list.
        const QStringList elevated = QStringList({"-NoProfile", "-ExecutionPolicy", "Bypass", "-WindowStyle",
                                                  "Hidden", "-File", extracted_script()}) +
                                     common + QStringList{QStringLiteral("-LogPath"), log};
        // The log folder name contains blanks. The parameters must be quoted so that
        // split_windows_command_line returns each path as a single argument.
        QCOMPARE(split_windows_command_line(launches.last().parameters), elevated);
        QCOMPARE(launches.last().directory, QFileInfo(extracted_script()).absolutePath());
        // The extraction root is the folder protected last before the launch.
        QCOMPARE(host()->restricted_folders().last(), runtime_root());

        // Only the configuration's log lines are passed on while it runs; the checks' output is not streamed.
        QCOMPARE(lines.snapshot(), QStringList{QStringLiteral("Portweiterleitung eingerichtet")});
        // The check's output reaches only the final stdout, after the log header and the
        // configuration's log line.
        QCOMPARE(result.stdout_text,
                 "Logdatei: " + log + "\n\nPortweiterleitung eingerichtet\n\nZugriff geprüft");
    }

    void bundle_changed_before_the_elevated_start() {
        // The check rewrites the script it was started from, as another program could in between.
        set_network_answers({QStringLiteral("10|echo '# verändert' >> \"$0\"")});
        const qsizetype launches = host()->launches().size();
        // The answer exits 10 after appending a comment to "$0", the extracted script itself. The
        // file on disk then differs from the bytes that were checked, and the backend refuses to
        // start it elevated.
        const CommandResult result = make_backend(config())->ensure_web_lan_access();
        QVERIFY(!result.ok);
        QCOMPARE(result.returncode, 1);
        QCOMPARE(result.stderr_text, WEB_PREFIX +
                                         QStringLiteral("Das Skript wurde nach der Prüfung verändert: ") +
                                         extracted_script());
        // The launch count is unchanged: nothing ran with administrator rights.
        QCOMPARE(host()->launches().size(), launches);

        // The next run extracts the package's bytes again.
        set_network_answers({});
        // With no answers and cleared records, the next run sees the in-place default. The step
        // must extract the script again over the changed copy.
        clear_records();
        QVERIFY(make_backend(config())->ensure_web_lan_access().ok);
        // After that run the extracted file has the package's bytes again, not the appended
        // comment.
        QCOMPARE(read_bytes(extracted_script()),
                 read_bytes(tarnis::test::fake_program(QStringLiteral("network-access-script"))));
    }

    // Each row writes a package with the given entries and installs only the named files. detail
    // is the expected text after WEB_PREFIX, or empty when the run should succeed from the
    // installed copy.
    void bundle_problems_data() {
        QTest::addColumn<ZipEntries>("entries");
        QTest::addColumn<QStringList>("installed");
        QTest::addColumn<QString>("detail"); // empty: the installed scripts are used
        const QByteArray script =
            read_bytes(tarnis::test::fake_program(QStringLiteral("network-access-script")));
        const QString dir = QStringLiteral("Release/Tarnis-Deploy/scripts/");
        // This package has script entries, but neither of the two network scripts.
        const ZipEntries without = {{dir + "prepare-prerequisites.ps1", "# prepare\n"},
                                    {dir + "prerequisite-runtime.ps1", "# runtime\n"}};
        const ZipEntries lone = {{dir + "Configure-NetworkAccess.ps1", script}};
        // Both names are present, but the runtime has zero bytes. The message then names the empty
        // file and omits the not-together sentence.
        const ZipEntries empty_runtime = {{dir + "Configure-NetworkAccess.ps1", script},
                                          {dir + "network-access-runtime.ps1", ""}};
        // The runtime lies under another root folder than the configuration script, so the pair is
        // not in the same scripts folder.
        const ZipEntries apart = {{dir + "Configure-NetworkAccess.ps1", script},
                                  {"Tarnis-Deploy/scripts/network-access-runtime.ps1", "# runtime\n"}};
        // The trailing blank joins this sentence to the installed-bundle sentence that every
        // failing row appends.
        const QString not_together =
            QStringLiteral("Eingebettetes Netzwerk-Bundle ist ungültig: Configure-NetworkAccess.ps1 und "
                           "network-access-runtime.ps1 "
                           "wurden nicht gemeinsam im selben Scriptverzeichnis gefunden. ");
        // The missing installed files are named in a fixed order, the configuration script first,
        // then the runtime.
        QTest::newRow("package without the scripts, nothing installed")
            << without << QStringList()
            << not_together + "Installiertes Netzwerk-Bundle ist unvollständig; es fehlt: "
                              "Configure-NetworkAccess.ps1, network-access-runtime.ps1.";
        // Only the installed runtime is missing here, so only it is named.
        QTest::newRow("both lack the runtime: it is named")
            << lone << QStringList{"Configure-NetworkAccess.ps1"}
            << not_together +
                   "Installiertes Netzwerk-Bundle ist unvollständig; es fehlt: network-access-runtime.ps1.";
        QTest::newRow("scripts in two folders of the package")
            << apart << QStringList{"network-access-runtime.ps1"}
            << not_together +
                   "Installiertes Netzwerk-Bundle ist unvollständig; es fehlt: Configure-NetworkAccess.ps1.";
        QTest::newRow("empty runtime in the package")
            << empty_runtime << QStringList()
            << "Eingebettetes Netzwerk-Bundle ist ungültig: Leere Netzwerk-Bundle-Dateien: "
               "network-access-runtime.ps1. Installiertes Netzwerk-Bundle ist unvollständig; es fehlt: "
               "Configure-NetworkAccess.ps1, network-access-runtime.ps1.";
        // A broken package falls back to the installed scripts when both are present there.
        QTest::newRow("broken package, installed scripts complete")
            << lone << QStringList{"Configure-NetworkAccess.ps1", "network-access-runtime.ps1"} << "";
    }
    void bundle_problems() {
        QFETCH(ZipEntries, entries);
        QFETCH(QStringList, installed);
        QFETCH(QString, detail);
        AppConfig c = config();
        c.release_zip_path = path(QStringLiteral("network-package/Release.zip"));
        c.scripts_dir = path(QStringLiteral("network-installed"));
        // The installed folder is emptied for every row. Files from an earlier row would otherwise
        // count as installed.
        QDir(c.scripts_dir).removeRecursively();
        QVERIFY(write_zip(c.release_zip_path, entries));
        // Each installed file gets the fake script's bytes, the runtime included. They only have
        // to exist and be non-empty.
        for (const QString& name : installed) {
            write_bytes(c.scripts_dir + QLatin1Char('/') + name,
                        read_bytes(tarnis::test::fake_program(QStringLiteral("network-access-script"))));
        }
        const CommandResult result = make_backend(c)->ensure_web_lan_access();
        if (detail.isEmpty()) {
            QVERIFY2(result.ok, qPrintable(result.stderr_text));
            // The check's -File points into scripts_dir, not into the extraction folder.
            QVERIFY(record(QStringLiteral("powershell.exe.log"))
                        .contains(QStringLiteral("arg=") + c.scripts_dir +
                                  QStringLiteral("/Configure-NetworkAccess.ps1")));
            return;
        }
        QCOMPARE(result.stderr_text, WEB_PREFIX + detail);
        QCOMPARE(result.returncode, 1);
        QCOMPARE(result.stdout_text, QString());
        // When neither the package nor the installed folder is usable, no network script runs at
        // all.
        QVERIFY(network_access_calls().isEmpty());
    }

    // resolve_script_bundle is called directly with a package path that does not exist and an
    // installed folder that is absent. Both failures appear in one message.
    void bundle_texts_without_package() {
        const QString zip = path(QStringLiteral("nowhere/Release.zip"));
        // The arguments are the package path, the bundle description, the extraction root, the
        // version text and the installed scripts folder.
        const ScriptBundleResult result =
            resolve_script_bundle(zip, NETWORK_ACCESS_BUNDLE(), path(QStringLiteral("rt")),
                                  QStringLiteral("1.0"), path(QStringLiteral("none")));
        QCOMPARE(result.error,
                 QStringLiteral("Release.zip wurde nicht gefunden: %1. Installiertes Netzwerk-Bundle ist "
                                "unvollständig; es fehlt: Configure-NetworkAccess.ps1, "
                                "network-access-runtime.ps1.")
                     .arg(zip));
    }

    void unprotectable_folder_runs_nothing() {
        // A nonzero error makes protecting the extraction folder fail on the simulated host.
        host()->set_folder_restriction_error(5);
        const CommandResult result = make_backend(config())->ensure_web_lan_access();
        // The error is reset before any check. A failing QVERIFY returns at once and would
        // otherwise leave the error set for later tests.
        host()->set_folder_restriction_error(0);
        QVERIFY(!result.ok);
        // Only the start of the text is compared; more follows after the folder path.
        QVERIFY2(result.stderr_text.startsWith(
                     WEB_PREFIX +
                     QStringLiteral(
                         "Der Ordner für Skripte mit Administratorrechten konnte nicht geschützt werden: ") +
                     runtime_root()),
                 qPrintable(result.stderr_text));
        QVERIFY(network_access_calls().isEmpty());
    }

    void cancelled_check_keeps_its_code() {
        auto backend = make_backend(config());
        // The cancel is requested before the step starts. The step must still see it and stop
        // before any script call.
        backend->cancel_current();
        const CommandResult result = backend->ensure_web_lan_access();
        // A cancel yields the same 1223 as a declined prompt, not the 1 of other failures.
        QCOMPARE(result.returncode, 1223);
        QCOMPARE(result.stderr_text, WEB_PREFIX + QStringLiteral("Aktion wurde abgebrochen."));
        QVERIFY(network_access_calls().isEmpty());
    }

    // The rows show the rule. The last line in stdout followed by stderr that parses as a JSON
    // object decides. Lines are trimmed, and broken or non-object lines are skipped. If that last
    // object has no ReasonCode, the result is empty and earlier objects do not count.
    void reason_code_of_a_result_data() {
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        QTest::addColumn<QString>("code");
        QTest::newRow("last line of the output") << "Prüfung\n" + HYPERV << ""
                                                 << "HYPERV_FIREWALL_RULE_NOT_OWNED";
        QTest::newRow("text after the JSON line") << "  " + UNREACHABLE + "  \nEnde"
                                                  << ""
                                                  << "WSL_WEB_UNREACHABLE";
        QTest::newRow("error output comes last") << UNREACHABLE << HYPERV << "HYPERV_FIREWALL_RULE_NOT_OWNED";
        QTest::newRow("broken and non-object lines are passed over")
            << UNREACHABLE + "\n{kaputt}\n[1, 2]\n{\"a\": 1"
            << ""
            << "WSL_WEB_UNREACHABLE";
        QTest::newRow("last object without a code") << UNREACHABLE + "\n{\"Detail\": \"x\"}"
                                                    << ""
                                                    << "";
        QTest::newRow("no JSON") << "netsh failed"
                                 << "error"
                                 << "";
    }
    void reason_code_of_a_result() {
        QFETCH(QString, out);
        QFETCH(QString, err);
        QFETCH(QString, code);
        // The result is built inline with ok false and return code 1. Only the two texts vary
        // between rows.
        QCOMPARE(network_access_reason_code({false, out, err, 1}), code);
    }

    // {port} is replaced by the fixture's database port, both in the shell answer and in the
    // expected stdout.
    void database_access_data() {
        QTest::addColumn<QString>("ports"); // shell answering docker inspect of the ports; {port}: the .env's
        QTest::addColumn<bool>("recreate_fails");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        QTest::addColumn<int>("recreates");
        const QString local = ports("127.0.0.1", "{port}");
        const QString wide = ports("0.0.0.0", "{port}");
        const QString other_port = ports("127.0.0.1", "27018");
        // The printed map is the inspect's stdout and exit 0 its success.
        const QString print = QStringLiteral("echo '%1'; exit 0");
        // A correct binding on the first inspect needs no recreate. stdout is just the port map.
        QTest::newRow("published on the loopback and answering")
            << print.arg(local) << false << true << local << "" << 0;
        // The fake compose creates state/recreated during the database recreate, so the second
        // inspect prints the loopback map. stdout holds both maps around the recreate line.
        QTest::newRow("recreate publishes it")
            << QStringLiteral("if [ -e \"$state/recreated\" ]; then echo '%1'; else echo '%2'; fi; exit 0")
                   .arg(local, wide)
            << false << true << wide + "\n\n" + DB_RECREATED + "\n\n" + local << "" << 1;
        // The database is recreated once only. When the inspect itself succeeded, the Detail
        // repeats the reason code.
        QTest::newRow("published on every address only, recreated once")
            << print.arg(wide) << false << false << wide + "\n\n" + DB_RECREATED + "\n\n" + wide
            << DB_PREFIX +
                   R"({"ReasonCode":"MONGODB_PORT_NOT_PUBLISHED","Detail":"MONGODB_PORT_NOT_PUBLISHED"})"
            << 1;
        QTest::newRow("another host port")
            << print.arg(other_port) << false << false
            << other_port + "\n\n" + DB_RECREATED + "\n\n" + other_port
            << DB_PREFIX +
                   R"({"ReasonCode":"MONGODB_PORT_NOT_PUBLISHED","Detail":"MONGODB_PORT_NOT_PUBLISHED"})"
            << 1;
        // The failing inspect prints nothing to stdout, so stdout holds only the recreate line.
        // The Detail is the inspect's stderr.
        QTest::newRow("container missing, still missing after the recreate")
            << QStringLiteral("echo 'Error: No such object: tarnis-mongodb' >&2; exit 1") << false << false
            << DB_RECREATED
            << DB_PREFIX +
                   R"({"ReasonCode":"MONGODB_PORT_NOT_PUBLISHED","Detail":"Error: No such object: tarnis-mongodb"})"
            << 1;
        // A failing recreate gets its own reason code, with compose's stderr as Detail. No second
        // inspect follows.
        QTest::newRow("recreate fails")
            << QStringLiteral("echo 'Error: No such object: tarnis-mongodb' >&2; exit 1") << true << false
            << ""
            << DB_PREFIX +
                   R"({"ReasonCode":"MONGODB_RECREATE_FAILED","Detail":"Fehler: Volume lässt sich nicht einhängen"})"
            << 1;
        // The port map is found among other lines, and all of them stay in stdout with single
        // newlines.
        QTest::newRow("banner before the port map")
            << QStringLiteral("echo 'WARNING: slow disk'; echo '%1'; echo 'done'; exit 0").arg(local) << false
            << true << "WARNING: slow disk\n" + local + "\ndone"
            << "" << 0;
    }
    void database_access() {
        QFETCH(QString, ports);
        QFETCH(bool, recreate_fails);
        QFETCH(bool, ok);
        QFETCH(QString, out);
        QFETCH(QString, err);
        QFETCH(int, recreates);
        // mongo_port() is the host port the backend expects for this fixture. It fills {port} so
        // that local matches exactly.
        const QString port = QString::number(mongo_port());
        set_ports_answer(QString(ports).replace(QStringLiteral("{port}"), port));
        if (recreate_fails) {
            touch_state(QStringLiteral("db-recreate-fails"));
        }
        // config(true) brings the remote profile into the compose calls, as the recreate command
        // below shows.
        const AppConfig c = config(true);
        const CommandResult result = make_backend(c)->ensure_mongodb_local_access();
        QCOMPARE(result.stderr_text, err);
        QCOMPARE(result.stdout_text, QString(out).replace(QStringLiteral("{port}"), port));
        QCOMPARE(result.ok, ok);
        QCOMPARE(result.returncode, ok ? 0 : 1);
        // There is one inspect before a recreate and one after each successful recreate. When the
        // recreate fails, the first inspect is the only one.
        QCOMPARE(mongo_probes(), recreate_fails ? 1 : recreates + 1);
        // Only the database container is recreated, with the remote profile when remote access is on.
        QCOMPARE(compose_calls_with(QStringLiteral("--force-recreate")),
                 QStringList(recreates,
                             QStringLiteral("compose -f docker-compose.yml --profile remote up -d --no-deps "
                                            "--force-recreate mongodb")));
        // The first WSL invocation of the step is the database probe.
        QCOMPARE(wsl_argument_lists().value(0), expected_wsl_args(QStringLiteral("mongo-probe"), c));
        // The database step never runs the network-access script.
        QVERIFY(network_access_calls().isEmpty());
    }

    // The rows show the parser's rules. The key is TARNIS_MONGO_PORT_PUBLIC, and a byte-order
    // mark, CR, blanks and double quotes are stripped. The last line wins. A value counts only as
    // a whole number from 1 to 65535. Anything else, and a missing key or file, gives 27017.
    void host_port_from_the_env_file_data() {
        QTest::addColumn<QByteArray>("env"); // empty: no file
        QTest::addColumn<int>("port");
        QTest::newRow("set") << QByteArray("TARNIS_MONGO_PORT_PUBLIC=27018\n") << 27018;
        QTest::newRow("quoted, blanks, byte-order mark, CRLF")
            << QByteArray("\xEF\xBB\xBF# Datenbank\r\n  TARNIS_MONGO_PORT_PUBLIC = \"28000\" \r\n") << 28000;
        QTest::newRow("later line wins")
            << QByteArray("TARNIS_MONGO_PORT_PUBLIC=1\nTARNIS_MONGO_PORT_PUBLIC=2\n") << 2;
        QTest::newRow("above 65535") << QByteArray("TARNIS_MONGO_PORT_PUBLIC=70000\n") << 27017;
        QTest::newRow("zero") << QByteArray("TARNIS_MONGO_PORT_PUBLIC=0\n") << 27017;
        QTest::newRow("text") << QByteArray("TARNIS_MONGO_PORT_PUBLIC=mongo\n") << 27017;
        QTest::newRow("not whole") << QByteArray("TARNIS_MONGO_PORT_PUBLIC=27018.5\n") << 27017;
        QTest::newRow("commented out") << QByteArray("#TARNIS_MONGO_PORT_PUBLIC=27018\n") << 27017;
        QTest::newRow("absent") << QByteArray("OTHER=1\n") << 27017;
        QTest::newRow("no file") << QByteArray() << 27017;
    }
    void host_port_from_the_env_file() {
        QFETCH(QByteArray, env);
        QFETCH(int, port);
        const QString file = path(QStringLiteral("port-env/.env"));
        // The file from the previous row is removed first. An empty env then really means no file.
        QFile::remove(file);
        if (!env.isEmpty()) {
            write_bytes(file, env);
        }
        QCOMPARE(mongodb_host_port(file), port);
    }

    void loopback_never_answers() {
        // The port is free when asked for and nobody listens on it, so each connection attempt to
        // the loopback fails.
        const int port = tarnis::test::unused_loopback_port();
        QVERIFY(port != 0);
        // The .env in the deploy folder sets the port the backend probes on Windows. The inspect
        // answer publishes the same port, so only the loopback test can fail.
        write_bytes(config().deploy_dir + QStringLiteral("/docker/.env"),
                    QStringLiteral("TARNIS_MONGO_PORT_PUBLIC=%1\n").arg(port).toUtf8());
        set_ports_answer(QStringLiteral("echo '%1'; exit 0").arg(ports("127.0.0.1", QString::number(port))));
        auto backend = make_backend(config());
        int pauses = 0;
        backend->_set_loopback_wait(counting_wait(&pauses));
        const CommandResult result = backend->ensure_mongodb_local_access();
        // The step gives up after 29 pauses between its attempts.
        QCOMPARE(pauses, 29);
        QCOMPARE(result.returncode, 1);
        QCOMPARE(result.stderr_text,
                 DB_PREFIX +
                     QStringLiteral(
                         R"({"ReasonCode":"MONGODB_WINDOWS_LOOPBACK_UNREACHABLE","Detail":"127.0.0.1:%1"})")
                         .arg(port));
        // The inspect's output is still returned even though the step failed.
        QCOMPARE(result.stdout_text, ports("127.0.0.1", QString::number(port)));
    }

    void loopback_answers_after_a_few_attempts() {
        const int port = tarnis::test::unused_loopback_port();
        write_bytes(config().deploy_dir + QStringLiteral("/docker/.env"),
                    QStringLiteral("TARNIS_MONGO_PORT_PUBLIC=%1\n").arg(port).toUtf8());
        set_ports_answer(QStringLiteral("echo '%1'; exit 0").arg(ports("127.0.0.1", QString::number(port))));
        auto backend = make_backend(config());
        int pauses = 0;
        std::unique_ptr<LoopbackListener> listener;
        // The listener opens during the third pause. The next attempt connects, and no fourth
        // pause happens.
        backend->_set_loopback_wait(counting_wait(&pauses, [&](int pause) {
            if (pause == 3) {
                listener = std::make_unique<LoopbackListener>(port);
            }
        }));
        const CommandResult result = backend->ensure_mongodb_local_access();
        QVERIFY2(result.ok, qPrintable(result.stderr_text));
        QCOMPARE(pauses, 3);
        // The listener must exist, which shows the third pause was reached, and must be on the
        // probed port.
        QVERIFY(listener && listener->port() == port);
        // TARNIS_TRY_COMPARE waits for the listener to report the accepted connection. The accept
        // need not have been counted when the step returns.
        TARNIS_TRY_COMPARE(listener->accepted(), 1);
    }

    void cancel_ends_the_loopback_wait() {
        const int port = tarnis::test::unused_loopback_port();
        write_bytes(config().deploy_dir + QStringLiteral("/docker/.env"),
                    QStringLiteral("TARNIS_MONGO_PORT_PUBLIC=%1\n").arg(port).toUtf8());
        set_ports_answer(QStringLiteral("echo '%1'; exit 0").arg(ports("127.0.0.1", QString::number(port))));
        auto backend = make_backend(config());
        int pauses = 0;
        // The cancel is requested during the first pause. The wait ends there instead of
        // continuing the attempts.
        backend->_set_loopback_wait(counting_wait(&pauses, [&](int) { backend->cancel_current(); }));
        const CommandResult result = backend->ensure_mongodb_local_access();
        QCOMPARE(pauses, 1);
        QCOMPARE(result.returncode, 1223);
        // A cancel during the loopback wait keeps the loopback reason code, with the cancel text
        // as Detail.
        QCOMPARE(
            result.stderr_text,
            DB_PREFIX +
                QStringLiteral(
                    R"({"ReasonCode":"MONGODB_WINDOWS_LOOPBACK_UNREACHABLE","Detail":"Aktion wurde abgebrochen."})"));
    }

    // database says whether the step ran the ports inspect and web whether it ran one check. An
    // empty service means the whole stack.
    void steps_follow_each_start_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("service");
        QTest::addColumn<bool>("database");
        QTest::addColumn<bool>("web");
        const QString stack;
        QTest::newRow("up") << "up" << stack << true << true;
        QTest::newRow("restart") << "restart" << stack << true << true;
        QTest::newRow("start stack") << "start" << stack << true << true;
        QTest::newRow("restart stack") << "restart-action" << stack << true << true;
        QTest::newRow("start web") << "start"
                                   << "web" << false << true;
        QTest::newRow("restart web") << "restart-action"
                                     << "web" << false << true;
        QTest::newRow("start mongodb") << "start"
                                       << "mongodb" << true << false;
        QTest::newRow("restart mongodb") << "restart-action"
                                         << "mongodb" << true << false;
        QTest::newRow("start api: neither") << "start"
                                            << "api" << false << false;
        QTest::newRow("restart api: neither") << "restart-action"
                                              << "api" << false << false;
        QTest::newRow("stop mongodb: neither") << "stop"
                                               << "mongodb" << false << false;
        QTest::newRow("stop stack: neither") << "stop" << stack << false << false;
        QTest::newRow("down: neither") << "down" << stack << false << false;
        QTest::newRow("stack started, host not Windows: neither")
            << "after-start-elsewhere" << stack << false << false;
    }
    void steps_follow_each_start() {
        QFETCH(QString, operation);
        QFETCH(QString, service);
        QFETCH(bool, database);
        QFETCH(bool, web);
        // One answer is enough, because at most one check runs per operation. Its text marks the
        // web step at the end of stdout.
        set_network_answers({answer(0, "Webzugriff bereit")});
        auto backend = make_backend(config());
        CommandResult result;
        if (operation == QLatin1String("up")) {
            result = backend->up();
        } else if (operation == QLatin1String("restart")) {
            result = backend->restart();
        } else if (operation == QLatin1String("after-start-elsewhere")) {
            host()->set_is_windows(false);
            // _after_start gets a successful start, no service and empty options. On a host that
            // is not Windows it must return the start's output untouched.
            result =
                backend->_after_start(CommandResult::success(QStringLiteral("gestartet")), QString(), {});
            QCOMPARE(result.stdout_text, QStringLiteral("gestartet"));
        } else if (operation == QLatin1String("down")) {
            result = backend->down();
        } else {
            result = backend->service_action(
                operation == QLatin1String("restart-action") ? QStringLiteral("restart") : operation,
                service);
        }
        QVERIFY2(result.ok, qPrintable(result.stderr_text));
        // One probe and one check at most: no operation repeats a step.
        QCOMPARE(mongo_probes(), database ? 1 : 0);
        QCOMPARE(check_count(), web ? 1 : 0);
        QCOMPARE(result.stdout_text.endsWith(QStringLiteral("Webzugriff bereit")), web);
        const QString published = ports("127.0.0.1", QString::number(mongo_port()));
        // The database step adds the published port map to stdout exactly when it ran.
        QCOMPARE(result.stdout_text.contains(published), database);
    }

    void up_checks_the_database_before_the_web() {
        // The check tells whether the database probe ran before it.
        set_network_answers({QStringLiteral(
            "0|grep -q tarnis-mongodb \"$FAKE_WSL_ROOT/state/docker.calls\" && echo 'nach der Datenbank'")});
        LineLog lines;
        const CommandResult result = make_backend(config())->up(lines.callback());
        QVERIFY2(result.ok, qPrintable(result.stderr_text));
        // stdout is ordered as the up's output, then the port map, then the check's output,
        // separated by blank lines.
        QCOMPARE(result.stdout_text, STARTED + "\n\n" + ports("127.0.0.1", QString::number(mongo_port())) +
                                         "\n\nnach der Datenbank");
        QCOMPARE(result.returncode, 0);
    }

    void failed_access_after_a_start_leaves_the_stack_up_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<bool>("database_fails");
        QTest::addColumn<QString>("err");
        QTest::addColumn<int>("checks");
        // In both web rows the database step succeeds and the single check fails.
        QTest::newRow("up, web access fails")
            << "up" << false << WEB_PREFIX + "netsh: Zugriff verweigert" << 1;
        // A failed database step skips the web step: no check runs.
        QTest::newRow("up, database access fails: no web step")
            << "up" << true
            << DB_PREFIX +
                   R"({"ReasonCode":"MONGODB_PORT_NOT_PUBLISHED","Detail":"MONGODB_PORT_NOT_PUBLISHED"})"
            << 0;
        QTest::newRow("restart, web access fails")
            << "restart" << false << WEB_PREFIX + "netsh: Zugriff verweigert" << 1;
    }
    void failed_access_after_a_start_leaves_the_stack_up() {
        QFETCH(QString, operation);
        QFETCH(bool, database_fails);
        QFETCH(QString, err);
        QFETCH(int, checks);
        // The check exits 2 with this error text, so whenever the web step runs, it fails.
        set_network_answers({QStringLiteral("2|echo 'netsh: Zugriff verweigert' >&2")});
        if (database_fails) {
            set_ports_answer(
                QStringLiteral("echo '%1'; exit 0").arg(ports("0.0.0.0", QString::number(mongo_port()))));
        }
        auto backend = make_backend(config());
        // Only up and restart are exercised here.
        const CommandResult result = operation == QLatin1String("up") ? backend->up() : backend->restart();
        QVERIFY(!result.ok);
        QCOMPARE(result.returncode, 1);
        QCOMPARE(result.stderr_text, err);
        QCOMPARE(check_count(), checks);
        // The start's own output comes first, and nothing stopped or removed the stack afterwards.
        QVERIFY2(result.stdout_text.startsWith(
                     operation == QLatin1String("up") ? STARTED : QStringLiteral("Container")),
                 qPrintable(result.stdout_text));
        const QList<DistroCall> calls = work_calls();
        QVERIFY(!calls.isEmpty());
        // The last call with "up" or "restart" is taken as the start. In the database row that is
        // the mongodb recreate, itself an up, so the scan begins after it.
        qsizetype started = -1;
        for (qsizetype i = 0; i < calls.size(); ++i) {
            const QStringList args = calls.at(i).args;
            if (args.contains(QStringLiteral("up")) || args.contains(QStringLiteral("restart"))) {
                started = std::max(started, i);
            }
        }
        QVERIFY(started >= 0);
        // No later call may stop, take down or remove containers.
        for (qsizetype i = started + 1; i < calls.size(); ++i) {
            const QStringList args = calls.at(i).args;
            QVERIFY2(!args.contains(QStringLiteral("down")) && !args.contains(QStringLiteral("stop")) &&
                         !args.contains(QStringLiteral("rm")),
                     qPrintable(args.join(QLatin1Char(' '))));
        }
    }

    // The network-access script opens the web port to the LAN only: the firewall rule admits the
    // private and domain profiles and the local subnet (never "Any"), and a rule made differently
    // by an older version does not count as in place, so the next start replaces it.
    void firewall_rule_admits_the_lan_only() {
        // The tests from here on read the shipped scripts as text and check the statements they
        // contain; nothing runs.
        const QString runtime = script_text(QStringLiteral("network-access-runtime.ps1"));
        QVERIFY(!runtime.contains(QStringLiteral("-Profile Any")));
        QVERIFY(runtime.contains(QStringLiteral("$script:TarnisFirewallProfiles = 'Private', 'Domain'\n")));
        QVERIFY(runtime.contains(QStringLiteral("$script:TarnisFirewallRemoteAddress = 'LocalSubnet'\n")));
        QStringList created;
        // Continuations are joined first, so each New-NetFirewallRule call with all its parameters
        // is one statement.
        for (const QString& statement : ps_statements(ps_function(runtime, QStringLiteral("Set-TarnisFirewallRule")))) {
            if (statement.contains(QStringLiteral("New-NetFirewallRule"))) {
                created << statement;
            }
        }
        // Exactly one rule creation keeps every parameter check below about the same call.
        QCOMPARE(created.size(), qsizetype(1));
        for (const QString& argument :
             {QStringLiteral("-Direction Inbound"), QStringLiteral("-Protocol TCP"), QStringLiteral("-LocalPort $Port"),
              QStringLiteral("-Action Allow"), QStringLiteral("-Profile $script:TarnisFirewallProfiles"),
              QStringLiteral("-RemoteAddress $script:TarnisFirewallRemoteAddress"),
              QStringLiteral("-Group $script:TarnisFirewallGroup")}) {
            QVERIFY2(created.first().contains(argument), qPrintable(argument + QStringLiteral(" in ") + created.first()));
        }
        const QString in_place = ps_function(runtime, QStringLiteral("Test-TarnisFirewallRule"));
        // An existing rule whose profile matches Public or Any is reported as not in place.
        QVERIFY2(in_place.contains(QStringLiteral("-match 'Public|Any') { return $false }")), qPrintable(in_place));
        // The rule must also have LocalSubnet as its first remote address.
        QVERIFY2(in_place.contains(QStringLiteral("Get-NetFirewallAddressFilter")) &&
                     in_place.contains(QStringLiteral("$addresses[0] -eq $script:TarnisFirewallRemoteAddress")),
                 qPrintable(in_place));
    }

    // A port change and an uninstallation leave no rule and no forwarding of an earlier port: each
    // port the script ever opened is known by its rule's name, and goes with its forwarding and its
    // Hyper-V rule.
    void rules_of_every_earlier_port_come_off() {
        const QString runtime = script_text(QStringLiteral("network-access-runtime.ps1"));
        // The same rule-name pattern has to appear exactly twice, next to the calls that list both
        // kinds of rule.
        const QString opened = ps_function(runtime, QStringLiteral("Get-TarnisOpenedPorts"));
        QVERIFY2(opened.contains(QStringLiteral("Get-NetFirewallRule -Group $script:TarnisFirewallGroup")) &&
                     opened.contains(QStringLiteral("Get-NetFirewallHyperVRule")) &&
                     opened.count(QStringLiteral("'^Tarnis-Web-([0-9]{1,5})$'")) == 2,
                 qPrintable(opened));
        const QString removal = ps_function(runtime, QStringLiteral("Remove-TarnisNetworkRules"));
        // For every opened port except the one in -Keep, the forwarding, the firewall rule and the
        // Hyper-V rule are removed.
        for (const QString& step :
             {QStringLiteral("foreach ($port in Get-TarnisOpenedPorts)"), QStringLiteral("if ($port -eq $Keep) { continue }"),
              QStringLiteral("netsh interface portproxy delete v4tov4 listenport=$port listenaddress=0.0.0.0"),
              QStringLiteral("Remove-NetFirewallRule -Name $name"), QStringLiteral("Remove-NetFirewallHyperVRule -Name $name")}) {
            QVERIFY2(removal.contains(step), qPrintable(step));
        }

        // A port change: the check reports the configuration as due while another port is still
        // open, and the configuration removes the others before it sets up the current one.
        const QString configure = script_text(QStringLiteral("Configure-NetworkAccess.ps1"));
        // The check treats still-open stale ports as configuration due.
        QVERIFY(configure.contains(QStringLiteral("-not (Test-TarnisStalePorts $port)")));
        // Removing the other ports must come after the check's exit and before the forwarding of
        // the current port is set.
        const qsizetype removed = configure.indexOf(QStringLiteral("Remove-TarnisNetworkRules -Keep $port"));
        QVERIFY(removed > 0);
        QVERIFY(removed < configure.indexOf(QStringLiteral("Set-TarnisPortProxy $port $address")));
        QVERIFY(configure.indexOf(QStringLiteral("exit $configurationRequiredExitCode")) < removed);

        // The uninstallation removes every port's forwarding too (it used to leave "0.0.0.0 46000").
        const QString uninstall = script_text(QStringLiteral("Uninstall-DockerCleanup.ps1"));
        // The uninstallation dot-sources the runtime so it can call Remove-TarnisNetworkRules with
        // no -Keep.
        QVERIFY(uninstall.contains(QStringLiteral(". (Join-Path $PSScriptRoot 'network-access-runtime.ps1')")));
        QVERIFY(uninstall.contains(QStringLiteral("\nRemove-TarnisNetworkRules\n")));
        // Its logging stays that of docker-wsl.ps1, which is dot-sourced after the runtime.
        QVERIFY(uninstall.indexOf(QStringLiteral("'network-access-runtime.ps1'")) <
                uninstall.indexOf(QStringLiteral("'docker-wsl.ps1'")));
    }

    // The elevated configuration reads the port from the configured deploy folder's .env, which the
    // user can write: anything but a port number is refused rather than opened.
    void web_port_is_read_from_the_deploy_folder_and_checked() {
        // The port comes from the docker .env below the given DeployDir, never from a fixed
        // Tarnis-Deploy path.
        const QString runtime = script_text(QStringLiteral("network-access-runtime.ps1"));
        const QString port = ps_function(runtime, QStringLiteral("Get-TarnisWebPort"));
        QVERIFY2(port.contains(QStringLiteral("param([Parameter(Mandatory = $true)][string]$DeployDir)")), qPrintable(port));
        QVERIFY(port.contains(QStringLiteral("Join-Path $DeployDir 'docker\\.env'")));
        QVERIFY(!port.contains(QStringLiteral("Tarnis-Deploy")));
        // The value must be one to five digits and lie between 1 and 65535, otherwise the function
        // throws.
        QVERIFY(port.contains(QStringLiteral("$value -notmatch '^[0-9]{1,5}$' -or [int]$value -lt 1 -or [int]$value -gt 65535")));
        QVERIFY(port.contains(QStringLiteral("throw ")));
        const QString configure = script_text(QStringLiteral("Configure-NetworkAccess.ps1"));
        // The configuration script takes DeployDir as a parameter and passes it to
        // Get-TarnisWebPort.
        QVERIFY(configure.contains(QStringLiteral("[string]$DeployDir,")));
        QVERIFY(configure.contains(QStringLiteral("$port = Get-TarnisWebPort $DeployDir")));
    }

    void failed_start_runs_no_step() {
        // Only the up with --remove-orphans fails, with exit 18 and a message on stderr.
        set_answers(QStringLiteral(R"sh(
case "$*" in
  *" up -d --remove-orphans "*) echo "pull access denied" >&2; exit 18 ;;
esac
)sh"));
        const CommandResult result = make_backend(config())->up();
        // The start's code and error text come back unchanged, and no network step runs after it.
        QCOMPARE(result.returncode, 18);
        QCOMPARE(result.stderr_text, QStringLiteral("pull access denied"));
        QCOMPARE(mongo_probes(), 0);
        QCOMPARE(check_count(), 0);
    }
};

// QTEST_GUILESS_MAIN runs the tests with a QCoreApplication. The moc include is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(WslNetworkAccessTest)
#include "tst_wsl_network_access.moc"
