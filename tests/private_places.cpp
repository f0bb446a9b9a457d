// Linked into every test program: however it is started (by CTest, or by hand from a shell
// that names the state file or control socket of the user's own program), no test reads or
// writes the user's saved lamps or reaches the user's control socket. Tests that need either
// name their own, in a private temporary directory.
#include <cstdlib>

namespace {

[[maybe_unused]] const bool offTheUsersPlaces = [] {
    setenv("ZAPI_SIM_STATE", "none", 1);
    setenv("ZAPI_SIM_CONTROL", "none", 1);
    return true;
}();

} // namespace
