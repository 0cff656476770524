// The host information lines: the local IPv4 address, the host's address as the Docker host sees
// it, and the remote gateway's certificate fingerprint. None of them ever shows a dialog; a failed
// query shows the line's "unavailable" or error text.
#include "app/gateway_certificate.h"
#include "app/host_addresses.h"
#include "app/main_window.h"
#include "app/status_model.h"

#include <QLabel>

namespace tarnis {

// Going through `_set_label_text` lets a language change show the same key and arguments again.
// The colour name ("info", "muted", "error") is turned into a style for the current dark or light
// palette.
void MainWindow::_set_info_line(QLabel* label, const QString& key, const TrArgs& args,
                                const QString& colour) {
    _set_label_text(label, key, args);
    label->setStyleSheet(small_label_style(colour, is_dark_palette(palette())));
}

// Only the local IPv4 lookup runs here on the UI thread. The host address and certificate queries
// run on the pool and render when their answers arrive.
void MainWindow::_refresh_network_info() {
    _refresh_local_ipv4();
    _refresh_host_gateway_ip();
    _refresh_gateway_certificate();
}

QString MainWindow::_detect_local_ipv4() {
    return first_usable_ipv4(local_ipv4_candidates());
}

void MainWindow::_refresh_local_ipv4() {
    // An empty result means no usable address was found, and the line then shows the muted
    // "unavailable" text.
    _local_ipv4 = _detect_local_ipv4();
    _render_local_ipv4();
    _update_control_state();
}

void MainWindow::_render_local_ipv4() {
    if (_local_ipv4.isEmpty()) {
        _set_info_line(_ipv4_label, QStringLiteral("local_ipv4_unavailable"), {}, QStringLiteral("muted"));
    } else {
        _set_info_line(_ipv4_label, QStringLiteral("local_ipv4_value"), {{QStringLiteral("ip"), _local_ipv4}},
                       QStringLiteral("info"));
    }
}

void MainWindow::_refresh_host_gateway_ip() {
    // Only one query runs at a time: a call while one is running returns without starting or
    // queueing another.
    if (_is_refreshing_host_gateway) {
        return;
    }
    // Outside the "ready" installation state there is no query. The address is cleared and shown
    // as unavailable.
    if (_installation_state != QLatin1String("ready")) {
        _host_ip.clear();
        _render_host_gateway_ip();
        _update_control_state();
        return;
    }
    _is_refreshing_host_gateway = true;
    // "Checking" appears only when no address is held yet. A known address stays on the line until
    // the new answer replaces it.
    if (_host_ip.isEmpty()) {
        _set_info_line(_host_ip_label, QStringLiteral("host_ip_checking"), {}, QStringLiteral("info"));
    }
    // A query, not an operation: the status backend, so that it never touches an operation's process.
    std::shared_ptr<DockerBackend> backend = _status_docker;
    _run_async(
        [backend](const OutputCallback&) { return QVariant::fromValue(backend->wsl_default_gateway_ip()); },
        [this](const QVariant& value) { _on_host_gateway_ip_loaded(command_result_from(value)); });
}

void MainWindow::_on_host_gateway_ip_loaded(const CommandResult& result) {
    _is_refreshing_host_gateway = false;
    // A failed query clears the address rather than keeping the previous one. The output is
    // trimmed so that, for example, a trailing newline is not shown or copied.
    _host_ip = result.ok ? result.stdout_text.trimmed() : QString();
    _render_host_gateway_ip();
    _update_control_state();
}

void MainWindow::_render_host_gateway_ip() {
    if (_host_ip.isEmpty()) {
        _set_info_line(_host_ip_label, QStringLiteral("host_ip_unavailable"), {}, QStringLiteral("muted"));
    } else {
        _set_info_line(_host_ip_label, QStringLiteral("host_ip_value"), {{QStringLiteral("ip"), _host_ip}},
                       QStringLiteral("info"));
    }
}

void MainWindow::_refresh_gateway_certificate() {
    const QString url = _config.remote_gateway_public_url.trimmed();
    // An empty address resets all three values even while a query runs. That query's answer then
    // fails the address match, re-enters here and is dropped.
    if (url.isEmpty()) {
        _gateway_fingerprint.clear();
        _gateway_certificate_error.clear();
        _gateway_certificate_url.clear();
        _render_gateway_certificate();
        _update_control_state();
        return;
    }
    if (_is_refreshing_gateway_certificate) {
        return;
    }
    _is_refreshing_gateway_certificate = true;
    if (url != _gateway_certificate_url) {
        // A fingerprint of another address must not stay on the line, nor be copied.
        _gateway_fingerprint.clear();
        _gateway_certificate_error.clear();
        _update_control_state();
    }
    // A fingerprint of the same address is kept while the line says "checking", so it can still be
    // copied.
    _gateway_certificate_url = url;
    _fingerprint_label->setToolTip(url);
    _set_info_line(_fingerprint_label, QStringLiteral("gateway_certificate_checking"), {},
                   QStringLiteral("info"));
    // The address is captured into the completion so the answer can be matched against the
    // configuration when it arrives.
    _run_async([url](const OutputCallback&) { return QVariant::fromValue(inspect_gateway_certificate(url)); },
               [this, url](const QVariant& value) { _on_gateway_certificate_inspected(url, value); });
}

void MainWindow::_on_gateway_certificate_inspected(const QString& url, const QVariant& value) {
    _is_refreshing_gateway_certificate = false;
    // The flag is cleared first, so this call really starts a query for the newly configured
    // address.
    if (_config.remote_gateway_public_url.trimmed() != url) {
        // The settings changed meanwhile: the answer is for an address no longer configured.
        _refresh_gateway_certificate();
        return;
    }
    // Any other value is shown as the generic "unavailable" error.
    if (value.canConvert<GatewayCertificateResult>()) {
        const GatewayCertificateResult result = value.value<GatewayCertificateResult>();
        _gateway_fingerprint = result.ok ? result.fingerprint : QString();
        _gateway_certificate_error = result.ok ? QString() : result.error;
    } else {
        _gateway_fingerprint.clear();
        _gateway_certificate_error = QStringLiteral("unavailable");
    }
    _render_gateway_certificate();
    _update_control_state();
}

void MainWindow::_render_gateway_certificate() {
    // The tooltip follows the current configuration, not the address of the last query.
    _fingerprint_label->setToolTip(_config.remote_gateway_public_url.trimmed());
    if (_gateway_certificate_url.isEmpty()) {
        _set_info_line(_fingerprint_label, QStringLiteral("gateway_certificate_unconfigured"), {},
                       QStringLiteral("muted"));
    } else if (!_gateway_fingerprint.isEmpty()) {
        _set_info_line(_fingerprint_label, QStringLiteral("gateway_certificate_value"),
                       {{QStringLiteral("fingerprint"), _gateway_fingerprint}}, QStringLiteral("info"));
    } else if (_is_refreshing_gateway_certificate) {
        _set_info_line(_fingerprint_label, QStringLiteral("gateway_certificate_checking"), {},
                       QStringLiteral("info"));
    } else {
        // The known error codes get their own texts. Any other code, including "unavailable" or an
        // empty one, falls back to the generic unavailable text.
        static const QMap<QString, QString> error_keys = {
            {QStringLiteral("invalid_url"), QStringLiteral("gateway_certificate_invalid_url")},
            {QStringLiteral("untrusted"), QStringLiteral("gateway_certificate_untrusted")},
            {QStringLiteral("timeout"), QStringLiteral("gateway_certificate_timeout")},
        };
        _set_info_line(
            _fingerprint_label,
            error_keys.value(_gateway_certificate_error, QStringLiteral("gateway_certificate_unavailable")),
            {}, QStringLiteral("error"));
    }
}

} // namespace tarnis
