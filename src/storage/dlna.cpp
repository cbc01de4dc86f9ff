// The media server: its configuration from the media shares, its database on the flash file system
// when that has room, else in /tmp.
#include "storage/storage.h"

#include "core/daemon.h"
#include "core/service_deps.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/runner.h"
#include "platform/system.h"
#include "platform/valid.h"
#include "services/dns.h"
#include "storage/shares/shares.h"

#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// Writes the media server's configuration from the stored settings and the list of media shares,
// then launches the server on it. A start begins with a stop, so a changed setting takes effect by
// starting again, and a disabled server is simply left stopped. The database location is decided
// anew at each start from the free flash space. The rescan is separate: it calls on the server
// already running and does not rewrite the configuration.
constexpr const char *TAG = "minidlna";

bool jffs_has_room() {
    if (!jffs_mounted())
        return false;
    struct statvfs st {};
    if (statvfs(sys_path("/jffs").c_str(), &st) != 0)
        return false;
    // The limit is 134217728 bytes, 128 MiB, and the free space must exceed it. The cast comes
    // before the multiplication, so the product does not overflow where the block counts are 32
    // bits wide.
    return static_cast<unsigned long long>(st.f_bavail) * st.f_frsize > 0x8000000ULL;
}

}   // namespace

int start_dlna() {
    stop_dlna();
    if (!nvram_matchi("dlna_enable", 1))
        return 0;
    const std::string tmpdb = sys_path("/tmp/db");
    mkdir_p(tmpdb, 0700);
    std::string conf;
    if (jffs_has_room()) {
        const std::string db = sys_path("/jffs/minidlna");
        mkdir_p(db, 0700);
        // A request for one cleaning: the flag is reset once the database is unlinked, so the next
        // start keeps the new one.
        if (nvram_matchi("dlna_cleandb", 1)) {
            unlink((db + "/files.db").c_str());
            nvram_set("dlna_cleandb", "0");
        }
        conf += fmt::format("db_dir={}\n", db);
    } else {
        // the database is rebuilt at every start in /tmp
        unlink((tmpdb + "/files.db").c_str());
        conf += fmt::format("db_dir={}\n", tmpdb);
    }
    conf += "port=8200\nnetwork_interface=br0\n";
    for (const media_share &m : getdlnashares()) {
        // A share without a mount point has no path to offer, and one without flags has no media
        // type.
        if (m.mountpoint.empty() || !m.flags)
            continue;
        std::string_view sub = m.subdir;
        // The letters name the media types, and a slash is added only when the subdirectory lacks
        // one. Video and audio on /mnt/sda1 with subdirectory "media" give
        // "media_dir=VA,/mnt/sda1/media"; an empty subdirectory gives the mount point alone.
        conf += fmt::format("media_dir={}{}{},{}{}{}\n", (m.flags & MEDIA_VIDEO) ? "V" : "",
                            (m.flags & MEDIA_AUDIO) ? "A" : "", (m.flags & MEDIA_PICTURES) ? "P" : "", m.mountpoint,
                            !sub.empty() && sub[0] != '/' ? "/" : "", sub);
    }
    std::string name = nvram_safe_get("router_name");
    // A line break in the name would start another option in the file, so such a name is replaced
    // by an empty one.
    if (!valid_line(name)) {
        kx_loginfo(TAG, "router_name is not one line: no friendly name\n");
        name.clear();
    }
    conf += fmt::format("friendly_name={}\n", name);
    if (nvram_matchi("dlna_thumb", 1))
        conf += "album_art_names=Cover.jpg/cover.jpg/AlbumArtSmall.jpg/albumartsmall.jpg/AlbumArt.jpg/albumart.jpg/"
                "Album.jpg/album.jpg/Folder.jpg/folder.jpg/Thumb.jpg/thumb.jpg\n";
    conf += nvram_matchi("dlna_merge", 1) ? "merge_media_dirs=yes\n" : "merge_media_dirs=no\n";
    conf += nvram_matchi("dlna_subtitles", 1) ? "enable_subtitles=yes\n" : "enable_subtitles=no\n";
    if (nvram_matchi("dlna_no_art", 1))
        conf += "no_album_art=yes\n";
    conf += nvram_matchi("dlna_metadata", 1) ? "keep_metadata=yes\nkeep_metadata_with_media=yes\n"
                                             : "keep_metadata=no\nkeep_metadata_with_media=no\n";
    conf += "inotify=yes\nenable_tivo=no\nstrict_dlna=no\nroot_container=B\nmax_connections=10\nnotify_interval=300\n"
            "serial=12345678\nmodel_number=AllShare1.0\n";
    const std::string path = sys_path("/tmp/minidlna.conf");
    // Without its configuration file the server is not launched.
    if (write_file(path, conf) != 0)
        return 0;
    // (the server keeps its pid file there, and a rescan signals it through that file)
    mkdir_p(sys_path("/var/run/minidlna"), 0755);
    log_eval_va("minidlna", "-f", daemon_config_path("dlna", "minidlna.conf", path));
    return 0;
}

int stop_dlna() {
    stop_process("minidlna", "DLNA Media Server");
    nvram_delstates(dlna_deps());
    return 0;
}

int start_dlna_rescan() {
    // Both settings are required: the server must be enabled and the rescan asked for.
    if (!nvram_match("dlna_enable", "1") || !nvram_match("dlna_rescan", "1"))
        return 0;
    kx_loginfo(TAG, "Start rescan of folders\n");
    eval_va("minidlna", "-P", "/var/run/minidlna/minidlna.pid", "-U");
    return 0;
}
