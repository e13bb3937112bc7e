#include "Protocol.h"
// Implemented in the protocol work.
