/*
 * Checks that a configuration file with a JSON syntax error is refused by load_config and then
 * reported in a message box that names the file and the error's line and column, while the broken
 * file stays byte for byte as it was. XDG_CONFIG_HOME is pointed at a temporary folder so
 * config_path() lands inside it, and the dialog is answered by pressing its Close button.
 */
#include "app/application.h"
#include "config/app_config.h"
#include "config/paths.h"
#include "support/gui_support.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace tarnis;

class StartupTest : public QObject {
    Q_OBJECT

    // A dialog nobody answers fails its test instead of hanging the run.
    tarnis::test::ModalWatchdog _watchdog;
private Q_SLOTS:
    void invalid_configuration_is_reported_with_its_position() {
        QTemporaryDir home;
        tarnis::test::ScopedEnv env("XDG_CONFIG_HOME", home.path());
        const QByteArray broken = "{\n  \"web_url\": \"http://x\",\n  oops\n}\n";
        tarnis::test::write_bytes(config_path(), broken);
        JsonFileError error;
        QVERIFY(!load_config(&error));
        QString shown;
        tarnis::test::DialogAnswerer answer([&](QWidget* dialog) {
            shown = tarnis::test::dialog_text(dialog);
            auto* box = qobject_cast<QMessageBox*>(dialog);
            for (QAbstractButton* button : box->buttons()) {
                if (button->text() == QLatin1String("Close")) {
                    button->click();
                }
            }
        });
        // The answerer clicks Close, and for that choice the report is expected to return 1.
        QCOMPARE(report_invalid_config(error), 1);
        QVERIFY2(shown.contains(config_path()), qPrintable(shown));
        // The stray token oops starts the third line of the text after two spaces of indent, so
        // the error is placed at column 3.
        QVERIFY2(shown.contains(QStringLiteral("line 3, column 3")), qPrintable(shown));
        QCOMPARE(tarnis::test::read_bytes(config_path()), broken);
    }
};

QTEST_MAIN(StartupTest)
#include "tst_startup.moc"
