// Fixed paths of the program's own state files (/tmp, /var, /jffs, /etc) under a root that the
// environment can move: with SM_ROOT=/some/dir a run reads and writes "/some/dir/tmp/.ipt" where a
// router has "/tmp/.ipt", so tests can run routines against a private tree. /proc, /sys, /dev and the
// programs the firmware installs (/sbin, /usr) are never moved.
#pragma once

#include <string>
#include <string_view>

// The root prefix ("" on a router): SM_ROOT, read once per run, without a trailing slash. A root
// that is not an absolute path of letters, digits and ". _ - /" ends the run (status 125): paths
// under it go into daemon configurations and shell lines.
const std::string &sys_root();
// The path at which this run finds the absolute path `abs` ("/tmp/ppp/link"): `abs` itself when no
// root is set, else the root followed by `abs`.
std::string sys_path(std::string_view abs);
// Replaces the root of this run (tests: a temporary directory; "" for none); false, and the root
// unchanged, for a root that SM_ROOT would refuse. Not for routines.
bool set_sys_root(std::string_view root);
