// The radio inventory and the queries on it: which back end answers, capabilities, channel
// positions of wide channels, hostapd capability strings, regulatory names.
#include "platform/board.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/modules.h"
#include "platform/netif.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/proc.h"
#include "platform/procfs.h"
#include "platform/runner.h"
#include "platform/valid.h"
#include "platform/words.h"
#include "wireless/radio/backends.h"
#include "wireless/wireless.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

// Holds the list of radios and answers the questions asked about it by interface name. The list is
// read on first use, from the kernel or else from the description file, and kept until
// invalidate_channelcache drops it; pointers and references into it die at that moment. An
// interface name is reduced to a radio number, so a virtual interface gets the answers of its
// parent radio. On top of that sit the choice of channels and the position of wide ones, the
// capability strings built from the word tables, and the commands that set antennas or switch
// interfaces.
const std::vector<cap_word> ht_cap_words = {
    {"LDPC", HT_CAP_LDPC, HT_CAP_LDPC},
    {"HT40", HT_CAP_HT40, HT_CAP_HT40},
    {"GF", HT_CAP_GF, HT_CAP_GF},
    {"SHORT-GI-20", HT_CAP_SGI20, HT_CAP_SGI20},
    {"SHORT-GI-40", HT_CAP_SGI40, HT_CAP_SGI40},
    {"TX-STBC", HT_CAP_TX_STBC, HT_CAP_TX_STBC},
    {"RX-STBC1", 0x0100, HT_CAP_RX_STBC_MASK},
    {"RX-STBC12", 0x0200, HT_CAP_RX_STBC_MASK},
    {"RX-STBC123", 0x0300, HT_CAP_RX_STBC_MASK},
    {"DELAYED-BA", HT_CAP_DELAYED_BA, HT_CAP_DELAYED_BA},
    {"MAX-AMSDU-7935", HT_CAP_AMSDU_7935, HT_CAP_AMSDU_7935},
    {"DSSS_CCK-40", HT_CAP_DSSS_CCK40, HT_CAP_DSSS_CCK40},
    {"40-INTOLERANT", HT_CAP_40_INTOLERANT, HT_CAP_40_INTOLERANT},
    {"LSIG-TXOP-PROT", HT_CAP_LSIG_TXOP, HT_CAP_LSIG_TXOP},
};

// A word applies when the bits under its mask equal its value, so a field of several bits yields
// at most one word, and none when it holds a value without a row. VHT160 and VHT160-80PLUS80 share
// a mask and thus exclude each other. The order of rows is the order in the output.
const std::vector<cap_word> vht_cap_words = {
    {"MAX-MPDU-7991", 1, VHT_CAP_MPDU_MASK},
    {"MAX-MPDU-11454", 2, VHT_CAP_MPDU_MASK},
    {"VHT160", VHT_CAP_160, VHT_CAP_160 | VHT_CAP_160_8080},
    {"VHT160-80PLUS80", VHT_CAP_160_8080, VHT_CAP_160 | VHT_CAP_160_8080},
    {"RXLDPC", VHT_CAP_RXLDPC, VHT_CAP_RXLDPC},
    {"SHORT-GI-80", VHT_CAP_SGI80, VHT_CAP_SGI80},
    {"SHORT-GI-160", VHT_CAP_SGI160, VHT_CAP_SGI160},
    {"TX-STBC-2BY1", VHT_CAP_TX_STBC, VHT_CAP_TX_STBC},
    {"RX-STBC-1", 0x100, VHT_CAP_RX_STBC_MASK},
    {"RX-STBC-12", 0x200, VHT_CAP_RX_STBC_MASK},
    {"RX-STBC-123", 0x300, VHT_CAP_RX_STBC_MASK},
    {"RX-STBC-1234", 0x400, VHT_CAP_RX_STBC_MASK},
    {"SU-BEAMFORMER", VHT_CAP_SU_BFER, VHT_CAP_SU_BFER},
    {"SU-BEAMFORMEE", VHT_CAP_SU_BFEE, VHT_CAP_SU_BFEE},
    {"MU-BEAMFORMER", VHT_CAP_MU_BFER, VHT_CAP_MU_BFER},
    {"MU-BEAMFORMEE", VHT_CAP_MU_BFEE, VHT_CAP_MU_BFEE},
    {"VHT-TXOP-PS", VHT_CAP_TXOP_PS, VHT_CAP_TXOP_PS},
    {"HTC-VHT", VHT_CAP_HTC, VHT_CAP_HTC},
    {"MAX-A-MPDU-LEN-EXP1", 1u << 23, VHT_CAP_AMPDU_EXP_MASK},
    {"MAX-A-MPDU-LEN-EXP2", 2u << 23, VHT_CAP_AMPDU_EXP_MASK},
    {"MAX-A-MPDU-LEN-EXP3", 3u << 23, VHT_CAP_AMPDU_EXP_MASK},
    {"MAX-A-MPDU-LEN-EXP4", 4u << 23, VHT_CAP_AMPDU_EXP_MASK},
    {"MAX-A-MPDU-LEN-EXP5", 5u << 23, VHT_CAP_AMPDU_EXP_MASK},
    {"MAX-A-MPDU-LEN-EXP6", 6u << 23, VHT_CAP_AMPDU_EXP_MASK},
    {"MAX-A-MPDU-LEN-EXP7", 7u << 23, VHT_CAP_AMPDU_EXP_MASK},
    {"RX-ANTENNA-PATTERN", VHT_CAP_RX_ANT_PATTERN, VHT_CAP_RX_ANT_PATTERN},
    {"TX-ANTENNA-PATTERN", VHT_CAP_TX_ANT_PATTERN, VHT_CAP_TX_ANT_PATTERN},
};

namespace {

// Null means not read yet. An empty list means read without finding a radio, and is not read again
// until invalidate_channelcache.
std::vector<radio_info> *inventory = nullptr;

// An unset or empty variable selects the default path.
std::string description_path() {
    const char *env = std::getenv("RADIO_DESCRIPTION");
    return env && *env ? env : "/etc/radios.json";
}

void load_inventory() {
    inventory = new std::vector<radio_info>;
    if (nl80211_read_radios(*inventory))
        return;
    // A failed kernel query may have left entries behind, and they must not mix with those of the
    // file.
    inventory->clear();
    std::string path = description_path();
    // A missing file is no error: the machine simply has no radios.
    if (!f_exists(path))
        return;
    std::vector<std::string> errors;
    *inventory = parse_radio_description(read_file(path), &errors);
    // Bad entries are only logged; the good ones are already in the list.
    for (const std::string &e : errors)
        kx_loginfo("wireless", "{}: {}", path, e);
}

// 20 MHz positions: the first frequency of each allowed wide block on 5 GHz.
constexpr int blocks40[] = {5180, 5220, 5260, 5300, 5500, 5540, 5580, 5620, 5660, 5700, 5745, 5785};
// Each entry stands for four channels of 20 MHz: 5180 covers 5180, 5200, 5220 and 5240.
constexpr int blocks80[] = {5180, 5260, 5500, 5580, 5660, 5745};
// Each entry stands for eight channels: 5180 to 5320 and 5500 to 5640.
constexpr int blocks160[] = {5180, 5500};

// The block of size width (MHz) holding freq, and the 20 MHz position of freq in it; -1 when none.
int block_position(int freq, int width, int *start) {
    const int *b = blocks40, *e = std::end(blocks40);
    if (width == 80 || width == 8080) {
        b = blocks80;
        e = std::end(blocks80);
    } else if (width == 160) {
        b = blocks160;
        e = std::end(blocks160);
    }
    // For 8080 only the 80 MHz segment holding freq is looked at.
    int span = width == 160 ? 160 : width == 40 ? 40 : 80;
    // 5240 at width 80 lies 60 MHz into the block at 5180, so its position is 3. A frequency off
    // the 20 MHz steps, such as 5190, matches no block. start is written only on a match, so
    // callers must test for -1 before using it.
    for (; b != e; ++b)
        if (freq >= *b && freq < *b + span && (freq - *b) % 20 == 0) {
            if (start)
                *start = *b;
            return (freq - *b) / 20;
        }
    return -1;
}

// The result points into r and is valid only as long as r is.
const radio_channel *channel_at(const radio_info &r, int freq) {
    for (const radio_channel &c : r.channels)
        if (c.freq == freq)
            return &c;
    return nullptr;
}

// Channels with radar detection or passive scan still count as usable; a missing or disabled one
// does not.
bool usable(const radio_info &r, int freq) {
    const radio_channel *c = channel_at(r, freq);
    return c && !c->disabled;
}

// Flag byte of a channel at a width (see radio.h).
unsigned channel_flags(const radio_info &r, int freq, int width) {
    if (width == 40) {
        // 2.4 GHz has no fixed pairs, so either neighbour may serve: 2437 with both 2457 and 2417
        // usable gives 0x18, while 2412 can only extend upwards and gives 0x10.
        if (freq < 4000) {
            unsigned f = 0;
            if (usable(r, freq + 20))
                f |= 0x10;
            if (usable(r, freq - 20))
                f |= 0x08;
            return f;
        }
        int start;
        // On 5 GHz the pair is fixed, so at most one side is possible: 5180 gives 0x10 and 5200
        // gives 0x08. 5825 belongs to no pair and gives 0.
        int p = block_position(freq, 40, &start);
        if (p < 0 || !usable(r, start) || !usable(r, start + 20))
            return 0;
        return p == 0 ? 0x10 : 0x08;
    }
    if (width != 80 && width != 8080 && width != 160)
        return 0;
    int start;
    int p = block_position(freq, width, &start);
    if (p < 0)
        return 0;
    int count = width == 160 ? 8 : 4;
    // One unusable channel rules out the whole block.
    for (int i = 0; i < count; i++)
        if (!usable(r, start + 20 * i))
            return 0;
    // The flag tells the position in the block. At 80 MHz positions 0 to 3 give 0x20, 0x10, 0x08
    // and 0x04; at 160 MHz positions 0 to 7 run from 0x80 down to 0x01. 5240 is position 3 either
    // way and gives 0x04 or 0x10.
    return (width == 160 ? 0x80u : 0x20u) >> p;
}

}   // namespace

// The reference must not be kept across invalidate_channelcache or adjust_regulatory.
const std::vector<radio_info> &radios() {
    if (!inventory)
        load_inventory();
    return *inventory;
}

// Nothing is read here; the next call of radios() does that. Calling it twice is harmless.
void invalidate_channelcache() {
    delete inventory;
    inventory = nullptr;
}

// "wlan0", "wifi0" and "wlan0.1" all give 0. Names with another prefix, without a number, or with
// anything but a dot after the number give -1.
int get_wl_instance(std::string_view ifname) {
    std::string_view rest;
    if (ifname.substr(0, 4) == "wlan" || ifname.substr(0, 4) == "wifi")
        rest = ifname.substr(4);
    else
        return -1;
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9')
        digits++;
    // At most two digits are accepted, which also keeps the conversion below in range.
    if (digits == 0 || digits > 2 || (digits < rest.size() && rest[digits] != '.'))
        return -1;
    int n = std::atoi(std::string(rest.substr(0, digits)).c_str());
    // A well-formed name is still refused when the inventory has no such radio.
    return n < static_cast<int>(radios().size()) ? n : -1;
}

// Null for an unknown name; otherwise a pointer into the inventory, with the lifetime described at
// radios().
const radio_info *radio_of(std::string_view ifname) {
    int n = get_wl_instance(ifname);
    return n < 0 ? nullptr : &radios()[n];
}

int getdevicecount() { return static_cast<int>(radios().size()); }
int get_wl_instances() { return getdevicecount(); }

// The kernel's phy number can differ from the radio's index. A radio outside the inventory gets
// its own number back.
int get_ath9k_phy_idx(int radio) {
    const std::vector<radio_info> &r = radios();
    return radio >= 0 && radio < static_cast<int>(r.size()) ? r[radio].phy : radio;
}

namespace {
// Common frame of the yes-or-no queries below: an unknown interface answers false, and a feature
// bit returned by f is reduced to true or false.
template <typename F>
bool ask(std::string_view ifname, F f) {
    const radio_info *r = radio_of(ifname);
    return r && f(*r);
}
}   // namespace

bool is_mac80211(std::string_view ifname) {
    return ask(ifname, [](const radio_info &r) { return r.mac80211; });
}
bool is_ath9k(std::string_view ifname) {
    return ask(ifname, [](const radio_info &r) { return r.driver == "ath9k"; });
}
bool is_brcmfmac(std::string_view ifname) {
    return ask(ifname, [](const radio_info &r) { return r.driver == "brcmfmac"; });
}
bool has_2ghz(std::string_view ifname) {
    return ask(ifname, [](const radio_info &r) { return r.band_2g; });
}
bool has_5ghz(std::string_view ifname) {
    return ask(ifname, [](const radio_info &r) { return r.band_5g; });
}
bool has_ht(std::string_view ifname) {
    return ask(ifname, [](const radio_info &r) { return r.ht; });
}
bool has_ac(std::string_view ifname) {
    return ask(ifname, [](const radio_info &r) { return r.vht; });
}
bool has_ax(std::string_view ifname) {
    return ask(ifname, [](const radio_info &r) { return r.he; });
}
bool has_airtime_fairness(std::string_view ifname) {
    return ask(ifname, [](const radio_info &r) { return r.features & RADIO_AIRTIME_FAIRNESS; });
}
bool has_beacon_limit(std::string_view ifname) {
    return ask(ifname, [](const radio_info &r) { return r.features & RADIO_BEACON_LIMIT; });
}
bool has_qam256(std::string_view ifname) {
    return ask(ifname, [](const radio_info &r) { return r.features & RADIO_QAM256; });
}
bool has_uapsd(std::string_view ifname) {
    return ask(ifname, [](const radio_info &r) { return r.features & RADIO_UAPSD; });
}
bool has_static_smps(std::string_view ifname) {
    return ask(ifname, [](const radio_info &r) { return r.features & RADIO_STATIC_SMPS; });
}
bool has_dynamic_smps(std::string_view ifname) {
    return ask(ifname, [](const radio_info &r) { return r.features & RADIO_DYNAMIC_SMPS; });
}
bool issuperchannel(std::string_view ifname) {
    return ask(ifname, [](const radio_info &r) { return r.features & RADIO_SUPERCHANNEL; });
}
bool isEMP(std::string_view ifname) {
    return ask(ifname, [](const radio_info &r) { return r.features & RADIO_EMP; });
}
// 0 means that the radio is unknown; otherwise the value is a chain mask.
int mac80211_get_avail_tx_antenna(std::string_view ifname) {
    const radio_info *r = radio_of(ifname);
    return r ? r->avail_tx_antenna : 0;
}
int mac80211_get_avail_rx_antenna(std::string_view ifname) {
    const radio_info *r = radio_of(ifname);
    return r ? r->avail_rx_antenna : 0;
}

// The address the interface carries now goes before the radio's permanent one, since it may have
// been changed. out is written only when the whole address has been parsed.
bool wl_hwaddr(std::string_view ifname, unsigned char out[6]) {
    std::string mac = ifexists(ifname) ? get_hwaddr(ifname) : std::string();
    if (mac.empty()) {
        const radio_info *r = radio_of(ifname);
        // the permanent address belongs to the radio's own interface only
        if (!r || ifname.find('.') != std::string_view::npos)
            return false;
        mac = r->hwaddr;
    }
    unsigned b[6];
    if (mac.size() != 17 ||
        sscanf(mac.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
        return false;
    for (int i = 0; i < 6; i++)
        out[i] = static_cast<unsigned char>(b[i]);
    return true;
}

int ieee80211_mhz2ieee(int freq) {
    // Channel 14 lies off the 5 MHz steps of the others; the formula below would give 15.
    if (freq == 2484)
        return 14;
    if (freq >= 2412 && freq < 2484)
        return (freq - 2407) / 5;
    // These channels count from 4000 MHz: 4920 is 184.
    if (freq >= 4910 && freq <= 4980)
        return (freq - 4000) / 5;
    if (freq >= 5000 && freq < 5950)
        return (freq - 5000) / 5;
    // Numbers start again at 1 on 6 GHz: 5955 is 1. They overlap those of the lower bands, and
    // ieee80211_ieee2mhz does not map them back.
    if (freq > 5950 && freq <= 7115)
        return (freq - 5950) / 5;
    return 0;
}

int ieee80211_ieee2mhz(int chan, bool five_ghz) {
    if (!five_ghz)
        return chan == 14 ? 2484 : chan >= 1 && chan < 14 ? 2407 + 5 * chan : 0;
    // Must come before the general formula, which would place 184 at 5920 MHz instead of 4920.
    if (chan >= 182 && chan <= 196)
        return 4000 + 5 * chan;
    return chan > 0 ? 5000 + 5 * chan : 0;
}

std::vector<channel_record> mac80211_get_channels_simple(std::string_view ifname, std::string_view country, int width,
                                                         int max_channels) {
    std::vector<channel_record> out;
    const radio_info *r = radio_of(ifname);
    if (!r)
        return out;
    // Disabled channels do not count towards max_channels. A channel that cannot carry the width
    // is still listed, with flags 0.
    for (const radio_channel &c : r->channels) {
        if (c.disabled)
            continue;
        if (static_cast<int>(out.size()) >= max_channels)
            break;
        out.push_back({c.freq, channel_flags(*r, c.freq, width), 0});
    }
    return out;
}

std::optional<channel_record> mac80211autochannel(std::string_view ifname, int, int, int, int mode) {
    const radio_info *r = radio_of(ifname);
    if (!r)
        return std::nullopt;
    // Any mode other than 1, 2 and 4 means 20 MHz.
    int width = mode == 4 ? 160 : mode == 2 ? 80 : mode == 1 ? 40 : 20;
    // an access point may start at once only where no radar watch or passive scan is needed; the
    // 5 GHz band is preferred on a dual-band radio
    std::optional<channel_record> best;
    for (const radio_channel &c : r->channels) {
        if (c.disabled || c.dfs || c.no_ir)
            continue;
        unsigned flags = channel_flags(*r, c.freq, width);
        // Without flags the channel has no complete block of this width. At 20 MHz flags are 0 for
        // all channels and say nothing.
        if (width > 20 && !flags)
            continue;
        // The first fit is kept, except that a 5 GHz channel replaces a 2.4 GHz one once. With the
        // default channels of both bands and mode 0, 2412 is taken first, then 5180 replaces it
        // and stays.
        bool better = !best || (c.freq >= 4000 && best->freq < 4000);
        if (better)
            best = channel_record{c.freq, flags, 0};
    }
    return best;
}

std::string get_channeloffset(std::string_view ifname, int *side, int *dist) {
    int freq = nvram_default_geti(fmt::format("{}_channel", ifname), 0);
    int width = wifi_width(ifname);
    // dist is measured in channel numbers, that is steps of 5 MHz, so 2 is the 10 MHz from a
    // primary channel to the centre of a 40 MHz pair.
    int s = 1, d = 2;
    bool plus = true;
    int start = 0;
    int p = freq >= 4000 ? block_position(freq, width >= 80 ? width : 40, &start) : -1;
    if (p >= 0 && width >= 80) {
        int span = width == 160 ? 160 : 80;
        // The entry gives the centre of the block's first channel, hence the 10 MHz less. For 5180
        // at width 80 the centre is 5210, so side is 1 and dist 6; for 5220 side is -1 and dist 2.
        int centre = start + span / 2 - 10;
        s = centre > freq ? 1 : -1;
        d = std::abs(centre - freq) / 5;
        // The 40 MHz pair inside the wide block decides the name, not the block's centre: 5220 is
        // position 2 and pairs upwards with 5240, so it is HT40+ although side is -1.
        plus = p % 2 == 0;
    } else if (p >= 0) {
        plus = p == 0;
        s = plus ? 1 : -1;
    } else {
        // 2.4 GHz (or a channel outside the 5 GHz blocks): the side as configured, unless the
        // secondary channel would fall outside the radio's channels
        std::string sb = nvram_default_get(fmt::format("{}_nctrlsb", ifname), "luu");
        plus = sb == "ull" || sb == "upper";
        const radio_info *r = radio_of(ifname);
        // The configured side changes only when it is unusable and the other one is usable; with
        // neither usable it stays. On 2412 the default "luu" asks for the lower side, which does
        // not exist, so HT40+ results when 2432 is usable.
        if (r && freq) {
            if (plus && !usable(*r, freq + 20) && usable(*r, freq - 20))
                plus = false;
            else if (!plus && !usable(*r, freq - 20) && usable(*r, freq + 20))
                plus = true;
        }
        s = plus ? 1 : -1;
        d = width >= 80 ? 6 : 2;
    }
    // Either pointer may be null when the caller wants only the name.
    if (side)
        *side = s;
    if (dist)
        *dist = d;
    return plus ? "HT40+" : "HT40-";
}

std::string mac80211_get_caps(std::string_view ifname, bool shortgi, bool greenfield, bool wide, bool ldpc, int smps) {
    const radio_info *r = radio_of(ifname);
    if (!r || !r->ht)
        return {};
    std::string out;
    for (const cap_word &c : ht_cap_words) {
        // Comparing the whole field keeps the receive STBC words apart: 0x0200 matches RX-STBC12
        // alone. HT40 is left out because get_channeloffset supplies the form with its side, HT40+
        // or HT40-.
        if ((r->ht_capa & c.mask) != c.bits || c.bits == HT_CAP_HT40)
            continue;
        // The arguments can only withhold what the radio supports, never add to it. SHORT-GI-40
        // needs both shortgi and wide.
        if ((c.bits == HT_CAP_LDPC && !ldpc) || (c.bits == HT_CAP_GF && !greenfield) ||
            (c.bits == HT_CAP_SGI20 && !shortgi) || (c.bits == HT_CAP_SGI40 && !(shortgi && wide)) ||
            (c.bits == HT_CAP_DSSS_CCK40 && !wide))
            continue;
        out += fmt::format("[{}]", c.word);
    }
    return out;
}

std::string mac80211_get_vhtcaps(std::string_view ifname, bool shortgi, bool wide, bool w160, bool w8080, bool subf,
                                 bool mubf) {
    const radio_info *r = radio_of(ifname);
    if (!r || !r->vht)
        return {};
    std::string out;
    for (const cap_word &c : vht_cap_words) {
        // A capability the radio lacks is not written, whatever the arguments ask for.
        if ((r->vht_capa & c.mask) != c.bits)
            continue;
        if ((c.bits == VHT_CAP_SGI80 && !shortgi) || (c.bits == VHT_CAP_SGI160 && !(shortgi && (w160 || w8080))))
            continue;
        // Either wide mode admits both words; their common mask has already left at most one of
        // them.
        if ((c.bits == VHT_CAP_160 && !(w160 || w8080)) || (c.bits == VHT_CAP_160_8080 && !(w160 || w8080)))
            continue;
        // subf and mubf each govern both directions, beamformer and beamformee.
        if (((c.bits == VHT_CAP_SU_BFER || c.bits == VHT_CAP_SU_BFEE) && !subf) ||
            ((c.bits == VHT_CAP_MU_BFER || c.bits == VHT_CAP_MU_BFEE) && !mubf))
            continue;
        out += fmt::format("[{}]", c.word);
    }
    (void)wide;
    return out;
}

namespace {
const struct {
    // Upper case with underscores for blanks; the lookup is an exact match.
    const char *name;
    const char *iso;
} iso_names[] = {
    {"ALBANIA", "AL"},
    {"ALGERIA", "DZ"},
    {"ARGENTINA", "AR"},
    {"ARMENIA", "AM"},
    {"AUSTRALIA", "AU"},
    {"AUSTRIA", "AT"},
    {"AZERBAIJAN", "AZ"},
    {"BAHRAIN", "BH"},
    {"BELARUS", "BY"},
    {"BELGIUM", "BE"},
    {"BELIZE", "BZ"},
    {"BOLIVIA", "BO"},
    {"BRAZIL", "BR"},
    {"BRUNEI_DARUSSALAM", "BN"},
    {"BULGARIA", "BG"},
    {"CANADA", "CA"},
    {"CHILE", "CL"},
    {"CHINA", "CN"},
    {"COLOMBIA", "CO"},
    {"COSTA_RICA", "CR"},
    {"CROATIA", "HR"},
    {"CYPRUS", "CY"},
    {"CZECH", "CZ"},
    {"DENMARK", "DK"},
    {"DOMINICAN_REPUBLIC", "DO"},
    {"ECUADOR", "EC"},
    {"EGYPT", "EG"},
    {"EL_SALVADOR", "SV"},
    {"ESTONIA", "EE"},
    {"FINLAND", "FI"},
    {"FRANCE", "FR"},
    {"GEORGIA", "GE"},
    {"GERMANY", "DE"},
    {"GREECE", "GR"},
    {"GUATEMALA", "GT"},
    {"HONDURAS", "HN"},
    {"HONG_KONG", "HK"},
    {"HUNGARY", "HU"},
    {"ICELAND", "IS"},
    {"INDIA", "IN"},
    {"INDONESIA", "ID"},
    {"IRAN", "IR"},
    {"IRELAND", "IE"},
    {"ISRAEL", "IL"},
    {"ITALY", "IT"},
    {"JAPAN", "JP"},
    {"JORDAN", "JO"},
    {"KAZAKHSTAN", "KZ"},
    {"KOREA_REPUBLIC", "KR"},
    {"KUWAIT", "KW"},
    {"LATVIA", "LV"},
    {"LEBANON", "LB"},
    {"LIECHTENSTEIN", "LI"},
    {"LITHUANIA", "LT"},
    {"LUXEMBOURG", "LU"},
    {"MACAU", "MO"},
    {"MALAYSIA", "MY"},
    {"MALTA", "MT"},
    {"MEXICO", "MX"},
    {"MONACO", "MC"},
    {"MOROCCO", "MA"},
    {"NETHERLANDS", "NL"},
    {"NEW_ZEALAND", "NZ"},
    {"NORWAY", "NO"},
    {"OMAN", "OM"},
    {"PAKISTAN", "PK"},
    {"PANAMA", "PA"},
    {"PERU", "PE"},
    {"PHILIPPINES", "PH"},
    {"POLAND", "PL"},
    {"PORTUGAL", "PT"},
    {"PUERTO_RICO", "PR"},
    {"QATAR", "QA"},
    {"ROMANIA", "RO"},
    {"RUSSIA", "RU"},
    {"SAUDI_ARABIA", "SA"},
    {"SINGAPORE", "SG"},
    {"SLOVAKIA", "SK"},
    {"SLOVENIA", "SI"},
    {"SOUTH_AFRICA", "ZA"},
    {"SPAIN", "ES"},
    {"SWEDEN", "SE"},
    {"SWITZERLAND", "CH"},
    {"SYRIA", "SY"},
    {"TAIWAN", "TW"},
    {"THAILAND", "TH"},
    {"TRINIDAD_AND_TOBAGO", "TT"},
    {"TUNISIA", "TN"},
    {"TURKEY", "TR"},
    {"UKRAINE", "UA"},
    {"UNITED_ARAB_EMIRATES", "AE"},
    {"UNITED_KINGDOM", "GB"},
    {"UNITED_STATES", "US"},
    {"URUGUAY", "UY"},
    {"UZBEKISTAN", "UZ"},
    {"VENEZUELA", "VE"},
    {"VIET_NAM", "VN"},
    {"YEMEN", "YE"},
    {"ZIMBABWE", "ZW"},
};
}   // namespace

// The result is a string constant that needs no freeing; null for a name not in the table.
const char *getIsoName(std::string_view country) {
    for (auto &e : iso_names)
        if (country == e.name)
            return e.iso;
    return nullptr;
}

void adjust_regulatory(int radio) {
    // the channel set depends on the domain just set: read again on the next query
    (void)radio;
    // Drops the data of all radios, not just the one named, so a radio_info pointer fetched
    // earlier is no longer valid.
    invalidate_channelcache();
}

void mac80211_set_antennas(std::string_view ifname, int tx, int rx) {
    const radio_info *r = radio_of(ifname);
    if (!r)
        return;
    // iw wants the kernel's phy number, which need not equal the number in ifname. tx and rx are
    // chain masks.
    eval_va("iw", "phy", fmt::format("phy{}", r->phy), "set", "antenna", tx, rx);
}

namespace {
// A negative radio means all radios. The result is -1 for a number beyond the inventory or when
// there are no radios at all.
int switch_radio(int radio, bool on) {
    int count = getdevicecount();
    if (radio >= count || count == 0)
        return -1;
    // With three radios, -1 runs over 0 to 2, while 1 runs over 1 alone.
    for (int n = radio < 0 ? 0 : radio; n < (radio < 0 ? count : radio + 1); n++) {
        std::string w = fmt::format("wlan{}", n);
        // The radio's own interface comes first, then its virtual ones. Configured names that are
        // invalid or have no interface at present are passed over, and the result is still 0.
        std::vector<std::string> names{w};
        std::string vifs = nvram_safe_get(w + "_vifs");
        for (std::string_view v : split_words(vifs))
            if (valid_ifname(v))
                names.emplace_back(v);
        for (const std::string &ifname : names)
            if (ifexists(ifname))
                ifconfig(ifname, on ? IFUP : 0);
        kx_loginfo("wireless", "radio {} switched {}", w, on ? "on" : "off");
    }
    return 0;
}
}   // namespace

int radio_on(int radio) { return switch_radio(radio, true); }
int radio_off(int radio) { return switch_radio(radio, false); }
