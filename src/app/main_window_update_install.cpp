#include "app/main_window.h"

namespace tarnis {

void MainWindow::_install_online_update(const UpdateInfo& release, const OnlineInstallOptions& options) {
    Q_UNUSED(release);
    Q_UNUSED(options);
    _report_not_available();
}

} // namespace tarnis
