// Projects built with QT_NO_KEYWORDS (no `signals`, `slots`, `emit`) must be
// able to include the public header.
#include <Corvel.h>
#include <CorvelVersion.h>

static_assert(CORVEL_VERSION_MAJOR >= 0, "CorvelVersion.h defines the version");
