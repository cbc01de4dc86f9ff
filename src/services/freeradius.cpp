// The RADIUS server. A working copy of the installed configuration tree lives on the flash file
// system; the start fills in the listening port and the key's passphrase, makes the certificates
// once, writes the client and user lists (both readable by their owner only: they hold the shared
// secrets and the users' passwords) and starts or reloads the server.
//
// Values are checked before they enter a file: the passphrase and the common name also reach the
// certificate script, which passes them to openssl on a shell command line, so they are kept to
// characters that no shell or configuration parser treats specially.
#include "services/freeradius.h"

#include "boot/build_settings.h"
#include "core/daemon.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/proc.h"
#include "platform/runner.h"
#include "platform/system.h"
#include "platform/valid.h"
#include "platform/words.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

namespace {

const char *const source_tree = "/etc/freeradius";

std::string tree(std::string_view rel = {}) {
    std::string t = sys_path("/jffs/etc/freeradius");
    return rel.empty() ? t : t + "/" + std::string(rel);
}

void set_defaults() {
    const std::pair<const char *, std::string> defaults[] = {
        {"radius_country", "DE"},
        {"radius_state", SM_RADIUS_STATE},
        {"radius_locality", "none"},
        {"radius_expiration", "365"},
        {"radius_passphrase", SM_RADIUS_PASSPHRASE},
        {"radius_organisation", SM_RADIUS_ORGANISATION},
        {"radius_email", SM_RADIUS_EMAIL},
        {"radius_common", std::string(SM_PRODUCT_NAME) + " FreeRadius Certificate"},
        {"radius_port", "1812"},
        {"radius_enabled", "0"},
    };
    for (const auto &[k, v] : defaults)
        nvram_default_get(k, v);
}

// Characters of a passphrase or a certificate field: no blank (a word split in the certificate
// script), no quote, "$" (a variable in the request configuration), "#" (a comment), backslash,
// glob or shell characters.
bool cert_word(std::string_view v, bool blanks) {
    if (v.empty())
        return false;
    return std::all_of(v.begin(), v.end(), [blanks](unsigned char c) {
        return std::isalnum(c) || std::string_view("-_.,+@:=%/").find(c) != std::string_view::npos ||
               (blanks && c == ' ');
    });
}

std::string cert_value(const char *key, bool blanks) {
    std::string v = nvram_safe_get(key);
    if (cert_word(v, blanks))
        return v;
    kx_logerror("freeradius", "{} holds characters a certificate field cannot take\n", key);
    return {};
}

void copy_tree() {
    if (f_exists(tree("radiusd.conf")))
        return;
    mkdir_p(sys_path("/jffs/etc"), 0700);
    mkdir_p(tree(), 0700);
    eval_va("cp", "-R", std::string(source_tree) + "/.", tree());
}

// A copy of an installed file of the tree with one text replaced by another throughout.
bool substitute(std::string_view rel, std::string_view from, const std::string &to) {
    std::string text = read_file(std::string(source_tree) + "/" + std::string(rel));
    if (text.empty())
        return false;
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return write_daemon_files("freeradius", {{tree(rel), text, 0600}});
}

bool eap_file() {
    std::string pass = cert_value("radius_passphrase", false);
    return !pass.empty() &&
           substitute("mods-available/eap", "private_key_password = whatever", "private_key_password = " + pass);
}

bool little_room() {
    struct statvfs fs;
    if (statvfs(sys_path("/jffs").c_str(), &fs) != 0)
        return true;
    return (unsigned long long)fs.f_bavail * fs.f_frsize < 8388608ULL;
}

std::vector<std::vector<std::string>> records(const char *key, size_t fields) {
    std::vector<std::vector<std::string>> out;
    std::string text = nvram_safe_get(key);
    for (auto line : split_words(text, "\n")) {
        std::vector<std::string> f;
        size_t start = 0;
        for (;;) {
            size_t tab = line.find('\t', start);
            f.emplace_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
            if (tab == std::string_view::npos)
                break;
            start = tab + 1;
        }
        f.resize(fields);
        out.push_back(std::move(f));
    }
    return out;
}

// A word of the server's files: printable, no blank, quote, backslash, comma, brace or comment.
bool file_word(std::string_view v) {
    return !v.empty() && std::all_of(v.begin(), v.end(), [](unsigned char c) {
        return c > ' ' && c < 0x7f && std::string_view("\"\\,{}#'`").find(c) == std::string_view::npos;
    });
}

// A quoted password: anything printable but the quote and the backslash.
bool quoted_text(std::string_view v) {
    return std::all_of(v.begin(), v.end(),
                       [](unsigned char c) { return c >= ' ' && c != 0x7f && c != '"' && c != '\\'; });
}

}   // namespace

std::optional<std::vector<radius_client>> loadradiusclientdb() {
    if (!nvram_exists("radius_clients"))
        return std::nullopt;
    std::vector<radius_client> out;
    for (auto &f : records("radius_clients", 3))
        out.push_back({f[0] == "1", f[1], f[2]});
    return out;
}

std::optional<std::vector<radius_user>> loadradiusdb() {
    if (!nvram_exists("radius_users"))
        return std::nullopt;
    std::vector<radius_user> out;
    for (auto &f : records("radius_users", 7))
        out.push_back({f[0] == "1", f[1], f[2], std::atol(f[3].c_str()), std::atol(f[4].c_str()),
                       std::atol(f[5].c_str()), f[6] == "1"});
    return out;
}

std::string radius_clients_text(const std::vector<radius_client> &clients) {
    std::string out = "$INCLUDE clients.manual\n";
    for (const auto &c : clients) {
        if (!c.enabled || c.addr.empty())
            continue;
        if (!(valid_ipv4(c.addr) || valid_ipv4_net(c.addr) || valid_ipv6(c.addr)) || !file_word(c.secret)) {
            kx_logerror("freeradius", "client \"{}\" left out: not an address with a one-word secret\n", c.addr);
            continue;
        }
        out += fmt::format("client {} {{\n\tipaddr = {}\n\tsecret = {}\n\tshortname = Korvex-RADIUS\n}}\n", c.addr,
                           c.addr, c.secret);
    }
    return out;
}

std::string radius_users_text(const std::vector<radius_user> &users) {
    std::string out = "$INCLUDE users.manual\n"
                      "DEFAULT FreeRADIUS-Proxied-To == 127.0.0.1\n\tSession-Timeout := 3600,\n"
                      "\tUser-Name := \"%{User-Name}\",\n\tAcct-Interim-Interval := 300,\n\tFall-Through = Yes\n\n";
    for (const auto &u : users) {
        if (!u.enabled || !u.usable || u.name.empty())
            continue;
        if (!file_word(u.name) || !quoted_text(u.passwd)) {
            kx_logerror("freeradius", "user \"{}\" left out: the name or password breaks the users file\n",
                        valid_line(u.name) ? u.name : "?");
            continue;
        }
        out += fmt::format("{}        Cleartext-Password := \"{}\"", u.name, u.passwd);
        if (u.expiration > 0) {
            time_t t = (time_t)u.expiration * 86400;
            struct tm tm;
            char date[32];
            localtime_r(&t, &tm);
            strftime(date, sizeof date, "%d %b %Y", &tm);
            out += fmt::format(", Expiration == \"{}\"\n", date);
        } else {
            out += "\n";
        }
        if (u.downstream > 0)
            out += fmt::format("\tWISPr-Bandwidth-Max-Down := {},\n\tRP-Downstream-Speed-Limit := {}",
                               u.downstream * 1024, u.downstream);
        if (u.upstream > 0) {
            if (u.downstream > 0)
                out += ",\n";
            out += fmt::format("\tWISPr-Bandwidth-Max-Up := {},\n\tRP-Upstream-Speed-Limit := {}", u.upstream * 1024,
                               u.upstream);
        }
        if (u.downstream > 0 || u.upstream > 0)
            out += "\n";   // ends the reply items: a user without limits stays one line
    }
    return out;
}

std::string gen_cert(int kind, const std::string &common, const std::string &passphrase) {
    bool ca = kind == 2;
    std::string section = ca ? "certificate_authority" : "server";
    std::string out = fmt::format(
        "[ ca ]\ndefault_ca\t\t= CA_default\n\n[ CA_default ]\ndir\t\t\t= ./\ncerts\t\t\t= $dir\n"
        "crl_dir\t\t\t= $dir/crl\ndatabase\t\t= $dir/index.txt\nnew_certs_dir\t\t= $dir\n"
        "certificate\t\t= $dir/{}.pem\nserial\t\t\t= $dir/serial\ncrl\t\t\t= $dir/crl.pem\n"
        "private_key\t\t= $dir/{}.key\nRANDFILE\t\t= $dir/.rand\nname_opt\t\t= ca_default\n"
        "cert_opt\t\t= ca_default\ndefault_days\t\t= {}\ndefault_crl_days\t= 30\ndefault_md\t\t= sha256\n"
        "preserve\t\t= no\npolicy\t\t\t= policy_match\n{}\n"
        "[ policy_match ]\ncountryName\t\t= match\nstateOrProvinceName\t= match\norganizationName\t= match\n"
        "organizationalUnitName\t= optional\ncommonName\t\t= supplied\nemailAddress\t\t= optional\n\n"
        "[ req ]\nprompt\t\t\t= no\ndistinguished_name\t= {}\ndefault_bits\t\t= 2048\n"
        "input_password\t\t= {}\noutput_password\t\t= {}\n{}\n"
        "[ {} ]\ncountryName\t\t= {}\nstateOrProvinceName\t= {}\nlocalityName\t\t= {}\n"
        "organizationName\t= {}\nemailAddress\t\t= {}\ncommonName\t\t= \"{}\"\n",
        ca ? "ca" : "server", ca ? "ca" : "server", cert_value("radius_expiration", false),
        ca ? "" : "copy_extensions\t\t= copy\n", section, passphrase, passphrase,
        ca ? "x509_extensions\t\t= v3_ca\n" : "", section, cert_value("radius_country", false),
        cert_value("radius_state", true), cert_value("radius_locality", true), cert_value("radius_organisation", true),
        cert_value("radius_email", false), common);
    if (ca)
        out += "\n[ v3_ca ]\nsubjectKeyIdentifier\t= hash\nauthorityKeyIdentifier\t= keyid:always,issuer:always\n"
               "basicConstraints\t= critical,CA:true\n";
    return out;
}

int start_gen_radius_cert() {
    set_defaults();
    if (nvram_match("cert_running", "1") && pidof("openssl") > 0)
        return 0;   // a generation is under way
    std::string common = cert_value("radius_common", true), pass = cert_value("radius_passphrase", false);
    if (common.empty() || pass.empty() || !valid_number(nvram_safe_get("radius_expiration"))) {
        kx_logerror("freeradius", "no certificates made: fix the certificate settings\n");
        return -1;
    }
    copy_tree();
    if (!write_daemon_files("freeradius", {{tree("certs/server.cnf"), gen_cert(1, common, pass), 0600},
                                           {tree("certs/ca.cnf"), gen_cert(2, common, pass), 0600}}))
        return -1;
    nvram_set("cert_running", "1");
    int status = eval_va("sh", tree("certs/bootstrap"));
    if (status != 0)
        kx_logerror("freeradius", "certificate script failed (status {})\n", status);
    eap_file();
    nvram_set("cert_running", "0");
    return status == 0 ? 0 : -1;
}

int start_freeradius() {
    set_defaults();
    if (!nvram_match("radius_enabled", "1"))
        return stop_freeradius();
    if (!jffs_mounted() && little_room())
        return 0;
    copy_tree();
    std::string port = nvram_safe_get("radius_port");
    if (!valid_port(port)) {
        kx_logerror("freeradius", "radius_port \"{}\" is not a port: not started\n", port);
        return -1;
    }
    substitute("sites-available/default", "port = 0", "port = " + port);
    eap_file();
    if (!f_exists(tree("certs/server.pem")))
        start_gen_radius_cert();
    if (auto clients = loadradiusclientdb()) {
        if (!write_daemon_files("freeradius", {{tree("clients.conf"), radius_clients_text(*clients), 0600}}))
            return -1;
        if (!f_exists(tree("clients.manual")))
            write_file(tree("clients.manual"), "", 0600);
    }
    if (auto users = loadradiusdb()) {
        if (!write_daemon_files("freeradius", {{tree("mods-config/files/authorize"), radius_users_text(*users), 0600}}))
            return -1;
        for (const char *m : {"users.manual", "mods-config/files/users.manual"})
            if (!f_exists(tree(m)))
                write_file(tree(m), "", 0600);
    }
    // Restarted, not signalled: on SIGHUP the server keeps its client list (and ignores a signal that
    // comes soon after its start), so a changed client or user would silently not take effect.
    return start_daemon({.name = "radiusd", .argv = {"radiusd", "-d", tree()}});
}

int stop_freeradius() {
    stop_process("radiusd", "daemon");
    return 0;
}

int restart_freeradius() { return start_freeradius(); }
