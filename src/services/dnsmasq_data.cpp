// Fixed data of the DNS server: block lists of telemetry host names, the canary domain of
// DNS-over-HTTPS, and the files the configuration includes or runs.
#include "services/dnsmasq.h"

// Telemetry and error-reporting hosts of a desktop operating system, blocked with
// `dnsmasq_ms_telemetry` (each becomes "server=/<name>/": answered locally, never forwarded).
const std::vector<std::string_view> os_telemetry_hosts = {
    "a-0001.a-msedge.net",
    "a-0002.a-msedge.net",
    "a-0003.a-msedge.net",
    "a-0004.a-msedge.net",
    "a-0005.a-msedge.net",
    "a-0006.a-msedge.net",
    "a-0007.a-msedge.net",
    "a-0008.a-msedge.net",
    "a-0009.a-msedge.net",
    "a-0010.a-msedge.net",
    "a-0011.a-msedge.net",
    "a-0012.a-msedge.net",
    "alpha.telemetry.microsoft.com",
    "asimov-win.settings.data.microsoft.com.akadns.net",
    "asimov.vortex.data.microsoft.com",
    "browser.pipe.aria.microsoft.com",
    "ceuswatcab01.blob.core.windows.net",
    "ceuswatcab02.blob.core.windows.net",
    "choice.microsoft.com",
    "choice.microsoft.com.nsatc.net",
    "compatexchange.cloudapp.net",
    "corp.sts.microsoft.com",
    "corpext.msitadfs.glbdns2.microsoft.com",
    "cs1.wpc.v0cdn.net",
    "df.telemetry.microsoft.com",
    "diagnostics.support.microsoft.com",
    "eaus2watcab01.blob.core.windows.net",
    "eaus2watcab02.blob.core.windows.net",
    "eu.vortex-win.data.microsoft.com",
    "feedback.microsoft-hohm.com",
    "feedback.search.microsoft.com",
    "feedback.windows.com",
    "i1.services.social.microsoft.com",
    "i1.services.social.microsoft.com.nsatc.net",
    "kmwatsonc.events.data.microsoft.com",
    "modern.watson.data.microsoft.com.akadns.net",
    "oca.microsoft.com",
    "oca.telemetry.microsoft.com",
    "oca.telemetry.microsoft.com.nsatc.net",
    "onecollector.cloudapp.aria.akadns.net",
    "pre.footprintpredict.com",
    "redir.metaservices.microsoft.com",
    "reports.wes.df.telemetry.microsoft.com",
    "self.events.data.microsoft.com",
    "services.wes.df.telemetry.microsoft.com",
    "settings-sandbox.data.microsoft.com",
    "settings-win.data.microsoft.com",
    "sqm.df.telemetry.microsoft.com",
    "sqm.telemetry.microsoft.com",
    "sqm.telemetry.microsoft.com.nsatc.net",
    "statsfe1.ws.microsoft.com",
    "statsfe2.update.microsoft.com.akadns.net",
    "statsfe2.ws.microsoft.com",
    "survey.watson.microsoft.com",
    "telecommand.telemetry.microsoft.com",
    "telecommand.telemetry.microsoft.com.nsatc.net",
    "telemetry.appex.bing.net",
    "telemetry.microsoft.com",
    "telemetry.remoteapp.windowsazure.com",
    "telemetry.urs.microsoft.com",
    "umwatson.events.data.microsoft.com",
    "umwatsonc.events.data.microsoft.com",
    "us.vortex-win.data.microsoft.com",
    "v10.events.data.microsoft.com",
    "v10.vortex-win.data.microsoft.com",
    "v20.events.data.microsoft.com",
    "vortex-sandbox.data.microsoft.com",
    "vortex-win-sandbox.data.microsoft.com",
    "vortex-win.data.microsoft.com",
    "vortex.data.microsoft.com",
    "watson.events.data.microsoft.com",
    "watson.live.com",
    "watson.microsoft.com",
    "watson.ppe.telemetry.microsoft.com",
    "watson.telemetry.microsoft.com",
    "watson.telemetry.microsoft.com.nsatc.net",
    "wes.df.telemetry.microsoft.com",
    "weus2watcab01.blob.core.windows.net",
    "weus2watcab02.blob.core.windows.net",
};

// Telemetry hosts of a network-equipment maker's controllers, blocked with `dnsmasq_ubnt_telemetry`.
const std::vector<std::string_view> device_telemetry_hosts = {
    "trace.svc.ui.com",
    "trace.svc.ubnt.com",
    "ping.ubnt.com",
    "ping.ui.com",
    "crash-report.ubnt.com",
    "crash-report.svc.ui.com",
};

// The domain browsers look up to learn whether the network wants DNS-over-HTTPS off: an answer
// without addresses turns it off.
const char *const doh_canary_domain = "use-application-dns.net";

// Special-use domain names: answered here and never sent upstream.
const char *const rfc6761_conf = R"(# special-use domain names: answered locally, never forwarded
server=/bind/
server=/invalid/
server=/local/
server=/localhost/
server=/onion/
server=/test/
server=/home.arpa/
)";

// The DNSSEC trust anchors of the root zone (key signing keys 20326 and 38696).
const char *const trust_anchors_conf = R"(# root zone trust anchors (DS records of the key signing keys)
trust-anchor=.,20326,8,2,E06D44B80B8F1D39A95C0B0D7C65D08458E880409BBC683457104237C7F8EC8D
trust-anchor=.,38696,8,2,683D2D0ACB8C9B712A1948B27F741219298D0A450D612C483AF444A4C0FB2B16
)";

// The lease script dnsmasq runs with "dhcp-script" when the leases live in the configuration store
// ("leasefile-ro"): one key dnsmasq_lease_<address> per lease, holding a line of the lease file
// ("expiry MAC address name client-id"). "init" prints them back when dnsmasq starts. Every value
// comes from a DHCP client: it is quoted, and a name or client id that is not a plain name is
// replaced by "*" so that it can never add a line or a word to the lease database.
const char *const lease_update_script = R"SH(#!/bin/sh
# dnsmasq lease hook: $1 add|old|del|init, $2 MAC address, $3 IP address, $4 host name
action="$1"
mac="$2"
ip="$3"
name="$4"

plain() {
	case "$1" in
	""|*[!A-Za-z0-9._:-]*) echo "*" ;;
	*) echo "$1" ;;
	esac
}

case "$action" in
init)
	nvram show 2>/dev/null | sed -n 's/^dnsmasq_lease_[0-9a-fA-F.:]*=//p'
	exit 0
	;;
esac

case "$ip" in
""|*[!0-9a-fA-F.:]*) exit 0 ;;
esac
case "$mac" in
*[!0-9a-fA-F:*-]*) exit 0 ;;
esac

case "$action" in
add|old)
	expires="${DNSMASQ_LEASE_EXPIRES:-0}"
	case "$expires" in
	""|*[!0-9]*) expires=0 ;;
	esac
	name="$(plain "$name")"
	client="$(plain "$DNSMASQ_CLIENT_ID")"
	nvram set "dnsmasq_lease_$ip=$expires $mac $ip $name $client"
	;;
del)
	nvram unset "dnsmasq_lease_$ip"
	;;
esac
exit 0
)SH";
