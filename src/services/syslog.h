// The system log: syslogd (in RAM or on flash, optionally forwarding to a remote host) and klogd.
#pragma once

#include "platform/runner.h"

int start_syslog();
int stop_syslog();

// The syslogd command line; flash: logging to /jffs/log/messages.
argv_t syslogd_argv(bool flash);
