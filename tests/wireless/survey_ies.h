// Information elements built by hand, for the site survey's tests and benchmark.
#pragma once

#include "wireless/survey.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace survey_ies {

using bytes = std::vector<uint8_t>;

// Data must stay within 255 bytes: the length is a single byte, so a longer body would be appended
// whole behind a wrapped length.
inline std::string ie(uint8_t id, const bytes &data) {
    std::string s;
    s += char(id);
    s += char(data.size());
    s.append(data.begin(), data.end());
    return s;
}
inline std::string ie(uint8_t id, const std::string &data) { return ie(id, bytes(data.begin(), data.end())); }
// Low byte first, the byte order of multi-byte fields in 802.11 elements.
inline void le16(bytes &b, unsigned v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); }
// A suite selector is a three-byte OUI and a type: suite(b, 4) appends 00 0f ac 04, and with ms
// set 00 50 f2 04.
inline void suite(bytes &b, unsigned sel, bool ms = false) {
    b.insert(b.end(), {0x00, uint8_t(ms ? 0x50 : 0x0f), uint8_t(ms ? 0xf2 : 0xac), uint8_t(sel)});
}

// An RSN element (or the body of a WPA element when ms): version, group, pairwise, key management,
// capabilities, and optionally no PMKIDs and a group management cipher.
inline bytes rsn_body(unsigned group, std::initializer_list<unsigned> pairwise, std::initializer_list<unsigned> akm,
                      int group_mgmt = -1, bool ms = false) {
    bytes b;
    le16(b, 1);
    suite(b, group, ms);
    le16(b, unsigned(pairwise.size()));
    for (unsigned p : pairwise)
        suite(b, p, ms);
    le16(b, unsigned(akm.size()));
    for (unsigned a : akm)
        suite(b, a, ms);
    // Bits 6 and 7 declare management frame protection required and capable, so they are set only
    // when a group management cipher follows.
    le16(b, group_mgmt >= 0 ? 0x00c0 : 0);
    if (group_mgmt >= 0) {
        // The cipher's place is after the PMKID count, so the count must be written even when it
        // is zero.
        le16(b, 0);   // no PMKIDs
        suite(b, unsigned(group_mgmt));
    }
    return b;
}
inline std::string rsn(unsigned group, std::initializer_list<unsigned> pairwise, std::initializer_list<unsigned> akm,
                       int group_mgmt = -1) {
    return ie(48, rsn_body(group, pairwise, akm, group_mgmt));
}
// oui_type is the three OUI bytes and the type byte, so offsets into payload are four less than
// offsets into the element's data.
inline std::string vendor(std::initializer_list<uint8_t> oui_type, const bytes &payload = {}) {
    bytes b(oui_type);
    b.insert(b.end(), payload.begin(), payload.end());
    return ie(221, b);
}
inline std::string wpa(unsigned group, std::initializer_list<unsigned> pairwise, std::initializer_list<unsigned> akm) {
    bytes b = {0x00, 0x50, 0xf2, 0x01}, body = rsn_body(group, pairwise, akm, -1, true);
    // Dropping the last two bytes removes the capabilities only because group_mgmt is -1, which
    // makes them the end of the body.
    body.resize(body.size() - 2);   // the WPA element has no capabilities field here
    b.insert(b.end(), body.begin(), body.end());
    return ie(221, b);
}
// HT capabilities: capability word and the highest MCS index of a full set 0..n.
inline std::string ht_cap(unsigned cap, int max_mcs, bool mcs32 = false) {
    bytes b;
    le16(b, cap);
    b.push_back(0x17);   // A-MPDU parameters
    // One bit per MCS index: max_mcs 15 fills bytes 0 and 1 with 0xff. Index 32 is bit 0 of byte
    // 4, which a full set up to 31 leaves clear.
    bytes mcs(16, 0);
    for (int i = 0; i <= max_mcs; i++)
        mcs[i / 8] |= uint8_t(1 << (i % 8));
    if (mcs32)
        mcs[4] |= 1;
    b.insert(b.end(), mcs.begin(), mcs.end());
    // The 19 bytes so far are padded with zeros to the element's fixed 26.
    b.resize(26, 0);
    return ie(45, b);
}
inline std::string ht_op(uint8_t primary, uint8_t secondary) {
    bytes b(22, 0);
    b[0] = primary, b[1] = secondary;
    return ie(61, b);
}
inline std::string vht_cap(uint32_t cap) {
    bytes b = {uint8_t(cap), uint8_t(cap >> 8), uint8_t(cap >> 16), uint8_t(cap >> 24)};
    // The capability word takes four bytes; the eight 0xff bytes after it fill the MCS set.
    b.resize(12, 0xff);
    return ie(191, b);
}
inline std::string vht_op(uint8_t width) { return ie(192, bytes{width, 42, 0, 0xfc, 0xff}); }
inline std::string he_cap() {
    bytes b(22, 0);
    // ID 255 is shared by extended elements; the first data byte, 35, selects HE capabilities.
    b[0] = 35;
    return ie(255, b);
}
// Units are 500 kb/s with the top bit marking a basic rate: 0x82 is 1 Mb/s, 0x24 is 18. The
// decoder test expects a rate of 8 from this element, matching its eight entries.
inline std::string rates() { return ie(1, bytes{0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24}); }
inline std::string ext_rates() { return ie(50, bytes{0x30, 0x48, 0x60, 0x6c}); }
inline std::string ds(uint8_t chan) { return ie(3, bytes{chan}); }
// The DTIM period is the second byte, after the DTIM count.
inline std::string tim(uint8_t dtim) { return ie(5, bytes{0, dtim, 0, 0}); }

inline scan_bss bss(uint8_t last, uint32_t freq, std::string ies) {
    scan_bss b;
    // Only the last byte differs between networks, so last is what tells their BSSIDs apart.
    uint8_t mac[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, last};
    std::copy(mac, mac + 6, b.bssid);
    b.frequency = freq;
    b.beacon_interval = 100;
    b.capability = 0x0431;
    b.signal_mbm = -4250;
    b.ies = std::move(ies);
    return b;
}

// A network with every element the decoder handles: the benchmark's and the fuzz run's seed.
inline std::string full_ies(const std::string &ssid) {
    return ie(0, ssid) + rates() + ds(36) + tim(3) + ie(7, std::string("DE \x01\x0d\x14", 6)) + ht_cap(0x006e, 15) +
           rsn(4, {4, 2}, {2, 8, 6}, 6) + ht_op(36, 1) + ext_rates() + ie(127, bytes{0, 0, 8, 0}) +
           vht_cap(0x33c0'01a4 | 0x20) + vht_op(1) + he_cap() + wpa(2, {2}, {2}) +
           vendor({0x00, 0x50, 0xf2, 0x02}, bytes(20, 1)) + vendor({0x50, 0x6f, 0x9a, 28}) +
           vendor({0x00, 0x10, 0x18, 0x02}, bytes{7, 0, 0x80}) + ie(133, bytes(30, 0x41));
}

}   // namespace survey_ies
