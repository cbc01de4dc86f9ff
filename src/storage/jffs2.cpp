// The flash file system: the spare flash partition mounted on /jffs, erased first when asked.
#include "storage/storage.h"

#include "platform/files.h"
#include "platform/log.h"
#include "platform/modules.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/runner.h"

#include <sys/mount.h>

#include <cstdio>
#include <sstream>

namespace {

constexpr const char *PARTITION = "korvex";

// Unmounts the flash file system wherever this build has it: /jffs, and /jffs2 where older
// configurations mounted it.
void detach_flash() {
    for (const char *p : {"/jffs", "/jffs2"})
        umount2(sys_path(p).c_str(), MNT_DETACH);
}

}   // namespace

int mtd_index(std::string_view proc_mtd, std::string_view name) {
    // lines: mtd3: 00020000 00010000 "korvex"
    std::istringstream in{std::string(proc_mtd)};
    std::string line;
    const std::string quoted = "\"" + std::string(name) + "\"";
    while (std::getline(in, line)) {
        int idx = -1;
        if (sscanf(line.c_str(), "mtd%d:", &idx) != 1 || idx < 0)
            continue;
        size_t q = line.find('"');
        if (q != std::string::npos && line.compare(q, std::string::npos, quoted) == 0)
            return idx;
    }
    return -1;
}

int getMTD(std::string_view name) { return mtd_index(read_file("/proc/mtd"), name); }

int start_jffs2() {
    int idx = getMTD(PARTITION);
    if (idx < 0)
        return 0;
    nvram_set("jffs_mounted", "0");
    bool enabled = nvram_match("enable_jffs2", "1");
    bool clean = nvram_match("clean_jffs2", "1");
    // the file system must be off the partition before an erase runs under it
    if (!enabled || clean)
        detach_flash();
    if (!enabled)
        return 0;
    insmod("crc32 lzma_compress lzma_decompress lzo_compress lzo_decompress jffs2");
    int prepared;
    if (clean) {
        // cleared and committed first: an erase cut short by a power loss is not repeated at
        // every boot
        nvram_set("clean_jffs2", "0");
        nvram_commit();
        prepared = eval_va("mtd", "erase", PARTITION);
        eval_va("flash_erase", fmt::format("/dev/mtd{}", idx), "0", "0");
    } else {
        prepared = eval_va("mtd", "unlock", PARTITION);
    }
    idx = getMTD(PARTITION);
    const std::string jffs = sys_path("/jffs");
    mkdir_p(jffs);
    bool mounted = idx >= 0 &&
                   mount(fmt::format("/dev/mtdblock/{}", idx).c_str(), jffs.c_str(), "jffs2", MS_NOATIME, nullptr) == 0;
    if (!mounted)
        kx_loginfo("jffs2", "the flash file system could not be mounted on /jffs\n");
    else if (prepared != 0)
        kx_loginfo("jffs2", "the flash file system is mounted, but its {} failed\n", clean ? "erase" : "unlock");
    // a mounted file system is reported as mounted: the services that keep data on it need to
    // know where it is, whatever the unlock said
    nvram_set("jffs_mounted", mounted ? "1" : "0");
    return 0;
}

int stop_jffs2() {
    if (getMTD(PARTITION) < 0)
        return 0;
    detach_flash();
    rmmod("jffs2");
    nvram_set("jffs_mounted", "0");
    return 0;
}
