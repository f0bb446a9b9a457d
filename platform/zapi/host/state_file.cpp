// The state file on disk: reading it safely, its lock, moving it aside, replacing it.
#include "state_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

#include "message_text.h"
#include "unix_socket.h"
#include "zapi_sim.h"

namespace zapisim::detail {

namespace {

using messagetext::ErrnoText;
using unixsocket::Fd;

constexpr size_t kMaxFileSize = kMaxStateFileSize;
// Another program holds the lock only for the few milliseconds it merges and writes; a save
// runs on a UI thread, which waits no longer than this.
constexpr auto kLockWait = std::chrono::milliseconds(200);
// A temporary file is FILE.tmp-XXXXXX, made and renamed under the lock only: any found by the
// holder of the lock was left by a writer that died.
constexpr const char *kTempInfix = ".tmp-";
constexpr size_t kTempRandom = 6;

std::string Dirname(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string TypeOf(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "a special file";
}

// The folder on the way to `path` that exists but is no directory, with what it is instead.
std::optional<std::string> NotADirectoryOnTheWay(const std::string &path) {
    for (std::string dir = Dirname(path); dir != "/" && dir != ".";) {
        struct stat st;
        if (stat(dir.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) return std::nullopt;
            return QuotePath(dir) + " is " + TypeOf(st.st_mode) + ", not a directory";
        }
        if (dir == Dirname(dir)) break;
        dir = Dirname(dir);
    }
    return std::nullopt;
}

// The directories on the way to `dir` and `dir` itself, those missing made 0700.
bool MakeDirs(const std::string &dir) {
    if (dir.empty() || dir == "/" || dir == ".") return true;
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    if (!MakeDirs(Dirname(dir))) return false;
    return mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

bool WriteAtomically(const std::string &path, const std::string &text, std::string &error) {
    const std::string dir = Dirname(path);
    std::string temp = path + kTempInfix + std::string(kTempRandom, 'X');
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    Fd fd(mkostemp(name.data(), O_CLOEXEC));
    if (!fd) {
        error = "cannot create a file next to it: " + ErrnoText();
        return false;
    }
    temp = name.data();
    bool ok = fchmod(fd.Get(), 0600) == 0;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = write(fd.Get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += size_t(n);
    }
    ok = ok && fsync(fd.Get()) == 0;
    if (!ok) error = "cannot write " + QuotePath(temp) + ": " + ErrnoText();
    if (!fd.Close() && ok) {
        error = "cannot write " + QuotePath(temp) + ": " + ErrnoText();
        ok = false;
    }
    if (ok && rename(temp.c_str(), path.c_str()) != 0) {
        error = "cannot rename " + QuotePath(temp) + " to it: " + ErrnoText();
        ok = false;
    }
    if (!ok) {
        unlink(temp.c_str());
        return false;
    }
    // The rename itself is durable only once the directory is.
    if (const Fd directory(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); directory)
        fsync(directory.Get());
    return true;
}

// An advisory lock on FILE.lock, held for one read-merge-write. Its own file because the
// state file is replaced at every save: a lock on the replaced one would exclude nobody.
class SaveLock {
public:
    bool Take(const std::string &path, std::string &error) {
        fd_.Reset(open(path.c_str(),
                       O_RDONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW, 0600));
        if (!fd_) {
            error = "cannot open its lock file " + QuotePath(path) + ": " + ErrnoText();
            return false;
        }
        struct stat st;
        if (fstat(fd_.Get(), &st) != 0) {
            error = "cannot open its lock file " + QuotePath(path) + ": " + ErrnoText();
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            error = "its lock file " + QuotePath(path) + " is " + TypeOf(st.st_mode) +
                    ", not a regular file";
            return false;
        }
        if (st.st_uid != geteuid()) {
            error = "its lock file " + QuotePath(path) + " belongs to another user";
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + kLockWait;
        for (;;) {
            if (flock(fd_.Get(), LOCK_EX | LOCK_NB) == 0) return true;
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK) {
                error = "cannot lock " + QuotePath(path) + ": " + ErrnoText();
                return false;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                error = "another program has held its lock file " + QuotePath(path) +
                        " for more than " + std::to_string(kLockWait.count()) + " ms";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

private:
    Fd fd_;
};

// Under the lock: the temporary files of writers that died while they held it. Only names
// of that form, and only this user's regular files of mode 0600 as they are made; never a
// link followed.
void RemoveDeadTemporaries(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    const std::string prefix =
        (slash == std::string::npos ? path : path.substr(slash + 1)) + kTempInfix;
    DIR *dir = opendir(Dirname(path).c_str());
    if (dir == nullptr) return;
    const auto random = [](const std::string &tail) {
        return tail.size() == kTempRandom && std::all_of(tail.begin(), tail.end(), [](char c) {
                   return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9');
               });
    };
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0 || !random(name.substr(prefix.size())))
            continue;
        struct stat st;
        if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) == 0600)
            unlinkat(dirfd(dir), name.c_str(), 0);
    }
    closedir(dir);
}

// Gives the file at `path` a name of its own beside it, never over an existing one.
bool MoveAside(const std::string &path, const Reading &r, std::string &error) {
    const char *label = r.disk == Disk::Corrupt    ? "corrupt"
                        : r.disk == Disk::TooLarge ? "too-large"
                                                   : "unreadable";
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char stamp[32] = "";
    if (localtime_r(&now, &local) != nullptr)
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string base = path + "." + label + "-" + stamp;
    std::string why;
    for (int n = 1; n <= 100; ++n) {
        const std::string aside = n == 1 ? base : base + "-" + std::to_string(n);
        int done = renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
        if (done != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without that rename: a second link cannot replace anything either.
            done = link(path.c_str(), aside.c_str());
            if (done == 0 && unlink(path.c_str()) != 0 && errno != ENOENT) {
                const int saved = errno;
                unlink(aside.c_str());
                errno = saved;
                done = -1;
            }
        }
        if (done == 0) {
            std::fprintf(stderr,
                         "zapi: the saved lamp settings in %s %s (%s); moved the file "
                         "aside to %s\n",
                         QuotePath(path).c_str(),
                         r.disk == Disk::Corrupt ? "are corrupt" : "cannot be used", r.why.c_str(),
                         QuotePath(aside).c_str());
            return true;
        }
        if (errno != EEXIST) {
            why = ErrnoText();
            break;
        }
        why = "every name for it is taken";
    }
    error = r.why + ", and it cannot be moved aside (" + why + "); it is left as it is";
    return false;
}

} // namespace

std::string QuotePath(const std::string &path) {
    // A path may be long.
    return messagetext::Printable(path, {.max = 200, .utf8 = true});
}

// Never blocks: a FIFO or device is refused before it is opened, and the open cannot wait
// for one planted in between.
Reading ReadStateFile(const std::string &path) {
    Reading r;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return r;
        if (errno == ENOTDIR)
            if (const auto why = NotADirectoryOnTheWay(path)) return {Disk::NoPlace, *why, {}};
        return {Disk::Unreadable, "cannot read it: " + ErrnoText(), {}};
    }
    if (!S_ISREG(st.st_mode))
        return {Disk::Special, "it is " + TypeOf(st.st_mode) + ", not a regular file", {}};
    const Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    if (!fd) {
        if (errno == ENOENT) return r;
        if (errno == ELOOP) return {Disk::Special, "it is a symbolic link, not a regular file", {}};
        return {Disk::Unreadable, "cannot read it: " + ErrnoText(), {}};
    }
    std::string text;
    r.disk = Disk::Sound;
    if (fstat(fd.Get(), &st) != 0) {
        r = {Disk::Unreadable, "cannot read it: " + ErrnoText(), {}};
    } else if (!S_ISREG(st.st_mode)) {
        r = {Disk::Special, "it is " + TypeOf(st.st_mode) + ", not a regular file", {}};
    } else if (size_t(st.st_size) > kMaxFileSize) {
        r = {Disk::TooLarge, "it is larger than " + std::to_string(kMaxFileSize) + " bytes", {}};
    }
    char buf[8192];
    while (r.disk == Disk::Sound) {
        const ssize_t n = read(fd.Get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            r = {Disk::Unreadable, "cannot read it: " + ErrnoText(), {}};
        } else if (n == 0) {
            break;
        } else {
            text.append(buf, size_t(n));
            if (text.size() > kMaxFileSize)
                r = {Disk::TooLarge,
                     "it is larger than " + std::to_string(kMaxFileSize) + " bytes",
                     {}};
        }
    }
    if (r.disk == Disk::Sound && !ParseStateEntries(text, r.entries, r.why)) {
        r.disk = Disk::Corrupt;
        r.entries.clear();
    }
    return r;
}

bool RewriteStateFile(const std::string &path, bool makeDirs,
                      const std::function<void(StateEntries &)> &merge, StateEntries &written,
                      std::string &error) {
    const std::string dir = Dirname(path);
    if (makeDirs && !MakeDirs(dir)) {
        error = "cannot create " + QuotePath(dir) + ": " + ErrnoText();
        return false;
    }
    SaveLock lock;
    if (!lock.Take(path + ".lock", error)) return false;
    RemoveDeadTemporaries(path);
    Reading disk = ReadStateFile(path);
    switch (disk.disk) {
    case Disk::Special:
        error = disk.why + "; it is left as it is";
        return false;
    case Disk::NoPlace:
        error = disk.why;
        return false;
    case Disk::Corrupt:
    case Disk::Unreadable:
    case Disk::TooLarge:
        if (!MoveAside(path, disk, error)) return false;
        break;
    case Disk::Missing:
    case Disk::Sound:
        break;
    }
    StateEntries merged = std::move(disk.entries);
    merge(merged);
    const std::string text = ComposeStateEntries(merged);
    if (text.size() > kMaxFileSize) {
        error = "the settings would take " + std::to_string(text.size()) + " bytes, more than " +
                "the " + std::to_string(kMaxFileSize) + " a start reads; the file is left as it is";
        return false;
    }
    if (!WriteAtomically(path, text, error)) return false;
    written = std::move(merged);
    return true;
}

} // namespace zapisim::detail
