#include "IOUtils.h"
