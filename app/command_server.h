// The program's per-user socket, served from the event loop: a second start asks it to raise
// the window; glimberry-ctl sends the lamp commands, which the program carries out with its
// own API library on the GUI thread, so that only one program ever talks to the lamps. The
// window then shows what a script did to the chosen lamp, without sending it back.
#pragma once

#include <functional>
#include <memory>

class CommandServer {
public:
    // Serves `listenFd` (a listening, non-blocking socket the caller keeps). A connection
    // has `raise` called only when it asks for it; commands wait until Ready.
    CommandServer(int listenFd, std::function<void()> raise);
    ~CommandServer();
    CommandServer(const CommandServer &) = delete;
    CommandServer &operator=(const CommandServer &) = delete;

    // The units run and the window exists (it has registered its plug callbacks): commands
    // are carried out from now on, those that waited first.
    void Ready();

    struct Inside;

private:
    std::unique_ptr<Inside> inside_;
};
