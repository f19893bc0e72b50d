#pragma once
// What crosses subsystems at the edges of a pairing and of a run of the
// service, each written once. A subsystem that keeps a consent or unfinished
// work adds its line to the function concerned, in the written order.
#include "sorvane/core/time.h"
#include "sorvane/engine/state.h"

namespace sorvane {

// What a revocation and a new pairing forget: every consent given to the
// paired app. Projects, probes, settings and finished runs stay.
void ForgetConsents(State& s);

// What disconnecting Messages forgets, whichever route asks: the enrolment
// with its allowed conversations, and the "messages" source row.
void ForgetMessages(State& s);

// What a restart finds unfinished and marks "interrupted".
void RecoverAfterRestart(State& s, Time now);

}  // namespace sorvane
