// Routes and policy rules through netlink, no child processes.
#pragma once

#include <string>
#include <string_view>

// Adds (or deletes) an IPv4 route in the main table: destination and netmask ("0.0.0.0" both for the
// default route), gateway ("0.0.0.0" or "" for a connected route), interface ("" lets the kernel
// choose), metric. Returns 0, or -1 with the reason in the log. A route that already exists counts as
// added; one that is gone counts as deleted.
int route_add(std::string_view ifname, int metric, std::string_view dst, std::string_view gateway,
              std::string_view netmask);
int route_del(std::string_view ifname, int metric, std::string_view dst, std::string_view gateway,
              std::string_view netmask);
// Deletes every IPv4 default route that leaves through the interface; returns how many went. The
// kernel's list is read first, so the walk ends even where a deletion of a missing route reports
// success.
int route_del_defaults(std::string_view ifname);
