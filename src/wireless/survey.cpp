// Site survey decoder: information elements to the fixed records of /tmp/site_survey.
//
// Every read of an element checks its length first: a scan result is whatever a neighbour chose to
// transmit, and a short or lying element must neither crash the decoder nor leak bytes of the next
// element into a field.
#include "wireless/survey.h"
#include "platform/files.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Assembled byte by byte, so the little-endian wire order holds on a host of either endianness and
// p needs no alignment. The caller must have checked that two bytes are there.
uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t *p) {
    // The bytes are widened before the shift: p[3] << 24 in plain int would overflow for bytes of
    // 0x80 and up.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

constexpr uint8_t OUI_IEEE[3] = {0x00, 0x0f, 0xac};
constexpr uint8_t OUI_MS[3] = {0x00, 0x50, 0xf2};
constexpr uint8_t OUI_WFA[3] = {0x50, 0x6f, 0x9a};
constexpr uint8_t OUI_BRCM[3] = {0x00, 0x10, 0x18};
constexpr uint8_t OUI_MTIK[3] = {0x00, 0x0c, 0x42};

bool is_oui(const uint8_t *p, const uint8_t (&oui)[3]) { return std::memcmp(p, oui, 3) == 0; }

// Cipher suite names by selector (3 has none).
constexpr const char *CIPHERS[] = {
    "Use group cipher suite", "WEP-40",      "TKIP",     nullptr,    "CCMP",     "WEP-104",
    "AES-128-CMAC",           "NO-GROUP",    "GCMP-128", "GCMP-256", "CCMP-256", "AES-128-GMAC",
    "AES-256-GMAC",           "AES-256-CMAC"};

void add_cipher(std::string &enc, const uint8_t *sel) {
    // The limit also serves as the check of the OUI: 0 means neither OUI matched, and the selector
    // is dropped. 13 is the last index of CIPHERS, so raising it without adding names would read
    // past the table. The older OUI stops at 5, WEP-104.
    size_t max = is_oui(sel, OUI_IEEE) ? 13 : is_oui(sel, OUI_MS) ? 5 : 0;
    if (max && sel[3] <= max && CIPHERS[sel[3]])
        enc_add_word(enc, CIPHERS[sel[3]]);
}

// Key-management names by selector; 1 and 2 depend on the element (RSN or WPA).
const char *akm_name(uint8_t type, bool rsn) {
    switch (type) {
    case 1:
        return rsn ? "EAP/WPA2" : "EAP/WPA";
    case 2:
        return rsn ? "PSK2" : "PSK";
    case 3:
        return "FT/EAP";
    case 4:
        return "FT/PSK";
    case 5:
        return "EAP/SHA-256";
    case 6:
        return "PSK/SHA-256";
    case 7:
        return "TDLS/TPK";
    case 8:
        return "SAE/PSK3";
    case 9:
        return "FT/SAE";
    case 11:
        return "EAP/SUITE-B";
    case 12:
        return "EAP/SUITE-B-192";
    case 14:
        return "FILS/SHA256";
    case 15:
        return "FILS/SHA384";
    case 16:
        return "FT-FILS/SHA256";
    case 17:
        return "FT-FILS/SHA384";
    case 18:
        return "OWE";
    default:
        return nullptr;
    }
}

// The security words of an RSN element, or of a WPA element after its OUI and type: version, group
// cipher, pairwise ciphers, key management, capabilities, PMKIDs, group management cipher. A list
// whose count runs past the element ends the walk there.
void security_words(const uint8_t *p, size_t len, const char *defcipher, bool rsn, std::string &enc) {
    // Too short for a version and a group cipher (2 + 4 bytes), so the element's default stands
    // in: the callers pass CCMP for RSN and TKIP for WPA. Example of a full walk: a 20-byte RSN
    // element with CCMP as group and pairwise cipher and key management 2 leaves 18, 14, 8, 2 and
    // 0 bytes after the successive steps, and adds "CCMP PSK2", since enc_add_word drops the
    // second CCMP.
    if (len < 6) {
        enc_add_word(enc, defcipher);
        return;
    }
    p += 2, len -= 2;   // version
    add_cipher(enc, p);
    p += 4, len -= 4;
    if (len < 2)
        return;
    size_t n = le16(p);
    // Compared before the loop, so no selector is read past the element. n comes from 16 bits, so
    // 2 + 4 * n is at most 262142 and cannot wrap.
    if (2 + 4 * n > len)
        return;
    for (size_t i = 0; i < n; i++)
        add_cipher(enc, p + 2 + 4 * i);
    p += 2 + 4 * n, len -= 2 + 4 * n;
    // The element may end after the pairwise list; key management then defaults to 802.1X. A
    // pairwise list that overruns the element has returned above and gets no such word.
    if (len < 2) {
        enc_add_word(enc, "IEEE 802.1X");
        return;
    }
    n = le16(p);
    if (2 + 4 * n > len)
        return;
    for (size_t i = 0; i < n; i++) {
        const uint8_t *s = p + 2 + 4 * i;
        // Both OUIs share one table of types; rsn alone decides between the two spellings of types
        // 1 and 2. Types without a name are skipped and the walk goes on.
        if (is_oui(s, OUI_IEEE) || is_oui(s, OUI_MS))
            if (const char *name = akm_name(s[3], rsn))
                enc_add_word(enc, name);
    }
    p += 2 + 4 * n, len -= 2 + 4 * n;
    if (len < 2)
        return;
    p += 2, len -= 2;   // capabilities
    if (len < 2)
        return;
    n = le16(p);
    if (2 + 16 * n > len)
        return;
    // The 16-byte PMKIDs are only stepped over, to reach the group management cipher behind them.
    // With none listed the count field still takes 2 bytes.
    p += 2 + 16 * n, len -= 2 + 16 * n;
    if (len >= 4)
        add_cipher(enc, p);
}

// The rate figure of the HT capabilities' receive MCS set: 150 Mbit/s per spatial stream when the
// highest index (other than 32) closes a full stream (7, 15, 23, 31) whose index below it is
// supported too, or when the last supported index is 32. 0 otherwise.
uint32_t ht_rate(const uint8_t *mcs) {
    // Index i is bit i % 8 of byte i / 8, so index 15 is the top bit of mcs[1]. Indexes up to 76
    // need 10 readable bytes at mcs.
    auto has = [&](int i) { return (mcs[i / 8] >> (i % 8)) & 1; };
    int highest = -1, last = -1;
    for (int i = 0; i <= 76; i++)
        if (has(i)) {
            last = i;
            if (i != 32)
                highest = i;
        }
    // Past this test highest is 7, 15, 23 or 31, so nothing above 32 is set and last is 32 exactly
    // when index 32 is supported.
    if (highest < 0 || highest % 8 != 7 || highest > 31)
        return 0;
    if (!has(highest - 1) && last != 32)
        return 0;
    // Highest index 15 means two full streams: 150 * 16 / 8 = 300.
    return uint32_t(150 * (highest + 1) / 8);
}

void copy_text(std::string &dst, const uint8_t *p, size_t n) { dst.assign(reinterpret_cast<const char *>(p), n); }

// The text of a fixed field, up to its first NUL.
std::string field_text(const uint8_t *p, size_t n) {
    // strnlen stops at n, so a field filled to its last byte without a NUL is still read within
    // bounds.
    size_t len = strnlen(reinterpret_cast<const char *>(p), n);
    return std::string(reinterpret_cast<const char *>(p), len);
}

// Takes the body of a vendor element: three bytes of OUI, one of type, then the vendor's data.
// Shorter bodies are ignored, which lets the branches below read d[3] unchecked; every later
// offset has its own length test.
void vendor_element(const uint8_t *d, size_t len, survey_record &rec) {
    if (len < 4)
        return;
    if (is_oui(d, OUI_MS)) {
        // The body after OUI and type has the same layout as an RSN element, so the same walk
        // serves both. An empty remainder yields the default TKIP.
        if (d[3] == 1)
            security_words(d + 4, len - 4, "TKIP", false, rec.enc);
        return;   // type 2 (WMM) and 4 (WPS) carry nothing for the survey
    }
    if (is_oui(d, OUI_WFA)) {
        if (d[3] == 28)
            enc_add_word(rec.enc, "OWE");
        return;
    }
    if (is_oui(d, OUI_BRCM) && d[3] == 2) {
        if (len >= 5)
            rec.numsta = d[4];
        if (len >= 7 && (d[6] & 0x80))
            rec.features = FEAT_VENDOR_BRCM;
        return;
    }
    if (is_oui(d, OUI_MTIK)) {
        if (len >= 18) {
            size_t n = d[17];
            // The name's length byte is the sender's claim: it must fit the 15 bytes that
            // encode_record has for the name and also end inside the element. Otherwise radioname
            // keeps its earlier value.
            if (n <= 15 && 18 + n <= len)
                rec.radioname = field_text(d + 18, n);
        }
        if (len >= 9 && (d[8] & 0x04))
            rec.features = FEAT_VENDOR_MTIK;
    }
}

// The channel number of a frequency in MHz (2.4, 4.9, 5, 6 and 60 GHz bands), 0 when none.
int channel_of_freq(uint32_t freq) {
    if (freq == 2484)
        return 14;
    if (freq >= 2407 && freq < 2484)
        return int(freq - 2407) / 5;
    if (freq >= 4910 && freq <= 4980)
        return int(freq - 4000) / 5;
    if (freq == 5935)
        return 2;
    if (freq >= 5000 && freq <= 5925)
        return int(freq - 5000) / 5;
    if (freq >= 5950 && freq <= 7115)
        return int(freq - 5950) / 5;
    if (freq >= 58320 && freq <= 70200)
        return int(freq - 56160) / 2160;
    return 0;
}

}   // namespace

// Appends word to the space-separated list in enc unless an equal token is there already. Whole
// tokens are compared, so "PSK2" in the list does not keep "PSK" out, as a plain substring search
// would.
void enc_add_word(std::string &enc, std::string_view word) {
    if (word.empty())
        return;
    for (size_t pos = 0; pos < enc.size();) {
        size_t end = enc.find(' ', pos);
        if (end == std::string::npos)
            end = enc.size();
        if (std::string_view(enc).substr(pos, end - pos) == word)
            return;
        pos = end + 1;
    }
    // Counts the separating space, and the limit leaves one byte for the NUL of the record's fixed
    // field. A word that does not fit is left out whole rather than cut; a shorter one may still
    // be added later.
    size_t need = enc.size() + (enc.empty() ? 0 : 1) + word.size();
    if (need > SURVEY_ENC_SIZE - 1)
        return;
    if (!enc.empty())
        enc += ' ';
    enc += word;
}

// Walks the id, length, body triples and folds what it knows into rec. Flags and words accumulate
// over elements, so rec should be fresh for each network.
void decode_ies(std::string_view ies, survey_record &rec) {
    const auto *p = reinterpret_cast<const uint8_t *>(ies.data());
    size_t left = ies.size();
    bool mesh_id = false;
    // The length byte is read only once two bytes are known to be left, and a body running past
    // the end stops the walk with the fields decoded so far kept. The breaks below leave only the
    // switch, so the loop still advances by step.
    for (size_t step; left >= 2 && p[1] <= left - 2; p += step, left -= step) {
        step = 2 + size_t(p[1]);
        const uint8_t id = p[0], len = p[1], *d = p + 2;
        switch (id) {
        case 0:   // SSID
            // A mesh ID seen earlier wins over the SSID element; one seen later overwrites it. The
            // name is thus the mesh ID in either order.
            if (len <= 32 && !mesh_id)
                copy_text(rec.ssid, d, len);
            break;
        case 1:    // supported rates
        case 50:   // extended supported rates
            // One byte per rate, so this adds up the number of rates listed. A nonzero HT figure
            // replaces the sum below.
            rec.rate += len;
            break;
        case 3:   // DS parameter set
            // Only the low byte is the channel number; the high byte holds flags that other
            // elements may have set already.
            if (len == 1)
                rec.channel = uint16_t((rec.channel & 0xff00) | d[0]);
            break;
        case 5:   // TIM
            if (len >= 4)
                rec.dtim = d[1];
            break;
        case 45: {   // HT capabilities
            // The exact length guarantees the capability word, one more byte and the MCS set that
            // ht_rate reads from d + 3.
            if (len != 26)
                break;
            rec.features |= FEAT_HT;
            uint16_t cap = le16(d);
            if (cap & 0x02) {
                rec.channel |= CHAN_40MHZ;
                enc_add_word(rec.enc, cap & 0x40 ? "HT40SGI" : "HT40");
            } else {
                enc_add_word(rec.enc, cap & 0x20 ? "HT20SGI" : "HT20");
            }
            // A zero from ht_rate leaves the rate count standing.
            if (uint32_t r = ht_rate(d + 3))
                rec.rate = r;
            break;
        }
        case 48:   // RSN
            if (len >= 2)
                security_words(d, len, "CCMP", true, rec.enc);
            break;
        case 61:   // HT operation
            if (len != 22)
                break;
            rec.channel |= CHAN_HT_OPER;
            rec.features |= FEAT_HT;
            if (d[1] & 0x03)
                rec.features |= FEAT_HT_SECONDARY;
            break;
        case 114:   // mesh ID
            if (len > 32)
                break;
            copy_text(rec.ssid, d, len);
            mesh_id = true;
            rec.features |= FEAT_MESH;
            break;
        case 133:   // vendor access-point name: the name at 10, the station count at 26
            // The two tests are separate, so an element of 25 to 27 bytes still gives the name
            // without the station count.
            if (len >= 25)
                rec.radioname = field_text(d + 10, 15);
            if (len >= 28)
                rec.numsta = int16_t(le16(d + 26));
            break;
        case 191: {   // VHT capabilities
            if (len < 12)
                break;
            rec.features |= FEAT_VHT;
            uint32_t cap = le32(d);
            // Bits 2 and 3 give the supported widths beyond 80 MHz. The short guard interval has
            // its own bit per width: 0x20 for 80 MHz, 0x40 for 160 MHz.
            switch ((cap >> 2) & 3) {
            case 0:
                enc_add_word(rec.enc, cap & 0x20 ? "VHT80SGI" : "VHT80");
                break;
            case 1:
                enc_add_word(rec.enc, cap & 0x40 ? "VHT160SGI" : "VHT160");
                rec.channel |= CHAN_HT_OPER | CHAN_160MHZ;
                break;
            case 2:
                enc_add_word(rec.enc, "VHT160");
                enc_add_word(rec.enc, "VHT80+80");
                rec.channel |= CHAN_HT_OPER | CHAN_80P80MHZ;
                break;
            default:
                break;   // reserved
            }
            break;
        }
        case 192:   // VHT operation
            if (len < 5)
                break;
            rec.channel |= CHAN_HT_OPER;
            if (d[0] == 1)
                rec.channel |= CHAN_160MHZ;
            else if (d[0] == 2 || d[0] == 3)
                rec.channel |= CHAN_80P80MHZ;
            rec.features |= FEAT_VHT;
            break;
        case 221:
            vendor_element(d, len, rec);
            break;
        case 255:   // extension: 35 is HE capabilities
            if (len >= 21 && len <= 54 && d[0] == 35)
                rec.features |= FEAT_HE;
            break;
        default:
            break;
        }
    }
}

// Turns scan results into records in scan order, stopping at the file's capacity. Entries without
// a BSSID are skipped and use up no slot.
std::vector<survey_record> decode_survey(const std::vector<scan_bss> &scan, const survey_map &survey) {
    std::vector<survey_record> out;
    for (const scan_bss &b : scan) {
        if (out.size() >= SURVEY_RECORDS)
            break;
        if (!b.has_bssid)
            continue;
        survey_record rec;
        rec.bssid = fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", b.bssid[0], b.bssid[1], b.bssid[2],
                                b.bssid[3], b.bssid[4], b.bssid[5]);
        rec.frequency = uint16_t(b.frequency);
        rec.beacon_interval = b.beacon_interval;
        rec.capability = b.capability;
        // Hundredths of a dBm to whole dBm, truncated toward zero: -6550 becomes -65.
        rec.rssi = int16_t(b.signal_mbm / 100);
        // The beacon's elements are used only when the other set is empty; the two are not merged.
        decode_ies(b.ies.empty() ? b.beacon_ies : b.ies, rec);
        auto s = survey.find(b.frequency);
        // A frequency without survey data gets a default-constructed entry, so the network is
        // still listed.
        channel_survey cs = s == survey.end() ? channel_survey{} : s->second;
        rec.noise = int16_t(cs.noise);
        rec.active = cs.active;
        rec.busy = cs.busy;
        // 5 and 6 GHz networks send no DS parameter set: their channel number comes from the
        // frequency even when an operation element has set bits of the word already
        if ((rec.channel & 0xff) == 0)
            rec.channel = uint16_t((rec.channel & 0xff00) | (channel_of_freq(b.frequency) & 0xff));
        out.push_back(std::move(rec));
    }
    return out;
}

// Decodes a buffer of back-to-back entries: a fixed header, the SSID, then the information
// elements. The entry's own length, not the sum of its parts, leads to the next one. Header fields
// are read up to offset 39, so LEGACY_SCAN_HEADER must be at least 40.
std::vector<survey_record> decode_legacy_scan(std::string_view buf) {
    std::vector<survey_record> out;
    const auto *p = reinterpret_cast<const uint8_t *>(buf.data());
    size_t left = buf.size();
    while (left >= LEGACY_SCAN_HEADER && out.size() < SURVEY_RECORDS) {
        size_t len = le16(p), ssid_len = p[16], ie_len = le16(p + 18);
        // The lower bound also guarantees progress, since a length of 0 would loop on the same
        // entry. Any inconsistent length ends the decoding, because the start of the next entry is
        // no longer known; the records before it are returned.
        if (len < LEGACY_SCAN_HEADER || len > left || LEGACY_SCAN_HEADER + ssid_len + ie_len > len)
            break;
        survey_record r;
        // Clipped to 32 for the record, while the elements below are located with the full
        // ssid_len.
        copy_text(r.ssid, p + LEGACY_SCAN_HEADER, std::min<size_t>(ssid_len, 32));
        r.bssid = fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", p[10], p[11], p[12], p[13], p[14], p[15]);
        r.frequency = le16(p + 2);
        r.channel = uint16_t(channel_of_freq(r.frequency) & 0xff);
        int noise = int8_t(p[4]);
        r.noise = int16_t(noise ? noise : -95);
        // Signal is given relative to the noise floor, so noise must be settled first. A noise
        // byte of 0 with p[5] = 40 gives -95 and -55.
        r.rssi = int16_t(r.noise + p[5]);
        r.beacon_interval = le16(p + 6);
        r.capability = le16(p + 8);
        r.rate = le32(p + 20);
        r.active = uint64_t(le32(p + 24)) | uint64_t(le32(p + 28)) << 32;
        r.busy = uint64_t(le32(p + 32)) | uint64_t(le32(p + 36)) << 32;
        const uint8_t *ie = p + LEGACY_SCAN_HEADER + ssid_len;
        // Both updates read ie[1] of the current element, so n must be reduced before ie moves on.
        for (size_t n = ie_len; n >= 2 && ie[1] <= n - 2; n -= 2 + size_t(ie[1]), ie += 2 + size_t(ie[1])) {
            const uint8_t *d = ie + 2;
            if (ie[0] == 48)
                enc_add_word(r.enc, "WPA2");
            else if (ie[0] == 221 && ie[1] >= 4) {
                if (is_oui(d, OUI_MS) && d[3] == 1)
                    enc_add_word(r.enc, "WPA");
                else if (is_oui(d, OUI_IEEE) && d[3] == 1)
                    enc_add_word(r.enc, "WPA2");
                else if (is_oui(d, OUI_MS) && d[3] == 2)
                    enc_add_word(r.enc, "WME");
                else if (d[0] == 0x00 && d[1] == 0x03 && d[2] == 0x7f && d[3] == 1)
                    enc_add_word(r.enc, "ATH");
                else if (is_oui(d, OUI_MTIK) && d[3] == 0)
                    enc_add_word(r.enc, "MTIK");
            }
        }
        out.push_back(std::move(r));
        p += len, left -= len;
    }
    return out;
}

namespace {

void put16(uint8_t *p, uint16_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8); }
void put32(uint8_t *p, uint32_t v) { put16(p, uint16_t(v)), put16(p + 2, uint16_t(v >> 16)); }
void put64(uint8_t *p, uint64_t v) { put32(p, uint32_t(v)), put32(p + 4, uint32_t(v >> 32)); }
uint64_t le64(const uint8_t *p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }
// Copies at most size - 1 bytes (size when terminated is false) into a NUL-padded field.
void put_text(uint8_t *p, size_t size, const std::string &s, bool terminated = true) {
    // Clearing first supplies both the padding and the terminator, since the copy stops one byte
    // short of a terminated field.
    std::memset(p, 0, size);
    std::memcpy(p, s.data(), std::min(s.size(), terminated ? size - 1 : size));
}

}   // namespace

// Lays a record out at fixed offsets, integers little-endian; decode_record must mirror any change
// here. Signed values pass through uint16_t and keep their bits: a noise of -95 is 0xffa1, stored
// as a1 ff.
void encode_record(const survey_record &r, uint8_t out[SURVEY_RECORD_SIZE]) {
    // Zeroes the gaps between fields too, such as byte 51 and bytes 201 to 207, so equal records
    // give equal bytes.
    std::memset(out, 0, SURVEY_RECORD_SIZE);
    put_text(out + 0, 33, r.ssid);
    put_text(out + 33, 18, r.bssid);
    put16(out + 52, r.channel);
    put16(out + 54, r.frequency);
    put16(out + 56, uint16_t(r.rssi));
    put16(out + 58, uint16_t(r.noise));
    put16(out + 60, r.beacon_interval);
    put16(out + 62, r.capability);
    put16(out + 64, r.features);
    put_text(out + 66, SURVEY_ENC_SIZE, r.enc);
    put32(out + 196, r.rate);
    out[200] = r.dtim;
    put64(out + 208, r.active);
    put64(out + 216, r.busy);
    put16(out + 224, uint16_t(r.numsta));
    // The name may fill all 15 bytes with no NUL, which is why decode_record reads it with a
    // bounded length.
    put_text(out + 226, 15, r.radioname, false);
}

// Text fields end at their first NUL, so an SSID made of NUL bytes comes back empty and is shown
// as hidden by survey_debug_line.
survey_record decode_record(const uint8_t in[SURVEY_RECORD_SIZE]) {
    survey_record r;
    r.ssid = field_text(in, 33);
    r.bssid = field_text(in + 33, 18);
    r.channel = le16(in + 52);
    r.frequency = le16(in + 54);
    r.rssi = int16_t(le16(in + 56));
    r.noise = int16_t(le16(in + 58));
    r.beacon_interval = le16(in + 60);
    r.capability = le16(in + 62);
    r.features = le16(in + 64);
    r.enc = field_text(in + 66, SURVEY_ENC_SIZE);
    r.rate = le32(in + 196);
    r.dtim = in[200];
    r.active = le64(in + 208);
    r.busy = le64(in + 216);
    r.numsta = int16_t(le16(in + 224));
    r.radioname = field_text(in + 226, 15);
    return r;
}

// The image has the same size however many networks were found: unused slots hold a default record
// and records beyond SURVEY_RECORDS are ignored.
std::string survey_file_image(const std::vector<survey_record> &records) {
    std::string img(SURVEY_FILE_SIZE, '\0');
    survey_record empty;
    for (size_t i = 0; i < SURVEY_RECORDS; i++)
        encode_record(i < records.size() ? records[i] : empty,
                      reinterpret_cast<uint8_t *>(img.data() + i * SURVEY_RECORD_SIZE));
    return img;
}

int write_survey_file(const std::string &path, const std::vector<survey_record> &records) {
    return replace_file(path, survey_file_image(records), false) ? 0 : -1;
}

std::string survey_debug_line(int i, const survey_record &r, bool legacy) {
    unsigned long long quality = 0;
    // Share of the active time that was not busy: busy 50 of active 200 gives 100 - 25 = 75. Zero
    // active time, which would divide by zero, or busy above active leaves 0.
    if (r.active && r.busy <= r.active)
        quality = 100 - r.busy * 100 / r.active;
    std::string ssid = r.ssid.empty() ? "hidden" : r.ssid;
    for (char &c : ssid)   // the name is the neighbour's: no control bytes on the terminal
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    // The low byte is the channel number; the longer form also prints the whole word with its flag
    // bits.
    std::string chan = legacy ? fmt::format("channel[{:2d}]", r.channel & 0xff)
                              : fmt::format("channel[{:2d}/{:4d}]", r.channel & 0xff, r.channel);
    std::string numsta = legacy ? std::string() : fmt::format(" numsta[{}]", r.numsta);
    return fmt::format("[{:2d}] SSID[{:>20}] BSSID[{}] {} frequency[{:4d}]{} rssi[{}] noise[{}] active[{}] "
                       "busy[{}] quality[{}] beacon[{}] cap[{:x}] dtim[{}] rate[{}] enc[{}]\n",
                       i, ssid, r.bssid, chan, r.frequency, numsta, r.rssi, r.noise, r.active, r.busy, quality,
                       r.beacon_interval, r.capability, r.dtim, r.rate, r.enc);
}

void print_survey_file(const std::string &path, bool legacy) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    uint8_t buf[SURVEY_RECORD_SIZE];
    for (int i = 0; i < int(SURVEY_RECORDS); i++) {
        // A short read, at the end of the file or in a truncated one, ends the listing before a
        // partly filled buffer is decoded.
        if (read(fd, buf, sizeof buf) != ssize_t(sizeof buf))
            break;
        survey_record r = decode_record(buf);
        // Unused slots follow the real records, so the first zero frequency marks the end of the
        // list.
        if (r.frequency == 0)
            break;
        fputs(survey_debug_line(i, r, legacy).c_str(), stderr);
    }
    close(fd);
}
