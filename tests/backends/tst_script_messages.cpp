// The deployment scripts' messages in the manager's language: the message table of the shared
// shell helper, the language chosen through TARNIS_LANGUAGE (German when it is unset or unknown),
// and the PowerShell helper's table that must say the same.

#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using namespace tarnis::test;

namespace {

// Resolved at compile time by gluing TARNIS_SOURCE_DIR to the path, so the tests read and run the
// scripts in the source tree, not an installed copy.
const QString SCRIPTS_DIR = QStringLiteral(TARNIS_SOURCE_DIR "/release/Release/Tarnis-Deploy/scripts");
// Must stay in step with the hard-coded "de en fr es it" loop in shell_table.
// every_language_has_every_message sorts a copy of this list before comparing it with QMap keys,
// which come back sorted.
const QStringList LANGUAGES = {"de", "en", "fr", "es", "it"};

// Only run fills this. A run that timed out is killed, and its exit code will not match any
// expected one.
struct ScriptRun {
    int exit_code = -1;
    QString stderr_text;
};

// language -> key -> text, as the shell helper holds them.
using MessageTable = QMap<QString, QMap<QString, QString>>;

} // namespace

class ScriptMessagesTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;

    // Both TARNIS_DEPLOY_ROOT and the {images} path in the expected messages come from here, so
    // the path a script prints and the path the test expects are the same.
    QString deploy_dir() const { return _dir.filePath(QStringLiteral("root/Tarnis-Deploy")); }

    // Runs a script with a search path that finds a docker that answers everything with success.
    ScriptRun run(const QString& script, const QStringList& args, const QString& language) const {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Puts the temporary bin folder first, so the docker written in initTestCase wins over any
        // real one. The ':' separator makes this Unix-only.
        env.insert(QStringLiteral("PATH"), _dir.filePath(QStringLiteral("bin")) + QLatin1Char(':') + env.value("PATH"));
        env.insert(QStringLiteral("TARNIS_DEPLOY_ROOT"), deploy_dir());
        env.insert(QStringLiteral("HOLLOWMARK_ROOT"), _dir.filePath(QStringLiteral("root")));
        // Removed first so a TARNIS_LANGUAGE set in the environment running the tests cannot leak
        // in. A null language leaves it unset (the "unset" row), while an empty or unknown string
        // such as "pt" is really set.
        env.remove(QStringLiteral("TARNIS_LANGUAGE"));
        if (!language.isNull()) {
            env.insert(QStringLiteral("TARNIS_LANGUAGE"), language);
        }
        process.setProcessEnvironment(env);
        // Started through bash with the script path as its first argument, so the script needs no
        // execute bit.
        process.start(QStringLiteral("bash"), QStringList{SCRIPTS_DIR + QLatin1Char('/') + script} + args);
        // After a timeout the process is killed and reaped, so exitCode and stderr are read from a
        // finished process and the comparison fails instead of hanging.
        if (!process.waitForFinished(30000)) {
            process.kill();
            process.waitForFinished();
        }
        // Standard output is dropped; only the exit code and stderr are checked.
        return {process.exitCode(), QString::fromUtf8(process.readAllStandardError())};
    }

    // bash -c takes "table" as $0 and SCRIPTS_DIR as $1, so the path is passed as an argument
    // rather than spliced into the command text. "declare -n" makes t a reference to each
    // _tarnis_msg_<language> associative array, and each entry prints as one tab-separated line:
    // language, key, text.
    static MessageTable shell_table() {
        QProcess process;
        process.start(QStringLiteral("bash"),
                      {QStringLiteral("-c"),
                       QStringLiteral("source \"$1/tarnis-common.sh\"; for l in de en fr es it; do "
                                      "declare -n t=_tarnis_msg_$l; for k in \"${!t[@]}\"; do "
                                      "printf '%s\\t%s\\t%s\\n' \"$l\" \"$k\" \"${t[$k]}\"; done; done"),
                       QStringLiteral("table"), SCRIPTS_DIR});
        // The result is not checked. A run cut short yields fewer lines, and the later key
        // comparisons then fail.
        process.waitForFinished(30000);
        MessageTable table;
        for (const QString& line : QString::fromUtf8(process.readAllStandardOutput()).split(QLatin1Char('\n'))) {
            const QStringList parts = line.split(QLatin1Char('\t'));
            // Drops the empty piece after the final newline. A message holding a tab or a newline
            // would also be dropped, and would then show up as a missing key.
            if (parts.size() == 3) {
                table[parts[0]].insert(parts[1], parts[2]);
            }
        }
        return table;
    }

    static QString read_script(const QString& name) {
        return QString::fromUtf8(read_bytes(SCRIPTS_DIR + QLatin1Char('/') + name));
    }

private Q_SLOTS:
    // Only deploy_dir/docker is created, with no images folder or archive in it, which the
    // load-offline-images rows expect to be reported as having no image archives.
    void initTestCase() {
        QVERIFY(_dir.isValid());
        QVERIFY(QDir().mkpath(deploy_dir() + QStringLiteral("/docker")));
        QVERIFY(QDir().mkpath(_dir.filePath(QStringLiteral("bin"))));
        const QString docker = _dir.filePath(QStringLiteral("bin/docker"));
        // The fake docker ignores its arguments and exits 0 for every call.
        write_bytes(docker, "#!/bin/sh\nexit 0\n");
        // Owner read and execute are enough for bash and the PATH lookup to run it.
        QFile::setPermissions(docker, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    }

    // Each row names a script, its arguments, the expected exit code and the expected last stderr
    // line. {images} is replaced in the test body. Usage errors exit with 2, the missing-archive
    // error with 1.
    void an_error_comes_in_the_chosen_language_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("script");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<QString>("expected");
        const QStringList none;
        // QString() is null, so run leaves TARNIS_LANGUAGE unset. Both this row and "pt" expect
        // the German text.
        QTest::newRow("unset") << QString() << "load-offline-images.sh" << none << 1
                               << "FEHLER: Keine Image-Archive gefunden in {images}. Wähle ein Offline-Paket mit "
                                  "Images oder starte online.";
        QTest::newRow("unknown") << "pt" << "load-offline-images.sh" << none << 1
                                 << "FEHLER: Keine Image-Archive gefunden in {images}. Wähle ein Offline-Paket "
                                    "mit Images oder starte online.";
        QTest::newRow("en") << "en" << "load-offline-images.sh" << none << 1
                            << "ERROR: No image archives found in {images}. Choose an offline package with "
                               "images, or start online.";
        QTest::newRow("fr") << "fr" << "load-offline-images.sh" << none << 1
                            << "ERREUR: Aucune archive d'images trouvée dans {images}. Choisissez un paquet hors "
                               "ligne avec images, ou démarrez en ligne.";
        QTest::newRow("es") << "es" << "load-offline-images.sh" << none << 1
                            << "ERROR: No se encontraron archivos de imágenes en {images}. Elija un paquete sin "
                               "conexión con imágenes o inicie en línea.";
        QTest::newRow("it") << "it" << "load-offline-images.sh" << none << 1
                            << "ERRORE: Nessun archivio di immagini trovato in {images}. Scegli un pacchetto "
                               "offline con immagini o avvia online.";
        QTest::newRow("fr, wrong option") << "fr" << "start.sh" << QStringList{"--bogus"} << 2
                                          << "ERREUR: Option inconnue : --bogus. Lancez le script avec ses "
                                             "propres options uniquement.";
        // Checks that two arguments land in their own places: the option name first, then the bad
        // value.
        QTest::newRow("fr, two arguments in order")
            << "fr" << "collect-diagnostics.sh" << QStringList{"--log-lines", "many"} << 2
            << "ERREUR: --log-lines attend un nombre entier : many. Indiquez un nombre comme 30.";
    }
    void an_error_comes_in_the_chosen_language() {
        QFETCH(QString, language);
        QFETCH(QString, script);
        QFETCH(QStringList, args);
        QFETCH(int, exit_code);
        QFETCH(QString, expected);
        expected.replace(QStringLiteral("{images}"), deploy_dir() + QStringLiteral("/docker/images"));
        const ScriptRun result = run(script, args, language);
        QCOMPARE(result.exit_code, exit_code);
        // Trimming stops a trailing newline from making the last piece empty. Only the final line
        // is compared; earlier output is ignored.
        const QStringList lines = result.stderr_text.trimmed().split(QLatin1Char('\n'));
        // Each reported line starts with a bracketed four-digit-year date, a time with seconds,
        // and one space; the prefix is stripped before comparing.
        static const QRegularExpression stamp(QStringLiteral("^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] "));
        QVERIFY2(stamp.match(lines.constLast()).hasMatch(), qPrintable(result.stderr_text));
        // Copied into a QString because remove changes its string and constLast returns a const
        // reference.
        QCOMPARE(QString(lines.constLast()).remove(stamp), expected);
    }

    // Every language holds every message, with as many arguments as the German one (a missing %s
    // would drop a path, an extra one would print the text twice), and no message is empty.
    void every_language_has_every_message() {
        const MessageTable table = shell_table();
        QStringList languages = LANGUAGES;
        languages.sort();
        // Both sides are sorted, so this demands exactly the five languages and no extra table.
        QCOMPARE(table.keys(), languages);
        const QMap<QString, QString>& german = table.value(QStringLiteral("de"));
        // Guards against an almost empty German table, where every per-key check below would pass
        // with nothing to check.
        QVERIFY(german.size() > 50);
        for (const QString& language : LANGUAGES) {
            const QMap<QString, QString>& texts = table.value(language);
            QCOMPARE(texts.keys(), german.keys());
            for (auto it = german.cbegin(); it != german.cend(); ++it) {
                const QString& text = texts.value(it.key());
                QVERIFY2(!text.trimmed().isEmpty(), qPrintable(language + QLatin1Char(' ') + it.key()));
                // The second condition allows '%' only as part of "%s". A literal "50%" or an
                // escaped "%%" counts more '%' than "%s" and fails.
                QVERIFY2(text.count(QStringLiteral("%s")) == it.value().count(QStringLiteral("%s")) &&
                             text.count(QLatin1Char('%')) == text.count(QStringLiteral("%s")),
                         qPrintable(language + QLatin1Char(' ') + it.key() + QStringLiteral(": ") + text));
            }
        }
    }

    // The scripts report errors only through the table, and name only keys it holds.
    void the_scripts_use_only_known_messages() {
        // German alone is enough: every_language_has_every_message makes every language hold the
        // same keys.
        const QMap<QString, QString> german = shell_table().value(QStringLiteral("de"));
        // Captures the lowercase key written after any reporting or lookup function name and one
        // space.
        static const QRegularExpression use(
            QStringLiteral("(?:tarnis_(?:die|error|usage|log)_msg|fail_and_roll_back|tarnis_msg) ([a-z_]+)"));
        // A literal message handed to the reporting functions (their own definitions pass "$1" on).
        static const QRegularExpression literal(
            QStringLiteral("\\btarnis_(?:die|error|usage_error) \"(?!\\$\\(tarnis_msg |\\$1\")"));
        // Only *.sh files directly in the scripts folder. The size check keeps an empty or moved
        // folder from passing with nothing read.
        const QStringList scripts = QDir(SCRIPTS_DIR).entryList({QStringLiteral("*.sh")}, QDir::Files);
        QVERIFY(scripts.size() > 10);
        int uses = 0;
        for (const QString& script : scripts) {
            const QString text = read_script(script);
            for (auto it = use.globalMatch(text); it.hasNext();) {
                const QString key = it.next().captured(1);
                ++uses;
                QVERIFY2(german.contains(key), qPrintable(script + QStringLiteral(": ") + key));
            }
            // Only the first literal per script is reported, with 80 characters of context.
            const QRegularExpressionMatch match = literal.match(text);
            QVERIFY2(!match.hasMatch(),
                     qPrintable(script + QStringLiteral(": ") + text.mid(match.capturedStart(), 80)));
        }
        // Guards against the use pattern silently matching nothing after the scripts change their
        // call style.
        QVERIFY(uses > 80);
    }

    // The PowerShell helper's table: every language with the same keys, the same number of
    // arguments, and the words of the shell table wherever both hold a message.
    void the_powershell_table_says_the_same() {
        const MessageTable shell = shell_table();
        MessageTable powershell;
        QString language;
        // The exact four- and eight-space indents tie the parse to the layout of logging.ps1.
        // Entries before the first section header are ignored.
        static const QRegularExpression section(QStringLiteral("^    (de|en|fr|es|it) = @\\{$"));
        static const QRegularExpression entry(QStringLiteral("^        ([a-z_]+) = '((?:[^']|'')*)'$"));
        for (const QString& line : read_script(QStringLiteral("logging.ps1")).split(QLatin1Char('\n'))) {
            // Strips carriage returns so a CRLF file still matches the anchored patterns.
            const QString trimmed = QString(line).remove(QLatin1Char('\r'));
            if (const QRegularExpressionMatch m = section.match(trimmed); m.hasMatch()) {
                language = m.captured(1);
            } else if (const QRegularExpressionMatch e = entry.match(trimmed); e.hasMatch() && !language.isEmpty()) {
                powershell[language].insert(e.captured(1), e.captured(2).replace(QStringLiteral("''"), QStringLiteral("'")));
            }
        }
        // Exactly five sections must be found; a renamed or re-indented section drops out here.
        QCOMPARE(powershell.size(), LANGUAGES.size());
        const QMap<QString, QString>& german = powershell.value(QStringLiteral("de"));
        QVERIFY(german.contains(QStringLiteral("error_prefix")));
        int shared = 0;
        for (const QString& code : LANGUAGES) {
            QCOMPARE(powershell.value(code).keys(), german.keys());
            for (auto it = german.cbegin(); it != german.cend(); ++it) {
                const QString text = powershell.value(code).value(it.key());
                // Only the "%s" count is compared here; the stray-'%' rule applies to the shell
                // table alone.
                QCOMPARE(text.count(QStringLiteral("%s")), it.value().count(QStringLiteral("%s")));
                if (shell.value(code).contains(it.key())) {
                    ++shared;
                    // Where both helpers hold a key, the words must be identical, not just the
                    // argument count.
                    QCOMPARE(text, shell.value(code).value(it.key()));
                }
            }
        }
        // Counted over all languages: at least ten key-language pairs must be shared, so a parse
        // that matched almost nothing cannot pass.
        QVERIFY(shared >= 2 * LANGUAGES.size());
    }
};

QTEST_GUILESS_MAIN(ScriptMessagesTest)
#include "tst_script_messages.moc"
