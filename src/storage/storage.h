// Storage: hotplug of disks and USB, RAID, file sharing, the flash file system.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// --- hotplug and automount (hotplug.cpp) --------------------------------------------------------
int start_hotplug_block();
int start_hotplug_usb();
int start_drivers();
int start_drivers_net();
// Loads the USB host drivers (boot 1 at the boot); unloads them when USB is off (not at the boot).
int load_usb_drivers(int boot);

// Identifies and mounts one device; host -1 for the block layout, else the SCSI host of the older
// USB layout (entry: the device's name there, event_path: the event's DEVPATH).
void mount_block_device(const std::string &dev, int host, const std::string &entry, const std::string &event_path);
// Mounts a file system of a known type; true when it is mounted.
bool mount_filesystem(const std::string &type, const std::string &dev, const std::string &mountpoint,
                      const std::string &name);
void load_filesystem_modules(std::string_view type);
void run_on_mount(const std::string &mountpoint);
void stop_storage_services();
void restart_storage_services();
void unmount_block_device(const std::string &path);

// The (source, mount point) pairs of /proc/mounts, their escapes decoded.
std::vector<std::pair<std::string, std::string>> proc_mounts();
// The file-system type a disk report names ("" when none); *raid is set when it names an array
// member (MD RAID, ZFS) and *swap for a swap area.
std::string disk_report_type(std::string_view report, bool *raid = nullptr, bool *swap = nullptr);
// A volume label fit to be one directory below /tmp/mnt: printable, no "/", not "." or "..", no
// leading "-" or ".", at most 64 bytes.
bool valid_volume_label(std::string_view label);
// The mount point of a device: "/tmp/mnt/<label>" when <base>_label holds a valid label, else
// "/tmp/mnt/<base>" (block layout) or "/tmp/mnt/disc<host>-<entry>".
std::string block_mountpoint(const std::string &base, int host, const std::string &entry);

// --- RAID (raid.cpp) ------------------------------------------------------------------------------
int start_raid();
int fscheck_main(int argc, char **argv);
// The btrfs mount options for a compression key and level ("" when none): the kernel's "compress="
// option (gzip is its "zlib").
std::string btrfs_compress_option(std::string_view algo, std::string_view level);

// --- file sharing (samba3.cpp, ftpsrv.cpp, dlna.cpp, transmission.cpp) ----------------------------
int start_samba3();
int stop_samba3();
int restart_samba3();
std::string samba3_config();   // the generated smb.conf text
int start_ftpsrv();
int stop_ftpsrv();
int restart_ftpsrv();
std::string ftpsrv_config();   // the generated proftpd.conf text (makes no directories)
int start_dlna();
int stop_dlna();
int start_dlna_rescan();
int start_transmission();
int stop_transmission();
// The settings file text from an existing one's text (may be empty) and the store.
std::string transmission_settings(std::string_view existing);

// --- flash file system (jffs2.cpp) ----------------------------------------------------------------
int start_jffs2();
int stop_jffs2();
// The index of the MTD partition of that name in a /proc/mtd text, or -1.
int mtd_index(std::string_view proc_mtd, std::string_view name);
int getMTD(std::string_view name);
