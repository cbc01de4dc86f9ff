// What the PPTP and PPPoE servers share: where their peer databases persist and the pieces of their
// hook scripts.
#include "vpn/ppp_server.h"

#include "platform/files.h"
#include "platform/log.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "platform/valid.h"

#include <cerrno>
#include <cstring>

// Gives both servers one rule for when peer counters outlive a reboot, one careful way to copy
// them, and shell text to paste into their hook scripts. The C++ functions run while a server
// starts or stops; the returned shell text runs later, in pppd's hooks for each link.
bool ppp_peer_db_persistent() {
    bool usb_jffs = nvram_matchi("usb_enable", 1) && nvram_matchi("usb_storage", 1) && nvram_matchi("usb_automnt", 1) &&
                    nvram_match("usb_mntpoint", "jffs");
    return usb_jffs || jffs_mounted();
}

void copy_peer_db(const std::string &from, const std::string &to) {
    std::string data;
    if (!read_file_max(from, data, 1 << 20)) {
        // A database that does not exist yet is normal on a first start, so only other failures
        // are logged.
        if (errno != ENOENT)
            kx_logerror("ppp", "{}: not copied to {}: {}\n", from, to, strerror(errno));
        return;
    }
    if (!replace_file(to, data, true))
        kx_logerrno("ppp", to.c_str());
}

std::vector<std::string> ipv4_only(const std::vector<std::string> &list, std::string_view tag) {
    std::vector<std::string> out;
    for (const std::string &a : list) {
        if (valid_ipv4(a))
            out.push_back(a);
        else
            kx_loginfo(tag, "ignoring {}: not an IPv4 address\n", a);
    }
    return out;
}

// The temporary file is made beside its target, so mv is a plain rename and readers see the old or
// the new file whole. If awk fails, the old file stays.
std::string hook_functions() {
    return R"(peer_ok() {
	case "$PEERNAME" in
	"" | *[[:space:][:cntrl:]]*) return 1 ;;
	esac
}
update() {
	t=$(mktemp "$1.XXXXXX") || return 1
	src=/dev/null
	[ -f "$1" ] && [ ! -L "$1" ] && src=$1
	if awk "$2" "$src" >"$t"; then mv -f "$t" "$1"; else rm -f "$t"; fi
}
)";
}

// Traffic from the client enters the interface and can only be policed at ingress; traffic towards
// it is shaped by a tbf queue. An absent, zero or malformed limit leaves its direction alone.
std::string radius_rate_limits() {
    return R"(limit() {
	awk -v name="$1" 'tolower($1) == name && $2 ~ /^[0-9]+$/ && length($2) <= 9 { print $2; exit }' "/var/run/radattr.$2" 2>/dev/null
}
IN=$(limit rp-upstream-speed-limit "$1")
OUT=$(limit rp-downstream-speed-limit "$1")
if [ -n "$IN" ] && [ "$IN" -gt 0 ]
then
	tc qdisc del dev "$1" ingress 2>/dev/null
	tc qdisc add dev "$1" handle ffff: ingress
	tc filter add dev "$1" parent ffff: protocol ip prio 50 u32 match ip src 0.0.0.0/0 police rate "$IN"kbit burst "$IN"kbit drop flowid :1
fi
if [ -n "$OUT" ] && [ "$OUT" -gt 0 ]
then
	tc qdisc del root dev "$1" 2>/dev/null
	tc qdisc add dev "$1" root tbf rate "$OUT"kbit latency 50ms burst "$OUT"kbit
fi
)";
}
