// The rule writer: tables of the rules file, their line check, the verdicts and the deferred lines.
#include "firewall/rule_writer.h"
#include "platform/log.h"

fw_verdicts fw_verdicts::for_log_level(int level) {
    fw_verdicts v;
    if (level >= 2)
        v.accept = "logaccept";
    if (level >= 1) {
        v.drop = "logdrop";
        v.reject = "logreject";
    }
    return v;
}

std::string fw_printable(std::string_view v) {
    std::string out;
    for (unsigned char c : v) {
        if (c < 0x20 || c == 0x7f)
            out += fmt::format("\\x{:02x}", c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

namespace {
// Options whose value must follow them: one left empty would widen the rule (an empty "-i" is no
// interface at all) or break the file.
bool option_needs_value(std::string_view w) {
    static constexpr std::string_view opts[] = {
        "-i", "-o", "-s", "-d", "-p", "--dport", "--sport", "--to", "--to-destination", "--to-source",
        "--mac-source", "--mac-destination", "--destination", "--set-mark", "--content", "-j",
    };
    for (std::string_view o : opts)
        if (w == o)
            return true;
    return false;
}

void log_incomplete(std::string_view line) {
    kx_loginfo("firewall", "rule with a missing value skipped: {}\n", fw_printable(line));
}

// A chain name iptables takes: 1 to 28 characters, no blank or control character, not an option.
bool valid_chain_name(std::string_view n) {
    if (n.empty() || n.size() > 28 || n[0] == '-' || n[0] == '!')
        return false;
    for (unsigned char c : n)
        if (c <= 0x20 || c == 0x7f)
            return false;
    return true;
}
}   // namespace

bool rule_line_complete(std::string_view line) {
    // words are divided by single blanks (two blanks in a row leave an empty word) and newlines;
    // an option needs a next word that is neither empty nor another option (every option begins
    // with '-', so only such words are looked up)
    bool want_value = false;
    size_t start = 0;
    for (size_t i = 0; i <= line.size(); i++) {
        if (i < line.size() && line[i] != ' ' && line[i] != '\n')
            continue;
        std::string_view w = line.substr(start, i - start);
        bool dash = !w.empty() && w[0] == '-';
        if (want_value && (w.empty() || dash))
            return false;
        want_value = dash && option_needs_value(w);
        start = i + 1;
    }
    return !want_value;
}

// --- tables --------------------------------------------------------------------------------------

void rule_table::declare(std::string_view chain, std::string_view policy) {
    if (!valid_chain_name(chain) || !(policy == "-" || policy == "ACCEPT" || policy == "DROP")) {
        kx_loginfo("firewall", "invalid chain declaration \"{}\" \"{}\" in table {}: skipped\n", fw_printable(chain),
                   fw_printable(policy), name_);
        return;
    }
    std::string key = fmt::format(" {} ", chain);
    if (declared_.find(key) != std::string::npos)
        return;
    declared_.append(chain).append(" ");
    head_ += fmt::format(":{} {} [0:0]\n", chain, policy);
}

void rule_table::append(std::string_view prefix, std::string_view text) {
    size_t start = body_.size();
    if (!prefix.empty()) {
        body_ += prefix;
        body_ += ' ';
    }
    body_ += text;
    if (!rule_line_complete(std::string_view(body_).substr(start))) {
        log_incomplete(std::string_view(body_).substr(start));
        body_.resize(start);
        return;
    }
    body_ += '\n';
}

void rule_table::render(std::string &out) const {
    out += '*';
    out += name_;
    out += '\n';
    out += head_;
    out += body_;
    out += "COMMIT\n";
}

// --- the writer ----------------------------------------------------------------------------------

rule_table &rule_writer::table(std::string_view name) {
    for (rule_table &t : tables_)
        if (t.name() == name)
            return t;
    return tables_.emplace_back(name);
}

void rule_writer::defer_line(std::string line) {
    if (!rule_line_complete(line)) {
        log_incomplete(line);
        return;
    }
    deferred_ += line;
}

void rule_writer::write_deferred() {
    if (deferred_.empty())
        return;
    filter().append_checked(deferred_);   // each line was checked as it was deferred
    deferred_.clear();
    deferred_.shrink_to_fit();
}

std::string rule_writer::text() const {
    size_t size = 0;
    for (const rule_table &t : tables_)
        size += t.size();
    std::string out;
    out.reserve(size);
    for (const rule_table &t : tables_)
        t.render(out);
    return out;
}
