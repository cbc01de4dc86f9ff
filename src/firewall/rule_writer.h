// The rule writer: the rule set of one firewall run, built in memory in iptables-restore form, with
// the verdicts of that run and the filter lines held back for the FORWARD rules. Nothing of it is
// global: the firewall makes one writer per run and passes it with its context (fw_ctx).
//
// How another module (traffic shaping, access restrictions ...) adds to the rule set:
//   - it takes the writer it is given; accept, drop and reject are this run's verdicts;
//   - w.table("mangle"), or w.mangle(), w.nat(), w.filter(), is that table of the file; declare()
//     adds a chain of its own to the table's head (at any point of the run: in the file the
//     declarations always come before the rules), and the line writers (forward(), chain() ...)
//     add rules in call order;
//   - a table nobody opened yet ("raw") is written after the others, in the order of first use;
//   - every line is checked: one with an option left without its value is dropped with a log line
//     rather than widening a rule or breaking the whole load;
//   - the IPv6 filter (one command per rule) takes the verdicts alone; a module with a rule set of
//     its own (an ip6tables-restore file) makes a writer of its own.
#pragma once

#include <fmt/format.h>

#include <deque>
#include <string>
#include <string_view>
#include <utility>

// The targets of most rules, from the effective log level: at 1 drops and rejects go through the
// logging chains, from 2 on accepts too.
struct fw_verdicts {
    std::string accept = "ACCEPT";
    std::string drop = "DROP";
    std::string reject = "REJECT --reject-with tcp-reset";

    static fw_verdicts for_log_level(int level);
};

// true when the line has no option left without its value.
bool rule_line_complete(std::string_view line);
// What a value looks like in a log line: control characters shown as escapes.
std::string fw_printable(std::string_view v);

// One table of the file: "*name", the chain declarations (its head), the rules, "COMMIT".
class rule_table {
public:
    explicit rule_table(std::string_view name) : name_(name) {}
    const std::string &name() const { return name_; }

    // ":chain policy [0:0]" in the head; policy "-" for a chain of one's own, "ACCEPT" or "DROP"
    // for a built-in one. A name iptables would refuse (empty, too long, with blanks, an option) is
    // logged and left out. A chain declared twice is declared once.
    void declare(std::string_view chain, std::string_view policy = "-");
    // An empty line in the head, between groups of declarations.
    void separator() { head_ += '\n'; }

    // Appends one rule line: the prefix and a blank when a prefix is given, the text, a newline.
    // A line failing rule_line_complete is dropped with a log line.
    void append(std::string_view prefix, std::string_view text);

    template <typename... A>
    void raw(fmt::format_string<A...> f, A &&...a) {
        append({}, fmt::format(f, std::forward<A>(a)...));
    }
    template <typename... A>
    void prerouting(fmt::format_string<A...> f, A &&...a) {
        append("-A PREROUTING", fmt::format(f, std::forward<A>(a)...));
    }
    template <typename... A>
    void postrouting(fmt::format_string<A...> f, A &&...a) {
        append("-A POSTROUTING", fmt::format(f, std::forward<A>(a)...));
    }
    template <typename... A>
    void forward(fmt::format_string<A...> f, A &&...a) {
        append("-A FORWARD", fmt::format(f, std::forward<A>(a)...));
    }
    template <typename... A>
    void input(fmt::format_string<A...> f, A &&...a) {
        append("-A INPUT", fmt::format(f, std::forward<A>(a)...));
    }
    // The text begins with the chain name ("logbrute -j DROP").
    template <typename... A>
    void chain(fmt::format_string<A...> f, A &&...a) {
        append("-A", fmt::format(f, std::forward<A>(a)...));
    }

    // The rule lines written so far (without the head).
    const std::string &rules() const { return body_; }
    // Appends the table as it goes into the file; size() is the length of that text.
    void render(std::string &out) const;
    size_t size() const { return name_.size() + head_.size() + body_.size() + 9; }

private:
    friend class rule_writer;
    // Lines already checked, as one block, and a newline.
    void append_checked(std::string_view text) {
        body_ += text;
        body_ += '\n';
    }

    std::string name_, head_, body_;
    std::string declared_ = " ";   // " name name ... " of the declared chains
};

class rule_writer : public fw_verdicts {
public:
    explicit rule_writer(fw_verdicts v = {}) : fw_verdicts(std::move(v)) {}
    rule_writer(const rule_writer &) = delete;
    rule_writer &operator=(const rule_writer &) = delete;

    // The table of that name, opened (empty) at first use.
    rule_table &table(std::string_view name);
    rule_table &mangle() { return table("mangle"); }
    rule_table &nat() { return table("nat"); }
    rule_table &filter() { return table("filter"); }

    // A complete filter line (with its chain, ending in a newline) that goes with a forward: held
    // until write_deferred() puts them all into the FORWARD rules. Checked as append() checks.
    void defer_line(std::string line);
    template <typename... A>
    void defer(fmt::format_string<A...> f, A &&...a) {
        defer_line(fmt::format(f, std::forward<A>(a)...));
    }
    const std::string &deferred() const { return deferred_; }
    // The deferred lines as one block into the filter rules (an empty line follows), then none.
    void write_deferred();

    // The whole file: every table in the order it was opened.
    std::string text() const;

private:
    std::deque<rule_table> tables_;   // a deque: a table's address stays put when another opens
    std::string deferred_;
};
