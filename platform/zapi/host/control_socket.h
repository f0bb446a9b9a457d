// The control channel's listening socket: at most one program serves a socket (whoever holds
// the lock beside it), in a place that is this user's alone, and only the process that made
// the socket removes it again. Its clients are common/line_server.h's.
#pragma once

#include <sys/types.h>

#include <string>

#include "fd.h"

namespace zapisim::detail {

class ControlSocket {
public:
    ~ControlSocket() { Close(); }

    // Listens at `path` (closing what this one listened at): false with the reason when the
    // place is not private, the path is unusable, or another program serves it.
    bool Open(const std::string &path, std::string &error);
    // Stops listening and removes the socket, if it is still the one it made.
    void Close();
    bool Listening() const { return listen_.Valid(); }
    int Descriptor() const { return listen_.Get(); }
    const std::string &Path() const { return path_; }

private:
    Fd listen_, lock_;
    std::string path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    pid_t owner_ = 0; // a forked child must not remove its parent's socket
};

} // namespace zapisim::detail
