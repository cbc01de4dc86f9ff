// Band steering (usteerd), the virtual-server load balancer (ipvsadm), the VNC repeater and the
// SoftEther VPN components: one file each.
#pragma once

#include <string>

int start_usteer();
int stop_usteer();
int start_ipvs();
int stop_ipvs();
int start_vncrepeater();
int stop_vncrepeater();
int start_softether();
int stop_softether();

// The band-steering daemon's configuration object (one line of JSON) for the given SSID list
// (already quoted and comma-joined, JSON-escaped).
std::string usteer_json(const std::string &ssid_list);
// A JSON string literal of the text.
std::string json_quote(std::string_view text);
