// The program from its command line to its end: the check for one already running, the
// application object and its translation, the units, the window and the socket server, in
// that order.
#include "program.h"

#include <unistd.h>

#include <QApplication>
#include <QCommandLineParser>
#include <QLocale>
#include <QTranslator>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "command_server.h"
#include "effect_runner.h"
#include "instance.h"
#include "lamp_session.h"
#include "main.h"
#include "mivra_api.h"
#include "mivra_colorled.h"
#include "stop_signals.h"

#ifndef GLIMBERRY_VERSION
#define GLIMBERRY_VERSION "unknown"
#endif

namespace {

// The box of a failed start while it is up, else the window.
void BringToFront(QWidget *window) {
    QWidget *target = QApplication::activeModalWidget();
    if (target == nullptr) target = window;
    if (target == nullptr) return;
    if (target->isMinimized())
        target->showNormal();
    else
        target->show();
    target->raise();
    target->activateWindow();
}

struct QtOption {
    const char *name;
    const char *value; // nullptr: a switch
    const char *description;
};
// Read by QApplication itself; declared so that they are no usage error and appear in the help.
constexpr QtOption kQtOptions[] = {
    {"platform", "name[:options]", "Qt: the platform plugin (xcb, wayland, offscreen, ...)."},
    {"platformpluginpath", "path", "Qt: where to look for platform plugins."},
    {"platformtheme", "theme", "Qt: the platform theme."},
    {"plugin", "plugin", "Qt: load an additional plugin."},
    {"display", "display", "Qt (X11): the X display to use instead of $DISPLAY."},
    {"geometry", "geometry", "Qt (X11): the window's geometry."},
    {"qwindowgeometry", "geometry", "Qt: the window's geometry."},
    {"qwindowicon", "icon", "Qt: the window's icon."},
    {"qwindowtitle", "title", "Qt: the window's title."},
    {"style", "style", "Qt: the widget style (Fusion, Windows, ...)."},
    {"stylesheet", "file", "Qt: a style sheet for the window."},
    {"session", "session", "Qt: restore the given session."},
    {"reverse", nullptr, "Qt: lay the window out right to left."},
    {"widgetcount", nullptr, "Qt: print the number of widgets left at the end."},
    {"nograb", nullptr, "Qt (X11): never grab the mouse or the keyboard."},
    {"dograb", nullptr, "Qt (X11): grab even when running under a debugger."},
    {"sync", nullptr, "Qt (X11): talk to the X server synchronously."},
};

// Qt ends the process when no platform starts (no display, no Wayland), after several lines
// of its own. While the application object starts, its messages are held: on that failure the
// program says so in one line and ends with kNoPlatformStatus; else they go out as they came.
struct HeldMessage {
    QtMsgType type;
    std::string file, function, category;
    int line;
    QString text;
};
std::vector<HeldMessage> heldMessages;

// "could not connect to display :1" from the platform, and the platform's name from Qt's
// 'Could not load the Qt platform plugin "xcb" ...'.
std::string NoPlatformLine(const QString &fatal) {
    std::string platform, reason;
    bool missing = false;
    for (const HeldMessage &m : heldMessages) {
        const std::string text = m.text.toStdString();
        const size_t quote = text.find("platform plugin \"");
        if (quote != std::string::npos) {
            const size_t from = quote + 17, to = text.find('"', from);
            if (to != std::string::npos) platform = text.substr(from, to - from);
            missing = text.find("Could not find") != std::string::npos;
        } else if (m.category.rfind("qt.qpa.", 0) == 0 && reason.empty()) {
            reason = text;
        }
    }
    while (!reason.empty() && (reason.back() == ' ' || reason.back() == '\n'))
        reason.pop_back();
    std::string line = "glimberry: cannot open the window: ";
    if (platform.empty())
        line += "no window system platform could start (" +
                fatal.section(QLatin1Char('\n'), 0, 0).trimmed().toStdString() + ")";
    else if (missing)
        line += "the window system platform \"" + platform + "\" is not installed";
    else
        line += "the window system platform \"" + platform + "\" did not start" +
                (reason.empty() ? "" : " (" + reason + ")") +
                "; is a display running (DISPLAY, WAYLAND_DISPLAY)?";
    line += '\n';
    for (char &c : line)
        if (c == '\n' && &c != &line.back()) c = ' ';
    return line;
}

void HoldMessage(QtMsgType type, const QMessageLogContext &context, const QString &text) {
    if (type == QtFatalMsg) {
        std::fputs(NoPlatformLine(text).c_str(), stderr);
        std::fflush(stderr);
        std::_Exit(kNoPlatformStatus);
    }
    heldMessages.push_back({type, context.file != nullptr ? context.file : "",
                            context.function != nullptr ? context.function : "",
                            context.category != nullptr ? context.category : "", context.line,
                            text});
}

std::unique_ptr<QApplication> StartApplication(int &argc, char **argv) {
    const QtMessageHandler previous = qInstallMessageHandler(HoldMessage);
    auto application = std::make_unique<QApplication>(argc, argv);
    qInstallMessageHandler(previous);
    for (const HeldMessage &m : heldMessages)
        qt_message_output(
            m.type,
            QMessageLogContext(m.file.c_str(), m.line, m.function.c_str(), m.category.c_str()),
            m.text);
    heldMessages.clear();
    return application;
}

} // namespace

CommandLineAnswer AnswerCommandLine(int argc, char **argv) {
    QStringList arguments;
    for (int i = 0; i < argc && argv[i] != nullptr; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    if (arguments.isEmpty()) arguments << QStringLiteral("glimberry");

    QCommandLineParser parser;
    // Qt's options come with one dash (-platform offscreen), as QApplication reads them.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(QStringLiteral(
        "Sets the colour of USB colour-LED lamps: choose a lamp, move the hue, saturation and "
        "luminance sliders."));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    for (const QtOption &option : kQtOptions)
        parser.addOption(option.value != nullptr
                             ? QCommandLineOption(QString::fromLatin1(option.name),
                                                  QString::fromLatin1(option.description),
                                                  QString::fromLatin1(option.value))
                             : QCommandLineOption(QString::fromLatin1(option.name),
                                                  QString::fromLatin1(option.description)));

    CommandLineAnswer answer;
    // The help names the program as it was started, not as the file behind it.
    const QString name = arguments.first().section(QLatin1Char('/'), -1);
    const auto usageError = [&](const QString &what) {
        answer.run = false;
        answer.status = 2;
        answer.text = QStringLiteral("%1: %2\nTry '%1 --help' for more information.\n")
                          .arg(name, what)
                          .toStdString();
        return answer;
    };
    if (!parser.parse(arguments)) return usageError(parser.errorText());
    if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))) {
        answer.run = false;
        QString text = parser.helpText();
        // Without an application object the parser cannot know the program's name.
        const qsizetype usage = text.indexOf(QLatin1String("Usage: "));
        const qsizetype end = text.indexOf(QLatin1Char(' '), usage + 7);
        if (usage == 0 && end > 0) text.replace(7, end - 7, name);
        answer.text = text.toStdString();
        return answer;
    }
    if (parser.isSet(version)) {
        answer.run = false;
        answer.text = name.toStdString() + " " GLIMBERRY_VERSION "\n";
        return answer;
    }
    if (!parser.positionalArguments().isEmpty())
        return usageError(QStringLiteral("takes no arguments, not '%1'")
                              .arg(parser.positionalArguments().first()));
    return answer;
}

bool LoadTranslation(QTranslator &translator, const QLocale &locale, const QString &directory) {
    return translator.load(locale, QStringLiteral("glimberry"), QStringLiteral("_"), directory);
}

int RunProgram(int &argc, char **argv) {
    const CommandLineAnswer command = AnswerCommandLine(argc, argv);
    if (!command.run) {
        std::fputs(command.text.c_str(), command.status == 0 ? stdout : stderr);
        return command.status;
    }

    // Before anything starts: a second program would open a second bus.
    InstanceGuard instance;
    std::string why;
    switch (instance.Claim(ProgramInstancePath(), why)) {
    case InstanceGuard::Outcome::First:
        break;
    case InstanceGuard::Outcome::Raised:
        std::fprintf(stderr, "glimberry: already running; its window was brought to the front\n");
        return 0;
    case InstanceGuard::Outcome::Unanswered:
        std::fprintf(stderr,
                     "glimberry: already running, but its window could not be brought to the "
                     "front (%s)\n",
                     why.c_str());
        return 1;
    case InstanceGuard::Outcome::Held:
        std::fprintf(stderr, "glimberry: not starting: %s\n", why.c_str());
        return 1;
    case InstanceGuard::Outcome::Unguarded:
        break;
    case InstanceGuard::Outcome::Refused: {
        // Started beside a claim it cannot see, it could be a second owner of the lamps.
        const std::string text = "cannot claim the lamps safely: " + why + "; not starting";
        std::fprintf(stderr, "glimberry: %s\n", text.c_str());
        // Started from the desktop's menu nobody reads standard error; started by cron, with
        // no display either, there is no box to show.
        const auto set = [](const char *name) {
            const char *value = std::getenv(name);
            return value != nullptr && value[0] != '\0';
        };
        const bool display = set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM");
        if (!isatty(STDERR_FILENO) && ShowStartupErrorBox != nullptr &&
            (QCoreApplication::instance() != nullptr || display)) {
            std::unique_ptr<QApplication> boxes;
            if (QCoreApplication::instance() == nullptr) boxes = StartApplication(argc, argv);
            ShowStartupErrorBox(QString::fromStdString(text));
        }
        return 1;
    }
    }

    // Boxes need the application object, so it comes before the start-up step.
    QCoreApplication::setApplicationName(QStringLiteral("glimberry"));
    QCoreApplication::setApplicationVersion(QStringLiteral(GLIMBERRY_VERSION));
    std::unique_ptr<QApplication> application;
    if (QCoreApplication::instance() == nullptr) application = StartApplication(argc, argv);
    // Names the desktop entry, so that panels show its icon and name for the window.
    QGuiApplication::setDesktopFileName(QStringLiteral("glimberry"));
    // The texts as written unless the user's language has a translation.
    QTranslator translator;
    if (LoadTranslation(translator, QLocale())) QCoreApplication::installTranslator(&translator);

    // Before the units, so that it outlasts their end steps: a signal then ends nothing early.
    StopSignals stop;

    std::unique_ptr<TForm1> window;
    // From here a second start is answered, also while a failed start's box is up; scripts'
    // commands wait for the window.
    std::unique_ptr<CommandServer> server;
    if (instance.ListeningSocket() >= 0)
        server = std::make_unique<CommandServer>(instance.ListeningSocket(),
                                                 [&window] { BringToFront(window.get()); });

    lamps::LampSession session;
    const MainUnit main(session);
    // Effects run from the event loop; they end (the colours before back) before the units.
    lamps::EffectRunner effects(session);

    window.reset(CreateForm1());
    window->show();
    if (server) server->Ready();
    stop.ArmForLoop();
    const int result = QApplication::exec();
    // No command reaches the window or the units once they are on their way out; the window
    // and its timer go before the units end.
    server.reset();
    window.reset();
    return main.Failed() && result == 0 ? kFailedStartStatus : result;
}
