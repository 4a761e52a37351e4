#include "mdstat.h"
