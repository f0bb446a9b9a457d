// The state file on disk: read without ever blocking or reading past its bound, and
// rewritten under its lock (FILE.lock) in one read-merge-write: a file that cannot be used
// moved aside first, the new text written to a temporary file and renamed over it.
#pragma once

#include <functional>
#include <string>

#include "state_format.h"

namespace zapisim::detail {

enum class Disk {
    Missing,    // nothing saved yet
    Sound,      // read and parsed
    Corrupt,    // these three are moved aside before a save replaces them
    Unreadable, //
    TooLarge,   //
    Special,    // not a regular file: neither read nor replaced
    NoPlace,    // a folder on the way is no directory: no file can be there
};

struct Reading {
    Disk disk = Disk::Missing;
    std::string why; // for all but Missing and Sound
    StateEntries entries;
};

// What is at `path` now, and the entries when it is sound.
Reading ReadStateFile(const std::string &path);

// Under the file's lock: what is on disk now (a corrupt, unreadable or too large file moved
// aside first) is handed to `merge`, and what it leaves replaces the file, atomically, in
// `written` too. `makeDirs`: the directories on the way are ours to create. False with the
// reason when a step fails: the file is then as it was, or moved aside when it could not be
// used.
bool RewriteStateFile(const std::string &path, bool makeDirs,
                      const std::function<void(StateEntries &)> &merge, StateEntries &written,
                      std::string &error);

// A path as the state file's messages show it: bounded, printable.
std::string QuotePath(const std::string &path);

} // namespace zapisim::detail
