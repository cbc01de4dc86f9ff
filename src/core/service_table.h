// The service table and the dispatcher that runs one method of one service.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

struct service_entry {
    const char *name;
    int (*start)();
    const char *(*deps)();
    const char *(*proc)();
    int (*stop)();
    int (*main)(int argc, char **argv);
    int (*restart)();
};

inline constexpr std::size_t SERVICE_COUNT = 185;

// The table in listing order.
std::span<const service_entry> services();
// The entry of that name, or nullptr.
const service_entry *find_service(std::string_view name);

// `service <servicename> start|stop|restart|main args... [-f]`: the program's result.
int service_dispatch(int argc, char **argv);
// Runs one method of an entry (the start with its decision); -1 when the entry has no routine for it.
// argc/argv are the program's, as for service_dispatch (main routines get count argc - 2).
int service_run(const service_entry &e, std::string_view method, bool force, int argc, char **argv);
// Runs one method of a service from within a run, as the command line would (used by the firmware
// commands startservice, stopservice ... when they are invoked under their own names).
int service_call(std::string_view name, std::string_view method, bool force = false);
// Calls the start, stop or restart routine of another service directly, as the table holds it, by the
// routine's full name ("start_firewall", "stop_upnp", "restart_dnsmasq"): 0 when the routine is not
// part of this build, -1 (logged) when no table entry has that name. This is how one service reaches
// another: no caller declares another service's routine itself.
int call_routine(std::string_view routine);
// The table's routine of that full name: nullptr when absent from the build or not a table routine.
int (*table_routine(std::string_view routine))();
// The program's entry point: dispatches by the name it was invoked under.
int multicall(int argc, char **argv);
// The name a hook or command link reaches, or "" when the invocation name is the program itself.
std::string_view multicall_target(std::string_view invoked);
