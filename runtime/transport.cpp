// Transport primitives shared by the families.
#include "transport.h"
