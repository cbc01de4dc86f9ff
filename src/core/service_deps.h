// Key lists and process names of the services that start only when needed (see service_deps.cpp).
#pragma once

// These signatures match the deps and proc members of service_entry, so the functions can go into
// the service table as plain pointers.
const char *dlna_deps();
const char *dlna_proc();
const char *ftpsrv_deps();
const char *ftpsrv_proc();
const char *mactelnetd_deps();
const char *mactelnetd_proc();
const char *notifier_deps();
const char *notifier_proc();
const char *snmp_deps();
const char *snmp_proc();
const char *sshd_deps();
const char *sshd_proc();
const char *syslog_deps();
const char *syslog_proc();
const char *telnetd_deps();
const char *telnetd_proc();
const char *tor_deps();
const char *tor_proc();
const char *transmission_deps();
const char *transmission_proc();
const char *ttraff_deps();
const char *ttraff_proc();
const char *vncrepeater_deps();
const char *vncrepeater_proc();
// The one key list here without a matching process name, as there is no vpn_modules_proc().
const char *vpn_modules_deps();
const char *wol_deps();
const char *wol_proc();
