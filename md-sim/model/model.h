// SPDX-License-Identifier: GPL-2.0-or-later
// Plain model of the md driver, in four parts: the records (records.h), the
// scenario text that describes and stores them (scenario_text.h), the text
// of /proc/mdstat (mdstat_text.h), and the driver's rules (driver_rules.h).
// The model depends on nothing outside itself.
#pragma once

#include "model/driver_rules.h"
#include "model/geometry.h"
#include "model/mdstat_text.h"
#include "model/records.h"
#include "model/scenario_text.h"
