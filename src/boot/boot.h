// The boot and shutdown sequences and the service routines of the boot folder: the init steps, the
// user's hook scripts of the boot and the WAN-up, and the login settings.
#pragma once

int start_hostname();
int start_init_restart();
int start_init_start();
int start_init_stop();
int start_mkfiles();
int start_modules_wait();
int start_post_sysinit();
int start_speedchecker_init();
int setpasswd_main(int argc, char **argv);
int setuserpasswd_main(int argc, char **argv);

// --- the user's hook scripts (rc_scripts.cpp) -------------------------------------------------------
// The ".startup" scripts of the hook directories.
int start_modules();
// The ".wanup" scripts of the hook directories (run at the end of a firewall start).
int start_wanup();
// The script of the key rc_startup (rc_shutdown, rc_usb with the USB event's reason and device),
// written anew in this run; start_run_rc_startup also runs /opt/etc/init.d/S**, the shutdown first
// the K** hook scripts.
int start_run_rc_startup();
int start_run_rc_shutdown();
int start_run_rc_usb();
