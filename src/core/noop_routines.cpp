// Methods that exist so that the command succeeds without effect: the stop of a service that leaves
// nothing running, and the start of a step this platform does not need. An emulated restart of such a
// service amounts to its start.

#include "core/noop_routines.h"

int stop_conntrack() { return 0; }
int stop_dns_clear_resolv() { return 0; }
int stop_drivers() { return 0; }
int stop_emf() { return 0; }
int stop_force_to_dial() { return 0; }
int stop_gen_radius_cert() { return 0; }
int stop_hotplug_block() { return 0; }
int stop_hotplug_net() { return 0; }
int stop_modules() { return 0; }
int stop_radio_off() { return 0; }
int stop_radio_off_0() { return 0; }
int stop_radio_off_1() { return 0; }
int stop_radio_off_2() { return 0; }
int stop_radio_on() { return 0; }
int stop_radio_on_0() { return 0; }
int stop_radio_on_1() { return 0; }
int stop_radio_on_2() { return 0; }
int stop_raid() { return 0; }
int stop_run_rc_shutdown() { return 0; }
int stop_run_rc_startup() { return 0; }
int stop_run_rc_usb() { return 0; }
int stop_wlconf() { return 0; }

int start_devinit_arch() { return 0; }
int start_emf() { return 0; }
int start_hostapdwan() { return 0; }
int start_wlconf() { return 0; }
