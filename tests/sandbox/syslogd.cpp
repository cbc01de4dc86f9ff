// Syslog listener of the sandbox: receives datagrams on a unix socket (/dev/log) and appends each
// message as one line to a log file, so tests can assert what the system logged:
//   daemon.info wan: WAN is up. IP: 10.0.0.2
// The <priority> becomes "facility.severity" in front; the sender's timestamp (and, for RFC 5424
// messages, host name and structured data) is dropped; "tag[pid]: text" is kept as sent. Newlines
// inside a message are written as "\n", so one message is always one line.
//
// usage: syslogd [--socket PATH] [--out FILE] [--foreground]
// Without --foreground it binds the socket first and then detaches, so the socket is ready when the
// starting command returns.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const char* const facilities[] = {"kern",   "user",   "mail",   "daemon", "auth",   "syslog", "lpr",
                                  "news",   "uucp",   "cron",   "authpriv", "ftp",  "ntp",    "security",
                                  "console", "cron2", "local0", "local1", "local2", "local3", "local4",
                                  "local5", "local6", "local7"};
const char* const severities[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "Mmm dd hh:mm:ss " as glibc, busybox and util-linux send it
bool is_rfc3164_stamp(std::string_view s)
{
    if (s.size() < 16)
        return false;
    auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    return alpha(s[0]) && alpha(s[1]) && alpha(s[2]) && s[3] == ' ' && (s[4] == ' ' || is_digit(s[4])) &&
           is_digit(s[5]) && s[6] == ' ' && is_digit(s[7]) && is_digit(s[8]) && s[9] == ':' && is_digit(s[10]) &&
           is_digit(s[11]) && s[12] == ':' && is_digit(s[13]) && is_digit(s[14]) && s[15] == ' ';
}

std::string_view next_field(std::string_view& s)
{
    auto sp = s.find(' ');
    std::string_view f = s.substr(0, sp);
    s = sp == std::string_view::npos ? std::string_view{} : s.substr(sp + 1);
    return f;
}

std::string format_message(std::string_view msg)
{
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\0'))
        msg.remove_suffix(1);
    if (auto nul = msg.find('\0'); nul != std::string_view::npos)
        msg = msg.substr(0, nul);

    int pri = 13; // user.notice when the sender gave none
    if (msg.size() > 2 && msg[0] == '<') {
        size_t i = 1;
        int v = 0;
        while (i < msg.size() && i < 5 && is_digit(msg[i]))
            v = v * 10 + (msg[i++] - '0');
        if (i > 1 && i < msg.size() && msg[i] == '>') {
            pri = v;
            msg.remove_prefix(i + 1);
        }
    }

    std::string body;
    if (is_rfc3164_stamp(msg)) {
        msg.remove_prefix(16);
        body = msg;
    } else if (msg.size() > 2 && msg[0] == '1' && msg[1] == ' ') {
        // RFC 5424: VERSION TIMESTAMP HOSTNAME APP-NAME PROCID MSGID STRUCTURED-DATA MSG
        std::string_view rest = msg.substr(2);
        next_field(rest); // timestamp
        next_field(rest); // host name
        std::string_view app = next_field(rest);
        std::string_view procid = next_field(rest);
        next_field(rest); // message id
        if (!rest.empty() && rest[0] == '[') {
            // structured data: one or more [...] elements, quoted values may hold ']'
            bool quoted = false;
            size_t i = 0;
            for (; i < rest.size(); ++i) {
                char c = rest[i];
                if (quoted) {
                    if (c == '\\')
                        ++i;
                    else if (c == '"')
                        quoted = false;
                } else if (c == '"') {
                    quoted = true;
                } else if (c == ']' && (i + 1 >= rest.size() || rest[i + 1] != '[')) {
                    ++i;
                    break;
                }
            }
            rest.remove_prefix(i < rest.size() ? i : rest.size());
        } else {
            next_field(rest); // "-"
        }
        if (!rest.empty() && rest[0] == ' ')
            rest.remove_prefix(1);
        if (rest.substr(0, 3) == "\xEF\xBB\xBF")
            rest.remove_prefix(3);
        if (app != "-")
            body = app;
        if (procid != "-" && !procid.empty())
            body += "[" + std::string(procid) + "]";
        if (!body.empty())
            body += ": ";
        body += rest;
    } else {
        body = msg;
    }

    int fac = (pri >> 3) & 127;
    std::string line = fac < 24 ? facilities[fac] : "local" + std::to_string(fac);
    line += '.';
    line += severities[pri & 7];
    line += ' ';
    for (char c : body) {
        if (c == '\n')
            line += "\\n";
        else if (c == '\r')
            line += "\\r";
        else
            line += c;
    }
    line += '\n';
    return line;
}

} // namespace

int main(int argc, char** argv)
{
    std::string sock_path = "/dev/log";
    std::string out_path = "/sandbox/syslog.log";
    bool foreground = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--socket" && i + 1 < argc)
            sock_path = argv[++i];
        else if (a == "--out" && i + 1 < argc)
            out_path = argv[++i];
        else if (a == "--foreground")
            foreground = true;
        else {
            fprintf(stderr, "usage: %s [--socket PATH] [--out FILE] [--foreground]\n", argv[0]);
            return 2;
        }
    }

    int out = open(out_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (out < 0) {
        fprintf(stderr, "syslogd: %s: %s\n", out_path.c_str(), strerror(errno));
        return 1;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (sock_path.size() >= sizeof addr.sun_path) {
        fprintf(stderr, "syslogd: socket path too long\n");
        return 1;
    }
    memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    unlink(sock_path.c_str());
    if (sock < 0 || bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        fprintf(stderr, "syslogd: %s: %s\n", sock_path.c_str(), strerror(errno));
        return 1;
    }
    chmod(sock_path.c_str(), 0666);
    int rcvbuf = 4 << 20;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);

    if (!foreground) {
        pid_t pid = fork();
        if (pid < 0) {
            perror("syslogd: fork");
            return 1;
        }
        if (pid > 0)
            _exit(0);
        setsid();
        if (chdir("/") != 0) {
        }
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            if (null > 2)
                close(null);
        }
    }
    signal(SIGPIPE, SIG_IGN);
    signal(SIGHUP, SIG_IGN);

    static char buf[256 * 1024];
    for (;;) {
        ssize_t n = recv(sock, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        std::string line = format_message(std::string_view(buf, static_cast<size_t>(n)));
        ssize_t w;
        do
            w = write(out, line.data(), line.size());
        while (w < 0 && errno == EINTR);
    }
}
