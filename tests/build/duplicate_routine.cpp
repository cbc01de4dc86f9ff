// A second definition of a routine of the service table that a subsystem defines: linked with the
// routines, it must fail the link.
#include "network/lan.h"

int start_lan() { return 1; }

int main() { return start_lan(); }
