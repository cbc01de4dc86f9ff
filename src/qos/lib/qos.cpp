// The QoS library: the shaping tree, the class marks and the service classification.
#include "qos/lib/qos.h"

#include "firewall/marks.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/nvram.h"
#include "platform/valid.h"
#include "platform/words.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>

// Builds the tc commands of the shaping tree as lines of a tc_batch, has tc run them in one go,
// and turns service settings into iptables matches and marks. init_qos must fill the batch first:
// it registers the devices, their rates and the leaf discipline, which add_client_classes reads
// back. A line can carry a fallback, and run() probes the kernel on the first device to choose
// between the two. Class numbers tie the halves together: the number from qos_class_of names the
// tc class and, through qos_nfmark, the mark that rules set and filters match.
extern char **environ;

namespace {

constexpr const char *TAG = "qos";

// The level classes with their share of the rate (percent) and HTB priority, in tree order.
struct level_class {
    int level, share, prio;
};
// The shares add up to 100. The order matters too: qos_class_of turns the position into the offset
// within a client block, so level 100 is base + 1 and level 40 is base + 5.
constexpr level_class levels[] = {{100, 30, 0}, {10, 25, 1}, {20, 20, 2}, {30, 15, 3}, {40, 10, 4}};

// Rounds down to whole kbit but never to 0: 30 percent of 5000 is 1500, and 10 percent of 5 is 1.
long share_of(long rate, int percent) { return std::max(1L, rate * percent / 100); }

// The quantum the kernel gives an HTB class of this rate (its bytes per second over the root's r2q of
// 10, held to 1000..200000), written out where the kernel would otherwise clamp it: the same class,
// without the warning it prints for each such class, which a start with many small per-client
// classes would have tc write and this program read back by the thousand.
std::string htb_quantum(long rate_kbit) {
    // 125 is the bytes per second in one kbit. 512 kbit gives 6400 and no text, 40 kbit gives 500
    // and so " quantum 1000", 100000 kbit gives 1250000 and so " quantum 200000".
    long q = rate_kbit * 125 / 10;
    return q < 1000 ? " quantum 1000" : q > 200000 ? " quantum 200000" : "";
}

bool is_htb(const qos_tree &t) { return t.type != "hfsc"; }

// The root, 1:1 and one class with its leaf; the HFSC form falls back to the HTB one.
void root_lines(tc_batch &b, std::string_view dev, long rate, bool hfsc) {
    // Unclassified traffic falls to 1:30, which init_qos creates as level 30. In the HFSC form
    // both lines carry an HTB fallback, because an HTB class cannot hang below an HFSC root: the
    // tree has to switch as a whole.
    std::string htb_root = fmt::format("qdisc add dev {} root handle 1: htb default 30", dev);
    std::string htb_top = fmt::format("class add dev {} parent 1: classid 1:1 htb rate {}kbit ceil {}kbit{}", dev, rate, rate,
                                      htb_quantum(rate));
    if (!hfsc) {
        b.add_alt(htb_root, {});
        b.add_alt(htb_top, {});
        return;
    }
    b.add_alt(fmt::format("qdisc add dev {} root handle 1: hfsc default 30", dev), htb_root);
    b.add_alt(fmt::format("class add dev {} parent 1: classid 1:1 hfsc sc rate {}kbit ul rate {}kbit", dev, rate, rate),
              htb_top);
}

// Adds one class and its leaf queue, so the parent must be in the batch already. Under HTB the
// class is assured rate and may borrow up to ceil; the HFSC form writes these as ls and ul and
// leaves out prio and mtu.
void class_line(tc_batch &b, std::string_view dev, std::string_view parent, int cls, long rate, long ceil, int prio,
                bool hfsc, std::string_view leaf, int mtu) {
    std::string htb = fmt::format("class add dev {} parent {} classid 1:{} htb rate {}kbit ceil {}kbit prio {} mtu {}{}",
                                  dev, parent, cls, rate, ceil, prio, mtu, htb_quantum(rate));
    if (hfsc)
        b.add_alt(fmt::format("class add dev {} parent {} classid 1:{} hfsc ls rate {}kbit ul rate {}kbit", dev, parent,
                              cls, rate, ceil),
                  htb);
    else
        b.add_alt(htb, {});
    // the leaf queue; a discipline the kernel lacks becomes a plain FIFO
    std::string opts = leaf == "sfq" ? " perturb 10" : "";
    // tc reads handles as hexadecimal, so the class number is converted: class 100 gets 64:, class
    // 211 gets d3:. Different classes thereby get different handles on a device, and none takes
    // the root's 1:.
    std::string fifo = fmt::format("qdisc add dev {} parent 1:{} handle {:x}: pfifo limit 100", dev, cls, cls);
    if (leaf == "pfifo")
        b.add_alt(fifo, {});
    else
        b.add_alt(fmt::format("qdisc add dev {} parent 1:{} handle {:x}: {}{}", dev, cls, cls, leaf, opts), fifo);
}

// The class filters of the classes given on one device, IPv4 at prio, IPv6 at prio + 1.
void mark_filters(tc_batch &b, std::string_view dev, int cls, int prio, bool ipv6) {
    std::string v = get_tcfmark(cls, 1), m = get_tcfmark(cls, 2);
    b.add_mark_filter(dev, "ip", prio,
                      fmt::format("filter add dev {} protocol ip parent 1: prio {} u32 match mark {} {} flowid 1:{}", dev,
                                  prio, v, m, cls));
    if (ipv6)
        b.add_mark_filter(dev, "ipv6", prio + 1,
                          fmt::format("filter add dev {} protocol ipv6 parent 1: prio {} u32 match mark {} {} flowid 1:{}",
                                      dev, prio + 1, v, m, cls));
}

// An empty setting gives sfq silently, an unknown one gives sfq with a log line. The result goes
// into tc commands, so just the names in the table are passed on.
std::string leaf_of(std::string_view aqd) {
    static constexpr std::string_view known[] = {"sfq", "codel", "fq_codel", "pie", "cake", "pfifo"};
    if (aqd == "fq_codel_fast")
        return "fq_codel";   // the fast variant is a build of the same discipline
    for (std::string_view k : known)
        if (aqd == k)
            return std::string(k);
    if (!aqd.empty())
        kx_loginfo(TAG, "unknown leaf discipline \"{}\": using sfq\n", fw_printable(aqd));
    return "sfq";
}

bool ipv6_on() { return nvram_match("ipv6_enable", "1"); }

}   // namespace

// --- the batch -----------------------------------------------------------------------------------

std::string tc_batch::text() const {
    std::string t;
    for (const line &l : lines_) {
        t += l.text;
        t += '\n';
    }
    return t;
}

// The identity is kept once even when many filters share it, as the client classes do at priority
// 20. The true in the line tells run() to drop it when the kernel cannot match marks.
void tc_batch::add_mark_filter(std::string_view dev, std::string_view proto, int prio, std::string l) {
    std::string id = fmt::format("dev {} parent 1: protocol {} prio {}", dev, proto, prio);
    if (std::find(mark_filters_.begin(), mark_filters_.end(), id) == mark_filters_.end())
        mark_filters_.push_back(id);
    lines_.push_back({std::move(l), {}, true});
}

// Picks the line numbers out of messages such as "Command failed -:12". They count from 1 and
// smaller values are left out, so callers can index with n - 1.
std::vector<int> tc_batch::failed_lines(std::string_view output) {
    std::vector<int> failed;
    constexpr std::string_view marker = "Command failed -:";
    for (size_t at = output.find(marker); at != std::string_view::npos; at = output.find(marker, at + 1)) {
        const char *p = output.data() + at + marker.size();
        int n = 0;
        auto [end, ec] = std::from_chars(p, output.data() + output.size(), n);
        if (ec == std::errc() && n > 0)
            failed.push_back(n);
    }
    return failed;
}

namespace {
// One "tc -force -batch -" with the text on its standard input; what it printed on both outputs.
int run_tc(const std::string &text, std::string &out) {
    out.clear();
    // The batch sits in a memory file instead of a pipe: it is complete before tc starts, so
    // neither process can block while passing the input.
    unique_fd in(memfd_create("tc-batch", MFD_CLOEXEC));
    int fds[2];
    if (in.get() < 0 || pipe2(fds, O_CLOEXEC) != 0) {
        kx_logerrno(TAG, "tc batch");
        return -1;
    }
    unique_fd rd(fds[0]), wr(fds[1]);
    // tc shares this file offset; without the rewind it would start at the end and read nothing.
    if (!write_all(in.get(), text) || lseek(in.get(), 0, SEEK_SET) != 0) {
        kx_logerrno(TAG, "tc batch");
        return -1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in.get(), 0);
    posix_spawn_file_actions_adddup2(&fa, wr.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, wr.get(), 2);
    char *argv[] = {const_cast<char *>("tc"), const_cast<char *>("-force"), const_cast<char *>("-batch"),
                    const_cast<char *>("-"), nullptr};
    pid_t pid;
    int err = posix_spawnp(&pid, "tc", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write end must be closed, or the loop below would never see the end of the
    // output.
    wr.reset();
    if (err != 0) {
        kx_logerror(TAG, "cannot run tc: {}\n", std::strerror(err));
        return -1;
    }
    char buf[4096];
    ssize_t n;
    // Reads to the end before waiting: tc could block on a full pipe, and waitpid would then not
    // return.
    while ((n = read(rd.get(), buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // A tc killed by signal 9 gives 137. With -force tc goes on after a refused line, so a
    // non-zero status does not mean that nothing was set up.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// The discipline or classifier word of a line, for the log ("sfq", "hfsc" ...).
std::string kind_of(std::string_view line) {
    // The blank in front keeps " codel" from matching "fq_codel". An HFSC root and its classes all
    // give "hfsc" and so share one verdict in run(). A line with none of the words stands for
    // itself.
    for (std::string_view k : {"hfsc", "sfq", "fq_codel", "codel", "pie", "cake"})
        if (line.find(fmt::format(" {}", k)) != std::string_view::npos)
            return std::string(k);
    return std::string(line);
}

// The discipline and its options of a "qdisc add ... handle H: KIND OPTS" line ("sfq perturb 10"),
// "" for another line.
std::string_view qdisc_spec(std::string_view line) {
    if (!line.starts_with("qdisc add "))
        return {};
    size_t h = line.find(" handle ");
    if (h == std::string_view::npos)
        return {};
    // h + 8 skips " handle ", and the blank after the handle starts the discipline: "qdisc add dev
    // eth0 parent 1:100 handle 64: sfq perturb 10" gives "sfq perturb 10".
    size_t sp = line.find(' ', h + 8);
    return sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
}

// Whether tc's listing of filters shows a mark match.
bool shows_mark(std::string_view out) {
    // A filter may be accepted without its mark part, so the listing is searched instead of the
    // list of refused lines.
    return out.find(" mark 0x") != std::string_view::npos || out.find("\tmark ") != std::string_view::npos ||
           out.find("  mark ") != std::string_view::npos;
}
}   // namespace

// Probes the kernel, sends the batch with the fallbacks this calls for, then sends the fallbacks
// of lines that were still refused. Returns 0 for an empty batch, -1 when tc cannot be started,
// otherwise the status of the main batch; the retry does not change it.
int tc_batch::run() {
    if (lines_.empty())
        return 0;
    // the probe: on the first device (whose old root the batch deletes first anyway) an HTB root as
    // control, one mark filter read back, then each discipline with a fallback as a root of its own
    struct kind {
        std::string name, alt;   // the word and the fallback line of its first use, for the log
        int probe_line = 0;      // its line in the probe, 0 for none (its lines run as written)
        bool ok = true;
    };
    std::vector<kind> kinds;
    auto kind_at = [&](const std::string &name) -> kind & {
        for (kind &k : kinds)
            if (k.name == name)
                return k;
        return kinds.emplace_back(kind{name, {}, 0, true});
    };
    std::string dev = devices_.empty() ? std::string() : devices_.front().name;
    std::vector<std::string> probe;
    int control = 0, mark_line = 0;
    if (!dev.empty()) {
        probe.push_back(fmt::format("qdisc del dev {} root", dev));
        probe.push_back(fmt::format("qdisc add dev {} root handle 1: htb default 30", dev));
        control = static_cast<int>(probe.size());
        const line *mark = nullptr;
        // One mark filter of this device stands for all of them. With none in the batch mark_line
        // stays 0 and the test counts as passed.
        for (const line &l : lines_)
            if (l.mark && l.text.find(fmt::format(" dev {} ", dev)) != std::string::npos) {
                mark = &l;
                break;
            }
        if (mark) {
            probe.push_back(mark->text);
            probe.push_back(fmt::format("filter show dev {} parent 1:", dev));
            mark_line = static_cast<int>(probe.size());
        }
        probe.push_back(fmt::format("qdisc del dev {} root", dev));
        for (const line &l : lines_) {
            if (l.alt.empty())
                continue;
            kind &k = kind_at(kind_of(l.text));
            // The first line of a kind decides whether it is probed. For HFSC that is the root
            // line, which init_qos adds before the classes; a class line has no discipline to try
            // as a root.
            if (!k.alt.empty())
                continue;
            k.alt = l.alt;
            std::string_view spec = qdisc_spec(l.text);
            if (spec.empty())
                continue;
            probe.push_back(fmt::format("qdisc add dev {} root handle 1: {}", dev, spec));
            k.probe_line = static_cast<int>(probe.size());
            probe.push_back(fmt::format("qdisc del dev {} root", dev));
        }
    }
    bool probed = false, mark_ok = true;
    if (control > 0) {
        std::string text, out;
        for (const std::string &p : probe)
            text += p + '\n';
        if (run_tc(text, out) < 0)
            return -1;
        std::vector<int> failed = failed_lines(out);
        auto refused = [&](int n) { return std::find(failed.begin(), failed.end(), n) != failed.end(); };
        // a device that takes no HTB root tells nothing: the batch then runs as written
        probed = !refused(control);
        if (probed) {
            mark_ok = mark_line == 0 || shows_mark(out);
            for (kind &k : kinds)
                k.ok = k.probe_line == 0 || !refused(k.probe_line);
        }
    }
    for (const kind &k : kinds)
        if (!k.ok)
            kx_loginfo(TAG, "the kernel lacks {}: using \"{}\" instead\n", k.name, k.alt);
    if (!mark_ok)
        kx_loginfo(TAG, "the kernel lacks the u32 mark match: class filters removed, the mangle rules choose the "
                        "classes\n");

    // the batch as the kernel takes it, and which line of it came from which line of the tree
    std::string text;
    // Dropped mark lines shift the numbering, so each line sent records its index in lines_. A
    // line already replaced records lines_.size(), which keeps the retry below from treating it
    // again.
    std::vector<size_t> origin;
    for (size_t i = 0; i < lines_.size(); i++) {
        const line &l = lines_[i];
        if (l.mark && !mark_ok)
            continue;
        bool fallback = !l.alt.empty() && probed && !kind_at(kind_of(l.text)).ok;
        text += fallback ? l.alt : l.text;
        text += '\n';
        origin.push_back(fallback ? lines_.size() : i);
    }
    std::string out;
    int st = run_tc(text, out);
    if (st < 0)
        return st;
    // a line refused all the same (a discipline the probe could not ask about) gets its fallback
    tc_batch retry;
    std::set<std::string> logged;
    for (const kind &k : kinds)
        if (!k.ok)
            logged.insert(k.name);
    for (int n : failed_lines(out)) {
        // Skips numbers beyond the batch and lines that already ran as a fallback. Refused lines
        // without a fallback, such as the deletion of a root that is not there, are passed over
        // next.
        if (static_cast<size_t>(n) > origin.size() || origin[n - 1] >= lines_.size())
            continue;
        const line &l = lines_[origin[n - 1]];
        if (l.alt.empty())
            continue;
        retry.add_alt(l.alt, {});
        if (logged.insert(kind_of(l.text)).second)
            kx_loginfo(TAG, "the kernel lacks {}: using \"{}\" instead\n", kind_of(l.text), l.alt);
    }
    if (!retry.lines_.empty()) {
        std::string again;
        run_tc(retry.text(), again);
    }
    return st;
}

// --- tree ----------------------------------------------------------------------------------------

int get_mtu_val() {
    std::string m = nvram_safe_get("wshaper_mtu");
    return valid_range(m, 576, 9000) ? std::stoi(m) : 1500;
}

// The upstream is shaped on imq1 when that is set, otherwise on the WAN device itself if its name
// is usable; the downstream is shaped on imq0 in either case. The leaf is stored in the batch for
// client classes added later.
void init_qos(tc_batch &b, const qos_tree &t) {
    bool hfsc = !is_htb(t);
    std::string leaf = leaf_of(t.aqd);
    b.leaf = leaf;
    bool wan_shaped = t.imq1.empty() && valid_ifname(t.wandev) && t.wandev != "xx";
    if (wan_shaped)
        b.add_device(t.wandev, t.uplink, true);
    b.add_device(t.imq0, t.downlink, false);
    if (!t.imq1.empty())
        b.add_device(t.imq1, t.uplink, true);
    for (const tc_batch::device &d : b.devices()) {
        // The old root makes way for the new one, and the root and 1:1 precede the level classes
        // below them. A device of 10000 kbit gets classes of 3000, 2500, 2000, 1500 and 1000, each
        // able to borrow up to 10000.
        b.add("qdisc del dev {} root", d.name);
        root_lines(b, d.name, d.rate, hfsc);
        for (const level_class &l : levels)
            class_line(b, d.name, "1:1", l.level, share_of(d.rate, l.share), d.rate, l.prio, hfsc, leaf, t.mtu);
    }
    // the diversion into the queueing devices by ingress redirects
    auto redirect = [&](const std::vector<std::string> &from, std::string_view to) {
        for (const std::string &dev : from) {
            if (!valid_ifname(dev))
                continue;
            // Any earlier ingress qdisc is replaced. The u32 match with value 0 and mask 0 fits
            // every packet, so all that arrives on dev is sent to the queueing device.
            b.add("qdisc del dev {} ingress", dev);
            b.add("qdisc add dev {} handle ffff: ingress", dev);
            b.add("filter add dev {} parent ffff: protocol all prio 1 u32 match u32 0 0 action mirred egress redirect "
                  "dev {}",
                  dev, to);
        }
    };
    redirect(t.to_imq0, t.imq0);
    if (!t.imq1.empty())
        redirect(t.to_imq1, t.imq1);
}

void deinit_qos(tc_batch &b, std::string_view wandev, std::string_view imq0, std::string_view imq1) {
    if (valid_ifname(wandev) && wandev != "xx") {
        b.add("qdisc del dev {} root", wandev);
        b.add("qdisc del dev {} ingress", wandev);
    }
    for (std::string_view d : {imq0, imq1})
        if (valid_ifname(d))
            b.add("qdisc del dev {} root", d);
}

// --- marks ---------------------------------------------------------------------------------------

std::string qos_nfmark(int n) { return get_NFServiceMark("QOS", n < 0 ? 1024UL : static_cast<unsigned long>(n)); }

// The mark is text of the form value/mask: 2 asks for the mask, any other number for the value.
// Without a slash both come out as the whole text, since npos + 1 wraps to 0.
std::string get_tcfmark(int n, int which) {
    std::string m = qos_nfmark(n);
    size_t slash = m.find('/');
    return which == 2 ? m.substr(slash + 1) : m.substr(0, slash);
}

// Base 0 means the general classes, where the level is the class. In a block the position in
// levels counts: base 210 gives 211 for level 100 and 215 for level 40. A level not in the table
// gives base + 3, the same class as level 20.
int qos_class_of(int base, int level) {
    if (base == 0)
        return level;
    for (size_t i = 0; i < std::size(levels); i++)
        if (levels[i].level == level)
            return base + 1 + static_cast<int>(i);
    return base + 3;
}

// With an IP header of exactly five words TCP starts at byte 20 and its flags are at byte 33, so
// the last match depends on the option check. The mask 0xffc0 rules out lengths of 64 and above: a
// bare 40-byte ACK passes, a 1500-byte packet does not. Priority 1 puts the filter before those
// for marks.
void init_ackprio(tc_batch &b, std::string_view wandev) {
    if (!valid_ifname(wandev))
        return;
    // IPv4 without options, TCP, total length below 64, ACK alone
    b.add("filter add dev {} parent 1: protocol ip prio 1 u32 match ip protocol 6 0xff match u8 0x05 0x0f at 0 "
          "match u16 0x0000 0xffc0 at 2 match u8 0x10 0xff at 33 flowid 1:100",
          wandev);
}

// On each device of the batch, adds the client's class under 1:1, five level classes with leaf
// queues below it and the mark filters that lead to them. lanrate and prio have no effect.
void add_client_classes(tc_batch &b, int base, long up, long down, long lanrate, int prio) {
    (void)lanrate;
    (void)prio;
    // The type is read from the root line, so init_qos must have filled this batch before; client
    // classes have to be of the same kind as the root.
    bool hfsc = false;
    for (const tc_batch::line &l : b.lines())
        if (l.text.find("root handle 1: hfsc") != std::string::npos)
            hfsc = true;
    for (const tc_batch::device &d : b.devices()) {
        // Takes the limit for the device's direction; 0 or a limit not below the device rate gives
        // the device rate. On a 10000 kbit device 2000 stays 2000, while 0 and 20000 give 10000.
        long want = d.upstream ? up : down;
        long rate = want > 0 && want < d.rate ? want : d.rate;
        std::string top = fmt::format("class add dev {} parent 1:1 classid 1:{} htb rate {}kbit ceil {}kbit{}",
                                      d.name, base, rate, rate, htb_quantum(rate));
        if (hfsc)
            b.add_alt(fmt::format("class add dev {} parent 1:1 classid 1:{} hfsc sc rate {}kbit ul rate {}kbit", d.name,
                                  base, rate, rate),
                      top);
        else
            b.add_alt(top, {});
        std::string parent = fmt::format("1:{}", base);
        for (const level_class &l : levels)
            class_line(b, d.name, parent, qos_class_of(base, l.level), share_of(rate, l.share), rate, l.prio, hfsc,
                       b.leaf, 1500);
        // Priority 20, with 21 for IPv6, comes after the 3 to 16 that qos_classify uses for the
        // general classes.
        for (const level_class &l : levels)
            mark_filters(b, d.name, qos_class_of(base, l.level), 20, ipv6_on());
    }
}

// --- services ------------------------------------------------------------------------------------

namespace {
bool valid_word(std::string_view w) {
    return !w.empty() && w.size() <= 31 && std::all_of(w.begin(), w.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.';
    });
}

// "80" or "6881:6889", each a port, the first not above the last: rewritten in decimal form.
bool valid_ports(std::string &ports) {
    auto colon = ports.find(':');
    std::string a = ports.substr(0, colon), z = colon == std::string::npos ? a : ports.substr(colon + 1);
    if (!valid_port(a) || !valid_port(z) || std::stoi(a) > std::stoi(z))
        return false;
    ports = a == z && colon == std::string::npos ? std::to_string(std::stoi(a))
                                                 : fmt::format("{}:{}", std::stoi(a), std::stoi(z));
    return true;
}
}   // namespace

std::vector<qos_service> parse_services(std::string_view list) {
    std::vector<qos_service> out;
    for (std::string_view entry : split_words(list, "|")) {
        std::vector<std::string_view> f = split_words(entry, " \t");
        if (f.empty())
            continue;
        qos_service s;
        // The size test stands first because the others index f. A bad entry is logged and dropped
        // without affecting the rest: "http tcp 80 20" has its four fields, "http tcp 80" is
        // skipped.
        bool ok = f.size() == 4 && valid_word(f[0]) && valid_word(f[1]) && valid_line(f[2]) && f[2].size() <= 31 &&
                  valid_range(f[3], 0, 1023);
        if (ok) {
            s = {std::string(f[0]), std::string(f[1]), std::string(f[2]), 0};
            // ports matter to the port protocols only
            bool by_port = s.proto.find("tcp") != std::string::npos || s.proto.find("udp") != std::string::npos ||
                           s.proto.find("both") != std::string::npos;
            ok = !by_port || valid_ports(s.ports);
        }
        if (!ok) {
            kx_loginfo(TAG, "skipping the service entry \"{}\"\n", fw_printable(entry));
            continue;
        }
        s.level = std::stoi(std::string(f[3]));
        out.push_back(std::move(s));
    }
    return out;
}

// Each element is the match of one rule. "both" with port 53 gives four, destination and source
// port for udp and tcp, so both directions of a connection are covered. The result is empty when
// nothing in the protocol text is known.
std::vector<std::string> service_matches(const qos_service &s) {
    std::vector<std::string> m;
    const std::string &p = s.proto;
    bool both = p.find("both") != std::string::npos;
    for (const char *proto : {"udp", "tcp"})
        if (both || p.find(proto) != std::string::npos) {
            m.push_back(fmt::format("-p {0} -m {0} --dport {1}", proto, s.ports));
            m.push_back(fmt::format("-p {0} -m {0} --sport {1}", proto, s.ports));
        }
    if (s.name == "windows-telemetry" || s.name == "ubnt-telemetry")
        return m;
    if (p.find("l7") != std::string::npos)
        m.push_back(fmt::format("-m layer7 --l7proto {}", s.name));
    if (p.find("dpi") != std::string::npos)
        m.push_back(fmt::format("-m ndpi --proto {}", s.name));
    if (p.find("p2p") != std::string::npos) {
        static constexpr std::pair<std::string_view, std::string_view> p2p[] = {
            {"applejuice", "apple"}, {"ares", "ares"},   {"bearshare", "gnu"}, {"bittorrent", "bit"},
            {"directconnect", "dc"}, {"edonkey", "edk"}, {"gnutella", "gnu"},  {"kazaa", "kazaa"},
            {"mute", "mute"},        {"soulseek", "soul"}, {"waste", "waste"}, {"winmx", "winmx"},
            {"xdcc", "xdcc"},
        };
        std::string lower = s.name;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        // A name that is not in the table adds nothing. "bittorrent" gives the ipp2p option
        // "--bit" and two layer7 matches on top.
        for (const auto &[name, opt] : p2p)
            if (lower == name) {
                m.push_back(fmt::format("-p tcp -m ipp2p --{}", opt));
                if (opt == "bit") {
                    m.push_back("-m length --length 0:550 -m layer7 --l7proto bt");
                    m.push_back("-m layer7 --l7proto bt2");
                }
            }
    }
    return m;
}

// Writes one rule per match. Each tests for the base mark, so the first hit in the chain wins and
// a class mark already set stays. With base 210 a level 10 service sets the mark of class 212.
void add_client_srvfilter(rule_table &m4, rule_table *m6, std::string_view chain, std::string_view who,
                          const qos_service &s, int base) {
    std::string base_mark = qos_nfmark(0), mark = qos_nfmark(qos_class_of(base, s.level));
    std::string pre = who.empty() ? std::string() : fmt::format("{} ", who);
    for (const std::string &match : service_matches(s)) {
        std::string line = fmt::format("{} {}{} -m mark --mark {} -j MARK --set-mark {}", chain, pre, match, base_mark, mark);
        m4.chain("{}", line);
        if (m6)
            m6->chain("{}", line);
    }
}

void add_client_mac_srvfilter(rule_table &m4, rule_table *m6, const qos_service &s, int base, std::string_view mac) {
    add_client_srvfilter(m4, m6, "FILTER_IN", fmt::format("-m mac --mac-source {}", mac), s, base);
}

// The address is tried as source and destination in both chains; the nullptr keeps these rules out
// of the IPv6 table.
void add_client_ip_srvfilter(rule_table &m4, const qos_service &s, int base, std::string_view addr) {
    add_client_srvfilter(m4, nullptr, "FILTER_OUT", fmt::format("-s {}", addr), s, base);
    add_client_srvfilter(m4, nullptr, "FILTER_OUT", fmt::format("-d {}", addr), s, base);
    add_client_srvfilter(m4, nullptr, "FILTER_IN", fmt::format("-s {}", addr), s, base);
    add_client_srvfilter(m4, nullptr, "FILTER_IN", fmt::format("-d {}", addr), s, base);
}

// who stays empty, since the jump into the interface's chain has already selected the interface.
void add_client_dev_srvfilter(rule_table &m4, rule_table *m6, const qos_service &s, int base, std::string_view chain) {
    add_client_srvfilter(m4, m6, chain, {}, s, base);
}

const std::vector<qos_filter> &get_filters_list() {
    // Built on the first call and kept, so the returned reference stays valid. The last number of
    // an entry picks the protocol text from qos_proto_names, and entries found by other means than
    // ports have 0 for both ports.
    static const std::vector<qos_filter> list = {
        {"ftp", 20, 21, 0},      {"ssh", 22, 22, 0},       {"telnet", 23, 23, 0},  {"smtp", 25, 25, 0},
        {"dns", 53, 53, 2},      {"http", 80, 80, 0},      {"pop3", 110, 110, 0},  {"ntp", 123, 123, 1},
        {"imap", 143, 143, 0},   {"https", 443, 443, 0},   {"rtsp", 554, 554, 2},  {"sip", 5060, 5061, 2},
        {"rdp", 3389, 3389, 0},  {"vnc", 5900, 5900, 0},   {"bittorrent", 0, 0, 5}, {"edonkey", 0, 0, 5},
        {"skype", 0, 0, 3},      {"youtube", 0, 0, 4},
    };
    return list;
}
