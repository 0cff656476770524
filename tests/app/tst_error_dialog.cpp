// How a failed operation reaches the user: the summary line found in the output, the dialog that
// shows it wrapped with the whole output behind "Details", and a script error in the window's
// language on its way from the script to that dialog.

#include "app/error_dialog.h"
#include "app/main_window.h"
#include "backends/linux_docker_compose.h"
#include "support/gui_support.h"
#include "support/local_updates.h"
#include "support/main_window_probe.h"
#include "support/scripted_backend.h"
#include "support/test_support.h"
#include "support/test_timing.h"

#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

using namespace tarnis;
using tarnis::test::DialogAnswerer;
using tarnis::test::ScriptedBackend;

namespace {

// What one dialog showed.
struct ShownError {
    // Window title of the dialog; the French test expects it in the window's language.
    QString title;
    QString summary;
    // Word wrap flag of the summary label; a long summary must wrap instead of widening the
    // dialog.
    bool summary_wraps = false;
    // Width from the dialog's size hint, which is the size its layout asks for, not a measured
    // on-screen width.
    int width = 0;
    // True only when both the details text field and its toggle button are found by object name;
    // the details fields below are filled only then.
    bool has_details = false;
    QString details;
    QString show_label;
    // Toggle text after one click, or empty when that click left the details hidden, so a toggle
    // that does not reveal them fails the label comparison.
    QString hide_label;
    // Whether the details field was hidden before the click, so the full output starts collapsed
    // behind the button.
    bool details_hidden_at_first = false;
};

// Reads one shown dialog, which is expected to be a QDialog, through its child widgets' object
// names. It clicks the details toggle once to learn both button labels, then accepts the dialog so
// its modal loop ends and the caller's show_error_message returns.
ShownError inspect(QWidget* widget) {
    ShownError shown;
    auto* dialog = qobject_cast<QDialog*>(widget);
    shown.title = dialog->windowTitle();
    shown.width = dialog->sizeHint().width();
    // Without a label of that name the summary stays empty, so a renamed label fails the
    // comparison instead of matching by accident.
    if (auto* label = dialog->findChild<QLabel*>(QStringLiteral("error_summary"))) {
        shown.summary = label->text();
        shown.summary_wraps = label->wordWrap();
    }
    auto* details = dialog->findChild<QPlainTextEdit*>(QStringLiteral("error_details"));
    auto* toggle = dialog->findChild<QPushButton*>(QStringLiteral("error_details_button"));
    shown.has_details = details != nullptr && toggle != nullptr;
    if (shown.has_details) {
        shown.details = details->toPlainText();
        // Read before the click, because the click below changes it.
        shown.details_hidden_at_first = details->isHidden();
        shown.show_label = toggle->text();
        // One click should reveal the details; the label is read afterwards only if the text field
        // is now visible.
        toggle->click();
        shown.hide_label = details->isHidden() ? QString() : toggle->text();
    }
    // Closes the dialog; without this the modal call that showed it would not return and the test
    // would stall.
    dialog->accept();
    return shown;
}

} // namespace

// Covers error_summary's choice of line, the dialog's wrapping and details toggle in five
// languages, and a real script's French error carried through the window to the dialog.
class ErrorDialogTest : public QObject {
    Q_OBJECT

    tarnis::test::ModalWatchdog _watchdog;
    // Holds the state file, the deploy tree and the stub docker of the French test; QTemporaryDir
    // deletes it when the test object is destroyed.
    QTemporaryDir _dir;

private Q_SLOTS:
    // Each row pairs raw output with the expected summary. A line whose text starts with a marker
    // word and a colon, possibly after a bracketed time stamp, counts as an error line. The last
    // such line wins, and its marker and prefix are stripped. Without one, the first non-blank
    // line is used, trimmed.
    void summary_data() {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("summary");
        QTest::newRow("one line") << "Docker läuft nicht." << "Docker läuft nicht.";
        // Two marked lines: the later one is taken, even though an unmarked progress line lies
        // between them, and the summary loses both the time stamp and the marker.
        QTest::newRow("last script error among progress lines")
            << "[2026-03-07 09:05:04] Lade Images ...\n"
               "[2026-03-07 09:05:05] FEHLER: Das Update wurde unerwartet beendet (Exitcode 1); ...\n"
               "[2026-03-07 09:05:09] Der Stack läuft wieder.\n"
               "[2026-03-07 09:05:10] FEHLER: Das Update ist fehlgeschlagen; die vorherigen Versionen laufen wieder.\n"
            << "Das Update ist fehlgeschlagen; die vorherigen Versionen laufen wieder.";
        // The tool's own unmarked line comes first; the later marked line still wins.
        QTest::newRow("French, after the tool's own output")
            << "Error response from daemon: no space left on device\n"
               "[2026-03-07 09:05:05] ERREUR: Image-Archiv introuvable. Vérifiez l'espace disque libre."
            << "Image-Archiv introuvable. Vérifiez l'espace disque libre.";
        // A marker without a time stamp is recognised; the following log line is not part of the
        // summary.
        QTest::newRow("Italian, without time stamp") << "ERRORE: Impossibile arrestare lo stack.\nlog: /tmp/x"
                                                     << "Impossibile arrestare lo stack.";
        // The marker word is followed by blanks, not a colon, so this is not an error line. The
        // first non-blank line is returned whole, marker word included.
        QTest::newRow("a health report line is no error line")
            << "FEHLER  ingestion: exited (1)\nOK      web: running" << "FEHLER  ingestion: exited (1)";
        // The two empty lines are skipped, the leading blanks are trimmed, and the later line is
        // ignored.
        QTest::newRow("no marker: first non-blank line") << "\n\n  Timeout nach 60s\nmore" << "Timeout nach 60s";
        // Empty output gives an empty summary, not a failure.
        QTest::newRow("empty") << "" << "";
    }
    void summary() {
        QFETCH(QString, output);
        QFETCH(QString, summary);
        QCOMPARE(error_summary(output), summary);
    }

    // A long one-line error wraps and needs no details; a longer output shows its summary first
    // and the whole text behind a button labelled in the window's language.
    void the_dialog_wraps_and_hides_the_details_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("show");
        QTest::addColumn<QString>("hide");
        QTest::newRow("de") << "de" << "Details anzeigen" << "Details ausblenden";
        QTest::newRow("en") << "en" << "Show details" << "Hide details";
        QTest::newRow("fr") << "fr" << "Afficher les détails" << "Masquer les détails";
        QTest::newRow("es") << "es" << "Mostrar detalles" << "Ocultar detalles";
        QTest::newRow("it") << "it" << "Mostra dettagli" << "Nascondi dettagli";
    }
    // Two calls to show_error_message, each caught and closed by the answerer through inspect. A
    // single long marked line gives the first dialog; a two-line output with a trailing newline
    // gives the second.
    void the_dialog_wraps_and_hides_the_details() {
        QFETCH(QString, language);
        QFETCH(QString, show);
        QFETCH(QString, hide);
        QList<ShownError> shown;
        DialogAnswerer answerer([&](QWidget* dialog) { shown << inspect(dialog); });

        // The path repeats its segment twelve times with no blank in it, so the only break points
        // in that stretch are the slashes.
        const QString long_line = QStringLiteral("FEHLER: Keine Image-Archive gefunden in ") +
                                  QStringLiteral("/very/long/folder").repeated(12) +
                                  QStringLiteral(". Wähle ein Offline-Paket mit Images oder starte online.");
        // No parent widget; the title is passed in as is, and only the button labels depend on the
        // language.
        show_error_message(nullptr, language, QStringLiteral("Error"), long_line);
        const QString output = QStringLiteral("[2026-03-07 09:05:04] Lade Images ...\n[2026-03-07 09:05:05] "
                                              "FEHLER: Image-Archiv konnte nicht geladen werden: /x.tar.\n");
        show_error_message(nullptr, language, QStringLiteral("Error"), output);
        // One record per call: each modal dialog was shown and closed before the next call ran.
        QCOMPARE(shown.size(), 2);

        // The summary is the line minus its marker and colon, so the prefix length is cut from the
        // front.
        QCOMPARE(shown[0].summary, long_line.mid(QStringLiteral("FEHLER: ").size()));
        QVERIFY(shown[0].summary_wraps);
        // The path breaks at its slashes instead of widening the dialog past the screen.
        QVERIFY2(shown[0].width < 900, qPrintable(QString::number(shown[0].width)));
        // A single-line output shows no details button at all.
        QVERIFY(!shown[0].has_details);

        // Only the marked second line is the summary; the progress line stays in the details.
        QCOMPARE(shown[1].summary, QStringLiteral("Image-Archiv konnte nicht geladen werden: /x.tar."));
        QVERIFY(shown[1].summary_wraps);
        QVERIFY(shown[1].has_details);
        QVERIFY(shown[1].details_hidden_at_first);
        // The details hold the whole output, trimmed, so the trailing newline is not shown.
        QCOMPARE(shown[1].details, output.trimmed());
        QCOMPARE(shown[1].show_label, show);
        QCOMPARE(shown[1].hide_label, hide);
    }

    // The window hands its language to the backends; a script that fails in a French window
    // reports in French, and the error dialog leads with that French sentence.
    void a_french_script_error_reaches_the_dialog_in_french() {
        // The state file, fake deploy tree and stub all live in the temporary directory.
        QVERIFY(_dir.isValid());
        const QString state_path = _dir.filePath(QStringLiteral("runtime_state.json"));
        // The window reads its first language from this state file.
        tarnis::test::write_bytes(state_path, R"({"language": "fr"})");
        const QString deploy = _dir.filePath(QStringLiteral("root/Tarnis-Deploy"));
        // Creates the docker folder but no images folder under it, so the script finds no archive;
        // the expected French summary names that images path.
        QVERIFY(QDir().mkpath(deploy + QStringLiteral("/docker")));
        const QString bin = _dir.filePath(QStringLiteral("bin"));
        QVERIFY(QDir().mkpath(bin));
        // A stub docker that exits 0 at once, placed first on PATH so any docker call in the
        // script succeeds without a daemon.
        tarnis::test::write_bytes(bin + QStringLiteral("/docker"), "#!/bin/sh\nexit 0\n");
        // Owner read and execute only; without the execute bit the shell could not run the stub.
        QFile::setPermissions(bin + QStringLiteral("/docker"), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        tarnis::test::ScopedEnv path("PATH", bin + QLatin1Char(':') + qEnvironmentVariable("PATH"));
        tarnis::test::ScopedEnv no_language;
        // Unset so that only the state file can set the window's language.
        no_language.unset("TARNIS_LANGUAGE");

        // Used here only to observe the language the window hands to its backends.
        auto backend = std::make_shared<ScriptedBackend>();
        MainWindow::Options options;
        options.backend_factory = tarnis::test::backend_factory_of(backend);
        options.windows_host = nullptr;
        options.runtime_state_path = state_path;
        MainWindow window(tarnis::test::with_local_update_server(AppConfig::defaults()), options);
        tarnis::test::MainWindowProbe probe(window);
        // The window took French from the state file.
        QCOMPARE(probe.language(), QStringLiteral("fr"));
        // The window handed French to its backend on construction.
        QCOMPARE(backend->message_language, QStringLiteral("fr"));

        // The real backend runs the real script with the language the window handed over.
        AppConfig config = AppConfig::defaults();
        config.deploy_dir = deploy;
        config.hollowmark_root = _dir.filePath(QStringLiteral("root"));
        config.scripts_dir = QStringLiteral(TARNIS_SOURCE_DIR "/release/Release/Tarnis-Deploy/scripts");
        // Copied out so that the operation lambda captures the language, with the config, by
        // value.
        const QString language = backend->message_language;

        QList<ShownError> shown;
        DialogAnswerer answerer([&](QWidget* dialog) { shown << inspect(dialog); });
        std::optional<CommandResult> received;
        probe.run_operation(
            QStringLiteral("Images"),
            [config, language](const OutputCallback& progress) {
                // The real backend with the test's paths runs the script from the source tree, in
                // French.
                LinuxDockerCompose real(config);
                real.set_message_language(language);
                return real.run_script(QStringLiteral("load-offline-images.ps1"), {}, 30, progress);
            },
            false, false, [&](const CommandResult& r) { received = r; });
        TARNIS_TRY_VERIFY(received.has_value());
        QVERIFY(!received->ok);
        QCOMPARE(shown.size(), 1);
        // The window localises the dialog's title as well as the script's message.
        QCOMPARE(shown[0].title, QStringLiteral("Erreur"));
        // The script's French sentence without its marker, with the deploy path filled into %1.
        QCOMPARE(shown[0].summary, QStringLiteral("Aucune archive d'images trouvée dans %1/docker/images. Choisissez "
                                                  "un paquet hors ligne avec images, ou démarrez en ligne.")
                                       .arg(deploy));
        QVERIFY(shown[0].summary_wraps);

        // A later choice of language reaches the backends as well.
        probe.language_combo()->setCurrentIndex(probe.language_combo()->findData(QStringLiteral("it")));
        QCOMPARE(backend->message_language, QStringLiteral("it"));
    }
};

QTEST_MAIN(ErrorDialogTest)
#include "tst_error_dialog.moc"
