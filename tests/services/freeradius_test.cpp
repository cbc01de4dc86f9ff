// The RADIUS server's user and client lists.
#include "services/freeradius.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Compares the complete generated user and client lists with literal text, so a changed order, tab
// or comma fails. This header is expected before the users' lines in each user case, even when the
// user itself is left out.
const std::string header = "$INCLUDE users.manual\nDEFAULT FreeRADIUS-Proxied-To == 127.0.0.1\n"
                           "\tSession-Timeout := 3600,\n\tUser-Name := \"%{User-Name}\",\n"
                           "\tAcct-Interim-Interval := 300,\n\tFall-Through = Yes\n\n";

TEST(RadiusUsers, LimitsAndExpiryLines) {
    // Fixed before any text is made, so the expected date does not depend on the machine's zone;
    // an expiry of 1 must print as 02 Jan 1970.
    setenv("TZ", "UTC", 1);
    // The WISPr rates are the stored numbers times 1024 (100 gives 102400), the RP limits the
    // plain numbers. A rate of 0 writes no line, and the last attribute has no comma.
    struct {
        radius_user user;
        const char *lines;
    } const cases[] = {
        {{true, "ann", "pw", 0, 0, 0, true}, "ann        Cleartext-Password := \"pw\"\n"},
        {{true, "bo", "p w", 100, 50, 1, true},
         "bo        Cleartext-Password := \"p w\", Expiration == \"02 Jan 1970\"\n"
         "\tWISPr-Bandwidth-Max-Down := 102400,\n\tRP-Downstream-Speed-Limit := 100,\n"
         "\tWISPr-Bandwidth-Max-Up := 51200,\n\tRP-Upstream-Speed-Limit := 50\n"},
        {{true, "up", "x", 0, 8, 0, true},
         "up        Cleartext-Password := \"x\"\n\tWISPr-Bandwidth-Max-Up := 8192,\n\tRP-Upstream-Speed-Limit := 8\n"},
        {{false, "off", "x", 0, 0, 0, true}, ""},
        {{true, "stale", "x", 0, 0, 0, false}, ""},
        {{true, "q\"uote", "x", 0, 0, 0, true}, ""},
        {{true, "pw", "a\"b", 0, 0, 0, true}, ""},
        {{true, "line", "a\nb", 0, 0, 0, true}, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(radius_users_text({c.user}), header + c.lines) << c.user.name;
}

TEST(RadiusClients, OnlyEnabledWellFormedClients) {
    // Only the first of the five is written; a newline and brace in an address could otherwise end
    // its block early.
    std::string out = radius_clients_text({{true, "10.0.0.2", "s"},
                                           {false, "10.0.0.3", "s"},
                                           {true, "", "s"},
                                           {true, "10.0.0.4", "two words"},
                                           {true, "10.0.0.5\n}", "s"}});
    EXPECT_EQ(out, "$INCLUDE clients.manual\nclient 10.0.0.2 {\n\tipaddr = 10.0.0.2\n\tsecret = s\n"
                   "\tshortname = Korvex-RADIUS\n}\n");
}

}   // namespace
