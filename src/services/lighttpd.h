// The web server for the user's own content (document root on flash or a USB disk), with WebDAV,
// PHP through FastCGI when the firmware has it, and TLS on a second port.
#pragma once

#include <optional>
#include <string>

int start_lighttpd();
int stop_lighttpd();

// The server's configuration from the settings, or nothing (logged) when a value cannot enter it.
std::optional<std::string> lighttpd_config();
