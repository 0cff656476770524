// tarnis-release-server: a release server on 127.0.0.1 for manual runs and the demo.
//
//   tarnis-release-server --root FOLDER [--port 8480] [--https-port 8443]
//                         [--certificate PEM --key PEM]
//
// Serves the files of FOLDER (a signed catalog and manifests with their ".sig" files, change logs,
// packages; tools/make-release-folder lays one out) over HTTP and HTTPS. The HTTPS certificate is
// by default the one for 127.0.0.1 that the repository's test certificate authority issued
// (tests/fixtures/tls); a manager that is to accept it must trust tests/fixtures/tls/test-ca.crt.pem.
// Every request is printed. Runs until interrupted.

#include "support/http_test_server.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <cstdio>

using namespace tarnis::test;

namespace {

// Prints the message with the tool's name to standard error and returns 1, which main returns as
// its exit code.
int fail(const QString& message) {
    std::fprintf(stderr, "tarnis-release-server: %s\n", qUtf8Printable(message));
    return 1;
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Serves a release folder over HTTP and HTTPS on 127.0.0.1."));
    parser.addHelpOption();
    // No default: an unset --root is refused below.
    const QCommandLineOption root_option(QStringLiteral("root"), QStringLiteral("Folder to serve."),
                                         QStringLiteral("folder"));
    // Defaults are 8480 for HTTP and 8443 for HTTPS; 0 turns that server off.
    const QCommandLineOption port_option(QStringLiteral("port"), QStringLiteral("HTTP port (0: none)."),
                                         QStringLiteral("port"), QStringLiteral("8480"));
    const QCommandLineOption https_port_option(QStringLiteral("https-port"),
                                               QStringLiteral("HTTPS port (0: none)."),
                                               QStringLiteral("port"), QStringLiteral("8443"));
    // The default certificate and key paths are fixed at build time from TARNIS_SOURCE_DIR, so
    // they point into the source tree the tool was built from.
    const QCommandLineOption certificate_option(
        QStringLiteral("certificate"), QStringLiteral("PEM server certificate for HTTPS."),
        QStringLiteral("file"),
        QStringLiteral(TARNIS_SOURCE_DIR "/tests/fixtures/tls/release-server.crt.pem"));
    const QCommandLineOption key_option(
        QStringLiteral("key"), QStringLiteral("PEM private key for HTTPS."), QStringLiteral("file"),
        QStringLiteral(TARNIS_SOURCE_DIR "/tests/fixtures/tls/release-server.key.pem"));
    parser.addOptions({root_option, port_option, https_port_option, certificate_option, key_option});
    parser.process(app);

    // The path is made absolute first, so a relative --root is taken from the current directory.
    const QString root = QFileInfo(parser.value(root_option)).absoluteFilePath();
    if (!parser.isSet(root_option) || !QFileInfo(root).isDir()) {
        return fail(QStringLiteral("--root must name a folder (see --help)"));
    }
    bool port_ok = false;
    bool https_port_ok = false;
    const uint port = parser.value(port_option).toUInt(&port_ok);
    const uint https_port = parser.value(https_port_option).toUInt(&https_port_ok);
    // Text that is not a number and values such as 70000 are refused, and so is --port 0
    // --https-port 0, which would serve nothing.
    if (!port_ok || !https_port_ok || port > 65535 || https_port > 65535 || (port == 0 && https_port == 0)) {
        return fail(QStringLiteral("--port and --https-port take port numbers, and one of them must be set"));
    }

    // Both servers exist even when one is off; only a nonzero port sets one up and starts it.
    HttpTestServer http;
    HttpTestServer https;
    // Prints the scheme and the first line of each request head (the text before the first
    // carriage return, or all of it when there is none), e.g. "http GET /releases.json HTTP/1.1",
    // and flushes so each line appears at once even when stdout is a pipe.
    const auto report_requests = [](HttpTestServer& server, const char* scheme) {
        QObject::connect(&server, &HttpTestServer::request_received, &server,
                         [scheme](const QByteArray& head) {
                             std::printf("%s %s\n", scheme, head.left(head.indexOf('\r')).constData());
                             std::fflush(stdout);
                         });
    };
    if (port != 0) {
        http.set_root_folder(root);
        report_requests(http, "http");
        if (!http.start(static_cast<quint16>(port))) {
            return fail(
                QStringLiteral("cannot listen on 127.0.0.1:%1: %2").arg(port).arg(http.errorString()));
        }
        std::printf("http:  %s\n", qUtf8Printable(http.url(QStringLiteral("/"))));
    }
    if (https_port != 0) {
        https.set_root_folder(root);
        // A certificate or key that cannot be read ends the tool before the HTTPS server listens.
        if (!https.use_tls(parser.value(certificate_option), parser.value(key_option))) {
            return fail(QStringLiteral("cannot read the HTTPS certificate or key"));
        }
        report_requests(https, "https");
        if (!https.start(static_cast<quint16>(https_port))) {
            return fail(
                QStringLiteral("cannot listen on 127.0.0.1:%1: %2").arg(https_port).arg(https.errorString()));
        }
        std::printf("https: %s\n", qUtf8Printable(https.url(QStringLiteral("/"))));
    }
    // The config.json hint uses the HTTP server when it runs and the HTTPS one otherwise.
    const HttpTestServer& shown = port != 0 ? http : https;
    std::printf(
        "serving %s\nin config.json:\n  \"update_catalog_url\": \"%s\",\n  \"update_check_url\": \"%s\"\n",
        qUtf8Printable(QDir::toNativeSeparators(root)),
        qUtf8Printable(shown.url(QStringLiteral("/releases.json"))),
        qUtf8Printable(shown.url(QStringLiteral("/lastBetaVersion.json"))));
    std::fflush(stdout);
    // Runs the event loop until the process is interrupted; the servers live on main's stack for
    // that time.
    return app.exec();
}
