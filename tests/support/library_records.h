// The records and registries of every family and of the cell, for the suites
// that look inside the library.
#pragma once

#include "cell/cell_records.h"
#include "families/fx5u_modbus/fx5u_link.h"
#include "families/fx_programming_port/fx_link.h"
#include "families/siemens/siemens_link.h"
#include "tests/support/registry_probe.h"
