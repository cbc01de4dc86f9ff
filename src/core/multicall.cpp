// The program's entry point. Invoked as "service" (or "rc", the name hook links point at) it is the
// dispatcher; invoked under the name of a main routine ("/tmp/dhcpc bound", "get_wanface") it runs
// that routine with its arguments; invoked as a firmware command ("startservice lan") it runs the
// dispatcher for the named service.
#include "core/service_table.h"
#include "platform/log.h"
#include "platform/runner.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace {

// One row per line of multicall.def.
enum class row_kind { firmware, noop, event, group, member, alias };

struct multicall_row {
    row_kind kind;
    const char *name;     // the command or hook name; the member's service
    const char *target;   // the dispatcher method; the routine an alias reaches
    bool force;
};

constexpr multicall_row rows[] = {
#define FIRMWARE_COMMAND(name, method, force) {row_kind::firmware, #name, method, force},
#define NOOP_COMMAND(name) {row_kind::noop, #name, nullptr, false},
#define EVENT_COMMAND(name) {row_kind::event, #name, nullptr, false},
#define GROUP_COMMAND(name, method) {row_kind::group, #name, method, false},
#define GROUP_MEMBER(name) {row_kind::member, name, nullptr, false},
#define HOOK_ALIAS(from, to) {row_kind::alias, from, to, false},
#include "core/multicall.def"
#undef FIRMWARE_COMMAND
#undef NOOP_COMMAND
#undef EVENT_COMMAND
#undef GROUP_COMMAND
#undef GROUP_MEMBER
#undef HOOK_ALIAS
};

// Starts the group's members in order, or stops them in reverse order.
int run_group(std::string_view method) {
    bool stop = method == "stop";
    size_t n = std::size(rows);
    for (size_t i = 0; i < n; i++) {
        const multicall_row &r = rows[stop ? n - 1 - i : i];
        if (r.kind == row_kind::member)
            service_call(r.name, method);
    }
    return 0;
}

std::string_view base_name(std::string_view path) {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "startservice <svc> [-f]": a dispatcher run "service <svc> <method> [-f]".
int run_firmware_command(const multicall_row &c, int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s servicename%s\n", c.name, c.force ? "" : " [-f]");
        return 1;
    }
    char prog[] = "service";
    char force[] = "-f";
    char *vec[5] = {prog, argv[1], const_cast<char *>(c.target), nullptr, nullptr};
    int n = 3;
    if (c.force || (argc > 2 && std::strcmp(argv[2], "-f") == 0))
        vec[n++] = force;
    int ret = service_dispatch(n, vec);
    return ret < 0 ? 1 : ret;
}

// "event 3 ...": the reboot event, carried out by the platform's reboot command; any other event
// has no effect here.
int run_event(int argc, char **argv) {
    if (argc < 2 || std::strcmp(argv[1], "3") != 0)
        return 0;
    kx_loginfo("event", "reboot\n");
    return eval_va("reboot") == 0 ? 0 : 1;
}

}   // namespace

std::string_view multicall_target(std::string_view invoked) {
    std::string_view name = base_name(invoked);
    if (name == "service" || name == "rc" || name.empty())
        return {};
    for (const multicall_row &r : rows)
        if (r.kind == row_kind::alias && name == r.name)
            return r.target;
    return name;
}

int multicall(int argc, char **argv) {
    std::string_view target = multicall_target(argc > 0 && argv[0] ? argv[0] : "");
    if (target.empty())
        return service_dispatch(argc, argv);
    for (const multicall_row &r : rows) {
        if (target != r.name)
            continue;
        if (r.kind == row_kind::firmware)
            return run_firmware_command(r, argc, argv);
        if (r.kind == row_kind::group)
            return run_group(r.target);
        if (r.kind == row_kind::noop)
            return 0;
        if (r.kind == row_kind::event)
            return run_event(argc, argv);
    }
    const service_entry *e = find_service(target);
    if (e && e->main) {
        airbag_init(argc, argv);
        airbag_setpostinfo(e->name);
        argv[0] = const_cast<char *>(e->name);
        return e->main(argc, argv);
    }
    if (e) {
        // a link to a main routine that is not part of this build: "service <name> main ...", which
        // reports the missing method, never the dispatcher reading the link's arguments as a command
        std::vector<char *> args{argv[0], const_cast<char *>(e->name), const_cast<char *>("main")};
        for (int i = 1; i < argc; i++)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        return service_dispatch(static_cast<int>(args.size()) - 1, args.data());
    }
    return service_dispatch(argc, argv);
}
