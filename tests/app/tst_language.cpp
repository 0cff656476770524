/*
 * Tests switching the window's language. Each test builds a MainWindow over a scripted backend,
 * with its runtime state file in a temporary folder. It then waits for the installation check and
 * a status read, so the status table holds rows whose texts get translated too. window_texts
 * snapshots every text the window holds, each tagged with its position, so two snapshots taken
 * before and after a switch can be compared line by line. LanguageTextSet turns the English key
 * list into one language's texts, exact ones plus anchored patterns for texts with placeholders.
 * Together they check that every text is the new language's own, that the choice is stored and
 * restored, that a choice which cannot be saved still applies, and that dialog buttons follow the
 * language.
 */
#include "app/dialogs.h"
#include "app/main_window.h"
#include "config/paths.h"
#include "config/runtime_state.h"
#include "support/gui_support.h"
#include "support/local_updates.h"
#include "support/main_window_probe.h"
#include "support/scripted_backend.h"
#include "support/test_timing.h"

#include <QAction>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

using namespace tarnis;
using tarnis::test::ScriptedBackend;

namespace {

// Every text the window shows or keeps ready (hidden widgets, menus, tool tips, accessible names,
// table headers, the waiting rows, the tray's tool tip), one line per text with where it is.
QStringList window_texts(MainWindow& window) {
    QStringList texts;
    // Empty texts add no line, so a widget without a tool tip or an accessible name contributes
    // nothing for it. Each line reads "where | text".
    auto add = [&](const QString& where, const QString& text) {
        if (!text.isEmpty()) {
            texts << where + QStringLiteral(" | ") + text;
        }
    };
    // index follows the findChildren order. A line therefore lines up with the same line in
    // another snapshot only while the set and order of children stay the same, which is why the
    // test compares sizes.
    int index = 0;
    for (QObject* object : window.findChildren<QObject*>()) {
        // Forms "index class objectName", for example "12 QLabel " for a label with no object
        // name.
        const QString where =
            QStringLiteral("%1 %2 %3")
                .arg(index++)
                .arg(QString::fromLatin1(object->metaObject()->className()), object->objectName());
        // The tool tip and accessible name are read for every widget, before the type-specific
        // branch below.
        if (auto* widget = qobject_cast<QWidget*>(object)) {
            add(where + QStringLiteral(" tip"), widget->toolTip());
            add(where + QStringLiteral(" name"), widget->accessibleName());
        }
        // The branches are exclusive, so each object adds at most one kind of main text. A QLabel
        // is matched before the button branch.
        if (auto* label = qobject_cast<QLabel*>(object)) {
            add(where, label->text());
        } else if (auto* button = qobject_cast<QAbstractButton*>(object)) {
            add(where, button->text());
        } else if (auto* combo = qobject_cast<QComboBox*>(object)) {
            for (int i = 0; i < combo->count(); ++i) {
                add(where + QStringLiteral(" item"), combo->itemText(i));
            }
        } else if (auto* menu = qobject_cast<QMenu*>(object)) {
            for (QAction* action : menu->actions()) {
                add(where + QStringLiteral(" action"), action->text());
            }
        } else if (auto* table = qobject_cast<QTableWidget*>(object)) {
            for (int column = 0; column < table->columnCount(); ++column) {
                add(where + QStringLiteral(" header"), table->horizontalHeaderItem(column)->text());
            }
            for (int row = 0; row < table->rowCount(); ++row) {
                // Column 3 loses its first two characters, the "● " marker that prefixes the state
                // text. Column 4 is taken whole.
                add(where + QStringLiteral(" state"), table->item(row, 3)->text().mid(2));
                add(where + QStringLiteral(" status"), table->item(row, 4)->text());
            }
        } else if (auto* tray = qobject_cast<QSystemTrayIcon*>(object)) {
            // section(..., 1) keeps everything after the first line of the tray tool tip.
            add(where + QStringLiteral(" tip"), tray->toolTip().section(QLatin1Char('\n'), 1));
        }
    }
    return texts;
}

// The texts of one language as this system words them, exactly and as patterns for the texts
// with placeholders.
struct LanguageTextSet {
    QSet<QString> exact;
    QList<QRegularExpression> patterns;

    explicit LanguageTextSet(const QString& language) {
        // The English table supplies the full key list, and tr_text looks up each key in the
        // requested language.
        const LanguageTexts& english = I18N().language(QStringLiteral("en"));
        for (auto it = english.texts.cbegin(); it != english.texts.cend(); ++it) {
            const QString text = tr_text(language, it.key());
            exact.insert(text);
            // Only texts with placeholders get a pattern. The exact set holds every text,
            // including these.
            if (!placeholder_names(text).isEmpty()) {
                QString pattern = QRegularExpression::escape(text);
                pattern.replace(QRegularExpression(QStringLiteral("\\\\\\{[A-Za-z0-9_]+\\\\\\}")),
                                QStringLiteral(".+"));
                patterns << QRegularExpression(QRegularExpression::anchoredPattern(pattern));
            }
        }
    }
    // A text belongs to the language if it is one of the exact texts or fully matches one of the
    // placeholder patterns.
    bool matches(const QString& text) const {
        return exact.contains(text) || std::any_of(patterns.cbegin(), patterns.cend(),
                                                   [&](const auto& p) { return p.match(text).hasMatch(); });
    }
};

} // namespace

class LanguageTest : public QObject {
    Q_OBJECT

    tarnis::test::ModalWatchdog _watchdog;
    // One temporary folder serves the whole test object. cleanup removes the state file between
    // tests.
    QTemporaryDir _state_dir;

    QString state_path() const { return _state_dir.filePath(QStringLiteral("runtime_state.json")); }

    // Builds a window with no Windows host and the given runtime state path. It returns only after
    // the installation state is "ready" and a status read has filled the table and finished.
    std::unique_ptr<MainWindow> make_window(const QString& runtime_state_path) {
        auto backend = std::make_shared<ScriptedBackend>();
        MainWindow::Options options;
        options.backend_factory = test::backend_factory_of(backend);
        options.windows_host = nullptr;
        options.runtime_state_path = runtime_state_path;
        auto window =
            std::make_unique<MainWindow>(test::with_local_update_server(AppConfig::defaults()), options);
        tarnis::test::MainWindowProbe probe(*window);
        // The installation check and a status read settle the banner and fill the table with
        // the waiting rows, whose texts are the table's too.
        [&] { TARNIS_TRY_COMPARE(probe.installation_state(), QStringLiteral("ready")); }();
        probe.refresh_status(true, false);
        [&] { TARNIS_TRY_VERIFY(probe.status_table()->rowCount() > 0 && !probe.is_refreshing_status()); }();
        return window;
    }

    // The combo's items carry the language codes as data. Changing the index switches the window's
    // language.
    static void choose_language(MainWindow& window, const QString& code) {
        tarnis::test::MainWindowProbe probe(window);
        probe.language_combo()->setCurrentIndex(probe.language_combo()->findData(code));
    }

private Q_SLOTS:
    // Removes the stored state so each test starts in English with no saved choice.
    void cleanup() { QFile::remove(state_path()); }

    void switching_relabels_the_window_and_is_remembered_data() {
        QTest::addColumn<QString>("code");
        // Every language except English, which is the starting language.
        for (const QString& code : QStringList{"de", "es", "fr", "it"}) {
            QTest::newRow(qPrintable(code)) << code;
        }
    }
    void switching_relabels_the_window_and_is_remembered() {
        QFETCH(QString, code);
        std::unique_ptr<MainWindow> window = make_window(state_path());
        tarnis::test::MainWindowProbe probe(*window);
        QCOMPARE(probe.language(), QStringLiteral("en"));
        // The English snapshot. Having more than 60 texts shows the walk reached menus, tables and
        // hidden widgets.
        const QStringList english = window_texts(*window);
        QVERIFY(english.size() > 60);

        choose_language(*window, code);
        QCOMPARE(probe.language(), code);
        // The rows are read again and come back in the new language.
        TARNIS_TRY_COMPARE(probe.status_table()->item(0, 3)->text(),
                           QStringLiteral("● ") + tr_text(code, QStringLiteral("state_waiting")));
        TARNIS_TRY_VERIFY(!probe.is_refreshing_status());
        const QStringList switched = window_texts(*window);
        // Equal sizes let line i of both snapshots refer to the same object and kind of text.
        QCOMPARE(switched.size(), english.size());

        // Every text is one of the language's own; none is left in English.
        const LanguageTextSet own(code);
        const LanguageTextSet in_english(QStringLiteral("en"));
        // The product name, symbols and language-code labels stay the same in every language, as
        // do service names, so they are skipped.
        const QSet<QString> not_translated = {QStringLiteral("Tarnis Manager"),
                                              QStringLiteral("⚙"),
                                              QStringLiteral("▲"),
                                              QStringLiteral("▼"),
                                              QStringLiteral("DE"),
                                              QStringLiteral("EN"),
                                              QStringLiteral("ES"),
                                              QStringLiteral("FR"),
                                              QStringLiteral("IT")};
        const QStringList service_names = desired_services_for_test();
        const QSet<QString> services(service_names.cbegin(), service_names.cend());
        int changed = 0;
        for (int i = 0; i < switched.size(); ++i) {
            // The text part follows the first " | ". changed counts whole lines, tag included,
            // that differ from English.
            const QString text = switched.at(i).section(QStringLiteral(" | "), 1);
            if (switched.at(i) != english.at(i)) {
                ++changed;
            }
            if (not_translated.contains(text) || services.contains(text)) {
                continue;
            }
            // Every remaining text must be the new language's own, either exactly or through a
            // placeholder pattern.
            QVERIFY2(own.matches(text),
                     qPrintable(QStringLiteral("not a %1 text: ").arg(code) + switched.at(i)));
            // A text that also exists in English passes only if it is exactly one of the new
            // language's texts too, for a word spelled the same in both.
            QVERIFY2(!in_english.exact.contains(text) || own.exact.contains(text),
                     qPrintable(QStringLiteral("left in English: ") + switched.at(i)));
        }
        // More than 40 changed lines, so the switch touched most of the window and not just a few
        // labels.
        QVERIFY(changed > 40);

        // The choice is stored and the next start opens in it, with the same texts everywhere.
        QCOMPARE(runtime_text(read_runtime_state_file(state_path()).state, runtime_key::LANGUAGE), code);
        // The first window is destroyed before the restart. The new one must read the stored code
        // and produce an identical snapshot.
        window.reset();
        std::unique_ptr<MainWindow> restarted = make_window(state_path());
        QCOMPARE(tarnis::test::MainWindowProbe(*restarted).language(), code);
        QCOMPARE(tarnis::test::MainWindowProbe(*restarted).language_combo()->currentData().toString(), code);
        QCOMPARE(window_texts(*restarted), switched);
    }

    // The globe beside the language choice is drawn, not an emoji glyph that shows as a box where no
    // emoji font is installed.
    void the_language_icon_needs_no_emoji_font() {
        std::unique_ptr<MainWindow> window = make_window(state_path());
        const auto* icon = window->findChild<QLabel*>(QStringLiteral("language_icon"));
        QVERIFY(icon);
        // No text, only a pixmap. Pixels with non-zero alpha are counted as drawn.
        QCOMPARE(icon->text(), QString());
        const QImage image = icon->pixmap().toImage();
        QVERIFY(!image.isNull());
        int drawn = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                drawn += qAlpha(image.pixel(x, y)) > 0 ? 1 : 0;
            }
        }
        // The threshold is twice the width: a 16-pixel-wide icon needs more than 32 drawn pixels.
        QVERIFY2(drawn > image.width() * 2, qPrintable(QString::number(drawn)));
        QVERIFY(!icon->toolTip().isEmpty());
    }

    void switching_keeps_the_status_line_message() {
        std::unique_ptr<MainWindow> window = make_window(state_path());
        tarnis::test::MainWindowProbe probe(*window);
        probe.set_busy(true, QStringLiteral("Backup erstellen"));
        // The operation name is kept as given. Only the surrounding words are translated, and
        // French adds a no-break space before the colon.
        QCOMPARE(probe.status_label()->text(), QStringLiteral("Action running: Backup erstellen ..."));
        choose_language(*window, QStringLiteral("fr"));
        QCOMPARE(probe.status_label()->text(), QStringLiteral("Action en cours\u00a0: Backup erstellen ..."));
        QCOMPARE(probe.cancel_button()->text(), QStringLiteral("Annuler l’action"));
        // Still busy: the controls stay as the busy state wants them.
        QVERIFY(!probe.main_buttons().value(QStringLiteral("stack_start"))->isEnabled());
        probe.set_busy(false);
    }

    void a_choice_that_cannot_be_saved_still_holds() {
        // The runtime state's folder is a file: nothing can be written below it.
        QFile blocker(_state_dir.filePath(QStringLiteral("blocked")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const QString unwritable = _state_dir.filePath(QStringLiteral("blocked/runtime_state.json"));
        std::unique_ptr<MainWindow> window = make_window(unwritable);
        tarnis::test::MainWindowProbe probe(*window);
        // The language still changes in memory and relabels the controls, while nothing appears at
        // the unwritable path.
        choose_language(*window, QStringLiteral("it"));
        QCOMPARE(probe.language(), QStringLiteral("it"));
        QCOMPARE(probe.main_buttons().value(QStringLiteral("stack_start"))->text(),
                 QStringLiteral("Avvia stack"));
        QVERIFY(!QFileInfo::exists(unwritable));
    }

    void choosing_the_current_language_writes_nothing() {
        std::unique_ptr<MainWindow> window = make_window(state_path());
        tarnis::test::MainWindowProbe probe(*window);
        // Calls the handler directly with the index of the current language. Afterwards the file
        // must be absent or hold no language.
        probe.on_language_changed(probe.language_combo()->findData(QStringLiteral("en")));
        QVERIFY(!QFileInfo::exists(state_path()) ||
                runtime_text(read_runtime_state_file(state_path()).state, runtime_key::LANGUAGE).isEmpty());
    }

    void the_window_opens_in_the_stored_language() {
        // Stored in upper case with a blank, by hand or by an older version.
        OrderedJson state = OrderedJson::object();
        // Stored as " ES ". The window must trim it and lower-case it to "es".
        state[runtime_key::LANGUAGE] = " ES ";
        QVERIFY(write_runtime_state_file(state_path(), state));
        std::unique_ptr<MainWindow> window = make_window(state_path());
        tarnis::test::MainWindowProbe probe(*window);
        QCOMPARE(probe.language(), QStringLiteral("es"));
        QCOMPARE(probe.maintenance_button()->text(), QStringLiteral("Mantenimiento"));
        // section(0, -2) drops the last space-separated word of the footer, keeping the text that
        // comes before it.
        QCOMPARE(probe.footer_label()->text().section(QLatin1Char(' '), 0, -2),
                 QStringLiteral("Tarnis Manager · Versión"));
    }

    void dialog_buttons_follow_the_language_data() {
        QTest::addColumn<QString>("code");
        // Each list holds the expected button labels sorted, so the order is fixed: question for
        // the yes/no dialogs, box for an Ok/Cancel button box.
        QTest::addColumn<QStringList>("question");
        QTest::addColumn<QStringList>("box");
        QTest::newRow("de") << "de" << QStringList{"Ja", "Nein"} << QStringList{"Abbrechen", "OK"};
        QTest::newRow("es") << "es" << QStringList{"No", "Sí"} << QStringList{"Aceptar", "Cancelar"};
        QTest::newRow("fr") << "fr" << QStringList{"Non", "Oui"} << QStringList{"Annuler", "OK"};
        QTest::newRow("it") << "it" << QStringList{"No", "Sì"} << QStringList{"Annulla", "OK"};
    }
    void dialog_buttons_follow_the_language() {
        QFETCH(QString, code);
        QFETCH(QStringList, question);
        QFETCH(QStringList, box);
        QStringList seen;
        // For every dialog, collects its non-empty button labels, sorts them, joins them with
        // commas, then presses No to close it.
        tarnis::test::DialogAnswerer answerer([&](QWidget* dialog) {
            QStringList texts;
            for (QAbstractButton* button : dialog->findChildren<QAbstractButton*>()) {
                if (!button->text().isEmpty()) {
                    texts << button->text();
                }
            }
            texts.sort();
            seen << texts.join(QLatin1Char(','));
            tarnis::test::press(dialog, QMessageBox::No);
        });
        // Both question helpers open a dialog. Each must show the same two localized buttons.
        ask_question(nullptr, code, QStringLiteral("t"), QStringLiteral("m"));
        ask_scrollable_question(nullptr, code, QStringLiteral("t"), QStringLiteral("m"), QStringLiteral("d"));
        QCOMPARE(seen, (QStringList{question.join(QLatin1Char(',')), question.join(QLatin1Char(','))}));

        QDialogButtonBox buttons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        // Relabels the standard Ok and Cancel buttons of an existing box. The texts are sorted
        // before comparing.
        localize_dialog_buttons(buttons, code);
        QStringList texts = {buttons.button(QDialogButtonBox::Ok)->text(),
                             buttons.button(QDialogButtonBox::Cancel)->text()};
        texts.sort();
        QCOMPARE(texts, box);
    }

private:
    // Each service appears bare and with the "tarnis-" prefix. Texts equal to any of these are
    // skipped by the translation check.
    static QStringList desired_services_for_test() {
        return {QStringLiteral("mongodb"),
                QStringLiteral("api"),
                QStringLiteral("ingestion"),
                QStringLiteral("web"),
                QStringLiteral("mongo-setup"),
                QStringLiteral("mongo-keyfile-init"),
                QStringLiteral("tarnis-mongodb"),
                QStringLiteral("tarnis-api"),
                QStringLiteral("tarnis-ingestion"),
                QStringLiteral("tarnis-web"),
                QStringLiteral("tarnis-mongo-setup"),
                QStringLiteral("tarnis-mongo-keyfile-init")};
    }
};

// The moc include is needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(LanguageTest)
#include "tst_language.moc"
