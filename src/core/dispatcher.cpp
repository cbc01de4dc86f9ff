// The dispatcher: finds the service in the table and runs the routine of the method. For a service
// with a key list, a start runs only when a key changed since the last start, its process is gone,
// or the start is forced with "-f".
#include "core/service_table.h"
#include "platform/log.h"
#include "platform/nvram.h"
#include "platform/proc.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int DEBUG_SERVICE = 2;

void print_entry(const char *name, const std::string &label) {
    size_t len = std::strlen(name);
    if (len < 8)
        std::printf("\t%s\t\t\t%s\n", name, label.c_str());
    else if (len < 16)
        std::printf("\t%s\t\t%s\n", name, label.c_str());
    else
        std::printf("\t%s\t%s\n", name, label.c_str());
}

void usage(const char *self) {
    std::printf("%s servicename start|stop|restart|main args... [-f]\n", self);
    std::printf("options:\n");
    std::printf("-f : force start of service, no matter if neccessary\n");
    std::printf("List of services:\n");
    for (const service_entry &e : services()) {
        if (!e.start && !e.stop)
            continue;
        std::string label;
        if (e.start)
            label += "[start] ";
        if (e.stop)
            label += "[stop] ";
        if (e.restart)
            label += "[restart] (native) ";
        else if (e.start && e.stop)
            label += "[restart] (emulated) ";
        print_entry(e.name, label);
    }
    std::printf("\nList of main routines:\n");
    for (const service_entry &e : services())
        if (e.main)
            print_entry(e.name, "[main]");
}

// The start decision for an entry that has a start routine.
void run_start(const service_entry &e, bool force) {
    kx_debug(DEBUG_SERVICE, "call start for {}\n", e.name);
    if (!e.deps) {
        e.start();
        return;
    }
    const char *keys = e.deps();
    kx_debug(DEBUG_SERVICE, "{}_deps exists, check nvram params {}\n", e.name, keys);
    bool changed = nvram_states(keys) != 0;
    bool started = false;
    if (!changed && e.proc) {
        kx_debug(DEBUG_SERVICE, "{}_proc exists, check process\n", e.name);
        if (pidof(e.proc()) == -1) {
            kx_debug(DEBUG_SERVICE, "process died or is not existing, trigger restart\n");
            e.start();
            started = true;
        }
    }
    if (!started && (changed || force)) {
        e.start();
        started = true;
    }
    if (started)
        nvram_states(keys);
}

}   // namespace

// Runs one method; -1 when the entry has no routine for it. Main routines get (count, vector).
int service_run(const service_entry &e, std::string_view method, bool force, int argc, char **argv) {
    if (method == "start" && e.start) {
        run_start(e, force);
        return 0;
    }
    if (method == "stop" && e.stop) {
        kx_debug(DEBUG_SERVICE, "call stop for {}\n", e.name);
        e.stop();
        return 0;
    }
    if (method == "restart" && (e.restart || (e.start && e.stop))) {
        kx_debug(DEBUG_SERVICE, "call restart for {}\n", e.name);
        if (e.restart) {
            e.restart();
        } else {
            e.stop();
            e.start();
        }
        return 0;
    }
    if (method == "main" && e.main) {
        kx_debug(DEBUG_SERVICE, "call main for {}\n", e.name);
        // slot 0 the service name, then the arguments after the method; a null ends the vector
        std::vector<char *> vec(static_cast<size_t>(argc > 2 ? argc : 2), nullptr);
        vec[0] = const_cast<char *>(e.name);
        for (int i = 3; i < argc; i++)
            vec[static_cast<size_t>(i - 2)] = argv[i];
        return e.main(argc > 2 ? argc - 2 : 1, vec.data());
    }
    kx_debug(DEBUG_SERVICE, "function {}_{} not found\n", method, e.name);
    return -1;
}

const service_entry *find_service(std::string_view name) {
    for (const service_entry &e : services())
        if (name == e.name)
            return &e;
    return nullptr;
}

namespace {
// The entry and method slot a routine's full name refers to; the entry is nullptr for a name that
// is not start_, stop_ or restart_ followed by a service of the table.
std::pair<const service_entry *, int (*service_entry::*)()> routine_slot(std::string_view routine) {
    constexpr std::pair<std::string_view, int (*service_entry::*)()> kinds[] = {
        {"start_", &service_entry::start}, {"stop_", &service_entry::stop}, {"restart_", &service_entry::restart}};
    for (const auto &[prefix, slot] : kinds)
        if (routine.starts_with(prefix))
            if (const service_entry *e = find_service(routine.substr(prefix.size())))
                return {e, slot};
    return {nullptr, nullptr};
}
}   // namespace

int (*table_routine(std::string_view routine))() {
    auto [e, slot] = routine_slot(routine);
    return e ? e->*slot : nullptr;
}

int call_routine(std::string_view routine) {
    auto [e, slot] = routine_slot(routine);
    if (!e) {
        kx_loginfo("service", "no service routine {}\n", routine);
        return -1;
    }
    int (*fn)() = e->*slot;
    return fn ? fn() : 0;
}

int service_dispatch(int argc, char **argv) {
    airbag_init(argc, argv);
    if (argc < 3) {
        usage(argc > 0 && argv[0] ? argv[0] : "service");
        return -1;
    }
    const char *name = argv[1];
    std::string_view method = argv[2];
    kx_debug(DEBUG_SERVICE, "call service for {}\n", name);
    bool force = argc >= 4 && std::strcmp(argv[3], "-f") == 0;
    airbag_setpostinfo(name);
    const service_entry *e = find_service(name);
    if (!e) {
        kx_debug(DEBUG_SERVICE, "function {}_{} not found\n", method, name);
        std::fprintf(stderr, "method %s not found\n", name);
        return -1;
    }
    return service_run(*e, method, force, argc, argv);
}

int service_call(std::string_view name, std::string_view method, bool force) {
    const service_entry *e = find_service(name);
    if (!e)
        return -1;
    char prog[] = "service";
    char *argv[] = {prog, const_cast<char *>(e->name), nullptr, nullptr};
    return service_run(*e, method, force, 3, argv);
}
