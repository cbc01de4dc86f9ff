// The radio layer: what the wireless code knows of the radios (count, phy index, driver kind, bands,
// capabilities, channels, addresses), and the few radio-wide actions that are not interface
// settings (antennas, regulatory reload, radio on/off).
//
// The inventory comes from one of two back ends, read once per run and kept until
// invalidate_channelcache():
//   - the kernel's nl80211 (generic netlink), when the kernel has wireless and reports at least one
//     wiphy;
//   - otherwise the radio description file (JSON; its format is in the README), named by the
//     environment variable RADIO_DESCRIPTION, else "/etc/radios.json". A machine with neither has
//     no radios.
// Radio n is "wlan<n>"; its virtual interfaces "wlan<n>.<k>" (and WDS links "wlan<n>.wds<k>")
// belong to the same radio. Queries about an interface that belongs to no radio answer false/0/"".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One channel of a radio.
struct radio_channel {
    int freq = 0;            // MHz
    int max_power = 0;       // dBm (0: unknown)
    bool dfs = false;        // radar detection required
    bool no_ir = false;      // no initiating radiation (passive scan only)
    bool disabled = false;   // not usable in the current regulatory domain
};

// HT capability bits (nl80211's HT_CAPA word, as the 802.11 HT capabilities field).
enum : uint16_t {
    HT_CAP_LDPC = 0x0001,
    HT_CAP_HT40 = 0x0002,   // 20/40 MHz channels
    HT_CAP_GF = 0x0010,
    HT_CAP_SGI20 = 0x0020,
    HT_CAP_SGI40 = 0x0040,
    HT_CAP_TX_STBC = 0x0080,
    HT_CAP_RX_STBC_MASK = 0x0300,   // 1 to 3 spatial streams
    HT_CAP_DELAYED_BA = 0x0400,
    HT_CAP_AMSDU_7935 = 0x0800,
    HT_CAP_DSSS_CCK40 = 0x1000,
    HT_CAP_40_INTOLERANT = 0x4000,
    HT_CAP_LSIG_TXOP = 0x8000,
};

// VHT capability bits (nl80211's VHT_CAPA word, as the 802.11 VHT capabilities field).
enum : uint32_t {
    VHT_CAP_MPDU_MASK = 0x00000003,   // 0: 3895, 1: 7991, 2: 11454
    VHT_CAP_160 = 0x00000004,
    VHT_CAP_160_8080 = 0x00000008,
    VHT_CAP_RXLDPC = 0x00000010,
    VHT_CAP_SGI80 = 0x00000020,
    VHT_CAP_SGI160 = 0x00000040,
    VHT_CAP_TX_STBC = 0x00000080,
    VHT_CAP_RX_STBC_MASK = 0x00000700,
    VHT_CAP_SU_BFER = 0x00000800,
    VHT_CAP_SU_BFEE = 0x00001000,
    VHT_CAP_MU_BFER = 0x00080000,
    VHT_CAP_MU_BFEE = 0x00100000,
    VHT_CAP_TXOP_PS = 0x00200000,
    VHT_CAP_HTC = 0x00400000,
    VHT_CAP_AMPDU_EXP_MASK = 0x03800000,   // maximum A-MPDU length exponent, 0 to 7
    VHT_CAP_RX_ANT_PATTERN = 0x10000000,
    VHT_CAP_TX_ANT_PATTERN = 0x20000000,
};

// Driver features that change what may be written for a radio.
enum : uint32_t {
    RADIO_AIRTIME_FAIRNESS = 1u << 0,   // airtime scheduler in the driver
    RADIO_BEACON_LIMIT = 1u << 1,       // beacon interval below 100 TU not allowed with several BSSes
    RADIO_QAM256 = 1u << 2,             // 256-QAM on 2.4 GHz (turbo-QAM)
    RADIO_UAPSD = 1u << 3,              // U-APSD power save
    RADIO_SUPERCHANNEL = 1u << 4,       // channels outside the regulatory set
    RADIO_EMP = 1u << 5,                // high-power card (legacy driver)
    RADIO_STATIC_SMPS = 1u << 6,        // static spatial-multiplexing power save
    RADIO_DYNAMIC_SMPS = 1u << 7,       // dynamic spatial-multiplexing power save
};

struct radio_info {
    int index = 0;          // n of wlan<n>
    int phy = 0;            // P of phy<P>
    std::string driver;     // kernel driver name ("ath9k", "ath10k", "mt76", "brcmfmac", ...)
    bool mac80211 = true;   // false: the legacy driver path (wifi<n>, wlanconfig)
    std::string hwaddr;     // permanent address "XX:XX:XX:XX:XX:XX" (upper case), "" unknown
    bool band_2g = false, band_5g = false;
    bool ht = false, vht = false, he = false;
    uint16_t ht_capa = 0;       // HT_CAP_* (of the 5 GHz band when it has one, else 2.4 GHz)
    uint32_t vht_capa = 0;      // VHT_CAP_*
    uint32_t features = 0;      // RADIO_*
    int avail_tx_antenna = 1;   // chain bitmasks
    int avail_rx_antenna = 1;
    std::vector<radio_channel> channels;   // every band, ascending frequency
};

// --- inventory -----------------------------------------------------------------------------------
// All radios, by index (read on first use). The vector and the pointers radio_of() returns stay
// valid until invalidate_channelcache() or adjust_regulatory().
const std::vector<radio_info> &radios();
// The radio of an interface name ("wlan1", "wlan1.2", "wlan1.wds3"), or nullptr.
const radio_info *radio_of(std::string_view ifname);
// Drops the inventory read so far; the next query reads it again (after a regulatory change).
void invalidate_channelcache();

int getdevicecount();
int get_wl_instances();                         // the same count
int get_wl_instance(std::string_view ifname);   // radio index of an interface, -1 when none
int get_ath9k_phy_idx(int radio);               // phy index of radio n (n when unknown)
bool is_mac80211(std::string_view ifname);
bool is_ath9k(std::string_view ifname);
bool is_brcmfmac(std::string_view ifname);
bool has_2ghz(std::string_view ifname);
bool has_5ghz(std::string_view ifname);
bool has_ht(std::string_view ifname);
bool has_ac(std::string_view ifname);
bool has_ax(std::string_view ifname);
bool has_airtime_fairness(std::string_view ifname);
bool has_beacon_limit(std::string_view ifname);
bool has_qam256(std::string_view ifname);
bool has_uapsd(std::string_view ifname);
bool has_static_smps(std::string_view ifname);
bool has_dynamic_smps(std::string_view ifname);
bool issuperchannel(std::string_view ifname);
bool isEMP(std::string_view ifname);
int mac80211_get_avail_tx_antenna(std::string_view ifname);
int mac80211_get_avail_rx_antenna(std::string_view ifname);

// MAC address of an interface: the live address of the interface when it exists, else the radio's
// permanent one. Fills six bytes; false (and out untouched) when none is known.
bool wl_hwaddr(std::string_view ifname, unsigned char out[6]);

// --- channels and capabilities -------------------------------------------------------------------
int ieee80211_mhz2ieee(int freq);
int ieee80211_ieee2mhz(int chan, bool five_ghz);

// A channel record of mac80211_get_channels_simple / mac80211autochannel: the frequency and the
// flag byte of the wide-channel positions the channel may take at the asked width:
//   width 40:       0x10 secondary above (HT40+), 0x08 secondary below (HT40-);
//   width 80/80+80: 0x20, 0x10, 0x08, 0x04: the channel is the 1st, 2nd, 3rd, 4th 20 MHz of an
//                   allowed 80 MHz block;
//   width 160:      0x80 ... 0x01: the channel is the 1st ... 8th 20 MHz of an allowed 160 MHz block.
struct channel_record {
    int freq = 0;
    unsigned flags = 0;
    int noise = 0;   // dBm (0: unknown)
};
// Usable channels of a radio (not disabled; no-IR and radar channels count as usable for an access
// point only when dfs is allowed, see below). width: 20, 40, 80, 160 or 8080. country: ISO code or
// "" (the inventory's set). max_channels limits the count (255: all).
std::vector<channel_record> mac80211_get_channels_simple(std::string_view ifname, std::string_view country, int width,
                                                         int max_channels);
// Automatic channel choice: the best usable channel for the width, or nothing. mode: 0 20 MHz,
// 1 40 MHz, 2 80 MHz, 4 160 MHz. The other arguments (scan behaviour) are accepted and unused.
std::optional<channel_record> mac80211autochannel(std::string_view ifname, int a, int b, int c, int mode);

// Position of the configured channel (`<if>_channel`, MHz) in its wide channel (`<if>_channelbw`):
// returns "HT40+" or "HT40-" and, when given, sets *side (+1 or -1: the wide channel's centre lies
// above or below the control frequency) and *dist (distance from the control frequency to the centre
// in 5 MHz steps). On 2.4 GHz the side comes from `<if>_nctrlsb` ("ull"/"upper": above).
std::string get_channeloffset(std::string_view ifname, int *side, int *dist);

// hostapd capability strings ("[LDPC][SHORT-GI-20]..."), the radio's capabilities narrowed by the
// arguments; "" when the radio has no HT (or VHT).
std::string mac80211_get_caps(std::string_view ifname, bool shortgi, bool greenfield, bool wide, bool ldpc, int smps);
std::string mac80211_get_vhtcaps(std::string_view ifname, bool shortgi, bool wide, bool w160, bool w8080, bool subf,
                                 bool mubf);

// --- regulatory ----------------------------------------------------------------------------------
// The two-letter ISO code of a regulatory domain name ("UNITED_STATES" -> "US"), or nullptr.
const char *getIsoName(std::string_view country);
// Re-reads the channel set of radio n after a regulatory change.
void adjust_regulatory(int radio);

// --- actions -------------------------------------------------------------------------------------
// Sets the radio's antenna chains (`iw phy phy<P> set antenna <tx> <rx>`).
void mac80211_set_antennas(std::string_view ifname, int tx, int rx);
// Switches radio n (all radios for -1) on or off: its interfaces up or down. 0, or -1 for no radio.
int radio_on(int radio);
int radio_off(int radio);
