// A root of a test's own that stands for / with the shared places as the system has them
// (ROOT/run/user, a sticky ROOT/tmp), the program's places under it, ZAPI_SIM_CONTROL unset.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

// Made from a mkdtemp pattern into root; call it through ASSERT_NO_FATAL_FAILURE.
inline void EnterSharedPlaces(std::string pattern, std::string &root) {
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
    chmod(root.c_str(), 0755);
    for (const char *d : {"/run", "/run/user", "/tmp"})
        ASSERT_EQ(mkdir((root + d).c_str(), 0755), 0);
    chmod((root + "/tmp").c_str(), 01777);
    unsetenv("ZAPI_SIM_CONTROL");
    setenv("GLIMBERRY_PLACES_ROOT", root.c_str(), 1);
}

// The environment back as every test has it, the root gone.
inline void LeaveSharedPlaces(const std::string &root) {
    setenv("ZAPI_SIM_CONTROL", "none", 1);
    unsetenv("GLIMBERRY_PLACES_ROOT");
    unsetenv("XDG_RUNTIME_DIR");
    std::filesystem::remove_all(root);
}
