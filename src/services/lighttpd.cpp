// The user's web server. Its configuration is a fixed template with four values from the
// settings: each is checked by type (ports are numbers, the bind address an IPv4 address, the
// document root an absolute path that fits a quoted string), so no value can add a directive.
#include "services/lighttpd.h"

#include "core/daemon.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/valid.h"
#include "services/dns.h"

#include <unistd.h>

namespace {

constexpr const char *TAG = "lighttpd";
constexpr const char *PHP_CGI = "/usr/bin/php-cgi";

// A path that can stand inside the configuration's double quotes as it is: absolute, printable,
// without the quote and the escape character.
bool valid_quoted_path(std::string_view p) {
    if (!p.starts_with('/'))
        return false;
    for (unsigned char c : p)
        if (c < ' ' || c == 0x7f || c == '"' || c == '\\')
            return false;
    return true;
}

constexpr const char *MIME_TYPES = R"(mimetype.assign = (
    ".html" => "text/html",
    ".htm" => "text/html",
    ".txt" => "text/plain",
    ".css" => "text/css",
    ".js" => "text/javascript",
    ".json" => "application/json",
    ".xml" => "text/xml",
    ".pdf" => "application/pdf",
    ".zip" => "application/zip",
    ".gz" => "application/x-gzip",
    ".tar" => "application/x-tar",
    ".png" => "image/png",
    ".jpg" => "image/jpeg",
    ".jpeg" => "image/jpeg",
    ".gif" => "image/gif",
    ".svg" => "image/svg+xml",
    ".ico" => "image/x-icon",
    ".mp3" => "audio/mpeg",
    ".ogg" => "application/ogg",
    ".mp4" => "video/mp4",
    ".avi" => "video/x-msvideo",
    ".mkv" => "video/x-matroska",
    "" => "application/octet-stream"
)
)";

}   // namespace

std::optional<std::string> lighttpd_config() {
    std::string port = nvram_safe_get("lighttpd_port");
    std::string sslport = nvram_safe_get("lighttpd_sslport");
    std::string root = nvram_safe_get("lighttpd_root");
    std::string bind = nvram_matchi("lighttpd_wan", 1) ? "0.0.0.0" : nvram_safe_get("lan_ipaddr");
    if (!valid_port(port)) {
        kx_logerror(TAG, "lighttpd_port \"{}\" is not a port: not started\n", port);
        return std::nullopt;
    }
    if (!valid_ipv4(bind)) {
        // never fall back to every address: that would open the server to the WAN
        kx_logerror(TAG, "lan_ipaddr \"{}\" is not an IPv4 address: not started\n", bind);
        return std::nullopt;
    }
    if (!valid_quoted_path(root)) {
        kx_logerror(TAG, "lighttpd_root \"{}\" is not an absolute path: not started\n", root);
        return std::nullopt;
    }
    std::string logs = sys_path("/tmp/lighttpd/logs");
    std::string out = fmt::format(
        R"(server.modules = (
    "mod_rewrite", "mod_setenv", "mod_access", "mod_alias", "mod_expire", "mod_webdav", "mod_auth",
    "mod_authn_file", "mod_simple_vhost", "mod_redirect", "mod_fastcgi", "mod_cgi", "mod_compress",
    "mod_accesslog", "mod_openssl"
)
debug.log-request-handling = "disable"
debug.log-condition-handling = "disable"
server.max-request-size = 65000
server.upload-dirs = ("{}")
server.bind = "{}"
server.port = {}
server.document-root = "{}"
server.errorlog = "{}/error.log"
server.breakagelog = "{}/breakage.log"
accesslog.filename = "{}/access.log"
server.pid-file = "{}"
dir-listing.activate = "enable"
index-file.names = ("index.php", "index.html", "index.htm")
compress.cache-dir = "{}"
compress.filetype = ("text/plain", "text/html")
url.access-deny = ("~", ".inc")
$HTTP["url"] =~ "^/(owncloud|nextcloud)/(data|config)/" {{
    url.access-deny = ("")
}}
auth.backend = "htpasswd"
auth.backend.plain.userfile = "{}"
auth.backend.htpasswd.userfile = "{}"
)",
        sys_path("/tmp"), bind, port, root, logs, logs, logs, sys_path("/var/run/lighttpd.pid"),
        sys_path("/tmp/lighttpd/cache/compress/"), sys_path("/tmp/lighttpd/lighttpd.user"),
        sys_path("/tmp/lighttpd/lighttpd.htpasswd"));
    out += MIME_TYPES;
    // without the interpreter the server would refuse to start at all
    if (access(PHP_CGI, X_OK) == 0)
        out += fmt::format(R"(fastcgi.server = (".php" => ((
    "bin-path" => "{}",
    "socket" => "{}",
    "max-procs" => 1,
    "bin-environment" => ("PHP_FCGI_CHILDREN" => "2", "PHP_FCGI_MAX_REQUESTS" => "500")
)))
)",
                           PHP_CGI, sys_path("/tmp/php-fcgi.sock"));
    // without its certificate the server would refuse to start at all (the web interface's TLS
    // set-up makes it)
    std::string pem = sys_path("/etc/host.pem");
    if (!valid_port(sslport)) {
        if (!sslport.empty())
            kx_logerror(TAG, "lighttpd_sslport \"{}\" is not a port; no TLS\n", sslport);
    } else if (!f_exists(pem)) {
        kx_loginfo(TAG, "no certificate {}; no TLS\n", pem);
    } else {
        out += fmt::format(R"($SERVER["socket"] == "{}:{}" {{
    ssl.engine = "enable"
    ssl.pemfile = "{}"
}}
)",
                           bind, sslport, pem);
    }
    return out;
}

int start_lighttpd() {
    if (!nvram_matchi("lighttpd_enable", 1))
        return 0;
    std::optional<std::string> conf = lighttpd_config();
    if (!conf)
        return -1;
    mkdir_p(sys_path("/tmp/lighttpd/logs"), 0755);
    mkdir_p(sys_path("/tmp/lighttpd/cache/compress"), 0755);
    mkdir_p(nvram_safe_get("lighttpd_root"), 0755);
    std::string generated = sys_path("/tmp/lighttpd.conf");
    start_daemon({.name = "lighttpd",
                  .files = {{generated, *conf}},
                  .argv = {"lighttpd", "-f", daemon_config_path("", "lighttpd.conf", generated)}});
    return 0;
}

int stop_lighttpd() {
    stop_process("lighttpd", "daemon");
    return 0;
}
