// The radio description file: the README's example, errors that skip one radio, default channels.
#include "platform/files.h"
#include "wireless/radio/backends.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Feeds JSON text to the radio description parser and checks the radios and the error messages it
// returns. One input is cut out of the README, so the documented example must stay valid; the
// others are short literals with one fault each. The last test checks the built-in channel list
// used when a description names bands without channels. A heading or code block that can't be
// found yields an empty string, which then fails the size check of the first test.
std::string readme_example() {
    std::string readme = read_file(std::string(SM_TEST_SOURCE) + "/../README.md");
    size_t at = readme.find("### Radios and the radio description file");
    size_t start = readme.find("```json\n", at);
    // The opening fence with its line end is 8 characters long; skipping it keeps the search for
    // the closing fence from finding the opening one.
    size_t end = readme.find("```", start + 8);
    if (at == std::string::npos || start == std::string::npos || end == std::string::npos)
        return {};
    return readme.substr(start + 8, end - start - 8);
}

TEST(RadioDescription, TheReadmeExampleDescribesTwoRadios) {
    std::vector<std::string> errors;
    std::vector<radio_info> r = parse_radio_description(readme_example(), &errors);
    ASSERT_EQ(r.size(), 2u) << (errors.empty() ? "" : errors[0]);
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(r[0].band_2g && !r[0].band_5g && r[0].ht && !r[0].vht);
    EXPECT_EQ(r[0].channels.size(), 13u);   // the band's standard channels
    // Comparing with the whole mask requires every bit in it to be set, not just one.
    EXPECT_EQ(r[0].ht_capa & HT_CAP_HT40, HT_CAP_HT40);
    EXPECT_EQ(r[0].features, RADIO_AIRTIME_FAIRNESS);
    EXPECT_EQ(r[1].index, 1);
    EXPECT_EQ(r[1].hwaddr, "00:11:22:33:44:66");
    EXPECT_EQ(r[1].vht_capa & VHT_CAP_MPDU_MASK, 2u);
    // The exponent field starts at bit 23, and 7 is the largest value its three bits hold.
    EXPECT_EQ(r[1].vht_capa & VHT_CAP_AMPDU_EXP_MASK, 7u << 23);
    ASSERT_EQ(r[1].channels.size(), 5u);
    EXPECT_TRUE(r[1].channels[4].dfs);
    EXPECT_EQ(r[1].channels[4].max_power, 23);
}

TEST(RadioDescription, AFaultyRadioIsSkippedAndTheOthersRenumbered) {
    struct {
        const char *radio;
        const char *error;
    } cases[] = {
        {R"({"bands": ["6"]})", "unknown band"},
        {R"({"bands": ["2.4"], "ht": ["HT80"]})", "unknown ht capability \"HT80\""},
        {R"({"bands": ["5"], "vht": "RXLDPC"})", "\"vht\" is not a list"},
        {R"({"bands": ["2.4"], "hwaddr": "00:11:22:33:44"})", "not a MAC address"},
        {R"({"channels": [2412, 3000]})", "channel 2 is not a frequency"},
        {R"({"bands": ["2.4"], "antennas": {"tx": 0}})", "chain masks"},
        {R"({"bands": ["2.4"], "features": ["turbo"]})", "unknown feature"},
        {R"({"phy": "one", "bands": ["2.4"]})", "\"phy\" is not a number"},
        {R"({})", "no channels"},
        {R"([])", "not an object"},
    };
    for (auto &c : cases) {
        // The faulty radio comes first and a good one follows, so the parser has to go on after
        // the error.
        std::string json = std::string(R"({"radios": [)") + c.radio + R"(, {"phy": 5, "bands": ["5"]}]})";
        std::vector<std::string> errors;
        std::vector<radio_info> r = parse_radio_description(json, &errors);
        ASSERT_EQ(r.size(), 1u) << c.radio;
        // The index counts accepted radios, so the survivor moves from 1 to 0 but keeps its phy
        // number 5; the error text still names the position in the file.
        EXPECT_EQ(r[0].index, 0) << c.radio;
        EXPECT_EQ(r[0].phy, 5) << c.radio;
        ASSERT_EQ(errors.size(), 1u) << c.radio;
        EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
        EXPECT_EQ(errors[0].rfind("radio 0: ", 0), 0u) << errors[0];
    }
}

TEST(RadioDescription, NotADescriptionGivesNoRadios) {
    // Empty or cut-off text, a wrong type for the list or the top level, and text after the end
    // each give exactly one error for the whole file.
    for (const char *text : {"", "{", R"({"radios": {}})", R"([{"bands": ["5"]}])", R"({"radios": []} trailing)"}) {
        std::vector<std::string> errors;
        EXPECT_TRUE(parse_radio_description(text, &errors).empty()) << text;
        EXPECT_EQ(errors.size(), 1u) << text;
    }
}

TEST(RadioDescription, DefaultFiveGigahertzChannelsMarkRadar) {
    std::vector<radio_channel> c = default_channels(false, true);
    ASSERT_EQ(c.size(), 25u);
    for (const radio_channel &ch : c) {
        // Channel numbers count 5 MHz steps from 5000: 5260 is channel 52 and 5720 is channel 144,
        // the two ends of the radar range, while 5180 is channel 36 and lies outside it.
        int n = (ch.freq - 5000) / 5;
        EXPECT_EQ(ch.dfs, n >= 52 && n <= 144) << ch.freq;
    }
}

}   // namespace
