// Methods that exist so that the command succeeds without effect (noop_routines.cpp). A subsystem
// that writes one of them for real removes it here and from noop_routines.cpp: two definitions of a
// routine fail the link.
#pragma once

int stop_conntrack();
int stop_dns_clear_resolv();
int stop_drivers();
int stop_emf();
int stop_force_to_dial();
int stop_gen_radius_cert();
int stop_hotplug_block();
int stop_hotplug_net();
int stop_modules();
int stop_radio_off();
int stop_radio_off_0();
int stop_radio_off_1();
int stop_radio_off_2();
int stop_radio_on();
int stop_radio_on_0();
int stop_radio_on_1();
int stop_radio_on_2();
int stop_raid();
int stop_run_rc_shutdown();
int stop_run_rc_startup();
int stop_run_rc_usb();
int stop_wlconf();

int start_devinit_arch();
int start_emf();
int start_hostapdwan();
int start_wlconf();
