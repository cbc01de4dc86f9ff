// The QoS library: the shaping tree of every shaped device, built with tc, and the marks that tie the
// firewall's mangle rules to the classes of that tree.
//
// The tree of a device with rate R (kbit/s):
//   root qdisc "1:" (HTB, default class 1:30), class 1:1 at R, and under it the level classes
//   1:100 (maximum), 1:10 (premium), 1:20 (express), 1:30 (standard), 1:40 (bulk), each with a leaf
//   queue of the configured discipline;
//   per client or interface entry a block B..B+9: B under 1:1 at the entry's rate, and the classes
//   B+1..B+5 for the levels 100, 10, 20, 30, 40 under it (B+3 is the entry's default class).
// The mark of class number N is N in the QOS bits of the firewall's mark layout; the base mark (level
// 0) is that field empty, which every packet not yet classified carries.
//
// Nothing here runs a command at once: every tc command of a start goes into one tc_batch, which
// run() hands to a single "tc -batch" process. The mangle rules go into the rule tables given.
#pragma once

#include "firewall/rule_writer.h"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The tc commands of one start or stop, and the devices of the tree they build.
class tc_batch {
public:
    template <typename... A>
    void add(fmt::format_string<A...> f, A &&...a) {
        lines_.push_back({fmt::format(f, std::forward<A>(a)...), {}});
    }
    // A line and the one that replaces it when the kernel refuses it (a discipline it lacks).
    void add_alt(std::string line, std::string alt) { lines_.push_back({std::move(line), std::move(alt), false}); }
    // A u32 mark filter (on a kernel without the mark match it would match every packet).
    void add_mark_filter(std::string_view dev, std::string_view proto, int prio, std::string line);
    struct line {
        std::string text, alt;
        bool mark = false;   // a class filter by mark
    };
    const std::vector<line> &lines() const { return lines_; }
    std::string text() const;

    // A device shaped by this batch and its rate in kbit/s; upstream: it carries the uplink.
    struct device {
        std::string name;
        long rate;
        bool upstream;
    };
    const std::vector<device> &devices() const { return devices_; }
    void add_device(std::string name, long rate, bool upstream) {
        devices_.push_back({std::move(name), rate, upstream});
    }
    std::string leaf = "pfifo";   // the leaf discipline as written ("sfq", "fq_codel" ...)

    // Runs the batch in one "tc -force -batch -" process. Before it, a small probe batch on the first
    // device asks the kernel once whether it has each discipline that carries a fallback and whether
    // the u32 mark match works: a discipline it lacks is written as its fallback ("pfifo" for a leaf,
    // HTB for HFSC) and class filters whose mark match it ignores are left out (they would send every
    // packet to one class), each with a log line. So the batch fails nowhere and its output stays
    // short; a line refused all the same is replaced by its fallback in one further run. Returns the
    // status of the batch run.
    int run();

    // The line numbers (from 1) that "tc -force -batch" reported as failed in its output.
    static std::vector<int> failed_lines(std::string_view output);

private:
    std::vector<line> lines_;
    std::vector<std::string> mark_filters_;   // "dev D parent 1: protocol P prio N" of each
    std::vector<device> devices_;
};

// What init_qos is given.
struct qos_tree {
    std::string type = "htb";   // "htb" or "hfsc"
    long uplink = 0, downlink = 0;   // kbit/s
    std::string wandev;         // the WAN device, "xx" for none
    int mtu = 1500;
    std::string imq0 = "imq0";
    std::string aqd = "sfq";    // leaf discipline
    std::string imq1;           // "imq1" in LAN mode, "" in WAN mode
    // Where the kernel has no IMQ target, the devices whose arriving traffic an ingress redirect
    // (mirred) hands to imq0 and to imq1 instead; empty where the mangle rules divert it.
    std::vector<std::string> to_imq0, to_imq1;
};

// Builds the tree on the WAN device (uplink, WAN mode), imq0 (downlink) and imq1 (uplink, LAN mode).
// Old root disciplines of those devices are deleted first, so a second start builds, not piles up.
void init_qos(tc_batch &b, const qos_tree &t);
// Removes the roots (and the ingress redirects) of those devices; "xx" and "" are skipped.
void deinit_qos(tc_batch &b, std::string_view wandev, std::string_view imq0, std::string_view imq1);
// Whether any interface holds a queueing discipline that was added to it (the kernel's defaults have
// handle 0). Without one every deletion of a stop's batch would be refused, so the stop runs no tc.
// An answer that cannot be had counts as yes.
bool added_qdiscs_present();
// The MTU the tree is built for: `wshaper_mtu` when a number 576..9000, else 1500.
int get_mtu_val();

// "0x<mark>/0x<mask>" of class number (or level) n; 0 gives the base mark.
std::string qos_nfmark(int n);
// The u32 mark value (which 1) or mask (which 2) of class number n, as "0x..." text.
std::string get_tcfmark(int n, int which);
// Small TCP acknowledgements on the WAN device go to 1:100.
void init_ackprio(tc_batch &b, std::string_view wandev);
// The classes, leaves and mark filters of the block starting at base, on every device of the tree:
// up and down are the entry's rates (kbit/s, 0 for the whole link), lanrate and prio are kept for
// the entry's format (the rate of the LAN side and a level of the entry, not used by the tree).
void add_client_classes(tc_batch &b, int base, long up, long down, long lanrate, int prio);
// The class of a level (100, 10, 20, 30, 40) inside the block at base; base 0 gives the level itself.
int qos_class_of(int base, int level);

// One service class of `svqos_svcs`: name, protocol word, ports ("80" or "6881:6889"), level.
struct qos_service {
    std::string name, proto, ports;
    int level = 0;
};
// Parses `svqos_svcs`; an entry that is not four valid fields is skipped with a log line.
std::vector<qos_service> parse_services(std::string_view list);

// The matches that recognise a service ("-p tcp -m tcp --dport 80" ...), each a separate rule; a
// protocol this router cannot match gives none.
std::vector<std::string> service_matches(const qos_service &s);

// The service's classification inside a block, as mangle rules into chain (both tables when m6 is
// not null): the packets of the client that match the service and still carry the base mark get the
// mark of the service level's class in block base. who is the client's match ("-m mac --mac-source
// X", "-s 10.0.0.0/24" ...), "" inside a chain of the client's own.
void add_client_srvfilter(rule_table &m4, rule_table *m6, std::string_view chain, std::string_view who,
                          const qos_service &s, int base);
void add_client_mac_srvfilter(rule_table &m4, rule_table *m6, const qos_service &s, int base, std::string_view mac);
// An address entry: source and destination, in FILTER_OUT and FILTER_IN; IPv4 only.
void add_client_ip_srvfilter(rule_table &m4, const qos_service &s, int base, std::string_view addr);
void add_client_dev_srvfilter(rule_table &m4, rule_table *m6, const qos_service &s, int base,
                              std::string_view chain);

// The library's list of known services (name, port range, protocol index: 0 tcp, 1 udp, 2 both,
// 3 l7, 4 dpi, 5 p2p).
struct qos_filter {
    std::string_view name;
    unsigned short portstart, portend;
    int proto;
};
const std::vector<qos_filter> &get_filters_list();
inline constexpr const char *qos_proto_names[] = {"tcp", "udp", "both", "l7", "dpi", "p2p"};
