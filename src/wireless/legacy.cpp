// Radios of the legacy driver: site survey through the driver's private request.
#include "wireless/legacy.h"
#include "platform/paths.h"
#include "platform/runner.h"
#include "wireless/survey.h"

#include <linux/wireless.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>

namespace {

// The driver's private request for its scan results.
constexpr unsigned long SCAN_RESULTS_REQUEST = 35321;
constexpr size_t SCAN_RESULTS_SIZE = 24576;

// A private request of the legacy driver with a data buffer; the length the driver filled, or -1.
int do80211priv(const std::string &ifname, unsigned long op, void *data, size_t len) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    iwreq iwr{};
    std::strncpy(iwr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    iwr.u.data.pointer = data;
    iwr.u.data.length = uint16_t(len);
    int r = ioctl(s, op, &iwr);
    close(s);
    return r < 0 ? -1 : int(std::min<size_t>(iwr.u.data.length, len));
}

}   // namespace

int legacy_site_survey(const std::string &ifname) {
    eval_va("iwlist", ifname, "scan");
    std::string buf(SCAN_RESULTS_SIZE, '\0');
    int n = do80211priv(ifname, SCAN_RESULTS_REQUEST, buf.data(), buf.size());
    if (n < 0) {
        fputs("unable to get scan results\n", stderr);
        return -1;
    }
    buf.resize(size_t(n));
    if (write_survey_file(sys_path(SITE_SURVEY_FILE), decode_legacy_scan(buf)) != 0)
        return -1;
    print_survey_file(sys_path(SITE_SURVEY_FILE), true);
    return 0;
}
