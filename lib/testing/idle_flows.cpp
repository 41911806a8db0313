// The meta-object of the idle account flows (moc runs over the header of the same name).
#include "testing/idle_flows.h"
