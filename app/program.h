// The program body, callable in-process so that tests can run it whole.
#pragma once

#include <QString>
#include <string>

class QLocale;
class QTranslator;

// What the command line asks for, answered before any window or display is needed.
struct CommandLineAnswer {
    bool run = true;  // false: the program ends here with `status`
    int status = 0;   // 0 help or version given, 2 a usage error
    std::string text; // for standard output (help, version) or standard error (usage error)
};
// --help, --help-all, --version and Qt's usual options (-platform, -display, -style, ...);
// Qt's own are left for the application object. Needs no application object.
CommandLineAnswer AnswerCommandLine(int argc, char **argv);

// Loads the translation of the window's texts for `locale` from `directory` (by default the
// ones built into the program); false when there is none, and the texts stay as written.
bool LoadTranslation(QTranslator &translator, const QLocale &locale,
                     const QString &directory = QStringLiteral(":/i18n"));

// Exit status of a start whose hub registration failed (the "Mivra-api init failed: " box).
constexpr int kFailedStartStatus = 1;
// Exit status of a start where no window system platform could start (no display); standard
// error says so in one line.
constexpr int kNoPlatformStatus = 1;

// Answers the command line; then creates the QApplication (unless one exists already),
// starts the units in order, creates and shows the control window, runs the message loop,
// then removes the window and ends the units in reverse order. Returns the message loop's
// exit code, or kFailedStartStatus after a failed start. SIGTERM and SIGHUP end it as a
// closed window does (0), SIGINT with kInterruptedStatus (130).
int RunProgram(int &argc, char **argv);
