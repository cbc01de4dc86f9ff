// The USB modem inventory.
#pragma once

// Detects the USB modem and fills `3gcontrol` and `3gdata`. Without a detected device the keys
// keep their values. The inventory is read from "/tmp/3g_modem" ("control=<dev>" and
// "data=<dev>" lines, as the USB hotplug writes it), else a QMI device ("/dev/cdc-wdm0") is taken.
void get3GControlDevice();
