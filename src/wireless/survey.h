// Site survey: the networks a scan found, decoded into the fixed records of /tmp/site_survey that the
// web interface reads.
//
// The decoder is a pure function from scan results to records, so it runs without a radio; the
// nl80211 and legacy-driver readers (survey_nl80211.cpp, legacy.cpp) only fill its input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char *SITE_SURVEY_FILE = "/tmp/site_survey";
inline constexpr size_t SURVEY_RECORDS = 256;
inline constexpr size_t SURVEY_RECORD_SIZE = 248;
inline constexpr size_t SURVEY_FILE_SIZE = SURVEY_RECORDS * SURVEY_RECORD_SIZE;
inline constexpr size_t SURVEY_ENC_SIZE = 128;   // the word list, NUL included

// Bits of the channel word (its low byte is the channel number).
inline constexpr uint16_t CHAN_HT_OPER = 0x1000;   // an HT or VHT operation element was seen
inline constexpr uint16_t CHAN_40MHZ = 0x2000;     // the network supports 40 MHz
inline constexpr uint16_t CHAN_160MHZ = 0x0100;    // with CHAN_HT_OPER
inline constexpr uint16_t CHAN_80P80MHZ = 0x0200;
// Feature flags.
inline constexpr uint16_t FEAT_MESH = 0x01, FEAT_HT = 0x02, FEAT_VHT = 0x04, FEAT_HT_SECONDARY = 0x08,
                          FEAT_VENDOR_BRCM = 0x10, FEAT_VENDOR_MTIK = 0x20, FEAT_HE = 0x40;

// One record of the survey file, field by field.
struct survey_record {
    std::string ssid;    // up to 32 bytes (the mesh ID for a mesh point)
    std::string bssid;   // "aa:bb:cc:dd:ee:ff"
    uint16_t channel = 0;
    uint16_t frequency = 0;
    int16_t rssi = 0;
    int16_t noise = 0;
    uint16_t beacon_interval = 0;
    uint16_t capability = 0;
    uint16_t features = 0;
    std::string enc;   // blank-separated words, at most SURVEY_ENC_SIZE - 1 bytes
    uint32_t rate = 0;
    uint8_t dtim = 0;
    uint64_t active = 0;
    uint64_t busy = 0;
    int16_t numsta = -1;
    std::string radioname;   // up to 15 bytes
};

// What a scan reports of one network.
struct scan_bss {
    bool has_bssid = true;
    uint8_t bssid[6] = {};
    uint32_t frequency = 0;
    uint16_t beacon_interval = 0;
    uint16_t capability = 0;
    int32_t signal_mbm = 0;   // signal in 1/100 dBm
    std::string ies;          // the probe-response or beacon elements
    std::string beacon_ies;   // the beacon's own, used only when ies is empty
};

// The channel survey of one frequency.
struct channel_survey {
    int noise = -95;
    uint64_t active = 0;
    uint64_t busy = 0;
};
using survey_map = std::map<uint32_t, channel_survey>;

// Decodes a set of information elements into a record: the SSID or mesh ID, rates, channel word,
// feature flags, the word list, DTIM, station count and vendor name. Never reads past an element
// or the buffer, whatever the bytes.
void decode_ies(std::string_view ies, survey_record &rec);
// Adds a word to a blank-separated list unless the list holds it already or it would not fit.
void enc_add_word(std::string &enc, std::string_view word);

// The records of up to SURVEY_RECORDS networks, in scan order (a network without a BSSID is
// skipped).
std::vector<survey_record> decode_survey(const std::vector<scan_bss> &scan, const survey_map &survey);

// The legacy driver's scan results (the reply of its private scan request): records of at least
// LEGACY_SCAN_HEADER bytes, each
//   0 u16 record length   2 u16 frequency   4 s8 noise (0: unknown)   5 u8 RSSI above the noise
//   6 u16 beacon interval 8 u16 capability  10 BSSID (6)   16 u8 SSID length   18 u16 element length
//   20 u32 rate figure    24 u64 channel active time       32 u64 channel busy time
// then the SSID and the elements; little-endian. A record whose lengths run past it or past the
// buffer ends the walk.
inline constexpr size_t LEGACY_SCAN_HEADER = 64;
std::vector<survey_record> decode_legacy_scan(std::string_view buf);

// The 248-byte image of a record, and back.
void encode_record(const survey_record &rec, uint8_t out[SURVEY_RECORD_SIZE]);
survey_record decode_record(const uint8_t in[SURVEY_RECORD_SIZE]);
// The whole file: the records, then empty ones (station count -1) up to SURVEY_RECORDS.
std::string survey_file_image(const std::vector<survey_record> &records);
// Writes the image under a temporary name beside path and renames it into place, so a reader sees
// the old survey or the new one, never part of one. 0 or -1.
int write_survey_file(const std::string &path, const std::vector<survey_record> &records);
// The debug line of record i; legacy drops the station count and the channel word.
std::string survey_debug_line(int i, const survey_record &rec, bool legacy);
// Reads the file back and prints the debug line of every record up to the first with frequency 0.
void print_survey_file(const std::string &path, bool legacy);

int site_survey_main(int argc, char **argv);
