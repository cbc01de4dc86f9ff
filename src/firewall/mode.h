// How the router forwards: gateway or router, and whether multicast is forwarded.
#pragma once

// true when the router is the NAT gateway of its LAN (`wk_mode` "gateway" or unset, or "olsr" with
// `olsrd_gateway` 1); false in pure routing mode.
bool has_gateway();
// Above 0 when multicast (IGMP) forwarding is wanted: `block_multicast` 0, plus one for every
// interface listed in the interface list whose `<name>_multicast` is 1.
int doMultiCast();
