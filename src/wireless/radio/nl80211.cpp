// The radio inventory from the kernel: a dump of the wiphys over generic netlink (nl80211).
#include "platform/board.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/modules.h"
#include "platform/paths.h"
#include "platform/proc.h"
#include "platform/procfs.h"
#include "platform/runner.h"
#include "platform/valid.h"
#include "platform/words.h"
#include "wireless/radio/backends.h"

#include <fmt/format.h>
#include <linux/nl80211.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>

#include <algorithm>
#include <map>

namespace {

// Asks the kernel for its wiphys in one generic netlink dump and turns the answer into radio_info
// records. nl80211_read_radios sends the request and pumps the socket; libnl hands data messages
// to on_wiphy, which merges them into dump_state and passes nested bands to parse_band, while
// on_finish and on_error end the loop through a shared status number. Index, address and driver
// name are filled in only after a complete dump, the last two from sysfs.
struct sock_guard {
    nl_sock *s = nl_socket_alloc();
    ~sock_guard() {
        if (s)
            nl_socket_free(s);
    }
};

// One wiphy may arrive in several messages. Keying by its number lets each message add to the same
// record, and the map's ascending order later decides the radio indexes.
struct dump_state {
    std::map<uint32_t, radio_info> by_wiphy;
};

// May run several times for the same band during a split dump, so it only adds: flags are set and
// never cleared, channels are appended.
void parse_band(radio_info &r, int band, nlattr *attr) {
    nlattr *tb[NL80211_BAND_ATTR_MAX + 1];
    nla_parse(tb, NL80211_BAND_ATTR_MAX, static_cast<nlattr *>(nla_data(attr)), nla_len(attr), nullptr);
    // HT and VHT words of the 5 GHz band win over those of 2.4 GHz (the wider one)
    if (tb[NL80211_BAND_ATTR_HT_CAPA] && (!r.ht || band == NL80211_BAND_5GHZ)) {
        r.ht = true;
        r.ht_capa = nla_get_u16(tb[NL80211_BAND_ATTR_HT_CAPA]);
    }
    if (tb[NL80211_BAND_ATTR_VHT_CAPA]) {
        r.vht = true;
        r.vht_capa = nla_get_u32(tb[NL80211_BAND_ATTR_VHT_CAPA]);
    }
    if (tb[NL80211_BAND_ATTR_IFTYPE_DATA])
        r.he = true;
    if (!tb[NL80211_BAND_ATTR_FREQS])
        return;
    nlattr *f;
    int rem;
    nla_for_each_nested(f, tb[NL80211_BAND_ATTR_FREQS], rem) {
        nlattr *fb[NL80211_FREQUENCY_ATTR_MAX + 1];
        nla_parse(fb, NL80211_FREQUENCY_ATTR_MAX, static_cast<nlattr *>(nla_data(f)), nla_len(f), nullptr);
        if (!fb[NL80211_FREQUENCY_ATTR_FREQ])
            continue;
        radio_channel c;
        c.freq = static_cast<int>(nla_get_u32(fb[NL80211_FREQUENCY_ATTR_FREQ]));
        c.disabled = fb[NL80211_FREQUENCY_ATTR_DISABLED] != nullptr;
        c.no_ir = fb[NL80211_FREQUENCY_ATTR_NO_IR] != nullptr;
        c.dfs = fb[NL80211_FREQUENCY_ATTR_RADAR] != nullptr;
        // The kernel counts in hundredths of a dBm: 2000 becomes 20, and 2350 is cut to 23.
        if (fb[NL80211_FREQUENCY_ATTR_MAX_TX_POWER])
            c.max_power = static_cast<int>(nla_get_u32(fb[NL80211_FREQUENCY_ATTR_MAX_TX_POWER]) / 100);
        // One listed frequency is enough to mark the band as present, even when that channel is
        // disabled.
        if (band == NL80211_BAND_2GHZ)
            r.band_2g = true;
        else if (band == NL80211_BAND_5GHZ)
            r.band_5g = true;
        else
            continue;   // 60 GHz and 6 GHz channels are not used here
        // A frequency already stored keeps its first record; a repeat is dropped, not merged.
        auto same = [&](const radio_channel &x) { return x.freq == c.freq; };
        if (std::none_of(r.channels.begin(), r.channels.end(), same))
            r.channels.push_back(c);
    }
}

int on_wiphy(nl_msg *msg, void *arg) {
    auto *st = static_cast<dump_state *>(arg);
    auto *gnlh = static_cast<genlmsghdr *>(nlmsg_data(nlmsg_hdr(msg)));
    nlattr *tb[NL80211_ATTR_MAX + 1];
    nla_parse(tb, NL80211_ATTR_MAX, genlmsg_attrdata(gnlh, 0), genlmsg_attrlen(gnlh, 0), nullptr);
    if (!tb[NL80211_ATTR_WIPHY])
        return NL_SKIP;
    uint32_t wiphy = nla_get_u32(tb[NL80211_ATTR_WIPHY]);
    // Creates the record with its defaults on the first message; later ones find it again, and an
    // attribute they lack leaves the earlier value alone.
    radio_info &r = st->by_wiphy[wiphy];
    r.phy = static_cast<int>(wiphy);
    if (tb[NL80211_ATTR_WIPHY_ANTENNA_AVAIL_TX])
        r.avail_tx_antenna = static_cast<int>(nla_get_u32(tb[NL80211_ATTR_WIPHY_ANTENNA_AVAIL_TX]));
    if (tb[NL80211_ATTR_WIPHY_ANTENNA_AVAIL_RX])
        r.avail_rx_antenna = static_cast<int>(nla_get_u32(tb[NL80211_ATTR_WIPHY_ANTENNA_AVAIL_RX]));
    if (tb[NL80211_ATTR_FEATURE_FLAGS]) {
        uint32_t f = nla_get_u32(tb[NL80211_ATTR_FEATURE_FLAGS]);
        if (f & NL80211_FEATURE_STATIC_SMPS)
            r.features |= RADIO_STATIC_SMPS;
        if (f & NL80211_FEATURE_DYNAMIC_SMPS)
            r.features |= RADIO_DYNAMIC_SMPS;
    }
    if (tb[NL80211_ATTR_EXT_FEATURES]) {
        auto *ext = static_cast<const uint8_t *>(nla_data(tb[NL80211_ATTR_EXT_FEATURES]));
        int len = nla_len(tb[NL80211_ATTR_EXT_FEATURES]);
        // The extended features are a byte array with the lowest bit first: a bit numbered 19
        // would be byte 2, mask 0x08. A kernel that knows fewer features may send a shorter array,
        // hence the length test before the read.
        int bit = NL80211_EXT_FEATURE_AIRTIME_FAIRNESS;
        if (bit / 8 < len && (ext[bit / 8] & (1 << (bit % 8))))
            r.features |= RADIO_AIRTIME_FAIRNESS;
    }
    if (tb[NL80211_ATTR_WIPHY_BANDS]) {
        nlattr *b;
        int rem;
        // The type of each nested attribute is the band number.
        nla_for_each_nested(b, tb[NL80211_ATTR_WIPHY_BANDS], rem) parse_band(r, nla_type(b), b);
    }
    return NL_SKIP;
}

int on_finish(nl_msg *, void *arg) {
    *static_cast<int *>(arg) = 0;
    return NL_SKIP;
}

// The kernel's error is a negative errno, so storing it also ends the receive loop.
int on_error(sockaddr_nl *, nlmsgerr *err, void *arg) {
    *static_cast<int *>(arg) = err->error;
    return NL_STOP;
}

}   // namespace

bool nl80211_read_radios(std::vector<radio_info> &out) {
    sock_guard sock;
    if (!sock.s || genl_connect(sock.s) < 0)
        return false;
    int family = genl_ctrl_resolve(sock.s, "nl80211");
    if (family < 0)
        return false;   // no wireless in this kernel
    nl_msg *msg = nlmsg_alloc();
    if (!msg)
        return false;
    genlmsg_put(msg, NL_AUTO_PORT, NL_AUTO_SEQ, family, 0, NLM_F_DUMP, NL80211_CMD_GET_WIPHY, 0);
    // Lets the kernel spread a wiphy over several messages; this relies on on_wiphy merging them.
    nla_put_flag(msg, NL80211_ATTR_SPLIT_WIPHY_DUMP);
    dump_state st;
    // 1 means the dump is still running, 0 that it finished, negative that the kernel refused it.
    // A failed send or receive leaves 1, which counts as failure below.
    int status = 1;
    nl_cb *cb = nl_cb_alloc(NL_CB_DEFAULT);
    nl_cb_set(cb, NL_CB_VALID, NL_CB_CUSTOM, on_wiphy, &st);
    nl_cb_set(cb, NL_CB_FINISH, NL_CB_CUSTOM, on_finish, &status);
    nl_cb_err(cb, NL_CB_CUSTOM, on_error, &status);
    if (nl_send_auto(sock.s, msg) >= 0)
        while (status > 0 && nl_recvmsgs(sock.s, cb) >= 0) {
        }
    nl_cb_put(cb);
    nlmsg_free(msg);
    if (status != 0 || st.by_wiphy.empty())
        return false;
    int index = 0;
    // Indexes are consecutive even when phy numbers are not: phy0 and phy2 become radios 0 and 1.
    for (auto &[wiphy, r] : st.by_wiphy) {
        r.index = index++;
        std::string base = fmt::format("/sys/class/ieee80211/phy{}", wiphy);
        std::string mac = read_line(base + "/macaddress");
        for (char &c : mac)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        r.hwaddr = mac;
        char link[256];
        // readlink does not terminate the text, so one byte is kept back for the zero.
        ssize_t n = readlink((base + "/device/driver").c_str(), link, sizeof link - 1);
        if (n > 0) {
            link[n] = 0;
            std::string_view l(link);
            // Keeps the last path component: "../../bus/pci/drivers/ath10k_pci" gives
            // "ath10k_pci". Without a slash, rfind's npos plus 1 wraps to 0 and the whole text is
            // kept.
            r.driver = std::string(l.substr(l.rfind('/') + 1));
        }
        // Channels are in order of arrival until here, while radio_info promises ascending
        // frequency.
        std::sort(r.channels.begin(), r.channels.end(),
                  [](const radio_channel &a, const radio_channel &b) { return a.freq < b.freq; });
        out.push_back(std::move(r));
    }
    return true;
}
