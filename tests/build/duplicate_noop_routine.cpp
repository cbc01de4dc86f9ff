// A second definition of a routine that core/noop_routines.cpp defines as a no-op, as a subsystem
// writing it for real would bring: linked with the routines, it must fail the link.
#include "core/noop_routines.h"

int stop_conntrack() { return 1; }

int main() { return stop_conntrack(); }
