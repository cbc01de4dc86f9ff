// Site survey over nl80211: trigger a scan, read the channel survey and the scan results over generic
// netlink, and hand them to the decoder. The `site_survey` command.
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/runner.h"
#include "platform/valid.h"
#include "wireless/legacy.h"
#include "wireless/survey.h"
#include "wireless/wireless.h"

#include <linux/nl80211.h>
#include <net/if.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

// Lets unique_ptr free the socket on each return path of nl80211_scan, the early error returns
// included. nl_socket_free also closes the connection.
struct nl_sock_deleter {
    void operator()(nl_sock *s) const { nl_socket_free(s); }
};
using nl_sock_ptr = std::unique_ptr<nl_sock, nl_sock_deleter>;

// Carried through libnl's void * argument to both handlers. The pointers refer to the caller's
// containers, so they must outlive the dump that fills them.
struct scan_ctx {
    std::vector<scan_bss> *scan;
    survey_map *survey;
};

// Called once for each message of the survey dump, that is, once per channel. It files the figures
// under the channel's frequency so that the decoder can look them up for a network on that
// frequency.
int survey_answer(nl_msg *msg, void *arg) {
    auto *ctx = static_cast<scan_ctx *>(arg);
    genlmsghdr *gnlh = static_cast<genlmsghdr *>(nlmsg_data(nlmsg_hdr(msg)));
    nlattr *tb[NL80211_ATTR_MAX + 1];
    nla_parse(tb, NL80211_ATTR_MAX, genlmsg_attrdata(gnlh, 0), genlmsg_attrlen(gnlh, 0), nullptr);
    if (!tb[NL80211_ATTR_SURVEY_INFO])
        return NL_SKIP;
    // The zeroed entries leave the other attributes unchecked. The ones listed get a minimum
    // length, so the nla_get calls below cannot read past a short payload.
    nla_policy policy[NL80211_SURVEY_INFO_MAX + 1] = {};
    policy[NL80211_SURVEY_INFO_FREQUENCY].type = NLA_U32;
    policy[NL80211_SURVEY_INFO_NOISE].type = NLA_U8;
    policy[NL80211_SURVEY_INFO_TIME].type = NLA_U64;
    policy[NL80211_SURVEY_INFO_TIME_BUSY].type = NLA_U64;
    nlattr *si[NL80211_SURVEY_INFO_MAX + 1];
    // Without a frequency there is no key to store the figures under, so the message is dropped.
    if (nla_parse_nested(si, NL80211_SURVEY_INFO_MAX, tb[NL80211_ATTR_SURVEY_INFO], policy) ||
        !si[NL80211_SURVEY_INFO_FREQUENCY])
        return NL_SKIP;
    // Creates the entry on first sight. A second message for the same frequency writes into the
    // same entry.
    channel_survey &cs = (*ctx->survey)[nla_get_u32(si[NL80211_SURVEY_INFO_FREQUENCY])];
    // The noise is a signed dBm value carried in an unsigned byte: 161 becomes -95 through the
    // int8_t cast. -95 also stands in when the driver reports no noise.
    cs.noise = si[NL80211_SURVEY_INFO_NOISE] ? int8_t(nla_get_u8(si[NL80211_SURVEY_INFO_NOISE])) : -95;
    // Both times are taken together or not at all, since busy time means little without the active
    // time it is a share of.
    if (si[NL80211_SURVEY_INFO_TIME] && si[NL80211_SURVEY_INFO_TIME_BUSY]) {
        cs.active = nla_get_u64(si[NL80211_SURVEY_INFO_TIME]);
        cs.busy = nla_get_u64(si[NL80211_SURVEY_INFO_TIME_BUSY]);
    }
    return NL_SKIP;
}

// Called once for each network of the scan dump. It copies what it needs out of the message,
// because the attribute pointers are only good while libnl holds that message.
int scan_answer(nl_msg *msg, void *arg) {
    auto *ctx = static_cast<scan_ctx *>(arg);
    // With 256 records the limit is 1024 networks. Later messages are still received and skipped,
    // so the dump runs to its normal end.
    if (ctx->scan->size() >= 4 * SURVEY_RECORDS)   // the decoder keeps 256; bound what is held
        return NL_SKIP;
    genlmsghdr *gnlh = static_cast<genlmsghdr *>(nlmsg_data(nlmsg_hdr(msg)));
    nlattr *tb[NL80211_ATTR_MAX + 1];
    nla_parse(tb, NL80211_ATTR_MAX, genlmsg_attrdata(gnlh, 0), genlmsg_attrlen(gnlh, 0), nullptr);
    if (!tb[NL80211_ATTR_BSS]) {
        fputs("bss info missing!\n", stderr);
        return NL_SKIP;
    }
    nla_policy policy[NL80211_BSS_MAX + 1] = {};
    // The memcpy of 6 bytes below relies on this: a shorter BSSID makes the nested parse fail and
    // the network is left out.
    policy[NL80211_BSS_BSSID].minlen = 6;
    policy[NL80211_BSS_FREQUENCY].type = NLA_U32;
    policy[NL80211_BSS_BEACON_INTERVAL].type = NLA_U16;
    policy[NL80211_BSS_CAPABILITY].type = NLA_U16;
    policy[NL80211_BSS_SIGNAL_MBM].type = NLA_U32;
    nlattr *bss[NL80211_BSS_MAX + 1];
    if (nla_parse_nested(bss, NL80211_BSS_MAX, tb[NL80211_ATTR_BSS], policy)) {
        fputs("failed to parse nested attributes!\n", stderr);
        return NL_SKIP;
    }
    if (!bss[NL80211_BSS_BSSID])
        return NL_SKIP;
    scan_bss b;
    std::memcpy(b.bssid, nla_data(bss[NL80211_BSS_BSSID]), 6);
    // Each attribute from here on is optional; a missing one leaves the zero or empty default of
    // scan_bss.
    if (bss[NL80211_BSS_FREQUENCY])
        b.frequency = nla_get_u32(bss[NL80211_BSS_FREQUENCY]);
    if (bss[NL80211_BSS_BEACON_INTERVAL])
        b.beacon_interval = nla_get_u16(bss[NL80211_BSS_BEACON_INTERVAL]);
    if (bss[NL80211_BSS_CAPABILITY])
        b.capability = nla_get_u16(bss[NL80211_BSS_CAPABILITY]);
    // The kernel sends a signed number in a u32 attribute, so the cast restores the sign: -5500
    // means -55 dBm.
    if (bss[NL80211_BSS_SIGNAL_MBM])
        b.signal_mbm = int32_t(nla_get_u32(bss[NL80211_BSS_SIGNAL_MBM]));
    // The elements are binary and may hold zero bytes, so the length comes from the attribute and
    // not from a terminator.
    auto bytes = [](nlattr *a) { return std::string(static_cast<const char *>(nla_data(a)), size_t(nla_len(a))); };
    if (bss[NL80211_BSS_INFORMATION_ELEMENTS])
        b.ies = bytes(bss[NL80211_BSS_INFORMATION_ELEMENTS]);
    if (bss[NL80211_BSS_BEACON_IES])
        b.beacon_ies = bytes(bss[NL80211_BSS_BEACON_IES]);
    ctx->scan->push_back(std::move(b));
    return NL_SKIP;
}

// One dump request for the interface; the answers go to the handler. 0 or a libnl error.
int dump(nl_sock *sk, int family, uint8_t cmd, unsigned ifindex, nl_recvmsg_msg_cb_t handler, scan_ctx *ctx) {
    // The message stays ours after sending, so it is freed below whether or not the request went
    // out.
    nl_msg *msg = nlmsg_alloc();
    if (!msg)
        return -NLE_NOMEM;
    // Stands as the result when the header or the interface index does not fit into the message,
    // in which case nothing is sent.
    int err = -NLE_NOMEM;
    if (genlmsg_put(msg, NL_AUTO_PORT, NL_AUTO_SEQ, family, 0, NLM_F_DUMP, cmd, 0) &&
        nla_put_u32(msg, NL80211_ATTR_IFINDEX, ifindex) == 0) {
        // Replaces the handler of the previous dump, which lets one socket serve the survey and
        // the scan in turn.
        nl_socket_modify_cb(sk, NL_CB_VALID, NL_CB_CUSTOM, handler, ctx);
        // Returns the number of bytes sent on success, hence the test for negative values here and
        // the folding of positive ones to 0 at the end.
        err = nl_send_auto(sk, msg);
        if (err >= 0)
            err = nl_recvmsgs_default(sk);
    }
    nlmsg_free(msg);
    return err < 0 ? err : 0;
}

// The scan results and channel survey of a mac80211 interface; "" or why they cannot be had.
std::string nl80211_scan(const std::string &ifname, std::vector<scan_bss> &scan, survey_map &survey) {
    // if_nametoindex gives 0 for an unknown name; real indexes start at 1.
    unsigned ifindex = if_nametoindex(ifname.c_str());
    if (!ifindex)
        return "no such interface";
    nl_sock_ptr sk(nl_socket_alloc());
    if (!sk || genl_connect(sk.get()) < 0)
        return "no generic netlink";
    int family = genl_ctrl_resolve(sk.get(), "nl80211");
    if (family < 0)
        return "the kernel has no nl80211";
    scan_ctx ctx{&scan, &survey};
    // The result is ignored on purpose: the channel survey only adds noise and times, and the
    // networks can be listed without it. A failed scan dump, in contrast, ends the whole survey.
    dump(sk.get(), family, NL80211_CMD_GET_SURVEY, ifindex, survey_answer, &ctx);
    if (int err = dump(sk.get(), family, NL80211_CMD_GET_SCAN, ifindex, scan_answer, &ctx))
        return nl_geterror(err);
    return {};
}

}   // namespace

int site_survey_main(int argc, char **argv) {
    // An interface named on the command line wins over the one in the wifi_display key.
    std::string ifname = argc > 1 && argv[1] ? argv[1] : nvram_safe_get("wifi_display");
    // Checked before the name reaches any command or driver request, whichever of the two sources
    // it came from.
    if (!valid_ifname(ifname)) {
        fputs("site_survey: no valid interface\n", stderr);
        return -1;
    }
    // Removed before scanning, so that a failure further down leaves no file rather than the
    // results of an earlier survey.
    unlink(sys_path(SITE_SURVEY_FILE).c_str());
    // the path is chosen by the interface scanned (a radio of either kind may be asked for by name)
    if (!is_mac80211(ifname))
        return legacy_site_survey(ifname);
    // Triggers the scan; its output is not parsed here. The status is not looked at either: the
    // GET_SCAN dump then reads whatever results the kernel holds.
    eval_va("iw", "dev", ifname, "scan");
    std::vector<scan_bss> scan;
    survey_map survey;
    if (std::string why = nl80211_scan(ifname, scan, survey); !why.empty()) {
        fprintf(stderr, "unable to get scan results of %s: %s\n", ifname.c_str(), why.c_str());
        return -1;
    }
    if (write_survey_file(sys_path(SITE_SURVEY_FILE), decode_survey(scan, survey)) != 0)
        return -1;
    // Prints from the file just written, so the output shows what a reader of the file will get.
    print_survey_file(sys_path(SITE_SURVEY_FILE), false);
    return 0;
}
