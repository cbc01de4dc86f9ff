// The USB modem inventory.
#include "network/modem.h"

#include "platform/files.h"
#include "platform/nvram.h"
#include "platform/paths.h"
#include "platform/words.h"

// Scans the inventory for device lines, the last of each kind winning. The QMI fallback applies
// only when no control line was found, and it then replaces a data device found alone.
void get3GControlDevice() {
    std::string control, data;
    std::string inventory = read_file(sys_path("/tmp/3g_modem"));
    for (std::string_view line : split_words(inventory, "\n")) {
        if (line.starts_with("control="))
            control = line.substr(8);
        else if (line.starts_with("data="))
            data = line.substr(5);
    }
    if (control.empty() && f_exists("/dev/cdc-wdm0"))
        control = data = "qmi";
    if (!control.empty())
        nvram_set("3gcontrol", control);
    if (!data.empty())
        nvram_set("3gdata", data);
}
