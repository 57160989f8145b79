// The records and registries of every family and of the cell, for the suites
// that look inside the library.
#pragma once

#include "cell/cell_family.h"
#include "families/fx5u_modbus/fx5u_exchange.h"
#include "families/fx_programming_port/fx_exchange.h"
#include "families/siemens/siemens_exchange.h"
#include "tests/support/registry_probe.h"
