// Storage: hotplug of disks and USB, RAID, file sharing, the flash file system.
//
// Not written yet: the routines below are declared weakly, here only, and a caller checks them for
// null. The file that writes one declares it in this header without the attribute (a weak
// declaration seen by the definition would make the definition weak, and a second one would then
// link silently).
#pragma once

// Loads the USB host drivers (boot 1 at the boot).
int load_usb_drivers(int boot) __attribute__((weak));
