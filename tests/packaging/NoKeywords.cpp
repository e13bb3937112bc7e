// Projects built with QT_NO_KEYWORDS (no `signals`, `slots`, `emit`) must be
// able to include the public headers.
#include <Corvel.h>
#include <CorvelVersion.h>
#include <SingleInstance.h>

static_assert(CORVEL_VERSION_MAJOR >= 0, "CorvelVersion.h defines the version");
