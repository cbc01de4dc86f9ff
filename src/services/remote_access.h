// Remote access to the router: the SSH server (dropbear), the telnet and MAC-telnet servers, and the
// web interface server.
#pragma once

#include "platform/runner.h"

#include <string>
#include <string_view>

int start_sshd();
int stop_sshd();
int start_telnetd();
int stop_telnetd();
int start_mactelnetd();
int stop_mactelnetd();
int start_httpd();
int stop_httpd();

// Writes the key's value to path, created anew at mode 0600, with a newline added unless the value
// ends with one. -1 when the key is empty or the file cannot be written, else 0.
int write_key_file(std::string_view key, const std::string &path);

// The administrator's credentials are still the factory ones: remote logins stay closed.
bool factory_credentials();

// The daemons' command lines as the configuration asks for them; empty when the configuration
// cannot be turned into one (a port that is not a number), with the reason logged.
argv_t dropbear_argv();
argv_t httpd_argv();
