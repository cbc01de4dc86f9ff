// The radio description file: the inventory of machines (and tests) whose kernel has no radios.
#include "wireless/radio/backends.h"

#include <fmt/format.h>
#include <json-c/json.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace {

// Turns the JSON text of a radio description into radio records and supplies the standard channels
// for entries that list none. parse_radio_description parses the text, checks its outer shape and
// hands each entry of "radios" to parse_radio, which fills one record through the small typed
// readers or gives up with a message. One bad entry costs only that radio, while a malformed
// document yields an empty list. The JSON tree is owned by a single root pointer, and the strings
// and members read from it are borrowed, so they are copied into the record before the root goes.
struct json_deleter {
    void operator()(json_object *o) const { json_object_put(o); }
};

// Writes the address in upper case with colons, so "00:11:22:aa:bb:cc" becomes
// "00:11:22:AA:BB:CC"; out is untouched on failure. The trailing %c must not convert, which is why
// exactly six fields are demanded.
bool parse_mac(std::string_view s, std::string &out) {
    unsigned b[6];
    char tail;
    std::string z(s);
    if (z.size() != 17 ||
        sscanf(z.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6)
        return false;
    // %2x skips blanks and accepts a single digit, so the length and the field count alone do not
    // prove that the colons stand at positions 2, 5, 8, 11 and 14.
    for (size_t i = 2; i < 17; i += 3)
        if (z[i] != ':')
            return false;
    out = fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", b[0], b[1], b[2], b[3], b[4], b[5]);
    return true;
}

// A member of another type counts as absent. The pointer belongs to the JSON object and must not
// be freed or outlive it.
const char *str_of(json_object *o, const char *name) {
    json_object *v;
    if (!json_object_object_get_ex(o, name, &v) || !json_object_is_type(v, json_type_string))
        return nullptr;
    return json_object_get_string(v);
}

// An integer member; def when absent; false when present but not an integer.
bool int_of(json_object *o, const char *name, int &val, int def) {
    json_object *v;
    // Set before any return, so val is defined even when the result is false.
    val = def;
    if (!json_object_object_get_ex(o, name, &v))
        return true;
    if (!json_object_is_type(v, json_type_int))
        return false;
    val = json_object_get_int(v);
    return true;
}

// json-c converts other types here: a non-zero number or a non-empty string counts as true.
bool bool_of(json_object *o, const char *name, bool def) {
    json_object *v;
    if (!json_object_object_get_ex(o, name, &v))
        return def;
    return json_object_get_boolean(v);
}

// A list of capability words into bits; an unknown word is an error.
bool words_to_bits(json_object *list, const std::vector<cap_word> &table, uint32_t &bits, std::string &bad) {
    // The caller must have checked that list is an array.
    size_t n = json_object_array_length(list);
    for (size_t i = 0; i < n; i++) {
        json_object *w = json_object_array_get_idx(list, i);
        std::string_view word = json_object_is_type(w, json_type_string) ? json_object_get_string(w) : "";
        bool found = false;
        for (const cap_word &c : table)
            if (word == c.word) {
                // The whole field is cleared before it is set, so the last word of a field wins.
                // "RX-STBC1" followed by "RX-STBC12" gives 0x0200; merely adding the bits would
                // give 0x0300, which means RX-STBC123.
                bits = (bits & ~c.mask) | c.bits;
                found = true;
            }
        if (!found) {
            bad = std::string(word);
            return false;
        }
    }
    return true;
}

// Radio features by name.
const struct {
    // A name without a row here makes parse_radio reject the whole radio.
    const char *name;
    uint32_t bit;
} feature_names[] = {
    {"airtime_fairness", RADIO_AIRTIME_FAIRNESS},
    {"beacon_limit", RADIO_BEACON_LIMIT},
    {"qam256", RADIO_QAM256},
    {"uapsd", RADIO_UAPSD},
    {"superchannel", RADIO_SUPERCHANNEL},
    {"emp", RADIO_EMP},
    {"static_smps", RADIO_STATIC_SMPS},
    {"dynamic_smps", RADIO_DYNAMIC_SMPS},
};

// Needs r.index set beforehand. On false, err holds the reason and r may be half filled, so the
// caller must drop it.
bool parse_radio(json_object *o, radio_info &r, std::string &err) {
    if (!json_object_is_type(o, json_type_object)) {
        err = "not an object";
        return false;
    }
    // Without "phy" the radio's own index serves as the phy number.
    if (!int_of(o, "phy", r.phy, r.index) || r.phy < 0) {
        err = "\"phy\" is not a number";
        return false;
    }
    if (const char *d = str_of(o, "driver"))
        r.driver = d;
    r.mac80211 = !bool_of(o, "legacy", false);
    if (const char *mac = str_of(o, "hwaddr"); mac && !parse_mac(mac, r.hwaddr)) {
        err = "\"hwaddr\" is not a MAC address";
        return false;
    }
    json_object *v;
    if (json_object_object_get_ex(o, "bands", &v)) {
        if (!json_object_is_type(v, json_type_array)) {
            err = "\"bands\" is not a list";
            return false;
        }
        for (size_t i = 0; i < json_object_array_length(v); i++) {
            json_object *b = json_object_array_get_idx(v, i);
            std::string_view band = json_object_is_type(b, json_type_string) ? json_object_get_string(b) : "";
            if (band == "2.4")
                r.band_2g = true;
            else if (band == "5")
                r.band_5g = true;
            else {
                err = fmt::format("unknown band \"{}\"", band);
                return false;
            }
        }
    }
    // The presence of the list switches the standard on, even when it is empty; the capability
    // bits are then 0.
    for (auto [name, table, target] : {std::tuple{"ht", &ht_cap_words, 0}, std::tuple{"vht", &vht_cap_words, 1}}) {
        if (!json_object_object_get_ex(o, name, &v))
            continue;
        if (!json_object_is_type(v, json_type_array)) {
            err = fmt::format("\"{}\" is not a list", name);
            return false;
        }
        uint32_t bits = 0;
        std::string bad;
        if (!words_to_bits(v, *table, bits, bad)) {
            err = fmt::format("unknown {} capability \"{}\"", name, bad);
            return false;
        }
        if (target == 0) {
            r.ht = true;
            r.ht_capa = static_cast<uint16_t>(bits);
        } else {
            r.vht = true;
            r.vht_capa = bits;
        }
    }
    r.he = bool_of(o, "he", false);
    // A radio whose "bands" name only 2.4 GHz passes with "he" alone.
    if (r.he && !r.vht && r.band_5g) {
        err = "\"he\" on 5 GHz without \"vht\"";
        return false;
    }
    if (json_object_object_get_ex(o, "features", &v)) {
        if (!json_object_is_type(v, json_type_array)) {
            err = "\"features\" is not a list";
            return false;
        }
        for (size_t i = 0; i < json_object_array_length(v); i++) {
            json_object *f = json_object_array_get_idx(v, i);
            std::string_view name = json_object_is_type(f, json_type_string) ? json_object_get_string(f) : "";
            bool found = false;
            for (auto &fn : feature_names)
                if (name == fn.name) {
                    r.features |= fn.bit;
                    found = true;
                }
            if (!found) {
                err = fmt::format("unknown feature \"{}\"", name);
                return false;
            }
        }
    }
    // Each value is a bit mask of chains, not a count: 3 means two chains, 7 means three. A
    // missing "tx" or "rx" inside the object becomes 1, and without the object the record keeps
    // its own defaults.
    if (json_object_object_get_ex(o, "antennas", &v)) {
        if (!int_of(v, "tx", r.avail_tx_antenna, 1) || !int_of(v, "rx", r.avail_rx_antenna, 1) ||
            r.avail_tx_antenna <= 0 || r.avail_rx_antenna <= 0 || r.avail_tx_antenna > 255 ||
            r.avail_rx_antenna > 255) {
            err = "\"antennas\" are not chain masks (1 to 255)";
            return false;
        }
    }
    if (json_object_object_get_ex(o, "channels", &v)) {
        if (!json_object_is_type(v, json_type_array)) {
            err = "\"channels\" is not a list";
            return false;
        }
        for (size_t i = 0; i < json_object_array_length(v); i++) {
            json_object *c = json_object_array_get_idx(v, i);
            radio_channel ch;
            bool ok;
            // A bare number is a frequency in MHz with no flags given; the object form adds power
            // and flags.
            if (json_object_is_type(c, json_type_int)) {
                ch.freq = json_object_get_int(c);
                ok = true;
            } else if (json_object_is_type(c, json_type_object)) {
                // A missing "freq" becomes 0, which the band check below then refuses.
                ok = int_of(c, "freq", ch.freq, 0) && int_of(c, "max_power", ch.max_power, 0);
                ch.dfs = bool_of(c, "dfs", false);
                ch.no_ir = bool_of(c, "no_ir", false);
                ch.disabled = bool_of(c, "disabled", false);
            } else {
                ok = false;
            }
            bool in_band = (ch.freq >= 2412 && ch.freq <= 2484) || (ch.freq >= 4900 && ch.freq <= 5925);
            if (!ok || !in_band) {
                // Channels are counted from 1 in this message, whereas parse_radio_description
                // counts radios from 0.
                err = fmt::format("channel {} is not a frequency of 2.4 or 5 GHz", i + 1);
                return false;
            }
            (ch.freq < 4000 ? r.band_2g : r.band_5g) = true;
            r.channels.push_back(ch);
        }
    } else {
        // Only a missing "channels" brings the standard set; an empty list stays empty and is
        // refused below.
        r.channels = default_channels(r.band_2g, r.band_5g);
    }
    // Ascending order matters to mac80211autochannel, which keeps the first channel that fits in a
    // band.
    std::sort(r.channels.begin(), r.channels.end(),
              [](const radio_channel &a, const radio_channel &b) { return a.freq < b.freq; });
    if (r.channels.empty()) {
        err = "no channels (no \"bands\" and no \"channels\")";
        return false;
    }
    return true;
}

}   // namespace

std::vector<radio_channel> default_channels(bool band_2g, bool band_5g) {
    std::vector<radio_channel> out;
    // Channel 1 becomes 2412 MHz and channel 13 becomes 2472 MHz.
    if (band_2g)
        for (int ch = 1; ch <= 13; ch++)
            out.push_back({2407 + 5 * ch, 20, false, false, false});
    if (band_5g) {
        for (int ch : {36,  40,  44,  48,  52,  56,  60,  64,  100, 104, 108, 112, 116,
                       120, 124, 128, 132, 136, 140, 144, 149, 153, 157, 161, 165}) {
            // Channels 52 to 144 (5260 to 5720 MHz) get both restriction flags and a power of 23;
            // the others, such as 36 at 5180 MHz, get neither flag and 20.
            bool radar = ch >= 52 && ch <= 144;
            out.push_back({5000 + 5 * ch, radar ? 23 : 20, radar, radar, false});
        }
    }
    return out;
}

std::vector<radio_info> parse_radio_description(std::string_view json, std::vector<std::string> *errors) {
    std::vector<radio_info> out;
    auto note = [&](std::string line) {
        if (errors)
            errors->push_back(std::move(line));
    };
    // The tokener is driven by hand because its end position is needed to detect text after the
    // object.
    json_tokener *tok = json_tokener_new();
    std::unique_ptr<json_object, json_deleter> root(
        json_tokener_parse_ex(tok, json.data(), static_cast<int>(json.size())));
    // Truncated text leaves the tokener waiting for more input, which is not success.
    bool complete = json_tokener_get_error(tok) == json_tokener_success;
    // nothing but blanks may follow the object
    for (size_t i = json_tokener_get_parse_end(tok); complete && i < json.size(); i++)
        complete = isspace(static_cast<unsigned char>(json[i]));
    // Freed only after the error and the end position have been read; the parsed tree does not
    // depend on it.
    json_tokener_free(tok);
    json_object *list;
    if (!root || !complete || !json_object_is_type(root.get(), json_type_object) ||
        !json_object_object_get_ex(root.get(), "radios", &list) || !json_object_is_type(list, json_type_array)) {
        note("not a radio description: an object with a list \"radios\" expected");
        return out;
    }
    size_t n = json_object_array_length(list);
    for (size_t i = 0; i < n; i++) {
        radio_info r;
        // The index counts accepted radios, so a skipped entry leaves no gap: with a bad second
        // entry, the third gets index 1. The message below uses the position in the file instead.
        r.index = static_cast<int>(out.size());
        std::string err;
        if (parse_radio(json_object_array_get_idx(list, i), r, err))
            out.push_back(std::move(r));
        else
            note(fmt::format("radio {}: {}", i, err));
    }
    return out;
}
