// The control channel's listening socket: its place, its lock, its removal.
#include "control_socket.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "message_text.h"
#include "socket_place.h"

namespace zapisim::detail {

namespace {

using messagetext::ErrnoText;

} // namespace

bool ControlSocket::Open(const std::string &path, std::string &error) {
    Close();
    if (!socketplace::CheckSocketPath(path, "control socket", error) ||
        socketplace::CheckPrivateDirectory(path, true, error) != socketplace::PlaceCheck::Private)
        return false;
    // Held by the server only once bound: every way out before that closes what was opened.
    struct stat st;
    // Whoever holds the lock owns the socket, so two programs never fight over it.
    const std::string lockPath = path + ".lock";
    Fd lock(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) {
        error = "cannot open " + lockPath + ": " + ErrnoText();
        return false;
    }
    if (flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) {
        error = errno == EWOULDBLOCK ? "another program already serves the simulated bus at " + path
                                     : "cannot lock " + lockPath + ": " + ErrnoText();
        return false;
    }
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = path + " exists and is not a socket";
            return false;
        }
        unlink(path.c_str()); // left by a program that ended without cleaning up
    }
    Fd listening(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listening) {
        error = "cannot create a socket: " + ErrnoText();
        return false;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (bind(listening.Get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        error = "cannot bind " + path + ": " + ErrnoText();
        return false;
    }
    listen_ = std::move(listening);
    lock_ = std::move(lock);
    path_ = path;
    if (chmod(path.c_str(), 0600) != 0 || listen(listen_.Get(), 16) != 0 ||
        lstat(path.c_str(), &st) != 0) {
        error = "cannot listen at " + path + ": " + ErrnoText();
        Close();
        return false;
    }
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    owner_ = getpid();
    return true;
}

void ControlSocket::Close() {
    if (listen_) {
        listen_.Reset();
        struct stat st;
        // Only our own socket: never remove what another program has put there since.
        if (!path_.empty() && owner_ == getpid() && lstat(path_.c_str(), &st) == 0 &&
            st.st_dev == dev_ && st.st_ino == ino_)
            unlink(path_.c_str());
    }
    lock_.Reset();
    path_.clear();
    dev_ = 0;
    ino_ = 0;
}

} // namespace zapisim::detail
