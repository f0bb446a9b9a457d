// The checks that keep other users off a per-user Unix socket: the stand-in's control channel
// makes them, and so do its clients and the program's one-program-per-user guard,
// so that all of them trust exactly the same places.
#pragma once

#include <string>
#include <vector>

namespace socketplace {

// Where the places shared by every environment of a user are: the system's /run/user and
// /tmp. A stand-in build takes both under $GLIMBERRY_PLACES_ROOT when it is set, so that
// tests never touch the real ones.
struct Roots {
    std::string runUser = "/run/user";
    std::string tmp = "/tmp";
};
Roots PlaceRoots();

// The directories a claim on the lamps can be in, in order, each once:
// $XDG_RUNTIME_DIR/glimberry when it is set (absolute), RUNUSER/UID/glimberry when RUNUSER/UID
// is this user's own directory and closed to others, and TMP/glimberry-UID. Every
// environment of a user (a desktop session, cron, a user service) shares at least the last.
std::vector<std::string> ClaimDirectories(const Roots &roots = PlaceRoots());

// The first of them: where this process claims.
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

// The directory a claim directory is made in (`claimDir`'s parent): a directory itself (not
// a link), this user's or root's, and no one else can rename what is in it (closed to
// writes by group and others, or sticky as /tmp is).
PlaceCheck CheckParentDirectory(const std::string &claimDir, std::string &error);

// The file at `socketPath`: a socket (not a link to one), owned by this user.
PlaceCheck CheckOwnSocket(const std::string &socketPath, std::string &error);

// The process at the other end of the connected Unix socket `fd` runs as this user.
bool CheckPeerIsThisUser(int fd, std::string &error);

// A path as error texts show it: printable, escaped where it is not (message_text.h).
std::string Shown(const std::string &path);

} // namespace socketplace
