// A seeded storm of user actions, plug events and device faults against the real window on
// the simulated bus, checked after every step against a model of what a user may expect.
//
// GLIMBERRY_STORM_SEED and GLIMBERRY_STORM_STEPS pick the storm (see the README). For
// shrinking a failure: GLIMBERRY_STORM_SESSION runs one session alone, GLIMBERRY_STORM_KEEP
// ("3,10-25") only those of its steps, GLIMBERRY_STORM_VERBOSE=1 prints every action, and
// GLIMBERRY_STORM_WITHOUT ("raw,request,calls,plug,startup,serial,huge,kinds")
// leaves kinds of event out.
//
// The storm's parts are in the files beside this one; storm.h says which is where.
#include "storm.h"

namespace storm {

TEST_F(Storm, TheWindowKeepsItsPromisesThroughPlugsMovesAndFaults) {
    Run();
}

} // namespace storm
