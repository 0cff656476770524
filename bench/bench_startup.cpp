// Start-up cost of the manager against a bare Qt Widgets program that shows one empty QMainWindow
// the same way: time from process start until the window is shown, and resident memory then.
// Run as "bench_startup"; it starts the manager and itself with "--bare" as the two programs.
#include "bench_support.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLoggingCategory>
#include <QMainWindow>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

namespace {

Q_LOGGING_CATEGORY(startup_log, "tarnis.startup", QtWarningMsg)

class BareWindow : public QMainWindow {
protected:
    void showEvent(QShowEvent* event) override {
        QMainWindow::showEvent(event);
        qCDebug(startup_log) << "window shown";
    }
};

struct Sample {
    double ms = 0;
    long rss = 0;
};

Sample measure(const QString& program, const QStringList& args, const QProcessEnvironment& env) {
    QProcess process;
    process.setProcessEnvironment(env);
    QElapsedTimer timer;
    timer.start();
    process.start(program, args);
    QByteArray seen;
    while (!seen.contains("window shown") && timer.elapsed() < 20000) {
        process.waitForReadyRead(50);
        seen += process.readAllStandardError();
    }
    Sample sample{timer.nsecsElapsed() / 1e6, resident_kib(QString::number(process.processId()))};
    process.kill();
    process.waitForFinished(5000);
    return sample;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && (QByteArray(argv[1]) == "--bare" || QByteArray(argv[1]) == "--bare-label")) {
        QApplication app(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        BareWindow window;
        window.resize(960, 780);
        if (QByteArray(argv[1]) == "--bare-label") {
            // For scale: the first text a window shows loads the font configuration.
            window.setCentralWidget(new QLabel(QStringLiteral("Tarnis Manager"), &window));
        }
        window.show();
        return app.exec();
    }
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTemporaryDir dir;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("tarnis.startup.debug=true"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_STATE_HOME"), dir.filePath(QStringLiteral("state")));
    env.insert(QStringLiteral("TMPDIR"), dir.path());
    const QString bin = QCoreApplication::applicationDirPath();
    const int runs = 10;
    Sample manager_total;
    Sample bare_total;
    Sample label_total;
    for (int i = 0; i < runs; ++i) {
        const Sample m = measure(bin + QStringLiteral("/tarnis-manager"), {}, env);
        const Sample b = measure(QCoreApplication::applicationFilePath(), {QStringLiteral("--bare")}, env);
        manager_total.ms += m.ms;
        manager_total.rss += m.rss;
        bare_total.ms += b.ms;
        bare_total.rss += b.rss;
        label_total.ms += measure(QCoreApplication::applicationFilePath(), {QStringLiteral("--bare-label")}, env).ms;
    }
    const double manager_ms = manager_total.ms / runs;
    const double bare_ms = bare_total.ms / runs;
    out << QStringLiteral("start to shown window (mean of %1): manager %2 ms, bare Qt program %3 ms, ratio %4 (target <= 1.5)\n")
               .arg(runs)
               .arg(manager_ms, 0, 'f', 1)
               .arg(bare_ms, 0, 'f', 1)
               .arg(manager_ms / bare_ms, 0, 'f', 2);
    out << QStringLiteral("for scale: the bare program with one text label %1 ms, ratio %2 to the bare program\n")
               .arg(label_total.ms / runs, 0, 'f', 1)
               .arg(label_total.ms / bare_total.ms, 0, 'f', 2);
    out << QStringLiteral("resident memory when shown: manager %1 KiB, bare %2 KiB, ratio %3 (target <= 1.5)\n")
               .arg(manager_total.rss / runs)
               .arg(bare_total.rss / runs)
               .arg(double(manager_total.rss) / bare_total.rss, 0, 'f', 2);
    return 0;
}
