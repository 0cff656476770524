// Start-up cost of the manager against a bare Qt Widgets program that shows one empty QMainWindow
// the same way: time from process start until the window is shown, and resident memory once started.
// Run as "bench_startup"; it starts the manager and itself with "--bare" as the two programs, on
// X11 (DISPLAY, or a private Xvfb) and on the offscreen platform.
#include "bench_support.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLoggingCategory>
#include <QMainWindow>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>
#include <QTimer>

#include <tuple>

namespace {

Q_LOGGING_CATEGORY(startup_log, "tarnis.startup", QtWarningMsg)

class BareWindow : public QMainWindow {
protected:
    void showEvent(QShowEvent* event) override {
        QMainWindow::showEvent(event);
        qCDebug(startup_log) << "window shown";
    }
};

constexpr int SETTLE_MS = 500;

struct Sample {
    double ms = 0;
    long rss = 0;
};

Sample measure(const QString& program, const QStringList& args, const QProcessEnvironment& env) {
    QProcess process;
    process.setProcessEnvironment(env);
    QElapsedTimer timer;
    timer.start();
    // Wake on the stderr line itself, not on a poll interval.
    process.setReadChannel(QProcess::StandardError);
    process.start(program, args);
    QByteArray seen;
    while (!seen.contains("window shown") && timer.elapsed() < 20000) {
        process.waitForReadyRead(50);
        seen += process.readAllStandardError();
    }
    Sample sample{timer.nsecsElapsed() / 1e6, 0};
    // Memory once started: the first frame is painted and the program idles. Read at the shown
    // signal it would miss the window's backing store and the first paint, which both programs have.
    QThread::msleep(SETTLE_MS);
    sample.rss = resident_kib(QString::number(process.processId()));
    process.kill();
    process.waitForFinished(5000);
    return sample;
}

// A display for the X11 measurement: the user's own when DISPLAY is set, otherwise a private Xvfb
// when it is installed. Empty when there is neither.
class X11Display {
public:
    ~X11Display() {
        if (_server.state() != QProcess::NotRunning) {
            _server.terminate();
            _server.waitForFinished(5000);
        }
    }

    QString open() {
        const QString given = qEnvironmentVariable("DISPLAY");
        if (!given.isEmpty()) {
            return given;
        }
        const QString program = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (program.isEmpty()) {
            return QString();
        }
        for (int number = 90; number < 200; ++number) {
            const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(number);
            if (QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(number)) || QFile::exists(socket)) {
                continue;
            }
            _server.start(program, {QStringLiteral(":%1").arg(number), QStringLiteral("-screen"), QStringLiteral("0"),
                                    QStringLiteral("1280x1000x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
            _server.waitForStarted(5000);
            QElapsedTimer waited;
            waited.start();
            // Xvfb has no ready signal without an extra descriptor; its socket appears when it accepts.
            while (_server.state() == QProcess::Running && !QFile::exists(socket) && waited.elapsed() < 5000) {
                _server.waitForFinished(20);
            }
            if (_server.state() == QProcess::Running && QFile::exists(socket)) {
                return QStringLiteral(":%1").arg(number);
            }
            _server.kill();
            _server.waitForFinished(5000);
        }
        return QString();
    }

private:
    QProcess _server;
};

struct Figures {
    Sample manager;
    Sample bare;
    Sample label;
};

Figures measure_all(const QProcessEnvironment& env, int runs) {
    const QString manager = QCoreApplication::applicationDirPath() + QStringLiteral("/tarnis-manager");
    const QString self = QCoreApplication::applicationFilePath();
    Figures total;
    // Interleaved, so that a slow spell of the machine hits all three alike.
    for (int i = 0; i < runs; ++i) {
        for (auto [sample, program, args] : {std::tuple{&total.manager, manager, QStringList()},
                                             std::tuple{&total.bare, self, QStringList{QStringLiteral("--bare")}},
                                             std::tuple{&total.label, self, QStringList{QStringLiteral("--bare-label")}}}) {
            const Sample one = measure(program, args, env);
            sample->ms += one.ms / runs;
            sample->rss += one.rss / runs;
        }
    }
    return total;
}

void print_figures(QTextStream& out, const QString& platform, const Figures& f, int runs) {
    const auto verdict = [](double ratio) { return ratio <= 1.5 ? QStringLiteral("met") : QStringLiteral("NOT met"); };
    const double start_ratio = f.manager.ms / f.bare.ms;
    const double memory_ratio = double(f.manager.rss) / double(f.bare.rss);
    out << QStringLiteral("%1, means of %2 runs:\n").arg(platform).arg(runs);
    out << QStringLiteral("  start to shown window: manager %1 ms, bare Qt program %2 ms, ratio %3 (target <= 1.5: %4)\n")
               .arg(f.manager.ms, 0, 'f', 1)
               .arg(f.bare.ms, 0, 'f', 1)
               .arg(start_ratio, 0, 'f', 2)
               .arg(verdict(start_ratio));
    out << QStringLiteral("  resident memory %1 ms after it: manager %2 KiB, bare %3 KiB, ratio %4 (target <= 1.5: %5)\n")
               .arg(SETTLE_MS)
               .arg(f.manager.rss)
               .arg(f.bare.rss)
               .arg(memory_ratio, 0, 'f', 2)
               .arg(verdict(memory_ratio));
    out << QStringLiteral("  for scale, the bare program with one text label: %1 ms (ratio %2), %3 KiB (ratio %4)\n")
               .arg(f.label.ms, 0, 'f', 1)
               .arg(f.label.ms / f.bare.ms, 0, 'f', 2)
               .arg(f.label.rss)
               .arg(double(f.label.rss) / double(f.bare.rss), 0, 'f', 2);
    out.flush();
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
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("tarnis.startup.debug=true"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_STATE_HOME"), dir.filePath(QStringLiteral("state")));
    env.insert(QStringLiteral("TMPDIR"), dir.path());
    // "bench_startup N" measures N runs of each program per platform (default 20).
    const int runs = argc > 1 && QByteArray(argv[1]).toInt() > 0 ? QByteArray(argv[1]).toInt() : 20;

    // The window as a user sees it: Qt's X11 platform on a display. The headline figures.
    X11Display display;
    const QString name = display.open();
    if (name.isEmpty()) {
        out << "X11: no DISPLAY and no Xvfb on PATH; install xvfb for the X11 figures\n";
    } else {
        QProcessEnvironment x11 = env;
        x11.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        x11.insert(QStringLiteral("DISPLAY"), name);
        print_figures(out, QStringLiteral("X11 (display %1)").arg(name), measure_all(x11, runs), runs);
    }
    // Without a display server: nothing connects anywhere, so the fixed costs of a real window
    // are missing and the text and widget work weighs more.
    QProcessEnvironment offscreen = env;
    offscreen.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    print_figures(out, QStringLiteral("offscreen platform"), measure_all(offscreen, runs), runs);
    return 0;
}
