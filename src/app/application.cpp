#include "app/application.h"

#include "app/dialogs.h"
#include "app/font_preload.h"
#include "app/i18n.h"
#include "app/main_window.h"
#include "app/self_update.h"
#include "app/single_instance.h"
#include "backends/command_runner.h"
#include "config/app_config.h"
#include "config/paths.h"
#include "config/runtime_state.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QLockFile>
#include <QLocalServer>
#include <QMessageBox>
#include <QPushButton>
#include <QThreadPool>
#include <QUrl>

#include <cstdio>
#include <cstdlib>

namespace tarnis {

// A config.json that cannot be read is never rewritten: the user is told where the problem is,
// may open the folder to fix it, and the manager ends.
int report_invalid_config(const JsonFileError& error) {
    // The runtime state is a file of its own, so the chosen language still holds.
    const QString language = initial_language(read_runtime_state_file(runtime_state_path()).state);
    QMessageBox box(QMessageBox::Critical, tr_text(language, QStringLiteral("config_invalid_title")),
                    tr_text(language, QStringLiteral("config_invalid_message"), {{QStringLiteral("details"), error.describe()}}));
    QPushButton* open = box.addButton(tr_text(language, QStringLiteral("config_open_folder")), QMessageBox::ActionRole);
    box.addButton(tr_text(language, QStringLiteral("button_close")), QMessageBox::RejectRole);
    exec_dialog(box);
    if (box.clickedButton() == open) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(error.path).absolutePath()));
    }
    return 1;
}

int run_app(int argc, char** argv) {
    // Declared before the application object: it runs alongside the application's set-up and
    // outlives it, which is safe because it does not touch Qt.
    const FontConfigurationPreload font_preload;
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tarnis Manager"));
    QApplication::setOrganizationName(QStringLiteral("Hollowmark"));
    // Wayland desktops match the window to the installed desktop entry by this name.
    QApplication::setDesktopFileName(QStringLiteral("com.hollowmark.TarnisManager"));
    QApplication::setWindowIcon(QIcon(app_icon_path()));
    QApplication::setQuitOnLastWindowClosed(false);

    const bool autostart = QCoreApplication::arguments().contains(QStringLiteral("--start-stack"));
    const QString message = autostart ? QStringLiteral("start-stack") : QStringLiteral("show");
    if (notify_running_instance(message)) {
        return 0;
    }
    const std::unique_ptr<QLockFile> instance_lock = claim_single_instance(message);
    if (!instance_lock) {
        return 0;
    }

    JsonFileError error;
    std::optional<AppConfig> config = load_config(&error);
    if (!config) {
        return report_invalid_config(error);
    }

    MainWindow window(*config, MainWindow::Options{autostart, create_docker_backend});
    QLocalServer* const server = create_instance_server(&window);
    if (!server) {
        return 0;
    }
    window.set_instance_server(server);
    signal_self_update_startup();
    if (!window.auto_start_stack_requested()) {
        window.show_normal();
    }
    const int code = app.exec();
    if (!finish_background_work(QThreadPool::globalInstance(), QUIT_GRACE_MS)) {
        // The application's teardown would wait for the pool; a step that ignores its cancel must
        // not keep an invisible manager alive.
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}

bool finish_background_work(QThreadPool* pool, int grace_ms) {
    if (pool->waitForDone(grace_ms)) {
        return true;
    }
    end_running_child_processes();
    return pool->waitForDone(FINISH_AFTER_KILL_MS);
}

} // namespace tarnis
