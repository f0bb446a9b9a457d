// The program's start-up step: the lamp session opened (the hub registered), and the error
// box a failed start shows.
#pragma once

#include <QString>
#include <memory>
#include <string>

class QMessageBox;

namespace lamps {
class LampSession;
}

// Texts are bytes; the window shows each byte as the character of that code.
QString FromBytes(const std::string &text);

// Receives the reason of a failed hub registration; lives as long as the process.
extern std::string InitErrorMessage;

// The start-up error box as the program shows it: modal, caption "Error", OK only, no icon.
std::unique_ptr<QMessageBox> MakeStartupErrorBox(const QString &text);

// Shows the start-up error and returns when the user has closed it. Replaceable so that
// tests never block on a modal box.
using TStartupErrorBox = void (*)(const QString &text);
extern TStartupErrorBox ShowStartupErrorBox;
void ShowModalStartupErrorBox(const QString &text);

// Start step of the unit: opens the session (registers the hub "usb", switches the library's
// exceptions off in every case); on failure shows the error box and queues a quit request.
// Needs the QApplication.
class MainUnit {
public:
    explicit MainUnit(lamps::LampSession &session);
    MainUnit(const MainUnit &) = delete;
    MainUnit &operator=(const MainUnit &) = delete;
    // The hub registration failed: the program ends after its box, with a failed status.
    bool Failed() const { return failed_; }

private:
    bool failed_ = false;
};
