#include "program.h"

#include <QApplication>
#include <cstdio>
#include <memory>

#include "instance.h"
#include "main.h"
#include "mivra_api.h"
#include "mivra_colorled.h"
#include "zapi_sim.h"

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

} // namespace

int RunProgram(int &argc, char **argv) {
    // Before anything starts: a second program would open a second bus.
    InstanceGuard instance;
    std::string why;
    switch (instance.Claim(InstanceSocketPath(zapisim::controlSocketPath()), why)) {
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
    case InstanceGuard::Outcome::Unguarded:
        if (!why.empty())
            std::fprintf(stderr,
                         "glimberry: %s; starting without the check for a program already "
                         "running\n",
                         why.c_str());
        break;
    }

    // Boxes need the application object, so it comes before the start-up step.
    std::unique_ptr<QApplication> application;
    if (QCoreApplication::instance() == nullptr)
        application = std::make_unique<QApplication>(argc, argv);

    std::unique_ptr<TForm1> window;
    instance.Serve([&window] { BringToFront(window.get()); });

    [[maybe_unused]] mivra::ZJsonUnit zjson; // no work of its own; kept for the order
    mivra::MivraApiUnit api;
    mivra::ColorLedUnit colorLed;
    MainUnit main;

    window.reset(CreateForm1());
    window->show();
    const int result = QApplication::exec();
    // The window and its timer go before the units end.
    window.reset();
    return result;
}
