// Where the per-user sockets are, and the checks that keep other users off them.
#include "socket_place.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "message_text.h"

namespace socketplace {

// Builds the list of directories a per-user socket may be in, and judges whether a path, a
// directory, a socket file or a connected process belongs to this user alone. The directory and
// socket checks share one inspection of kind and owner; the peer check asks the kernel instead.
// Callers set the order: the path's form before a directory is made, the directory and socket
// before connecting, the peer before anything is sent. No verdict is kept, so each holds only for
// the moment it was made.
Roots PlaceRoots() {
    Roots roots;
#if GLIMBERRY_STAND_IN
    if (const char *root = std::getenv("GLIMBERRY_PLACES_ROOT"); root != nullptr && root[0] == '/')
        roots = {std::string(root) + "/run/user", std::string(root) + "/tmp"};
#endif
    return roots;
}

std::vector<std::string> ClaimDirectories(const Roots &roots) {
    std::vector<std::string> places;
    // Keeps the first of equal strings, so the order stays one of preference: with
    // XDG_RUNTIME_DIR=/run/user/1000, uid 1000's second candidate is the same text and is dropped.
    const auto add = [&places](std::string place) {
        for (const std::string &known : places)
            if (known == place) return;
        places.push_back(std::move(place));
    };
    if (const char *runtime = std::getenv("XDG_RUNTIME_DIR");
        runtime != nullptr && runtime[0] == '/') {
        std::string dir = runtime;
        // Places are compared as text, so "/run/user/1000/" must lose its slash to match. The size
        // test leaves "/" whole.
        while (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        add(dir == "/" ? "/glimberry" : dir + "/glimberry");
    }
    const std::string uid = std::to_string(geteuid());
    // Made by the system at login, and only then the user's: never one that someone else
    // made or can write.
    const std::string runtime = roots.runUser + "/" + uid;
    // lstat does not follow a link, so a link here is skipped. So is mode 0750, since 0750 & 077
    // leaves 050.
    if (struct stat st; lstat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                        st.st_uid == geteuid() && (st.st_mode & 077) == 0)
        add(runtime + "/glimberry");
    // Added unconditionally, so the list is never empty; RuntimeDirectory's front() relies on
    // that.
    add(roots.tmp + "/glimberry-" + uid);
    return places;
}

std::string RuntimeDirectory() {
    return ClaimDirectories().front();
}

std::string Shown(const std::string &path) {
    return messagetext::Printable(path, {.utf8 = true});
}

bool CheckSocketPath(const std::string &path, const char *what, std::string &error) {
    if (path.empty() || path[0] != '/') {
        error = std::string("the ") + what + " path '" + Shown(path) + "' is not absolute";
        return false;
    }
    // Equal length is refused too, because the terminating null needs a byte: with a 108-byte
    // sun_path the longest path is 107.
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        error =
            std::string("the ") + what + " path " + Shown(path) + " is too long for a Unix socket";
        return false;
    }
    if (path.back() == '/') {
        error = std::string("the ") + what + " path " + Shown(path) + " names no file";
        return false;
    }
    return true;
}

namespace {

std::string ModeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// What the directory and the socket both pass: there, of the right kind (a link is not), ours.
PlaceCheck Inspect(const std::string &path, mode_t kind, const char *notKind, struct stat &st,
                   std::string &error) {
    const std::string shown = Shown(path);
    // lstat looks at the link itself, so even a link to this user's own socket fails the kind test
    // below.
    if (lstat(path.c_str(), &st) != 0) {
        error = "cannot inspect " + shown + ": " + messagetext::ErrnoText();
        return errno == ENOENT || errno == ENOTDIR ? PlaceCheck::Missing : PlaceCheck::Unsafe;
    }
    if ((st.st_mode & S_IFMT) != kind) {
        error = shown + notKind;
        return PlaceCheck::Unsafe;
    }
    if (st.st_uid != geteuid()) {
        error = shown + " belongs to uid " + std::to_string(st.st_uid) + ", not to this user";
        return PlaceCheck::Unsafe;
    }
    // The mode is not judged here; `st` hands it to the caller.
    return PlaceCheck::Private;
}

} // namespace

PlaceCheck CheckPrivateDirectory(const std::string &socketPath, bool create, std::string &error) {
    const size_t slash = socketPath.find_last_of('/');
    // "/run/x/sock" gives "/run/x", "/sock" gives "/", and a bare "sock" gives ".".
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : socketPath.substr(0, slash);
    // EEXIST is no approval: whatever is already there goes through the same inspection below.
    if (create && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create " + Shown(dir) + ": " + messagetext::ErrnoText();
        return PlaceCheck::Unsafe;
    }
    // Only a directory of our own, closed to everyone else, keeps other users away.
    struct stat st;
    if (const PlaceCheck found = Inspect(dir, S_IFDIR, " is not a directory", st, error);
        found != PlaceCheck::Private)
        return found;
    if ((st.st_mode & 077) != 0) {
        error = Shown(dir) + " is open to group or others (mode " + ModeText(st.st_mode) +
                "); it must be 0700";
        return PlaceCheck::Unsafe;
    }
    return PlaceCheck::Private;
}

PlaceCheck CheckParentDirectory(const std::string &claimDir, std::string &error) {
    const size_t slash = claimDir.find_last_of('/');
    const std::string parent =
        slash == std::string::npos || slash == 0 ? "/" : claimDir.substr(0, slash);
    struct stat st;
    if (lstat(parent.c_str(), &st) != 0) {
        error = "cannot inspect " + Shown(parent) + ": " + messagetext::ErrnoText();
        return PlaceCheck::Unsafe;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = Shown(parent) + " is not a directory";
        return PlaceCheck::Unsafe;
    }
    if (st.st_uid != geteuid() && st.st_uid != 0) {
        error =
            Shown(parent) + " belongs to uid " + std::to_string(st.st_uid) + ", not to this user";
        return PlaceCheck::Unsafe;
    }
    // 0755 passes, 0777 fails, and 01777 passes because the sticky bit lets only an entry's owner,
    // the directory's owner or root rename it.
    if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) {
        error = Shown(parent) + " can be written by group or others (mode " + ModeText(st.st_mode) +
                "): they could replace " + Shown(claimDir);
        return PlaceCheck::Unsafe;
    }
    return PlaceCheck::Private;
}

// The socket's own mode is not looked at; its directory keeps others out.
PlaceCheck CheckOwnSocket(const std::string &socketPath, std::string &error) {
    struct stat st;
    return Inspect(socketPath, S_IFSOCK, " is not a socket", st, error);
}

bool CheckPeerIsThisUser(int fd, std::string &error) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
        error = std::string("cannot tell who is at the other end: ") + messagetext::ErrnoText();
        return false;
    }
    // Root is refused as well, unless this process runs as root.
    if (cred.uid != geteuid()) {
        error = "the other end runs as uid " + std::to_string(cred.uid) + ", not as this user";
        return false;
    }
    return true;
}

} // namespace socketplace
