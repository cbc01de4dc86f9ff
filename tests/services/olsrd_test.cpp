// The OLSR daemon's configuration text.
#include "platform/nvram.h"
#include "services/olsrd.h"

#include <gtest/gtest.h>

namespace {

// Generates the OLSR configuration from nvram keys and searches it for the blocks and lines those
// keys must give, and for text that must be absent. At the end a stored configuration takes the
// place of the generated one.
TEST(OlsrdConfig, InterfaceRecordsShortOnesEmptyBadOnesLeftOut) {
    nvram_clear();
    nvram_set("lan_ipaddr", "10.1.2.3");
    nvram_set("olsrd_hysteresis", "0");
    nvram_set("olsrd_lqlevel", "2");
    // Spaces separate the records and ">" their fields: the name, four interval and validity
    // pairs, then the link quality multiplier.
    nvram_set("olsrd_interfaces", "wlan0>2.0>20.0>5.0>300.0>5.0>300.0>5.0>300.0>1.0 eth1>1.5 x\"}>1 eth2>1;");
    std::string c = olsrd_config();
    EXPECT_NE(c.find("Interface \"wlan0\"\n{\n\tHelloInterval\t2.0\n\tHelloValidityTime\t20.0\n"), std::string::npos);
    EXPECT_NE(c.find("\tLinkQualityMult\tdefault\t1.0\n}\n"), std::string::npos);
    // missing fields of a short record are empty
    EXPECT_NE(c.find("Interface \"eth1\"\n{\n\tHelloInterval\t1.5\n\tHelloValidityTime\t\n"), std::string::npos);
    EXPECT_EQ(c.find("x\""), std::string::npos) << "a name with a quote ends no block";
    EXPECT_EQ(c.find("eth2"), std::string::npos) << "a timing that is no number";
    EXPECT_NE(c.find("\tNet\t10.1.2.0 255.255.255.0\n"), std::string::npos);
    EXPECT_NE(c.find("UseHysteresis\tno\nLinkQualityLevel\t2\n"), std::string::npos);
    EXPECT_NE(c.find("\"8.8.8.8\"\tPlParam \"ping\"\t\"8.8.4.4\"\tPlParam \"ping\"\t\"141.1.1.1\"}\n"),
              std::string::npos);
    EXPECT_EQ(c.find("Hna4"), std::string::npos);

    // The interface keys are still set here, so this also shows that they add nothing to a stored
    // text.
    nvram_set("olsrd_conf", "own text\n");
    EXPECT_EQ(olsrd_config(), "own text\n");
}

}   // namespace
