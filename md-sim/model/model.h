// SPDX-License-Identifier: GPL-2.0-or-later
// Plain model of the md driver: its data (state.h), the kernel's interface it
// speaks (md_abi.h), the scenario text that describes and stores the data
// (scenario_text.h), the text of /proc/mdstat (mdstat_text.h), the geometry
// of arrays (geometry.h), and the driver's rules (driver_rules.h). The model
// depends on nothing outside itself: the standard library only.
#pragma once

#include "model/driver_rules.h"
#include "model/md_abi.h"
#include "model/geometry.h"
#include "model/mdstat_text.h"
#include "model/state.h"
#include "model/scenario_text.h"
