// Meeting the program at its socket, at every place it can be, and the lines between them.
#include "program_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "message_text.h"
#include "socket_place.h"

namespace programsocket {

// Settles whether the caller becomes the owner of the program's socket places or talks to the
// owner already there. Meet handles one place and hands the main one to MeetAnywhere, which needs
// the locks of all places at once. Both check that a place is private, try its lock, and if
// another holds it, try to connect until the deadline. The Meeting returned carries either the
// lock or the connection. An owner note leads from a place without a socket to the one its owner
// listens on. SendLine and ReadLine then exchange lines over a connection.
std::string SocketBeside(const std::string &controlSocket) {
    const size_t slash = controlSocket.find_last_of('/');
    // A bare file name has no directory to stand beside and gives an empty path; "/run/a/ctl"
    // gives "/run/a/glimberry.sock".
    if (controlSocket.empty() || slash == std::string::npos) return "";
    return controlSocket.substr(0, slash + 1) + "glimberry.sock";
}

namespace {

// The stand-in's test hook, when it replaces the places.
const char *Hook() {
#if GLIMBERRY_STAND_IN
    if (const char *control = std::getenv("ZAPI_SIM_CONTROL");
        control != nullptr && control[0] != '\0')
        return control;
#endif
    return nullptr;
}

} // namespace

std::vector<std::string> ProgramSocketPaths() {
    if (const char *control = Hook()) {
        // With no places at all, ProgramSocketPath gives an empty path and MeetAnywhere answers
        // Unusable.
        if (std::string(control) == "none") return {};
        return {SocketBeside(control)};
    }
    std::vector<std::string> paths;
    for (const std::string &dir : socketplace::ClaimDirectories())
        paths.push_back(dir + "/glimberry.sock");
    return paths;
}

std::string ProgramSocketPath() {
    const std::vector<std::string> paths = ProgramSocketPaths();
    return paths.empty() ? "" : paths.front();
}

std::string OwnerNotePath(const std::string &socketPath) {
    return socketPath + ".owner";
}

bool WriteOwnerNote(const std::string &socketPath, const std::string &ownerSocket,
                    std::string &error) {
    const std::string note = OwnerNotePath(socketPath), temporary = note + ".new";
    // A leftover of an interrupted write would make the exclusive open below fail.
    unlink(temporary.c_str());
    Fd fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    const std::string text = ownerSocket + "\n";
    // The rename comes last, so a reader finds the earlier note or the complete new one, never
    // half a line.
    if (!fd || write(fd.Get(), text.data(), text.size()) != ssize_t(text.size()) || !fd.Close() ||
        rename(temporary.c_str(), note.c_str()) != 0) {
        // The message is made before the unlink, which could change errno.
        error = "cannot write " + socketplace::Shown(note) + ": " + messagetext::ErrnoText();
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

namespace {

bool Passed(Steady::time_point deadline) {
    return deadline != Steady::time_point::max() && Steady::now() >= deadline;
}

} // namespace

std::string ReadOwnerNote(const std::string &socketPath) {
    // Opening without blocking keeps a FIFO put at this path from hanging the caller. The checks
    // that follow are made on the open descriptor, so they speak of the very file that is read.
    const Fd fd(open(OwnerNotePath(socketPath).c_str(),
                     O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat st;
    if (!fd || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
        return "";
    char text[256];
    const ssize_t n = read(fd.Get(), text, sizeof text);
    // The final newline proves the note whole: a path of 256 bytes or more fills the buffer
    // without one and counts as no note. A failed read, an empty file and a lone newline end here
    // too.
    if (n <= 1 || text[n - 1] != '\n') return "";
    const std::string owner(text, size_t(n - 1));
    std::string ignored;
    return socketplace::CheckSocketPath(owner, "program socket", ignored) ? owner : "";
}

Meeting MeetAnywhere(const std::vector<std::string> &paths, Steady::time_point deadline) {
    Meeting m;
    // Moves the meeting out, so it can be used only once, as the last step of a call.
    const auto give = [&m](Meeting::Kind kind, std::string error = {}) {
        m.kind = kind;
        m.error = std::move(error);
        return std::move(m);
    };
    if (paths.empty()) return give(Meeting::Kind::Unusable, "no place for a program socket");
    std::string reason;
    // Every place is checked before the first lock is tried.
    for (const std::string &path : paths) {
        // A place that is not ours alone, or cannot be used, may hide a claim (or be made to):
        // nothing goes on beside it.
        if (!socketplace::CheckSocketPath(path, "program socket", reason) ||
            socketplace::CheckParentDirectory(path.substr(0, path.find_last_of('/')), reason) !=
                socketplace::PlaceCheck::Private ||
            socketplace::CheckPrivateDirectory(path, true, reason) !=
                socketplace::PlaceCheck::Private)
            return give(Meeting::Kind::Untrusted, reason);
    }
    for (unsigned round = 0;; ++round) {
        std::vector<Fd> locks;
        bool held = false;
        for (const std::string &path : paths) {
            if (socketplace::CheckOwnSocket(path, reason) == socketplace::PlaceCheck::Unsafe)
                return give(Meeting::Kind::Untrusted, reason);
            unixsocket::Lock lock = unixsocket::TakeLock(LockPath(path));
            if (lock.kind == unixsocket::Lock::Kind::Untrusted ||
                lock.kind == unixsocket::Lock::Kind::Failed)
                return give(Meeting::Kind::Untrusted, lock.error);
            if (lock.kind == unixsocket::Lock::Kind::Held) {
                // One lock held elsewhere settles the round, as only the full set makes the caller
                // the owner.
                held = true;
                break;
            }
            locks.push_back(std::move(lock.fd));
        }
        if (!held) {
            m.fd = std::move(locks.front());
            for (size_t i = 1; i < locks.size(); ++i) {
                // Locks and paths stay paired by index: others[0] belongs to paths[1], since the
                // first place is in fd and place.
                m.others.push_back(std::move(locks[i]));
                m.otherPlaces.push_back(paths[i]);
            }
            m.place = paths.front();
            return give(Meeting::Kind::Free);
        }
        // The locks taken so far are given back before looking and waiting; two claimants each
        // keeping a part would block each other for good.
        locks.clear();
        // An owner holds the lamps (perhaps still on its way to listening), or a script works
        // on them on its own for a moment: the owner is looked for at every place.
        for (const std::string &path : paths) {
            std::string target = path;
            // Without a private socket of our own here, the note may still name the place where
            // the owner listens.
            if (socketplace::CheckOwnSocket(path, reason) != socketplace::PlaceCheck::Private)
                target = ReadOwnerNote(path);
            if (target.empty()) continue;
            unixsocket::Reach reach = unixsocket::Connect(target, deadline);
            if (reach.kind == unixsocket::Reach::Kind::Untrusted)
                return give(Meeting::Kind::Untrusted, reach.error);
            if (reach.kind == unixsocket::Reach::Kind::Connected) {
                m.fd = std::move(reach.fd);
                m.place = target;
                return give(Meeting::Kind::Program);
            }
        }
        // Tested only after a full round, so even a deadline already past gets one try at the
        // locks and one at connecting.
        if (Passed(deadline)) return give(Meeting::Kind::Busy);
        // Two claims that meet back off by different times, so that one of them wins.
        const int pause = 5 + int((unsigned(getpid()) + round * 7u) % 20u);
        poll(nullptr, 0, std::min(pause, std::max(1, MsLeft(deadline))));
    }
}

Meeting Meet(const std::string &path, Steady::time_point deadline) {
    // Only the main place stands for all of them; any other path, or a run under the test hook, is
    // met alone below.
    if (Hook() == nullptr)
        if (const std::vector<std::string> paths = ProgramSocketPaths(); path == paths.front())
            return MeetAnywhere(paths, deadline);
    Meeting m;
    const auto give = [&m](Meeting::Kind kind, std::string error = {}) {
        m.kind = kind;
        m.error = std::move(error);
        return std::move(m);
    };
    std::string reason;
    if (!socketplace::CheckSocketPath(path, "program socket", reason))
        return give(Meeting::Kind::Unusable, reason);
    if (socketplace::CheckPrivateDirectory(path, true, reason) !=
        socketplace::PlaceCheck::Private) {
        // A directory that could not be made has no program in it; one that is there but of
        // another user, or open to others, may hold anything.
        struct stat st;
        const std::string dir = path.substr(0, path.find_last_of('/'));
        return give(lstat(dir.empty() ? "/" : dir.c_str(), &st) != 0 ? Meeting::Kind::Unusable
                                                                     : Meeting::Kind::Untrusted,
                    reason);
    }
    const std::string lockPath = LockPath(path);
    for (;;) {
        // Whatever is at the socket's place is checked first: a socket someone else put
        // there says that the place is not ours alone, whoever holds the lock.
        const socketplace::PlaceCheck socket = socketplace::CheckOwnSocket(path, reason);
        // The result is kept for after the lock attempt: with the lock held and no private socket
        // yet, the loop waits and looks again instead of connecting.
        if (socket == socketplace::PlaceCheck::Unsafe)
            return give(Meeting::Kind::Untrusted, reason);
        unixsocket::Lock lock = unixsocket::TakeLock(lockPath);
        switch (lock.kind) {
        case unixsocket::Lock::Kind::Taken:
            m.fd = std::move(lock.fd);
            m.place = path;
            return give(Meeting::Kind::Free);
        case unixsocket::Lock::Kind::Untrusted:
            return give(Meeting::Kind::Untrusted, lock.error);
        // Unlike in MeetAnywhere, a lock that could not be tried makes this single place unusable,
        // not untrusted.
        case unixsocket::Lock::Kind::Failed:
            return give(Meeting::Kind::Unusable, lock.error);
        case unixsocket::Lock::Kind::Held:
            break;
        }
        // Someone holds the lamps: a program (perhaps still on its way to listening), or a
        // script working on its own for a moment.
        if (socket == socketplace::PlaceCheck::Private) {
            unixsocket::Reach reach = unixsocket::Connect(path, deadline);
            if (reach.kind == unixsocket::Reach::Kind::Untrusted)
                return give(Meeting::Kind::Untrusted, reach.error);
            if (reach.kind == unixsocket::Reach::Kind::Connected) {
                m.fd = std::move(reach.fd);
                m.place = path;
                return give(Meeting::Kind::Program);
            }
        }
        if (Passed(deadline)) return give(Meeting::Kind::Busy);
        poll(nullptr, 0, std::min(20, std::max(1, MsLeft(deadline))));
    }
}

bool SendLine(int fd, const std::string &line, Steady::time_point deadline) {
    const std::string text = line + "\n";
    for (size_t done = 0; done < text.size();) {
        // A peer that hung up gives an error here instead of a SIGPIPE that would end the process.
        // The call never waits itself; the poll below does, as it knows the deadline.
        const ssize_t n =
            send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            // An interrupted or early poll tries again while time is left.
            if (poll(&p, 1, MsLeft(deadline)) > 0 || !Passed(deadline)) continue;
        }
        // Part of the line may already have gone out, so a new line sent after this failure could
        // run into it.
        return false;
    }
    return true;
}

Read ReadLine(int fd, std::string &pending, std::string &line, size_t maxLine,
              Steady::time_point deadline) {
    for (;;) {
        // Bytes read past one line stay in pending for the next call, so the caller keeps one such
        // buffer per connection. A line already there is returned without touching the socket,
        // even after the deadline.
        const size_t nl = pending.find('\n');
        // The bound leaves out the newline and holds for unfinished lines too: with maxLine 4,
        // "abcd" and a newline pass, while "abcde" is refused before its newline comes.
        if ((nl == std::string::npos ? pending.size() : nl) > maxLine) {
            pending.clear();
            return Read::TooLong;
        }
        if (nl != std::string::npos) {
            line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            return Read::Line;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, MsLeft(deadline));
        if (ready < 0 && errno == EINTR) continue;
        // What has arrived of the line stays in pending, so a later call can go on from it.
        if (ready == 0) return Read::TimedOut;
        if (ready < 0) return Read::Closed;
        char buf[16384];
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        // Readiness from poll is no promise that bytes are there, so an empty read goes back to
        // waiting.
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        // Zero bytes mean that the peer has hung up; an unfinished line is not handed out.
        if (n <= 0) return Read::Closed;
        pending.append(buf, size_t(n));
    }
}

} // namespace programsocket
