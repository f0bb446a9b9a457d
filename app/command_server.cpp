// The program's socket server: the lamps' server (lamp_server.h) with the program's own
// parts, the raise of its window and the window following a script's colour of the chosen
// lamp.
#include "command_server.h"

#include <memory>
#include <string>

#include "lamp_json.h"
#include "lamp_ops.h"
#include "lamp_server.h"
#include "lamp_session.h"
#include "main.h"
#include "mivra_api.h"
#include "mivra_colorled.h"

namespace {

// The chosen lamp's LED 1 got a script's colour: the sliders and the preview show it, and
// nothing goes back to the lamp.
void Follow(const lamps::Request &request, const lamps::Result &result) {
    if (request.command != lamps::Command::Set) return;
    TForm1 *form = Form1;
    mivra::TZModule *chosen = form == nullptr ? nullptr : form->ChosenModule();
    if (chosen == nullptr) return;
    const std::string serial = chosen->GetSerialNumber();
    for (const lamps::Written &w : result.written) {
        if (w.serial != serial || w.led != 1) continue;
        int32_t hsl = w.value;
        if (w.attribute != "hslColor") {
            // The lamp turned the RGB colour into one of its own (the write made the LED's
            // cached colour out of date).
            mivra::TZColorLed *led = lamps::LampLed(serial, 1);
            if (led == nullptr) return;
            hsl = led->GetHslColor();
        }
        if (Form1 == form) form->ShowColor(hsl);
    }
}

} // namespace

struct CommandServer::Inside {
    Inside(int listenFd, std::function<void()> raiseWindow)
        : raise(std::move(raiseWindow)),
          server(listenFd, {.raise =
                                [this] {
                                    if (raise) raise();
                                    return std::string(lamps::kRaisedAnswer);
                                },
                            .carriedOut = &Follow,
                            .watched = {}}) {}
    std::function<void()> raise;
    lamps::LampServer server;
};

CommandServer::CommandServer(int listenFd, std::function<void()> raise)
    : inside_(std::make_unique<Inside>(listenFd, std::move(raise))) {}

CommandServer::~CommandServer() = default;

void CommandServer::Ready() {
    inside_->server.Ready();
}
