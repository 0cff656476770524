#pragma once

#include "app/settings_values.h"
#include "config/app_config.h"

#include <QDialog>
#include <QMap>
#include <QString>

#include <optional>

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QScrollArea;
class QSpinBox;
class QVBoxLayout;

namespace tarnis {

// The mobile box is usable only with the gateway, the browser box only with both; a box that is
// not usable is unchecked.
void sync_remote_access_controls_state(QCheckBox* gateway, QCheckBox* mobile, QCheckBox* browser);

// The settings dialog's widgets. It only shows and collects values: Save emits `save_requested`
// and the window decides whether the dialog closes. Every control is named after its
// configuration key (a version list "stack_image_tag_<component>"), so tests can find it.
class SettingsDialog : public QDialog {
    Q_OBJECT

public:
    // `show_wsl_distribution` is false on Linux: the row is left out and its value carried through.
    SettingsDialog(const AppConfig& config, const QString& language, bool show_wsl_distribution,
                   QWidget* parent = nullptr);

    // The controls' values as they stand, untrimmed.
    SettingsValues values() const;

    // The catalog's answer, or nothing when the background task failed.
    void apply_stack_version_catalog(const std::optional<StackVersionCatalog>& catalog);

    // Set once the dialog has ended (saved or cancelled); a late catalog answer is then dropped.
    bool has_finished() const { return _finished; }

Q_SIGNALS:
    void save_requested();

protected:
    void showEvent(QShowEvent* event) override;

private:
    QString _text(const QString& key) const;
    void _add_section_title(QVBoxLayout* layout, const QString& key);
    QLabel* _hint(const QString& key);
    QGridLayout* _grid();
    QLineEdit* _line_edit(const QString& name, const QString& text);
    QSpinBox* _spin_box(const QString& name, int minimum, int maximum, int step, int value,
                        const QString& suffix_key = {});
    QCheckBox* _check_box(const QString& name, const QString& key, bool checked);
    // A line edit with a folder button beside it, in the grid's control column.
    void _add_folder_row(QGridLayout* grid, int row, const QString& label_key, QLineEdit* edit,
                         const QString& button_key);
    void _choose_folder(QLineEdit* edit, const QString& label_key);
    void _choose_backup_folder();

    void _build_general(QVBoxLayout* layout, const SettingsValues& v);
    void _build_start(QVBoxLayout* layout, const SettingsValues& v);
    void _build_stack_versions(QVBoxLayout* layout, const SettingsValues& v);
    void _build_remote(QVBoxLayout* layout, const SettingsValues& v);
    void _build_backup(QVBoxLayout* layout, const SettingsValues& v);
    void _build_advanced(QVBoxLayout* layout, const SettingsValues& v, bool show_wsl_distribution);

    QString _language;
    QString _configured_backup_root;
    bool _dark = false;
    bool _finished = false;
    // The hidden WSL distribution's value on Linux.
    QString _carried_wsl_distribution;

    bool _width_fitted = false;
    QScrollArea* _scroll = nullptr;
    QWidget* _content = nullptr;
    QLineEdit* _web_url = nullptr;
    QSpinBox* _log_tail_lines = nullptr;
    QSpinBox* _refresh_interval_ms = nullptr;
    QCheckBox* _update_check_on_start = nullptr;
    QCheckBox* _auto_start_wsl_docker = nullptr;
    QCheckBox* _auto_start_stack_on_launch = nullptr;
    QMap<QString, QComboBox*> _stack_versions;
    QLabel* _stack_versions_status = nullptr;
    QCheckBox* _remote_gateway_enabled = nullptr;
    QCheckBox* _remote_mobile_access_enabled = nullptr;
    QCheckBox* _remote_browser_access_enabled = nullptr;
    QLineEdit* _remote_gateway_public_url = nullptr;
    QSpinBox* _remote_gateway_public_port = nullptr;
    QCheckBox* _remote_gateway_require_tls = nullptr;
    QLineEdit* _backup_root = nullptr;
    QSpinBox* _backup_retention_days = nullptr;
    QLineEdit* _wsl_distribution = nullptr;
    QLineEdit* _compose_project_dir = nullptr;
    QLineEdit* _hollowmark_root = nullptr;
    QLineEdit* _deploy_dir = nullptr;
    QLineEdit* _scripts_dir = nullptr;
    QCheckBox* _skip_wsl_prerequisites = nullptr;
    QDialogButtonBox* _buttons = nullptr;
};

} // namespace tarnis
