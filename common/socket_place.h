// The checks that keep other users off a per-user Unix socket: the stand-in's control channel
// makes them, and so do its clients and the program's one-program-per-user guard,
// so that all of them trust exactly the same places.
#pragma once

#include <string>

namespace socketplace {

// The directory of this user's sockets: $XDG_RUNTIME_DIR/glimberry, else /tmp/glimberry-UID.
std::string RuntimeDirectory();

// The form of a socket path: absolute, short enough for a Unix socket, naming a file. `what`
// names the socket in the error ("control socket").
bool CheckSocketPath(const std::string &path, const char *what, std::string &error);

enum class PlaceCheck {
    Private, // this user's alone
    Missing, // nothing there (yet)
    Unsafe,  // someone else's, or open to others; `error` says how
};

// The directory of `socketPath`: a directory itself (not a link), owned by this user, closed to
// group and others. `create`: made 0700 when missing (a missing parent is then Unsafe, with
// the reason), else Missing.
PlaceCheck CheckPrivateDirectory(const std::string &socketPath, bool create, std::string &error);

// The file at `socketPath`: a socket (not a link to one), owned by this user.
PlaceCheck CheckOwnSocket(const std::string &socketPath, std::string &error);

// The process at the other end of the connected Unix socket `fd` runs as this user.
bool CheckPeerIsThisUser(int fd, std::string &error);

// A path as error texts show it: printable, escaped where it is not (message_text.h).
std::string Shown(const std::string &path);

} // namespace socketplace
