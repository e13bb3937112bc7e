#include "PeerCredentials.h"
