#include "program.h"

#include <QApplication>
#include <memory>

#include "main.h"
#include "mivra_api.h"
#include "mivra_colorled.h"

int RunProgram(int &argc, char **argv) {
    // Boxes need the application object, so it comes before the start-up step.
    std::unique_ptr<QApplication> application;
    if (QCoreApplication::instance() == nullptr)
        application = std::make_unique<QApplication>(argc, argv);

    [[maybe_unused]] mivra::ZJsonUnit zjson; // no work of its own; kept for the order
    mivra::MivraApiUnit api;
    mivra::ColorLedUnit colorLed;
    MainUnit main;

    std::unique_ptr<TForm1> window(CreateForm1());
    window->show();
    const int result = QApplication::exec();
    // The window and its timer go before the units end.
    window.reset();
    return result;
}
