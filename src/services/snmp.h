// The SNMP agent (snmpd) and its configuration.
#pragma once

#include <string>

int start_snmp();
int stop_snmp();
int restart_snmp();

// The text of snmpd.conf.
std::string snmp_config();
