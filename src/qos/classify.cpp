// The classification: mangle chains that mark each connection with a class, the tc filters that map
// the marks to the classes, the diversion into the queueing devices and the per-client blocks.
#include "qos/qos.h"

#include "firewall/marks.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/modules.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/procfs.h"
#include "platform/valid.h"

#include <fmt/format.h>

namespace {

// Turns the QoS settings into mangle rules, tc filters and kernel settings, writing to those
// members of qos_sinks that are set. A packet entering FILTER_IN or FILTER_OUT gets back the mark
// of its connection; while it still has the base mark it passes the client rules and then the
// service rules, and the result is saved to the connection. On the way out the mark also picks the
// tc class. The sequence of steps in qos_classify is therefore part of the result, and
// client_blocks hands it the class bases for the closing CLASSIFY rules.
constexpr const char *TAG = "qos";

// The class table of the tc filters: class, IPv4 priority (IPv6 is one more).
constexpr std::pair<int, int> class_prio[] = {{100, 15}, {10, 13}, {20, 11}, {30, 9}, {40, 3}};

// The rule in both tables (the IPv6 one when set).
void both(qos_sinks &s, const std::string &line) {
    if (s.m4)
        s.m4->chain("{}", line);
    if (s.m6)
        s.m6->chain("{}", line);
}

// A rule of a built-in chain, as "-A CHAIN ..." or "-I CHAIN ...": the IPv6 copy is remembered so
// that its load can take out the copy an earlier run left.
void builtin(qos_sinks &s, const std::string &line) {
    if (s.m4)
        s.m4->raw("{}", line);
    if (s.m6) {
        s.m6->raw("{}", line);
        s.builtin6.push_back(line);
    }
}

// The catch-all of a chain: a packet that still has the base mark gets this one, so it must come
// after the more specific rules.
void mark_rules_of_chain(qos_sinks &s, std::string_view chain, const std::string &mark) {
    both(s, fmt::format("{} -m mark --mark {} -j MARK --set-mark {}", chain, qos_nfmark(0), mark));
}

void declare(qos_sinks &s, const std::string &chain) {
    if (s.m4)
        s.m4->declare(chain);
    if (s.m6)
        s.m6->declare(chain);
}

// The classes marked in FILTER_OUT: without the kernel's u32 mark match (or where it is not
// consulted first) the mark still chooses the class of the packets leaving a shaped device.
void classify_rules(qos_sinks &s, int cls) {
    both(s, fmt::format("FILTER_OUT -m mark --mark {} -j CLASSIFY --set-class 1:{}", qos_nfmark(cls), cls));
}

// Gives each client a block of ten class numbers from 210 up, MAC entries first, then addresses,
// then interfaces. The base is the client's own class, and base + 1 to base + 5 are its level
// classes. Two MAC entries and one address get 210, 220 and 230. As the rules test for the base
// mark, an earlier block wins over a later one in the same chain.
void client_blocks(const qos_conf &q, qos_sinks &s, std::vector<int> &classes) {
    if (s.tc)
        insmod("xt_physdev");
    std::string macs_file, ips_file;
    const std::string base = qos_nfmark(0);
    int b = 210;
    for (const qos_client &c : q.macs) {
        macs_file += c.who + "\n";
        if (s.tc)
            add_client_classes(*s.tc, b, c.n[0], c.n[1], c.n[2], static_cast<int>(c.n[3]));
        // The service rules go in before the catch-all below, since the first rule to replace the
        // base mark wins.
        if (s.m4)
            for (const qos_service &svc : q.svcs)
                add_client_mac_srvfilter(*s.m4, s.m6, svc, b, c.who);
        // A source MAC can be matched on the way in only; FILTER_OUT learns the class from the
        // connection mark that FILTER_IN saves. base + 3 is the level 20 class, 213 for the first
        // block.
        both(s, fmt::format("FILTER_IN -m mac --mac-source {} -m mark --mark {} -j MARK --set-mark {}", c.who, base,
                            qos_nfmark(b + 3)));
        classes.push_back(b);
        b += 10;
    }
    for (const qos_client &c : q.ips) {
        ips_file += c.who + "\n";
        if (s.tc)
            add_client_classes(*s.tc, b, c.n[0], c.n[1], c.n[2], static_cast<int>(c.n[3]));
        if (s.m4) {
            for (const qos_service &svc : q.svcs)
                add_client_ip_srvfilter(*s.m4, svc, b, c.who);
            std::string mark = qos_nfmark(b + 3);
            // Source and destination in both chains make four rules per address, written to the
            // IPv4 table alone.
            for (const char *chain : {"FILTER_OUT", "FILTER_IN"})
                for (const char *dir : {"-s", "-d"})
                    s.m4->chain("{} {} {} -m mark --mark {} -j MARK --set-mark {}", chain, dir, c.who, base, mark);
        }
        classes.push_back(b);
        b += 10;
    }
    if (s.files) {
        // these lists only record the shaped addresses: the entries are set up also without them
        if (write_file(sys_path("/tmp/aqos_macs"), macs_file) != 0)
            kx_logerrno(TAG, "/tmp/aqos_macs");
        if (write_file(sys_path("/tmp/aqos_ips"), ips_file) != 0)
            kx_logerrno(TAG, "/tmp/aqos_ips");
    }

    // interfaces: their chains and hooks
    std::string nofilter;
    // Three passes over the interfaces: this one declares the chains and the jumps to them, the
    // next fills in the service rules, and the last ends the chains with the catch-all and RETURN.
    for (const qos_client &d : q.devs) {
        if (d.svc == "none")
            list_add_unique(nofilter, d.who);
        std::string in = fmt::format("FILTER_{}_IN", d.who), out = fmt::format("FILTER_{}_OUT", d.who);
        declare(s, in);
        declare(s, out);
        bool bridged = nvram_match(fmt::format("{}_bridged", d.who), "1");
        if (bridged)
            list_add_unique(s.bringup, d.who);
        if (q.lan_mode) {
            // For a bridged port the input interface of a packet is the bridge, so the port itself
            // has to be matched with physdev.
            const char *how = bridged ? "-m physdev --physdev-in" : "-i";
            builtin(s, fmt::format("-A INPUT {} {} -j IMQ --todev 0", how, d.who));
            builtin(s, fmt::format("-A FORWARD {} {} -j IMQ --todev 0", how, d.who));
        }
        if (bridged) {
            both(s, fmt::format("FILTER_IN -m physdev --physdev-in {} -j {}", d.who, in));
            both(s, fmt::format("FILTER_OUT -m physdev --physdev-is-bridged --physdev-out {} -j {}", d.who, out));
        } else {
            both(s, fmt::format("FILTER_IN -i {} -j {}", d.who, in));
            both(s, fmt::format("FILTER_OUT -o {} -j {}", d.who, out));
        }
    }
    // Kept so that the last pass counts through the same bases and its catch-all marks fit the
    // classes made in the next one.
    int first_dev = b;
    for (const qos_client &d : q.devs) {
        std::string in = fmt::format("FILTER_{}_IN", d.who), out = fmt::format("FILTER_{}_OUT", d.who);
        if (s.tc)
            add_client_classes(*s.tc, b, d.n[0], d.n[1], d.n[2], static_cast<int>(d.n[3]));
        classes.push_back(b);
        // An interface with a named service gets rules for that one alone, at the level in n[3]:
        // "sip" gives the ports "5060:5061". With "none" the configured services apply instead,
        // and with an empty svc neither set is written.
        if (s.m4 && !d.svc.empty() && d.svc != "none") {
            for (const qos_filter &f : get_filters_list()) {
                if (f.name != d.svc)
                    continue;
                qos_service svc{std::string(f.name), qos_proto_names[f.proto],
                                fmt::format("{}:{}", f.portstart, f.portend), static_cast<int>(d.n[3])};
                add_client_dev_srvfilter(*s.m4, s.m6, svc, b, in);
                add_client_dev_srvfilter(*s.m4, s.m6, svc, b, out);
                break;
            }
        }
        if (s.m4 && list_contains(nofilter, d.who) && d.svc == "none")
            for (const qos_service &svc : q.svcs) {
                add_client_dev_srvfilter(*s.m4, s.m6, svc, b, in);
                add_client_dev_srvfilter(*s.m4, s.m6, svc, b, out);
            }
        b += 10;
    }
    b = first_dev;
    for (const qos_client &d : q.devs) {
        std::string in = fmt::format("FILTER_{}_IN", d.who), out = fmt::format("FILTER_{}_OUT", d.who);
        if (d.svc == "none") {
            mark_rules_of_chain(s, in, qos_nfmark(b + 3));
            mark_rules_of_chain(s, out, qos_nfmark(b + 3));
        }
        both(s, fmt::format("{} -j RETURN", in));
        both(s, fmt::format("{} -j RETURN", out));
        b += 10;
    }
}

}   // namespace

// The devices must already be in s.tc, since the filters are written by walking its list. With
// s.tc null the filters, module loads and switch port settings are skipped and the rules are still
// produced.
void qos_classify(const qos_conf &q, qos_sinks &s) {
    const std::string base = qos_nfmark(0);
    const std::string &wan = q.wan;
    if (s.tc) {
        insmod("ipt_mark xt_mark ipt_CONNMARK xt_CONNMARK ipt_mac xt_mac");
        if (q.lan_mode) {
            for (const char *f : {"bridge/bridge-nf-call-arptables", "bridge/bridge-nf-call-ip6tables",
                                  "bridge/bridge-nf-call-iptables"})
                writeprocsysnet(f, "1");
            insmod("ebtables");
        }
        // the class filters of every shaped device (the tree's devices, in its order)
        for (const tc_batch::device &d : s.tc->devices()) {
            // Clears the old filters, so client_blocks, which adds its own to the same batch, has
            // to run after this loop.
            s.tc->add("filter del dev {}", d.name);
            // Each priority needs the next number free for the IPv6 twin: class 100 takes 15 and
            // 16, class 40 takes 3 and 4. tc tries the lower numbers first.
            for (const auto &[cls, prio] : class_prio)
                s.tc->add_mark_filter(d.name, "ip", prio,
                                      fmt::format("filter add dev {} protocol ip parent 1: prio {} u32 match mark {} {} "
                                                  "flowid 1:{}",
                                                  d.name, prio, get_tcfmark(cls, 1), get_tcfmark(cls, 2), cls));
            if (q.ipv6)
                for (const auto &[cls, prio] : class_prio)
                    s.tc->add_mark_filter(d.name, "ipv6", prio + 1,
                                          fmt::format("filter add dev {} protocol ipv6 parent 1: prio {} u32 match mark "
                                                      "{} {} flowid 1:{}",
                                                      d.name, prio + 1, get_tcfmark(cls, 1), get_tcfmark(cls, 2), cls));
            if (!q.lan_mode && d.name == wan)
                init_ackprio(*s.tc, wan);
        }
        // The protocol text can name several methods at once, so it is searched for each word
        // instead of compared.
        for (const qos_service &svc : q.svcs) {
            if (svc.proto.find("l7") != std::string::npos)
                insmod("ipt_layer7 xt_layer7");
            if (svc.proto.find("dpi") != std::string::npos || svc.proto.find("risk") != std::string::npos)
                insmod("xt_ndpi");
            if (svc.proto.find("p2p") != std::string::npos)
                insmod("ipt_ipp2p xt_ipp2p");
        }
    }

    // the chains and their hooks, first in the mangle paths
    for (const char *chain : {"SVQOS_SVCS", "FILTER_OUT", "FILTER_IN"})
        declare(s, chain);
    // Comes first in both chains: a connection classified earlier gets its mark back, no longer
    // has the base mark and so skips the rules that test for it.
    both(s, "FILTER_OUT -j CONNMARK --restore-mark");
    both(s, "FILTER_IN -j CONNMARK --restore-mark");
    // Inserted at the head, while the other built-in rules are appended, so FILTER_IN has finished
    // before the loopback rule in PREROUTING is reached.
    builtin(s, "-I PREROUTING -j FILTER_IN");
    builtin(s, "-I POSTROUTING -j FILTER_OUT");

    // diversion into the queueing devices; a negated interface is "! -i name", which iptables reads
    if (!q.lan_mode) {
        // Without LAN mode just the traffic from the WAN goes to device 0. In LAN mode traffic
        // from elsewhere also goes to device 1, apart from forwarded packets that leave through
        // the WAN. For a client bridge or a disabled WAN these rules send all input and forwarded
        // traffic to device 1.
        if (!wan.empty()) {
            builtin(s, fmt::format("-A INPUT -i {} -j IMQ --todev 0", wan));
            builtin(s, fmt::format("-A FORWARD -i {} -j IMQ --todev 0", wan));
        }
    } else if (!q.client_bridge && !q.wan_disabled) {
        if (!wan.empty()) {
            builtin(s, fmt::format("-A INPUT -i {} -j IMQ --todev 0", wan));
            builtin(s, fmt::format("-A FORWARD -i {} -j IMQ --todev 0", wan));
            builtin(s, fmt::format("-A INPUT ! -i {} -j IMQ --todev 1", wan));
            builtin(s, fmt::format("-A FORWARD ! -i {} ! -o {} -j IMQ --todev 1", wan, wan));
        }
    } else {
        builtin(s, "-A INPUT -j IMQ --todev 1");
        builtin(s, "-A FORWARD -j IMQ --todev 1");
    }

    std::vector<int> blocks;
    client_blocks(q, s, blocks);

    if (!wan.empty()) {
        // NAT loopback: traffic to the WAN address from inside keeps a mark of its own. The IPv6 rule
        // set gets no twin: it has no IPv4 destination to match.
        if (wan != "wwan0" && !q.wan_ip.empty() && (nvram_matchi("block_loopback", 0) || nvram_match("filter", "off")) &&
            s.m4) {
            // Written when loopback is not blocked or the filter is off. It runs after the
            // FILTER_IN jump, so this mark is set last, and the next rule saves it with the
            // connection.
            s.m4->raw("-A PREROUTING ! -i {} -d {} -j MARK --set-mark {}", q.wan_name, q.wan_ip,
                      get_NFServiceMark("FORWARD", 1));
            s.m4->raw("-A PREROUTING -j CONNMARK --save-mark");
        }
    }
    if (nvram_match("wk_mode", "ospf"))
        both(s, fmt::format("FILTER_OUT -p ospf -j MARK --set-mark {}", base));

    // Unlike the client rules these do not test the mark. MARK lets the packet go on, so where two
    // services match, the later one in the list decides.
    for (const qos_service &svc : q.svcs)
        for (const std::string &m : service_matches(svc))
            both(s, fmt::format("SVQOS_SVCS {} -j MARK --set-mark {}", m, qos_nfmark(svc.level)));

    // Services are asked just for packets the client blocks left at the base mark. Saving
    // afterwards lets later packets of a classified connection skip the search.
    both(s, fmt::format("FILTER_IN -m mark --mark {} -j SVQOS_SVCS", base));
    both(s, "FILTER_IN -j CONNMARK --save-mark");
    both(s, "FILTER_IN -j RETURN");
    both(s, fmt::format("FILTER_OUT -m mark --mark {} -j SVQOS_SVCS", base));

    // The flag is both mask and value: "SYN" takes packets with SYN set, whatever the other flags.
    // CLASSIFY does not end the chain, so a class mark matched further down overrides the 1:100
    // given here.
    for (const std::string &w : q.pkts) {
        if (w == "ICMP")
            both(s, "FILTER_OUT -p icmp -j CLASSIFY --set-class 1:100");
        else
            both(s, fmt::format("FILTER_OUT -p tcp -m tcp --tcp-flags {0} {0} -m length --length 0:64 -j CLASSIFY "
                                "--set-class 1:100",
                                w));
    }
    for (const auto &[cls, prio] : class_prio)
        classify_rules(s, cls);
    // Block 210 gives the classes 211 to 215, the numbers add_client_classes uses for its level
    // classes.
    for (int b : blocks)
        for (int level : {100, 10, 20, 30, 40})
            classify_rules(s, qos_class_of(b, level));
    both(s, "FILTER_OUT -j CONNMARK --save-mark");
    both(s, "FILTER_OUT -j RETURN");
    both(s, "SVQOS_SVCS -j RETURN");

    if (s.tc && nvram_matchi("portprio_support", 1)) {
        auto port = [](int n, const char *file) { return fmt::format("/proc/switch/eth0/port/{}/{}", n, file); };
        // All four ports first go to a known state, so a port with an unusable bandwidth setting
        // below stays at FULL.
        for (int n = 1; n <= 4; n++)
            writeproc(port(n, "enable"), "1");
        for (int n = 1; n <= 4; n++)
            writeproc(port(n, "prio-enable"), "0");
        for (int n = 1; n <= 4; n++)
            writeproc(port(n, "media"), "AUTO");
        for (int n = 1; n <= 4; n++)
            writeproc(port(n, "bandwidth"), "FULL");
        for (int n = 1; n <= 4; n++) {
            std::string bw = nvram_safe_get(fmt::format("svqos_port{}bw", n));
            if (bw == "0")
                writeproc(port(n, "enable"), "0");
            else if (bw == "FULL" || valid_number(bw))
                writeproc(port(n, "bandwidth"), bw);
            writeproc(port(n, "prio-enable"), "1");
            std::string prio = nvram_safe_get(fmt::format("svqos_port{}prio", n));
            // Settings from 10 to 80 become the priorities 0 to 7: 10 gives 0, 35 gives 3 - 1 = 2,
            // and 80 gives 7.
            if (valid_range(prio, 10, 80))
                writeproc(port(n, "prio"), fmt::format("{}", std::stoi(prio) / 10 - 1));
        }
    }
}
