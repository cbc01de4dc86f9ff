// The unit tests of a cross build run under qemu-user (ctest sets SM_EMULATOR). Some kernel
// interfaces are not emulated there: the robust-mutex list (a killed holder's lock is never
// released to the next locker), a spawn's shared report of a failed exec (the child simply exits
// 127), and the first argument of a program the test starts (the emulator's own is seen in its
// place). Checks that need them are skipped there, with the reason.
#pragma once

#include <cstdlib>

inline bool under_emulator() { return std::getenv("SM_EMULATOR") != nullptr; }
