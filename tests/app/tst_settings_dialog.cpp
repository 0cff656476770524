// The settings dialog run through the window, answered in advance: what it shows, which input it
// refuses and with which warning, what it writes to config.json byte for byte, the revoke question
// before remote access goes off and the remote policy applied afterwards, the versions from the
// signed catalog (and a catalog that cannot be used), and a dialog that saves or cancels nothing.

#include "app/main_window.h"
#include "app/settings_dialog.h"
#include "support/gui_support.h"
#include "support/http_test_server.h"
#include "support/main_window_probe.h"
#include "support/release_signing.h"
#include "support/scripted_backend.h"
#include "support/test_support.h"
#include "support/test_timing.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSemaphore>
#include <QSpinBox>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

#include <atomic>

using namespace tarnis;
using namespace tarnis::test;

namespace {

// Wraps a body in an HttpResponse and leaves every other field at its default, for the fixed
// answers the server gives to tampered paths.
HttpResponse whole(const QByteArray& body) {
    HttpResponse response;
    response.body = body;
    return response;
}

// A port on 127.0.0.1 that nobody listens on.
quint16 closed_port() {
    // listen() without a port lets the system pick a free one on the loopback address. Closing the
    // server frees that port again, so connections to it find no listener.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

// A message box or folder chooser that came up over the settings dialog.
struct Seen {
    QString title;
    QString text;
    // The box's default button as a standard button. The revoke question must have No here.
    QMessageBox::StandardButton preselected = QMessageBox::NoButton;
};

// The exact texts of the "stack_versions_status" label. wait_for_catalog treats any text other
// than LOADING as a finished fetch.
const QString LOADING = QStringLiteral("Loading available versions from the signed release catalog …");
const QString LOADED = QStringLiteral("Versions loaded from the signed release catalog.");
const QString UNAVAILABLE =
    QStringLiteral("The release catalog is currently unavailable. The saved selection remains available.");

} // namespace

// Drives SettingsDialog through a real MainWindow whose backends are ScriptedBackend instances.
// Every dialog that opens is answered by DialogAnswerer through answer().
class SettingsDialogTest : public QObject {
    Q_OBJECT

    ModalWatchdog _watchdog;
    // Serves the release fixtures and the altered catalog and manifest variants set up in
    // initTestCase.
    HttpTestServer _server;
    // A new folder per test. init points XDG_CONFIG_HOME at it, and it holds the runtime state
    // file.
    std::unique_ptr<QTemporaryDir> _dir;
    std::unique_ptr<ScopedEnv> _env;
    // The backends the window made since it was built: operations first, then status polling.
    std::vector<std::shared_ptr<ScriptedBackend>> _made;
    // Taken from `_made` when the window is built. `_made` is then emptied, so it holds only the
    // backends a save creates afterwards.
    std::shared_ptr<ScriptedBackend> _backend; // the first one of the window
    std::unique_ptr<MainWindow> _window;
    // Holds the callback that receives every dialog shown during a test and passes it to answer().
    std::unique_ptr<DialogAnswerer> _answerer;
    // The settings dialog's own answer; message boxes over it are answered from `_answers`.
    std::function<void(SettingsDialog&)> _on_settings;
    // Consumed front to back, one button per message box. A box that appears when this list is
    // empty fails the test.
    QList<QMessageBox::StandardButton> _answers;
    // Title, text and default button of each message box, in the order they appeared, so tests can
    // count and inspect the questions asked.
    QList<Seen> _seen;

    MainWindowProbe probe() const { return MainWindowProbe(*_window); }
    QString config_file() const { return config_path(); }

    // A path on the test server, or a whole URL as it is.
    QString server_url(const QString& target) const {
        // Lets a row pass either a server path or a full URL, such as the closed-port URL, through
        // the same parameter.
        return target.startsWith(QLatin1String("http")) ? target : _server.url(target);
    }

    // config.json with the given members after the update URLs (which point at the test server).
    void write_config(const QByteArray& members, const QString& catalog = QStringLiteral("/releases.json"),
                      const QString& manifest = QStringLiteral("/lastBetaVersion.json")) {
        // The update URLs always come first. Members follow after a comma. With members `"a": 1`
        // the file reads {"update_catalog_url": "…", "update_check_url": "…",\n"a": 1\n}, which is
        // the layout the byte-exact comparison in saving_rewrites_the_file_exactly starts from.
        QByteArray text = "{\n  \"update_catalog_url\": \"" + server_url(catalog).toUtf8() +
                          "\",\n  \"update_check_url\": \"" + server_url(manifest).toUtf8() + "\"";
        if (!members.isEmpty()) {
            text += ",\n" + members;
        }
        text += "\n}\n";
        QVERIFY(QDir().mkpath(config_dir()));
        write_bytes(config_file(), text);
    }

    void make_window() {
        JsonFileError error;
        // Reads the config.json just written. A parse error fails the test with the loader's own
        // description.
        std::optional<AppConfig> config = load_config(&error);
        QVERIFY2(config, qPrintable(error.describe()));
        MainWindow::Options options;
        // Every backend the window asks for is recorded. The shared_ptr handed to the window
        // shares ownership with `_made`, so the test can inspect its calls later.
        options.backend_factory = [this](const AppConfig& c) {
            _made.push_back(std::make_shared<ScriptedBackend>(c));
            return std::shared_ptr<DockerBackend>(_made.back());
        };
        options.runtime_state_path = _dir->filePath(QStringLiteral("runtime_state.json"));
        options.release_keys = test_trusted_keys();
        options.packaged_build = false;
        _window = std::make_unique<MainWindow>(*config, options);
        // Constructing the window made exactly the first backend. Clearing `_made` lets later
        // checks count only the backends a save creates, for example two after a successful save.
        _backend = _made.front();
        _made.clear();
    }

    // Routes the settings dialog to the test's callback and message boxes to the preset answers.
    // Any other dialog fails the test and names its object name.
    void answer(QWidget* dialog) {
        if (auto* settings = qobject_cast<SettingsDialog*>(dialog)) {
            QVERIFY(_on_settings);
            _on_settings(*settings);
            return;
        }
        auto* box = qobject_cast<QMessageBox*>(dialog);
        QVERIFY2(box, qPrintable(QStringLiteral("unexpected dialog ") + dialog->objectName()));
        _seen.append({box->windowTitle(), box->text(), box->standardButton(box->defaultButton())});
        QVERIFY2(!_answers.isEmpty(), qPrintable(QStringLiteral("unexpected message: ") + box->text()));
        // Clicks the next preset button on the box. The box was recorded in `_seen` first, so even
        // the question that gets answered No is counted.
        box->button(_answers.takeFirst())->click();
    }

    // Opens the dialog from the header's button; `on_settings` answers it.
    void open(std::function<void(SettingsDialog&)> on_settings) {
        _on_settings = std::move(on_settings);
        // The tests check a flag set in `on_settings` right after open returns, so the dialog has
        // already been answered and closed by the time this click returns.
        probe().settings_button()->click();
    }

    static void wait_for_catalog(SettingsDialog& dialog) {
        // Polls the status label until it leaves LOADING, meaning the catalog fetch has ended,
        // whether it succeeded or not.
        QLabel* status = dialog.findChild<QLabel*>(QStringLiteral("stack_versions_status"));
        QVERIFY(status);
        TARNIS_TRY_VERIFY(status->text() != LOADING);
    }
    // Lists the version choices of one component's combo box. The list is empty if no combo of
    // that name exists.
    static QStringList items(SettingsDialog& dialog, const QString& component) {
        QStringList list;
        auto* combo = dialog.findChild<QComboBox*>(QStringLiteral("stack_image_tag_") + component);
        for (int i = 0; combo && i < combo->count(); ++i) {
            list << combo->itemText(i);
        }
        return list;
    }
    // Looks up a control by object name and fails the test with that name when it is missing.
    template <typename T> static T* control(SettingsDialog& dialog, const QString& name) {
        T* widget = dialog.findChild<T*>(name);
        if (!widget) {
            QTest::qFail(qPrintable(QStringLiteral("no control ") + name), __FILE__, __LINE__);
        }
        return widget;
    }
    static void save(SettingsDialog& dialog) {
        control<QPushButton>(dialog, QStringLiteral("save"))->click();
    }
    static void cancel(SettingsDialog& dialog) {
        control<QPushButton>(dialog, QStringLiteral("cancel"))->click();
    }

private Q_SLOTS:
    // Runs once. The fixtures folder is served as is. Each "tampered" file is changed after
    // signing, with "1.4.1" renamed to "1.4.9" in the catalog and a space appended to the
    // manifest, while the original signatures are kept. The "foreign" signature names a different
    // key.
    void initTestCase() {
        QVERIFY(_server.start());
        _server.set_root_folder(QStringLiteral(TARNIS_FIXTURES_DIR "/releases"));
        const QByteArray catalog = read_bytes(QStringLiteral(TARNIS_FIXTURES_DIR "/releases/releases.json"));
        const QByteArray signature =
            read_bytes(QStringLiteral(TARNIS_FIXTURES_DIR "/releases/releases.json.sig"));
        const QByteArray manifest =
            read_bytes(QStringLiteral(TARNIS_FIXTURES_DIR "/releases/lastBetaVersion.json"));
        const QByteArray manifest_signature =
            read_bytes(QStringLiteral(TARNIS_FIXTURES_DIR "/releases/lastBetaVersion.json.sig"));
        _server.set_response("/tampered/releases.json",
                             whole(QByteArray(catalog).replace("\"1.4.1\"", "\"1.4.9\"")));
        _server.set_response("/tampered/releases.json.sig", whole(signature));
        _server.set_response("/tampered/lastBetaVersion.json", whole(manifest + ' '));
        _server.set_response("/tampered/lastBetaVersion.json.sig", whole(manifest_signature));
        _server.set_response("/foreign/releases.json", whole(catalog));
        _server.set_response("/foreign/releases.json.sig",
                             whole(QByteArray(signature).replace("tarnis-release-test", "someone-else")));
    }

    // Runs before each test. It gives the test a fresh config folder and clears the answers and
    // the record of boxes from the previous test.
    void init() {
        _dir = std::make_unique<QTemporaryDir>();
        _env = std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", _dir->path());
        _answers.clear();
        _seen.clear();
        _answerer = std::make_unique<DialogAnswerer>([this](QWidget* dialog) { answer(dialog); });
    }
    // Catalog workers still running need the server on this thread to answer, so the window is
    // kept until they end. The answerer goes before the window, and the folder goes last, after
    // everything that might write into it.
    void cleanup() {
        // Catalog reads still running need this thread's test server to finish.
        if (_window) {
            TARNIS_TRY_VERIFY(probe().active_workers().empty());
        }
        _answerer.reset();
        _window.reset();
        _backend.reset();
        _made.clear();
        _env.reset();
        _dir.reset();
        _on_settings = {};
    }

    // A stored 0 for remote_gateway_public_port shows as 46010. update_check_on_start shows
    // checked although the file does not set it.
    void opens_with_the_configured_values() {
        write_config("  \"web_url\": \"http://tarnis.local:46000\",\n  \"log_tail_lines\": 2000,\n"
                     "  \"refresh_interval_ms\": 7500,\n  \"backup_retention_days\": 0,\n"
                     "  \"remote_gateway_public_port\": 0,\n  \"auto_start_stack_on_launch\": true,\n"
                     "  \"stack_image_tags\": {\"api\": \"1.4.0\"}");
        make_window();
        bool checked = false;
        open([&](SettingsDialog& dialog) {
            QCOMPARE(dialog.windowTitle(), QStringLiteral("Settings"));
            QCOMPARE(control<QLineEdit>(dialog, "web_url")->text(),
                     QStringLiteral("http://tarnis.local:46000"));
            QCOMPARE(control<QSpinBox>(dialog, "log_tail_lines")->value(), 2000);
            QCOMPARE(control<QSpinBox>(dialog, "refresh_interval_ms")->suffix(), QStringLiteral(" ms"));
            QCOMPARE(control<QSpinBox>(dialog, "refresh_interval_ms")->value(), 7500);
            QCOMPARE(control<QSpinBox>(dialog, "backup_retention_days")->value(), 0);
            QCOMPARE(control<QSpinBox>(dialog, "backup_retention_days")->suffix(), QStringLiteral(" days"));
            // Zero stored, 46010 shown.
            QCOMPARE(control<QSpinBox>(dialog, "remote_gateway_public_port")->value(), 46010);
            QVERIFY(control<QCheckBox>(dialog, "auto_start_stack_on_launch")->isChecked());
            QVERIFY(control<QCheckBox>(dialog, "update_check_on_start")->isChecked());
            // The Linux dialog leaves the WSL distribution out.
            QVERIFY(!dialog.findChild<QLineEdit*>(QStringLiteral("wsl_distribution")));
            QCOMPARE(control<QPushButton>(dialog, "save")->text(), QStringLiteral("Save"));
            QVERIFY(control<QPushButton>(dialog, "save")->isDefault());
            QCOMPARE(control<QPushButton>(dialog, "cancel")->text(), QStringLiteral("Cancel"));
            // Before the catalog answers, the configured tag stands after "latest".
            QCOMPARE(items(dialog, "api"), (QStringList{"latest", "1.4.0"}));
            QCOMPARE(control<QComboBox>(dialog, "stack_image_tag_api")->currentText(),
                     QStringLiteral("1.4.0"));
            QCOMPARE(items(dialog, "web"), QStringList{"latest"});
            QCOMPARE(control<QLabel>(dialog, "stack_versions_status")->text(), LOADING);
            // The dialog opens at least 560 by 560.
            QVERIFY(dialog.size().width() >= 560 && dialog.size().height() >= 560);
            checked = true;
            cancel(dialog);
        });
        QVERIFY(checked);
    }

    // Builds SettingsDialog directly without a window. The third argument decides whether the WSL
    // distribution row exists.
    void wsl_distribution_row_only_where_it_is_used() {
        AppConfig config = AppConfig::defaults();
        config.wsl_distribution.clear();
        SettingsDialog windows(config, QStringLiteral("en"), true);
        auto* wsl = windows.findChild<QLineEdit*>(QStringLiteral("wsl_distribution"));
        QVERIFY(wsl);
        wsl->setText(QStringLiteral("  Debian "));
        // The value is trimmed: "  Debian " becomes "Debian".
        QCOMPARE(normalized_settings_values(windows.values()).wsl_distribution, QStringLiteral("Debian"));
        wsl->setText(QStringLiteral(" "));
        // With the row present, a blank value is a required-field error, reported as the key
        // "settings_required_fields".
        QCOMPARE(settings_validation_error(normalized_settings_values(windows.values()), true),
                 QStringLiteral("settings_required_fields"));
        // On Linux the row is left out; its value goes through as stored and blocks nothing, since the
        // user could not fill it in.
        SettingsDialog linux_dialog(config, QStringLiteral("en"), false);
        QVERIFY(!linux_dialog.findChild<QLineEdit*>(QStringLiteral("wsl_distribution")));
        const SettingsValues values = normalized_settings_values(linux_dialog.values());
        QCOMPARE(values.wsl_distribution, QString());
        QCOMPARE(settings_validation_error(values, false), QString());
    }

    // Mobile access depends on the gateway, and browser access depends on mobile access.
    void remote_access_dependency_rule() {
        // Stored with the gateway off but mobile access on: the box shows unchecked and saves as off.
        write_config("  \"remote_gateway_enabled\": false,\n  \"remote_mobile_access_enabled\": true,\n"
                     "  \"remote_browser_access_enabled\": false");
        make_window();
        // The stored mobile flag is true even though the box shows it off. Saving therefore turns
        // mobile access from on to off and asks the revoke question once.
        _answers = {QMessageBox::Yes}; // mobile access goes from on to off
        open([&](SettingsDialog& dialog) {
            auto* gateway = control<QCheckBox>(dialog, "remote_gateway_enabled");
            auto* mobile = control<QCheckBox>(dialog, "remote_mobile_access_enabled");
            auto* browser = control<QCheckBox>(dialog, "remote_browser_access_enabled");
            // The stored true flag is overridden on display, because the gateway is off.
            QVERIFY(!mobile->isChecked() && !mobile->isEnabled());
            QVERIFY(!browser->isChecked() && !browser->isEnabled());
            gateway->setChecked(true);
            QVERIFY(mobile->isEnabled());
            QVERIFY(!browser->isEnabled());
            mobile->setChecked(true);
            QVERIFY(browser->isEnabled());
            browser->setChecked(true);
            // Unchecking the gateway takes both others down with it; checking it again frees only mobile.
            gateway->setChecked(false);
            QVERIFY(!mobile->isChecked() && !mobile->isEnabled());
            QVERIFY(!browser->isChecked() && !browser->isEnabled());
            gateway->setChecked(true);
            QVERIFY(mobile->isEnabled() && !mobile->isChecked());
            QVERIFY(!browser->isEnabled());
            gateway->setChecked(false);
            save(dialog);
            // The dialog closes once the single Yes has been given.
            QVERIFY(dialog.has_finished());
        });
        QCOMPARE(_seen.size(), 1);
        QCOMPARE(_seen.first().title, QStringLiteral("Permanently revoke remote devices?"));
        const QByteArray written = read_bytes(config_file());
        QVERIFY2(written.contains("\"remote_mobile_access_enabled\": false"), written.constData());
        QVERIFY(!probe().config().remote_mobile_access_enabled);
    }

    // `field` may name several fields separated by commas. An empty `warning` means the save must
    // succeed.
    void refuses_invalid_input_data() {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("gateway");
        QTest::addColumn<bool>("require_tls");
        QTest::addColumn<QString>("warning"); // empty: saved

        const QString required = QStringLiteral("Please fill in these required fields:\n");
        const QString invalid = QStringLiteral("Enter a valid gateway URL with http:// or https://.");
        const QString https =
            QStringLiteral("When HTTPS enforcement is enabled, the gateway URL must start with https://.");
        const std::pair<const char*, const char*> labels[] = {
            {"web_url", "Web URL"},
            {"backup_root", "Backup folder"},
            {"compose_project_dir", "Compose project folder"},
            {"hollowmark_root", "Hollowmark root"},
            {"deploy_dir", "Deploy folder"},
            {"scripts_dir", "Scripts folder"},
        };
        for (const auto& [field, label] : labels) {
            // Each row fills one field with spaces. The warning names that field's label after a
            // bullet, for example "Please fill in these required fields:\n• Backup folder".
            QTest::addRow("%s blank", field) << field << "   " << false << false
                                             << required + QStringLiteral("• ") + QString::fromUtf8(label);
        }
        // Several blank fields are named in the dialog's order.
        QTest::newRow("two blank") << "scripts_dir,web_url"
                                   << " " << false << false
                                   << required + QStringLiteral("• Web URL\n• Scripts folder");
        const QString url = QStringLiteral("remote_gateway_public_url");
        QTest::newRow("gateway URL without a scheme")
            << url << "gateway.example.com" << true << false << invalid;
        QTest::newRow("gateway URL with another scheme")
            << url << "ftp://gateway.example.com" << true << false << invalid;
        QTest::newRow("gateway URL without a host") << url << "https://" << true << false << invalid;
        // An empty URL gets the invalid-URL warning even with HTTPS required, not the HTTPS
        // warning.
        QTest::newRow("gateway URL empty") << url << "" << true << true << invalid;
        QTest::newRow("http while HTTPS is required")
            << url << "http://gateway.example.com" << true << true << https;
        // Blanks around the URL and an upper-case scheme are accepted. The value is saved trimmed,
        // as checked further down.
        QTest::newRow("http allowed without the requirement")
            << url << " HTTP://gateway.example.com:8443 " << true << false << "";
        QTest::newRow("https in capitals meets the requirement")
            << url << "HTTPS://gateway.example.com" << true << true << "";
        // With the gateway off the URL is not checked at all, even with HTTPS required.
        QTest::newRow("no check while the gateway is off") << url << "not a url" << false << true << "";
    }
    void refuses_invalid_input() {
        QFETCH(QString, field);
        QFETCH(QString, value);
        QFETCH(bool, gateway);
        QFETCH(bool, require_tls);
        QFETCH(QString, warning);
        // Mobile and browser access are stored off. Unchecking the gateway therefore revokes
        // nothing, and no revoke question interferes with the single warning.
        write_config(
            "  \"remote_mobile_access_enabled\": false,\n  \"remote_browser_access_enabled\": false");
        make_window();
        const QByteArray before = read_bytes(config_file());
        // Switching the gateway on asks nothing; a refused input shows one warning.
        _answers.clear();
        if (!warning.isEmpty()) {
            _answers << QMessageBox::Ok;
        }
        bool stayed_open = false;
        // A list of fields gets the value in each.
        const QStringList fields = field.split(QLatin1Char(','));
        open([&](SettingsDialog& dialog) {
            for (const QString& name : fields) {
                control<QLineEdit>(dialog, name)->setText(value);
            }
            control<QCheckBox>(dialog, "remote_gateway_enabled")->setChecked(gateway);
            control<QCheckBox>(dialog, "remote_gateway_require_tls")->setChecked(require_tls);
            save(dialog);
            if (!warning.isEmpty()) {
                // Read right after the refused save: has_finished is still false while the dialog
                // waits for a correction.
                stayed_open = !dialog.has_finished();
                // The input is still there for the user to correct.
                for (const QString& name : fields) {
                    QCOMPARE(control<QLineEdit>(dialog, name)->text(), value);
                }
                cancel(dialog);
            }
        });
        if (warning.isEmpty()) {
            QVERIFY(_seen.isEmpty());
            // A saved row must actually change the file, for example the gateway flag. The new
            // values are then in effect in the window.
            QVERIFY(read_bytes(config_file()) != before);
            QCOMPARE(probe().config().remote_gateway_enabled, gateway);
            if (field == QLatin1String("remote_gateway_public_url")) {
                QCOMPARE(probe().config().remote_gateway_public_url, value.trimmed());
            }
            return;
        }
        QVERIFY(stayed_open);
        QCOMPARE(_seen.size(), 1);
        QCOMPARE(_seen.first().title, QStringLiteral("Settings"));
        QCOMPARE(_seen.first().text, warning);
        // A refused save leaves the file byte for byte as it was and creates no backend.
        QCOMPARE(read_bytes(config_file()), before);
        QVERIFY(_made.empty());
    }

    // The file keeps what it holds beyond the dialog's fields (unknown keys too) and gets only the
    // fields that differ from the defaults; a field at its default leaves the file, whether it was
    // changed back to it or stored with it before.
    void saving_rewrites_the_file_exactly() {
        write_config(
            "  \"app_name\": \"Tarnis Manager\",\n  \"custom_note\": \"kept as it is\",\n"
            "  \"backup_root\": \"/srv/Sicherung\",\n  \"stack_image_tags\": {\n    \"api\": "
            "\"1.4.0\"\n  },\n"
            "  \"update_channel\": \"stable\",\n  \"remote_mobile_access_enabled\": false,\n"
            "  \"remote_browser_access_enabled\": false,\n  \"web_url\": \"http://127.0.0.1:46000\",\n"
            "  \"backup_retention_days\": 14,\n  \"wsl_distribution\": \"Debian\"");
        make_window();
        open([&](SettingsDialog& dialog) {
            wait_for_catalog(dialog);
            // Once the catalog is loaded, versions follow "latest" with the beta first, then newer
            // releases before older ones.
            QCOMPARE(items(dialog, "web"), (QStringList{"latest", "1.5.0-beta.1", "1.4.1", "1.3.0"}));
            control<QComboBox>(dialog, "stack_image_tag_web")->setCurrentText(QStringLiteral("1.4.1"));
            // "latest" is the default tag, so "api" leaves stack_image_tags. Only "web" with
            // "1.4.1" remains in the written object.
            control<QComboBox>(dialog, "stack_image_tag_api")->setCurrentText(QStringLiteral("latest"));
            control<QSpinBox>(dialog, "log_tail_lines")->setValue(2500);
            control<QSpinBox>(dialog, "refresh_interval_ms")->setValue(7000);
            // Stored 14, now 30, yet absent from the expected file. Under the rule above, 30 is
            // the default. The stored web_url, which was not touched, also drops out.
            control<QSpinBox>(dialog, "backup_retention_days")->setValue(30);
            control<QLineEdit>(dialog, "backup_root")->setText(QStringLiteral("  /srv/Sicherung/Ärzte  "));
            control<QCheckBox>(dialog, "skip_wsl_prerequisites")->setChecked(true);
            save(dialog);
            QVERIFY(dialog.has_finished());
        });
        // Existing keys keep their places, and the stored wsl_distribution is kept though this
        // dialog shows no such row. New values that differ from the defaults are appended at the
        // end. backup_root is written trimmed, and "Ä" is written as is.
        const QByteArray expected =
            "{\n  \"update_catalog_url\": \"" + _server.url("/releases.json").toUtf8() +
            "\",\n  \"update_check_url\": \"" + _server.url("/lastBetaVersion.json").toUtf8() +
            "\",\n"
            "  \"app_name\": \"Tarnis Manager\",\n"
            "  \"custom_note\": \"kept as it is\",\n"
            "  \"backup_root\": \"/srv/Sicherung/Ärzte\",\n"
            "  \"stack_image_tags\": {\n    \"web\": \"1.4.1\"\n  },\n"
            "  \"update_channel\": \"stable\",\n"
            "  \"remote_mobile_access_enabled\": false,\n"
            "  \"remote_browser_access_enabled\": false,\n"
            "  \"wsl_distribution\": \"Debian\",\n"
            "  \"log_tail_lines\": 2500,\n"
            "  \"refresh_interval_ms\": 7000,\n"
            "  \"skip_wsl_prerequisites\": true\n"
            "}\n";
        QCOMPARE(read_bytes(config_file()), expected);
        QVERIFY(_seen.isEmpty());

        // The window runs on the written file: new record, two new backends, timers, status line.
        const AppConfig& config = probe().config();
        QCOMPARE(config.log_tail_lines, 2500);
        QCOMPARE(config.stack_image_tags.value("web"), QStringLiteral("1.4.1"));
        QCOMPARE(config.stack_image_tags.value("api"), QStringLiteral("latest"));
        QCOMPARE(config.backup_root, QStringLiteral("/srv/Sicherung/Ärzte"));
        // One save creates exactly two backends. Per `_made`'s order, index 0 is for operations
        // and index 1 for status polling.
        QCOMPARE(_made.size(), 2u);
        QCOMPARE(_made.at(0)->config().refresh_interval_ms, 7000);
        QCOMPARE(probe().status_timer().interval(), 7000);
        QCOMPARE(probe().log_timer().interval(), 7000);
        QCOMPARE(probe().status_label()->text(), QStringLiteral("Settings saved"));
        QVERIFY(!probe().is_busy());
        // The compose service list is read again from the new status backend.
        TARNIS_TRY_VERIFY(_made.at(1)->calls().contains(QStringLiteral("compose_services")));
        // The remote settings did not change, so saving applies no remote policy.
        QVERIFY(!_made.at(0)->calls().contains(QStringLiteral("apply_remote_policy")));
    }

    void short_refresh_keeps_the_log_timer_at_five_seconds() {
        write_config(
            "  \"remote_mobile_access_enabled\": false,\n  \"remote_browser_access_enabled\": false,\n"
            "  \"app_name\": \"Tarnis Test\"");
        make_window();
        open([&](SettingsDialog& dialog) {
            control<QSpinBox>(dialog, "refresh_interval_ms")->setValue(1500);
            save(dialog);
        });
        // Unlike the 7000 ms case above, where the log timer followed the refresh interval, 1500
        // ms leaves the log timer at 5000 ms.
        QCOMPARE(probe().status_timer().interval(), 1500);
        QCOMPARE(probe().log_timer().interval(), 5000);
        // The app_name from the file becomes both the window title and the header label.
        QCOMPARE(_window->windowTitle(), QStringLiteral("Tarnis Test"));
        QCOMPARE(probe().title_label()->text(), QStringLiteral("Tarnis Test"));
    }

    // `change` names the box to uncheck, or "enable" to switch the gateway and mobile access on
    // from all off. `saved` says whether the dialog closes and the file changes.
    void remote_policy_change_data() {
        QTest::addColumn<bool>("stored_on");
        QTest::addColumn<QString>("change"); // the box that is unchecked, or "enable"
        QTest::addColumn<QList<QMessageBox::StandardButton>>("answers");
        QTest::addColumn<bool>("saved");
        using Answers = QList<QMessageBox::StandardButton>;
        QTest::newRow("browser off, No: nothing saved")
            << true << "remote_browser_access_enabled" << Answers{QMessageBox::No} << false;
        QTest::newRow("browser off, Yes: saved and applied")
            << true << "remote_browser_access_enabled" << Answers{QMessageBox::Yes} << true;
        QTest::newRow("gateway off, Yes: saved and applied")
            << true << "remote_gateway_enabled" << Answers{QMessageBox::Yes} << true;
        // Turning access on revokes nothing, so no question is asked, yet the policy is still
        // applied.
        QTest::newRow("switched on: no question, applied") << false << "enable" << Answers{} << true;
    }
    void remote_policy_change() {
        QFETCH(bool, stored_on);
        QFETCH(QString, change);
        QFETCH(QList<QMessageBox::StandardButton>, answers);
        QFETCH(bool, saved);
        // All three remote flags are written with the same value. An HTTPS URL is included so that
        // no URL check refuses the save.
        const QByteArray on = stored_on ? "true" : "false";
        write_config("  \"remote_gateway_enabled\": " + on + ",\n  \"remote_mobile_access_enabled\": " + on +
                     ",\n  \"remote_browser_access_enabled\": " + on +
                     ",\n  \"remote_gateway_public_url\": \"https://gateway.example.com\"");
        make_window();
        const QByteArray before = read_bytes(config_file());
        _answers = answers;
        bool finished = false;
        open([&](SettingsDialog& dialog) {
            if (change == QLatin1String("enable")) {
                control<QCheckBox>(dialog, "remote_gateway_enabled")->setChecked(true);
                control<QCheckBox>(dialog, "remote_mobile_access_enabled")->setChecked(true);
            } else {
                control<QCheckBox>(dialog, change)->setChecked(false);
            }
            save(dialog);
            // After the answer No the save is called off and the dialog stays open.
            finished = dialog.has_finished();
            if (!finished) {
                // The answer No leaves the user's input as it was.
                QVERIFY(!control<QCheckBox>(dialog, change)->isChecked());
                cancel(dialog);
            }
        });
        QCOMPARE(finished, saved);
        QCOMPARE(_seen.size(), answers.size());
        if (!answers.isEmpty()) {
            QCOMPARE(_seen.first().title, QStringLiteral("Permanently revoke remote devices?"));
            QCOMPARE(_seen.first().text,
                     QStringLiteral("This change permanently revokes the affected remote devices. "
                                    "They must be paired again from scratch after re-enabling "
                                    "access."));
            // No is the preselected button, so pressing Enter without choosing keeps the devices.
            QCOMPARE(_seen.first().preselected, QMessageBox::No);
        }
        if (!saved) {
            QCOMPARE(read_bytes(config_file()), before);
            // Called off: no file change, no new backend, and no policy applied through the
            // window's first backend.
            QVERIFY(_made.empty());
            QVERIFY(!_backend->calls().contains(QStringLiteral("apply_remote_policy")));
            return;
        }
        QVERIFY(read_bytes(config_file()) != before);
        // The policy is applied by the new operations backend as a tracked operation.
        QCOMPARE(_made.size(), 2u);
        // Busy right after the dialog closes, since the policy runs as a tracked operation started
        // by the save.
        QVERIFY(probe().is_busy());
        QCOMPARE(probe().status_label()->text(), QStringLiteral("Action running: Apply remote policy ..."));
        TARNIS_TRY_VERIFY(_made.at(0)->calls().contains(QStringLiteral("apply_remote_policy")));
        TARNIS_TRY_VERIFY(!probe().is_busy());
        // Only the backend the save created applies the policy. The window's first backend never
        // does.
        QVERIFY(!_backend->calls().contains(QStringLiteral("apply_remote_policy")));
    }

    // `web` is the expected list for a dialog with "1.0.7" pinned. The pinned tag always comes
    // last.
    void catalog_versions_data() {
        QTest::addColumn<QString>("catalog");
        QTest::addColumn<QString>("manifest");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QStringList>("web"); // with "1.0.7" pinned
        // Both the catalog and the manifest point at the closed port, so both fetches fail to
        // connect.
        const QString port = QString::number(closed_port());
        const QString unreachable = QStringLiteral("http://127.0.0.1:%1/releases.json").arg(port);
        QTest::newRow("catalog") << "/releases.json"
                                 << "/lastBetaVersion.json" << LOADED
                                 << QStringList{"latest", "1.5.0-beta.1", "1.4.1", "1.3.0", "1.0.7"};
        // With the catalog URL at /nothing.json, only the manifest's "1.5.0-beta.1" is offered,
        // and the status still reads loaded.
        QTest::newRow("manifest alone")
            << "/nothing.json"
            << "/lastBetaVersion.json" << LOADED << QStringList{"latest", "1.5.0-beta.1", "1.0.7"};
        QTest::newRow("unreachable") << unreachable << unreachable << UNAVAILABLE
                                     << QStringList{"latest", "1.0.7"};
        // Both signatures no longer match the altered bytes, so neither source adds a version.
        QTest::newRow("signature wrong")
            << "/tampered/releases.json"
            << "/tampered/lastBetaVersion.json" << UNAVAILABLE << QStringList{"latest", "1.0.7"};
        // The catalog's signature names a key outside test_trusted_keys, and the manifest path
        // gives nothing. So the catalog is unavailable.
        QTest::newRow("signed with a key not trusted")
            << "/foreign/releases.json"
            << "/nothing.json" << UNAVAILABLE << QStringList{"latest", "1.0.7"};
    }
    void catalog_versions() {
        QFETCH(QString, catalog);
        QFETCH(QString, manifest);
        QFETCH(QString, status);
        QFETCH(QStringList, web);
        write_config(
            "  \"stack_image_tags\": {\"web\": \"1.0.7\"},\n  \"remote_mobile_access_enabled\": false,\n"
            "  \"remote_browser_access_enabled\": false",
            catalog, manifest);
        make_window();
        open([&](SettingsDialog& dialog) {
            wait_for_catalog(dialog);
            QCOMPARE(control<QLabel>(dialog, "stack_versions_status")->text(), status);
            QCOMPARE(items(dialog, "web"), web);
            // The pinned tag stays selected whatever the catalog offers.
            QCOMPARE(control<QComboBox>(dialog, "stack_image_tag_web")->currentText(),
                     QStringLiteral("1.0.7"));
            // A component with no stored tag shows "latest".
            QCOMPARE(control<QComboBox>(dialog, "stack_image_tag_remote-agent")->currentText(),
                     QStringLiteral("latest"));
            control<QSpinBox>(dialog, "log_tail_lines")->setValue(300);
            save(dialog);
            QVERIFY(dialog.has_finished());
        });
        // Whether or not the catalog could be used, the rest of the dialog saves.
        QCOMPARE(probe().config().log_tail_lines, 300);
        // The pinned tag is saved unchanged in every row.
        QCOMPARE(probe().config().stack_image_tags.value("web"), QStringLiteral("1.0.7"));
    }

    void catalog_answer_after_close_is_dropped() {
        write_config(
            "  \"remote_mobile_access_enabled\": false,\n  \"remote_browser_access_enabled\": false");
        make_window();
        // Counts the requests before opening, so the check below sees the fetch this dialog
        // started.
        const qsizetype requests = _server.requests().size();
        open([&](SettingsDialog& dialog) { cancel(dialog); });
        // The fetch started with the dialog and answers to a dialog that is gone.
        TARNIS_TRY_VERIFY(_server.requests().size() > requests);
        TARNIS_TRY_VERIFY(probe().active_workers().empty());
        QVERIFY(_seen.isEmpty());
    }

    void cancel_changes_nothing() {
        write_config("  \"remote_gateway_enabled\": true,\n  \"remote_mobile_access_enabled\": true,\n"
                     "  \"remote_browser_access_enabled\": true,\n"
                     "  \"remote_gateway_public_url\": \"https://gateway.example.com\"");
        make_window();
        const QByteArray before = read_bytes(config_file());
        const AppConfig config = probe().config();
        open([&](SettingsDialog& dialog) {
            wait_for_catalog(dialog);
            control<QLineEdit>(dialog, "web_url")->setText(QStringLiteral("http://elsewhere:1"));
            control<QCheckBox>(dialog, "remote_gateway_enabled")->setChecked(false);
            control<QComboBox>(dialog, "stack_image_tag_api")->setCurrentText(QStringLiteral("1.4.0"));
            cancel(dialog);
        });
        QVERIFY(_seen.isEmpty());
        QCOMPARE(read_bytes(config_file()), before);
        // Edits to the URL, the gateway and a tag are thrown away on cancel. The file, the
        // window's config and the set of backends stay as they were.
        QVERIFY(probe().config() == config);
        QVERIFY(_made.empty());
    }

    void busy_at_save_keeps_the_dialog_open() {
        write_config(
            "  \"remote_mobile_access_enabled\": false,\n  \"remote_browser_access_enabled\": false");
        make_window();
        const QByteArray before = read_bytes(config_file());
        // Blocks the operation until the test releases it, which keeps the window busy while the
        // dialog is open.
        QSemaphore release;
        bool operation_done = false;
        // One Ok for the "please wait" box that the first save shows.
        _answers = {QMessageBox::Ok};
        open([&](SettingsDialog& dialog) {
            // An operation starts while the dialog is open, as a "start-stack" message would.
            probe().run_operation(
                QStringLiteral("Start"),
                [&](const OutputCallback&) {
                    release.acquire();
                    return CommandResult::success();
                },
                false, false, [&](const CommandResult&) { operation_done = true; });
            control<QSpinBox>(dialog, "log_tail_lines")->setValue(400);
            // This save happens while the operation is still blocked. It is refused with the wait
            // message, the dialog stays open and nothing is written.
            save(dialog);
            QVERIFY(!dialog.has_finished());
            QCOMPARE(read_bytes(config_file()), before);
            QVERIFY(_made.empty());
            release.release();
            TARNIS_TRY_VERIFY(operation_done);
            // Once the operation has reported completion, the same input saves, and the 400 set
            // before the refusal is applied.
            save(dialog);
            QVERIFY(dialog.has_finished());
        });
        QCOMPARE(_seen.size(), 1);
        QCOMPARE(_seen.first().text, QStringLiteral("Please wait until the current action has finished."));
        QCOMPARE(probe().config().log_tail_lines, 400);
    }

    void write_failure_keeps_the_dialog_open() {
        write_config(
            "  \"remote_mobile_access_enabled\": false,\n  \"remote_browser_access_enabled\": false");
        make_window();
        _answers = {QMessageBox::Ok};
        open([&](SettingsDialog& dialog) {
            // The file turns unreadable while the dialog is open.
            write_bytes(config_file(), "{ not json");
            save(dialog);
            QVERIFY(!dialog.has_finished());
            cancel(dialog);
        });
        QCOMPARE(_seen.size(), 1);
        QCOMPARE(_seen.first().title, QStringLiteral("Settings could not be saved"));
        QVERIFY2(_seen.first().text.startsWith(QStringLiteral("The configuration could not be written.\n\n") +
                                               config_file()),
                 qPrintable(_seen.first().text));
        // The failed save leaves the broken bytes exactly as the test wrote them and creates no
        // backend.
        QCOMPARE(read_bytes(config_file()), QByteArray("{ not json"));
        QVERIFY(_made.empty());
    }

    void folder_buttons_fill_the_fields() {
        const QString configured = _dir->filePath(QStringLiteral("backups"));
        const QString typed = _dir->filePath(QStringLiteral("deploy"));
        QVERIFY(QDir().mkpath(configured) && QDir().mkpath(typed));
        write_config(
            "  \"remote_mobile_access_enabled\": false,\n  \"remote_browser_access_enabled\": false,\n"
            "  \"backup_root\": \"" +
            configured.toUtf8() + "\"");
        make_window();
        QTemporaryDir chosen;
        QStringList titles;
        QStringList starts;
        _answerer.reset(); // its end clears every preset answer, so it goes before the next one
        _answerer = std::make_unique<DialogAnswerer>([&](QWidget* widget) {
            if (auto* chooser = qobject_cast<QFileDialog*>(widget)) {
                titles << chooser->windowTitle();
                starts << chooser->directory().absolutePath();
                QVERIFY(chooser->fileMode() == QFileDialog::Directory);
                // The third chooser, opened by the scripts button, is cancelled.
                if (titles.size() == 3) {
                    chooser->reject(); // cancelled: the field keeps its text
                    return;
                }
                // The other choosers pick the temporary folder. The call goes through QDialog
                // because QFileDialog's accept override is protected, and the virtual call still
                // reaches QFileDialog's own accept.
                chooser->selectFile(chosen.path());
                static_cast<QDialog*>(chooser)->accept();
                return;
            }
            answer(widget);
        });
        open([&](SettingsDialog& dialog) {
            // With the field blank, the backup chooser starts at the folder in the config file, as
            // the starts check below shows.
            control<QLineEdit>(dialog, "backup_root")->setText(QStringLiteral("   "));
            control<QPushButton>(dialog, "backup_root_browse")->click();
            QCOMPARE(control<QLineEdit>(dialog, "backup_root")->text(), chosen.path());
            // The path is typed with blanks around it. The chooser starts at the trimmed folder.
            control<QLineEdit>(dialog, "deploy_dir")->setText(QLatin1Char(' ') + typed + QLatin1Char(' '));
            control<QPushButton>(dialog, "deploy_dir_browse")->click();
            QCOMPARE(control<QLineEdit>(dialog, "deploy_dir")->text(), chosen.path());
            // Cancelled, so the field keeps the text it had when the dialog opened.
            control<QPushButton>(dialog, "scripts_dir_browse")->click();
            QCOMPARE(control<QLineEdit>(dialog, "scripts_dir")->text(),
                     QStringLiteral("/opt/hollowmark/Tarnis-Deploy/scripts"));
            cancel(dialog);
        });
        // The backup chooser starts at the configured folder when the field is blank; the path rows
        // at the field's trimmed text, titled with their label without the colon.
        QCOMPARE(titles, (QStringList{"Select backup", "Deploy folder", "Scripts folder"}));
        QCOMPARE(starts.value(0), configured);
        QCOMPARE(starts.value(1), typed);
    }
};

QTEST_MAIN(SettingsDialogTest)
#include "tst_settings_dialog.moc"
