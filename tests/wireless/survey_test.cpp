// The site survey decoder: hand-built scan results to records, the file's layout, and malformed
// elements (run under the sanitizer build too).
#include "survey_ies.h"
#include "wireless/survey.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace survey_ies;

struct network_case {
    const char *name;
    scan_bss in;
    const char *ssid;
    // The channel number sits in the low byte, with the CHAN_ width flags combined above it.
    uint16_t channel;
    uint16_t features;
    const char *enc;
    uint32_t rate;
    // -1 stands for no station count announced, which keeps it distinct from a count of zero.
    int numsta = -1;
    const char *radioname = "";
};

// An RSN element that ends after its pairwise list.
std::string rsn_without_akm() {
    bytes b = rsn_body(4, {4}, {});
    // With no key management suites the body ends in a two-byte zero count and two bytes of
    // capabilities. Cutting those four takes it from 16 bytes to 12, ending on the pairwise suite.
    b.resize(b.size() - 4);
    return ie(48, b);
}

// The cases are decoded together as one scan and then read back from the written file, so a field
// has to survive both the decoder and the record encoding to pass.
TEST(SiteSurvey, NetworksDecodeFieldByField) {
    // The number given to bss must be the case's position counted from 1, since the checks derive
    // the BSSID from it. Expected HT rates grow by 150 for each full group of eight MCS indexes: 7
    // gives 150, 15 gives 300, 23 gives 450 and 31 gives 600. The extended rates element adds its
    // four entries, hence 304. On 6 GHz the channel is (frequency - 5950) / 5, so 6135 is channel
    // 37, while 5935 is the special case, channel 2.
    const network_case cases[] = {
        {"open", bss(1, 2412, ie(0, "cafe") + rates() + ds(1) + tim(2)), "cafe", 1, 0, "", 8},
        {"wpa2 psk", bss(2, 2437, ie(0, "home") + rates() + ds(6) + rsn(4, {4}, {2})), "home", 6, 0, "CCMP PSK2", 8},
        {"wpa2+wpa3 with pmf", bss(3, 2462, ie(0, "mixed") + ds(11) + rsn(4, {4}, {2, 8}, 6)), "mixed", 11, 0,
         "CCMP PSK2 SAE/PSK3 AES-128-CMAC", 0},
        {"wpa1 tkip and enterprise", bss(4, 2412, ie(0, "old") + ds(1) + wpa(2, {2}, {1})), "old", 1, 0, "TKIP EAP/WPA",
         0},
        {"rsn without key management", bss(5, 2412, ie(0, "x") + ds(1) + rsn_without_akm()), "x", 1, 0,
         "CCMP IEEE 802.1X", 0},
        {"short rsn gives the default", bss(6, 2412, ie(0, "y") + ds(1) + ie(48, bytes{1, 0, 0, 0x0f})), "y", 1, 0,
         "CCMP", 0},
        // 2x2 HT40 with short GI, 300 plus the extended rates element that follows
        {"ht40", bss(7, 2437, ie(0, "n") + ds(6) + ht_cap(0x006e, 15) + ht_op(6, 1) + ext_rates()), "n",
         uint16_t(6 | CHAN_40MHZ | CHAN_HT_OPER), FEAT_HT | FEAT_HT_SECONDARY, "HT40SGI", 304},
        {"ht20 single stream", bss(8, 2412, ie(0, "h") + ds(1) + ht_cap(0x0020, 7)), "h", 1, FEAT_HT, "HT20SGI", 150},
        {"ht with mcs 32 last", bss(9, 2412, ie(0, "m") + ds(1) + ht_cap(0x0002, 23, true)), "m",
         uint16_t(1 | CHAN_40MHZ), FEAT_HT, "HT40", 450},
        // a 5 GHz network has no DS element: the channel number comes from the frequency
        {"vht80", bss(10, 5180, ie(0, "ac") + ht_cap(0x006e, 31) + ht_op(36, 1) + vht_cap(0x20) + vht_op(1)), "ac",
         uint16_t(36 | CHAN_40MHZ | CHAN_HT_OPER | CHAN_160MHZ), FEAT_HT | FEAT_HT_SECONDARY | FEAT_VHT,
         "HT40SGI VHT80SGI", 600},
        {"vht160", bss(11, 5500, ie(0, "w") + vht_cap(0x44)), "w", uint16_t(100 | CHAN_HT_OPER | CHAN_160MHZ), FEAT_VHT,
         "VHT160SGI", 0},
        {"vht80+80", bss(12, 5745, ie(0, "v") + vht_cap(0x08) + vht_op(3)), "v",
         uint16_t(149 | CHAN_HT_OPER | CHAN_80P80MHZ), FEAT_VHT, "VHT160 VHT80+80", 0},
        {"he on 6 GHz", bss(13, 6135, ie(0, "ax") + he_cap() + rsn(4, {4}, {8}, 6)), "ax", 37, FEAT_HE,
         "CCMP SAE/PSK3 AES-128-CMAC", 0},
        {"6 GHz channel 2", bss(14, 5935, ie(0, "six")), "six", 2, 0, "", 0},
        {"mesh id wins over the ssid", bss(15, 2412, ie(0, "") + ie(114, "meshnet") + ds(1) + ie(0, "late")), "meshnet",
         1, FEAT_MESH, "", 0},
        {"hidden", bss(16, 2412, ie(0, "") + ds(1) + rsn(4, {4}, {2})), "", 1, 0, "CCMP PSK2", 0},
        {"owe", bss(17, 2412, ie(0, "o") + ds(1) + vendor({0x50, 0x6f, 0x9a, 28}) + rsn(4, {4}, {18})), "o", 1, 0,
         "OWE CCMP", 0},
        {"broadcom station count and flag",
         bss(18, 2412, ie(0, "b") + ds(1) + ht_cap(0, 7) + vendor({0x00, 0x10, 0x18, 0x02}, bytes{9, 0, 0x80})), "b", 1,
         FEAT_VENDOR_BRCM, "HT20", 150, 9},
        {"mikrotik name and flag",
         bss(
             19, 2412,
             ie(0, "t") + ds(1) +
                 [] {
                     // The payload starts at data byte 4, after the OUI and type, so p[4] is data
                     // byte 8 and p[13] is data byte 17. The name's characters follow from data
                     // byte 18.
                     bytes p(14, 0);
                     p[4] = 0x04;   // data byte 8
                     p[13] = 5;     // data byte 17: the name's length
                     for (char c : std::string("tower"))
                         p.push_back(uint8_t(c));
                     return vendor({0x00, 0x0c, 0x42, 0x00}, p);
                 }()),
         "t", 1, FEAT_VENDOR_MTIK, "", 0, -1, "tower"},
        {"access point name element",
         bss(
             20, 2412,
             ie(0, "c") + ds(1) +
                 [] {
                     bytes d(28, 0);
                     // The eight characters are copied without a NUL; the zeros already in the
                     // buffer end the name. Byte 26 holds the station count expected as 12.
                     std::memcpy(d.data() + 10, "lobby-ap", 8);
                     d[26] = 12;
                     return ie(133, d);
                 }()),
         "c", 1, 0, "", 0, 12, "lobby-ap"},
    };
    std::vector<scan_bss> scan;
    for (const network_case &c : cases)
        scan.push_back(c.in);
    survey_map survey;
    // Only 2412 MHz gets survey data, so that cases on this frequency show its noise of -91 and
    // cases on the others show the fallback of -95.
    survey[2412] = {-91, 1000, 250};
    std::vector<survey_record> recs = decode_survey(scan, survey);
    // The checks below find a record by its case's index, so a dropped or extra network has to
    // stop the test here.
    ASSERT_EQ(recs.size(), std::size(cases));

    // through the file: what the web interface reads
    char dir[] = "/tmp/survey-test.XXXXXX";
    // mkdtemp writes the generated name over the X's, so dir has to be a writable array and not a
    // pointer to a literal.
    ASSERT_TRUE(mkdtemp(dir));
    std::string path = std::string(dir) + "/site_survey";
    ASSERT_EQ(write_survey_file(path, recs), 0);
    std::string img;
    FILE *f = fopen(path.c_str(), "rb");
    ASSERT_TRUE(f);
    // One byte more than the expected size is requested, so that a file that is too long reads as
    // SURVEY_FILE_SIZE + 1 and fails the size check instead of being cut to fit.
    img.resize(SURVEY_FILE_SIZE + 1);
    img.resize(fread(img.data(), 1, img.size(), f));
    fclose(f);
    ASSERT_EQ(img.size(), SURVEY_FILE_SIZE);
    for (size_t i = 0; i < std::size(cases); i++) {
        const network_case &c = cases[i];
        // Records have a fixed size and keep the scan's order, so case i starts at i *
        // SURVEY_RECORD_SIZE.
        survey_record r = decode_record(reinterpret_cast<const uint8_t *>(img.data() + i * SURVEY_RECORD_SIZE));
        SCOPED_TRACE(c.name);
        EXPECT_EQ(r.ssid, c.ssid);
        // The byte is hexadecimal: the tenth case, at index 9, ends in 0a.
        EXPECT_EQ(r.bssid, fmt::format("02:aa:bb:cc:dd:{:02x}", i + 1));
        EXPECT_EQ(r.channel, c.channel);
        EXPECT_EQ(r.frequency, c.in.frequency);
        EXPECT_EQ(r.features, c.features);
        EXPECT_EQ(r.enc, c.enc);
        EXPECT_EQ(r.rate, c.rate);
        EXPECT_EQ(r.numsta, c.numsta);
        EXPECT_EQ(r.radioname, c.radioname);
        // bss sets -4250 mBm, which is -42.5 dBm; the expected value has the fraction dropped
        // toward zero.
        EXPECT_EQ(r.rssi, -42);
        EXPECT_EQ(r.noise, c.in.frequency == 2412 ? -91 : -95);
    }
    // the end of the list, and an empty record's station count
    survey_record end =
        decode_record(reinterpret_cast<const uint8_t *>(img.data() + std::size(cases) * SURVEY_RECORD_SIZE));
    EXPECT_EQ(end.frequency, 0);
    EXPECT_EQ(end.numsta, -1);
    // The file goes first because rmdir removes only an empty directory.
    unlink(path.c_str());
    rmdir(dir);
}

// The raw bytes are checked without decode_record, because a mistake made alike in encoder and
// decoder would cancel out in a round trip.
TEST(SiteSurvey, RecordLayoutIsLittleEndianAtFixedOffsets) {
    survey_record r;
    r.ssid = std::string(40, 'S');   // longer than the field: cut to 32 with its NUL
    r.bssid = "02:aa:bb:cc:dd:01";
    // The two bytes of 0x2106 differ, so a swapped byte order would show.
    r.channel = 0x2106, r.frequency = 2437, r.rssi = -42, r.noise = -95, r.beacon_interval = 100;
    r.capability = 0x0431, r.features = 0x42, r.enc = "CCMP PSK2", r.rate = 300, r.dtim = 3;
    // Each byte of active has its own value: 0x08 at offset 208 and 0x01 at offset 215 prove that
    // the lowest byte comes first.
    r.active = 0x0102030405060708ULL, r.busy = 7, r.numsta = -1, r.radioname = "fifteen-chars!!";
    uint8_t b[SURVEY_RECORD_SIZE];
    encode_record(r, b);
    // The bytes are promoted to int, so the result is never negative. Signed fields need the
    // int16_t cast: -42 is stored as d6 ff, which reads as 65494 without it.
    auto u16 = [&](int o) { return b[o] | b[o + 1] << 8; };
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b)), std::string(32, 'S'));
    // The SSID field takes 33 bytes, 32 characters and a NUL, which puts the BSSID at offset 33.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b + 33)), "02:aa:bb:cc:dd:01");
    EXPECT_EQ(u16(52), 0x2106);
    EXPECT_EQ(u16(54), 2437);
    EXPECT_EQ(int16_t(u16(56)), -42);
    EXPECT_EQ(int16_t(u16(58)), -95);
    EXPECT_EQ(u16(60), 100);
    EXPECT_EQ(u16(62), 0x0431);
    EXPECT_EQ(u16(64), 0x42);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b + 66)), "CCMP PSK2");
    EXPECT_EQ(u16(196), 300);
    EXPECT_EQ(b[200], 3);
    EXPECT_EQ(b[208], 0x08);
    EXPECT_EQ(b[215], 0x01);
    EXPECT_EQ(b[216], 7);
    // A station count of -1 becomes 0xffff in its 16 bits.
    EXPECT_EQ(u16(224), 0xffff);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b + 226), 15), "fifteen-chars!!");
    // Fifteen characters from offset 226 end at 240, so this is the NUL that closes a full name
    // field.
    EXPECT_EQ(b[241], 0);
}

TEST(SiteSurvey, OnlyTheFirst256NetworksAndNoneWithoutBssid) {
    std::vector<scan_bss> scan;
    scan_bss nobssid = bss(0, 2412, ie(0, "ghost"));
    nobssid.has_bssid = false;
    // The entry without a BSSID goes in first: if it took up a record, the front would be "ghost"
    // and the back "net254".
    scan.push_back(nobssid);
    // The last BSSID byte wraps after 255, so net256 repeats the address of net0. Records are
    // expected for net0 to net255, and the remaining 44 networks are left out.
    for (int i = 0; i < 300; i++)
        scan.push_back(bss(uint8_t(i), 2412, ie(0, fmt::format("net{}", i))));
    std::vector<survey_record> recs = decode_survey(scan, {});
    ASSERT_EQ(recs.size(), SURVEY_RECORDS);
    EXPECT_EQ(recs.front().ssid, "net0");
    EXPECT_EQ(recs.back().ssid, "net255");
    // the beacon's own elements are used only when the probe response brought none
    scan_bss b = bss(1, 2412, "");
    // The same network is decoded twice, first with beacon elements alone and then with both sets
    // present.
    b.beacon_ies = ie(0, "beacon");
    EXPECT_EQ(decode_survey({b}, {}).at(0).ssid, "beacon");
    b.ies = ie(0, "probe");
    EXPECT_EQ(decode_survey({b}, {}).at(0).ssid, "probe");
}

TEST(SiteSurvey, WordListNeverOverflowsItsField) {
    std::string ies = ie(0, "many");
    // many elements, each adding new words: the list stops at 127 bytes, whole words only
    for (int i = 0; i < 20; i++)
        ies +=
            rsn(unsigned(i % 14), {1, 2, 4, 5, 8, 9, 10}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 14, 15, 16, 17, 18}, 13);
    survey_record r;
    decode_ies(ies, r);
    EXPECT_LE(r.enc.size(), SURVEY_ENC_SIZE - 1);
    // A trailing space would mean that a separator was added for a word that did not fit.
    EXPECT_NE(r.enc.back(), ' ');
    std::string enc = "PSK2";
    enc_add_word(enc, "PSK");   // a word that is a prefix of one present is still a new word
    // An exact repeat leaves the list as it was.
    enc_add_word(enc, "PSK2");
    EXPECT_EQ(enc, "PSK2 PSK");
}

// Every prefix of a full element set and random corruptions of it: no read outside the buffer (the
// sanitizer build reports one), and the fields stay within their sizes.
TEST(SiteSurvey, MalformedAndTruncatedElements) {
    // The seed holds many kinds of element, so cuts and edits land in headers as well as in
    // bodies.
    std::string full = full_ies("fuzzed network");
    auto check = [](const std::string &ies) {
        // a copy of exactly the element bytes, so that a read past them leaves the allocation
        std::vector<char> buf(ies.begin(), ies.end());
        survey_record r;
        // The view has no NUL after it, so code that relied on a terminator would read past the
        // allocation.
        decode_ies(std::string_view(buf.data(), buf.size()), r);
        EXPECT_LE(r.ssid.size(), 32u);
        EXPECT_LE(r.enc.size(), SURVEY_ENC_SIZE - 1);
        EXPECT_LE(r.radioname.size(), 15u);
        uint8_t out[SURVEY_RECORD_SIZE];
        // Encoding is part of the check: out has exactly one record's size, so a string copied
        // beyond its field at the end of the record would leave the array.
        encode_record(r, out);
    };
    // Both ends are included: n of 0 is an empty input and n of full.size() is the intact set.
    for (size_t n = 0; n <= full.size(); n++)
        check(full.substr(0, n));
    // The fixed seed makes the generator give the same sequence on each run, so a failing input
    // can be reproduced.
    std::mt19937 rng(17);
    for (int i = 0; i < 20000; i++) {
        std::string s = full;
        // Between one and eight edits are applied on top of each other.
        int edits = 1 + int(rng() % 8);
        for (int e = 0; e < edits; e++) {
            switch (rng() % 4) {
            case 0:
                s[rng() % s.size()] = char(rng());
                break;   // any byte
            case 1:
                s[rng() % s.size()] = char(rng() % 0x100 ? 0xff : 0);
                break;   // extreme lengths
            case 2:
                // The new length can be anything from 0 to the current size, so this edit may
                // empty the string.
                s.resize(rng() % (s.size() + 1));
                break;   // truncation
            default:
                // An inserted byte shifts what follows it, so later bytes are taken for IDs and
                // lengths they were not written as. The position may also be the very end.
                s.insert(rng() % (s.size() + 1), 1, char(rng()));
                break;
            }
            // An empty string would make the next edit compute a remainder by zero, so editing
            // starts again from the full set.
            if (s.empty())
                s = full;
        }
        check(s);
    }
    // Unlike the edited copies, these inputs of 0 to 599 random bytes do not start from
    // well-formed elements.
    for (int i = 0; i < 2000; i++) {   // noise
        std::string s(rng() % 600, '\0');
        for (char &c : s)
            c = char(rng());
        check(s);
    }
}

TEST(SiteSurvey, LegacyDriverRecords) {
    // Builds one record: a fixed header, the SSID, the elements, then padding. The SSID and
    // element lengths are stored in the header, and multi-byte numbers go low byte first.
    auto record = [](uint16_t freq, int8_t noise, uint8_t rssi, const std::string &ssid, const std::string &ies) {
        std::string r(LEGACY_SCAN_HEADER, '\0');
        size_t len = LEGACY_SCAN_HEADER + ssid.size() + ies.size();
        // Rounds up to a multiple of four: 61 becomes 64, and 64 stays. The stored length includes
        // this padding, so records can be laid end to end.
        len = (len + 3) & ~size_t(3);
        r[0] = char(len), r[1] = char(len >> 8), r[2] = char(freq), r[3] = char(freq >> 8);
        r[4] = char(noise), r[5] = char(rssi), r[6] = 100, r[8] = 0x31, r[9] = 0x04;
        const char mac[] = "\x00\x11\x22\x33\x44\x55";
        // The address begins with a zero byte, so its length must be given; taken as a C string it
        // would be empty.
        r.replace(10, 6, mac, 6);
        // Bytes 20, 24 and 32 are the rate of 54, the active time of 10 and the busy time of 4
        // expected below.
        r[16] = char(ssid.size()), r[18] = char(ies.size()), r[20] = 54, r[24] = 10, r[32] = 4;
        r += ssid + ies;
        r.resize(len, '\0');
        return r;
    };
    // The first record gives a noise of 0 to bring out the default of -95, and the second supplies
    // its own.
    std::string buf = record(2437, 0, 40, "legacy",
                             rsn(4, {4}, {2}) + vendor({0x00, 0x50, 0xf2, 0x02}) + vendor({0x00, 0x03, 0x7f, 0x01}) +
                                 vendor({0x00, 0x0c, 0x42, 0x00})) +
                      record(5180, -90, 20, "five", vendor({0x00, 0x50, 0xf2, 0x01}, bytes{1, 0}));
    std::vector<survey_record> recs = decode_legacy_scan(buf);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].ssid, "legacy");
    EXPECT_EQ(recs[0].bssid, "00:11:22:33:44:55");
    EXPECT_EQ(recs[0].channel, 6);
    EXPECT_EQ(recs[0].noise, -95);
    // The driver's rssi counts up from the noise floor: -95 + 40 is -55 here, and -90 + 20 is -70
    // in the second record.
    EXPECT_EQ(recs[0].rssi, -55);
    // Legacy records get one word per recognised element, in element order, instead of the cipher
    // and key management words of decode_survey.
    EXPECT_EQ(recs[0].enc, "WPA2 WME ATH MTIK");
    EXPECT_EQ(recs[0].rate, 54u);
    EXPECT_EQ(recs[0].active, 10u);
    EXPECT_EQ(recs[0].busy, 4u);
    EXPECT_EQ(recs[1].channel, 36);
    EXPECT_EQ(recs[1].rssi, -70);
    EXPECT_EQ(recs[1].enc, "WPA");
    // With the last argument true the channel is printed alone, without the raw value that follows
    // the slash in the other form.
    EXPECT_NE(survey_debug_line(0, recs[0], true).find("channel[ 6] frequency[2437] rssi[-55]"), std::string::npos);
    // a record whose lengths run past the buffer ends the walk; every truncation is safe
    for (size_t n = 0; n < buf.size(); n++) {
        // The copy holds exactly n bytes, so that under the sanitizer a read beyond the cut is
        // reported and does not land in the rest of buf.
        std::vector<char> cut(buf.begin(), buf.begin() + long(n));
        EXPECT_LE(decode_legacy_scan(std::string_view(cut.data(), cut.size())).size(), 2u);
    }
}

TEST(SiteSurvey, DebugLine) {
    survey_record r;
    // The channel prints as 6/4102: the number from the low byte, then the whole field, 0x1006, in
    // decimal.
    r.bssid = "02:aa:bb:cc:dd:01", r.channel = 0x1006, r.frequency = 2437, r.numsta = 3, r.rssi = -40;
    r.noise = -95, r.active = 200, r.busy = 50, r.beacon_interval = 100, r.capability = 0x431, r.dtim = 1;
    r.rate = 300, r.enc = "CCMP PSK2";
    // The empty SSID is shown as "hidden". Quality is the share of active time that was not busy:
    // (200 - 50) * 100 / 200 is 75. The capability is printed in hexadecimal.
    EXPECT_EQ(survey_debug_line(4, r, false),
              "[ 4] SSID[              hidden] BSSID[02:aa:bb:cc:dd:01] channel[ 6/4102] frequency[2437] numsta[3] "
              "rssi[-40] noise[-95] active[200] busy[50] quality[75] beacon[100] cap[431] dtim[1] rate[300] "
              "enc[CCMP PSK2]\n");
    // A control character in a network's name must not break the one-line format, so the newline
    // is shown as a question mark, with the name still padded to 20 columns.
    r.ssid = "a\nb";
    EXPECT_NE(survey_debug_line(4, r, false).find("SSID[                 a?b]"), std::string::npos);
}

}   // namespace
