// GPIO access and signal-strength indicators on a GPIO line: gpio, beep, ledtracking.
#include "tools/tools.h"

#include "platform/board.h"
#include "platform/proc.h"
#include "platform/runner.h"
#include "platform/valid.h"
#include "platform/words.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {
// Drives a GPIO line from the command line or from the quality of a wireless link. For the link,
// the output of `iw` is parsed into station addresses, signal and noise; wait_snr combines them
// into one signal-to-noise figure, and the beep and LED loops turn it into on and off times. Those
// two loops and the poll verb run until the process is killed.
int number(const char *s) { return static_cast<int>(std::strtol(s, nullptr, 10)); }
}   // namespace

// A line such as "Station 02:00:00:00:00:01 (on wlan0)" gives its second word. The address check
// drops lines that only resemble it. The order of `iw` is kept, and wait_snr relies on the first
// entry.
std::vector<std::string> getassoclist(std::string_view ifname) {
    std::vector<std::string> macs;
    std::string out = eval_output({"iw", "dev", std::string(ifname), "station", "dump"});
    for (std::string_view line : split_words(out, "\n")) {
        auto w = split_words(line, " \t");
        if (w.size() >= 2 && w[0] == "Station" && valid_mac(w[1]))
            macs.emplace_back(w[1]);
    }
    return macs;
}

// Returns 0 when no matching line is found, which a caller cannot tell from a real reading of 0.
int getWifiInfo(std::string_view ifname, std::string_view mac, int selector) {
    std::string out = selector == 1 ? eval_output({"iw", "dev", std::string(ifname), "station", "get", std::string(mac)})
                                    : eval_output({"iw", "dev", std::string(ifname), "survey", "dump"});
    // the signal of the station, or the noise of the channel in use
    const std::string_view want = selector == 1 ? "signal:" : "noise:";
    // A survey lists many channels, so noise lines are skipped until the block marked "[in use]"
    // begins. A station query covers one station and needs no such wait.
    bool in_use = selector == 1;
    for (std::string_view line : split_words(out, "\n")) {
        if (selector != 1 && line.find("[in use]") != std::string_view::npos)
            in_use = true;
        auto w = split_words(line, " \t");
        // "noise: -95 dBm" splits into three words, and the second gives -95.
        if (in_use && w.size() >= 2 && w[0] == want)
            return std::atoi(std::string(w[1]).c_str());
    }
    return 0;
}

int gpio_main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "%s <poll | enable | disable> <pin>\n", argv[0]);
        return 1;
    }
    std::string_view verb = argv[1];
    int pin = number(argv[2]);
    if (verb == "poll") {
        // With -1 as the start value, a first reading of 0 or 1 counts as a change and is printed.
        int old = -1;
        for (;;) {
            int v = get_gpio(pin);
            if (v != old) {
                std::printf("%02X\n", static_cast<unsigned>(v) & 0xff);
                // Without the flush, output into a pipe would sit in the buffer and a reader would
                // miss the change.
                std::fflush(stdout);
                old = v;
            }
        }
    }
    if (verb == "init")
        get_gpio(pin);
    else if (verb == "enable")
        set_gpio(pin, 1);
    else if (verb == "disable")
        set_gpio(pin, 0);
    return 0;
}

namespace {
// The SNR of the first associated station, or INT_MIN after waiting for an association.
bool wait_snr(std::string_view ifname, int &snr) {
    std::vector<std::string> assoc = getassoclist(ifname);
    // Without a station snr is left unset by this function and false is returned after the pause;
    // both loops then simply try again.
    if (assoc.empty()) {
        std::fputs("not associated, wait 5 seconds\n", stderr);
        sleep(5);
        return false;
    }
    // Both values are in dBm, so the difference is in dB: a signal of -50 over noise of -95 gives
    // 45.
    snr = getWifiInfo(ifname, assoc.front(), 1) - getWifiInfo(ifname, assoc.front(), 2);
    return true;
}
}   // namespace

int beep_main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "%s <interface> <gpio> <polarity>\n", argv[0]);
        return 1;
    }
    std::string_view ifname = argv[1];
    int pin = number(argv[2]), polarity = number(argv[3]);
    for (;;) {
        int snr = 0;
        if (!wait_snr(ifname, snr))
            continue;
        if (snr < 0) {
            std::fprintf(stderr, "snr is %d, invalid\n", snr);
        } else if (snr < 31) {
            // The weaker the link, the slower the beep: snr 10 gives (31 - 10) * 66 = 1386 for
            // each half of the cycle, snr 30 gives 66. From 31 on the line stays at the "on"
            // level, 1 - polarity.
            int interval = (31 - snr) * 66;
            std::fprintf(stderr, "snr is %d, beep interval %d\n", snr, interval);
            set_gpio(pin, 1 - polarity);
            msleep(static_cast<unsigned>(interval));
            set_gpio(pin, polarity);
            msleep(static_cast<unsigned>(interval));
        } else {
            std::fprintf(stderr, "snr perfect, full beep (%d)\n", snr);
            set_gpio(pin, 1 - polarity);
        }
    }
}

int ledtracking_step(int snr, int snrmax, int polarity, int &state) {
    // in 64 bits: the values come from the command line and may be anything an int holds
    long long snrmin = snrmax / 6;
    // A sixth of the maximum is the floor, and what lies below it counts as 0. With snrmax 60 the
    // floor is 10, the range 50, and snr 30 gives level 20.
    long long level = static_cast<long long>(snr) - snrmin > 0 ? snr - snrmin : 0;
    long long range = snrmax - snrmin;
    // level is at least 0, so range is above 0 in this branch and the division holds. Level 20 of
    // range 50 gives 1000 - 350 = 650; the result falls from 1000 towards 126 as the signal
    // improves.
    if (range > level) {
        std::fputs("else\n", stderr);
        state = !state;
        return static_cast<int>(1000 - level * 875 / range);
    }
    std::fputs("snr >= snr_max - snr_min\n", stderr);
    state = polarity;
    return 100;
}

int ledtracking_main(int argc, char **argv) {
    if (argc < 5) {
        std::fprintf(stderr, "%s <interfacex> <gpio> <polarity> <snr-max>\n", argv[0]);
        return 1;
    }
    std::string_view ifname = argv[1];
    int pin = number(argv[2]), polarity = number(argv[3]), snrmax = number(argv[4]);
    // An extra last argument replaces the measurement, so the blinking can be tried without a
    // wireless link.
    bool test = argc == 6;
    int testsnr = test ? number(argv[5]) : 0;
    if (test)
        std::fprintf(stderr, "use testsnr %d\n", testsnr);
    int state = 0;
    for (;;) {
        int snr = testsnr;
        if (!test && !wait_snr(ifname, snr))
            continue;
        if (snr < 0) {
            std::fprintf(stderr, "snr is %d, invalid\n", snr);
            continue;
        }
        int delay = ledtracking_step(snr, snrmax, polarity, state);
        // A delay of 650 makes 325000 microseconds. state outlives the pass, as the next step
        // toggles it.
        usleep(static_cast<useconds_t>(delay) * 500);
        set_gpio(pin, state);
        std::fprintf(stderr, "%d,%d\n", pin, state);
    }
}
