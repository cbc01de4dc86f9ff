// The program's entry point. Invoked as "service" (or "rc", the name hook links point at) it is the
// dispatcher; invoked under the name of a main routine ("/tmp/dhcpc bound", "get_wanface") it runs
// that routine with its arguments; invoked as a firmware command ("startservice lan") it runs the
// dispatcher for the named service.
#include "core/service_table.h"
#include "platform/utils.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

namespace {

struct firmware_command {
    const char *name;
    const char *method;   // nullptr: the command does nothing here
    bool force;
};

constexpr firmware_command firmware_commands[] = {
#define FIRMWARE_COMMAND(name, method, force) {#name, method, force},
#define NOOP_COMMAND(name) {#name, nullptr, false},
#define GROUP_COMMAND(name, method)
#define GROUP_MEMBER(name)
#define HOOK_ALIAS(from, to)
#include "core/multicall.def"
#undef FIRMWARE_COMMAND
#undef NOOP_COMMAND
#undef GROUP_COMMAND
#undef GROUP_MEMBER
#undef HOOK_ALIAS
};

struct group_command {
    const char *name;
    const char *method;
};

constexpr group_command group_commands[] = {
#define FIRMWARE_COMMAND(name, method, force)
#define NOOP_COMMAND(name)
#define GROUP_COMMAND(name, method) {#name, method},
#define GROUP_MEMBER(name)
#define HOOK_ALIAS(from, to)
#include "core/multicall.def"
#undef FIRMWARE_COMMAND
#undef NOOP_COMMAND
#undef GROUP_COMMAND
#undef GROUP_MEMBER
#undef HOOK_ALIAS
};

constexpr const char *group_members[] = {
#define FIRMWARE_COMMAND(name, method, force)
#define NOOP_COMMAND(name)
#define GROUP_COMMAND(name, method)
#define GROUP_MEMBER(name) name,
#define HOOK_ALIAS(from, to)
#include "core/multicall.def"
#undef FIRMWARE_COMMAND
#undef NOOP_COMMAND
#undef GROUP_COMMAND
#undef GROUP_MEMBER
#undef HOOK_ALIAS
};

// Starts the members in order, or stops them in reverse order.
int run_group(const group_command &g) {
    bool stop = std::string_view(g.method) == "stop";
    size_t n = std::size(group_members);
    for (size_t i = 0; i < n; i++)
        service_call(group_members[stop ? n - 1 - i : i], g.method);
    return 0;
}

struct hook_alias {
    const char *from;
    const char *to;
};

constexpr hook_alias hook_aliases[] = {
#define FIRMWARE_COMMAND(name, method, force)
#define NOOP_COMMAND(name)
#define GROUP_COMMAND(name, method)
#define GROUP_MEMBER(name)
#define HOOK_ALIAS(from, to) {from, to},
#include "core/multicall.def"
#undef FIRMWARE_COMMAND
#undef NOOP_COMMAND
#undef GROUP_COMMAND
#undef GROUP_MEMBER
#undef HOOK_ALIAS
};

std::string_view base_name(std::string_view path) {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "startservice <svc> [-f]": a dispatcher run "service <svc> <method> [-f]".
int run_firmware_command(const firmware_command &c, int argc, char **argv) {
    if (!c.method)
        return 0;
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s servicename%s\n", c.name, c.force ? "" : " [-f]");
        return 1;
    }
    char prog[] = "service";
    char force[] = "-f";
    char *vec[5] = {prog, argv[1], const_cast<char *>(c.method), nullptr, nullptr};
    int n = 3;
    if (c.force || (argc > 2 && std::strcmp(argv[2], "-f") == 0))
        vec[n++] = force;
    int ret = service_dispatch(n, vec);
    return ret < 0 ? 1 : ret;
}

}   // namespace

std::string_view multicall_target(std::string_view invoked) {
    std::string_view name = base_name(invoked);
    if (name == "service" || name == "rc" || name.empty())
        return {};
    for (const hook_alias &a : hook_aliases)
        if (name == a.from)
            return a.to;
    return name;
}

int multicall(int argc, char **argv) {
    std::string_view target = multicall_target(argc > 0 && argv[0] ? argv[0] : "");
    if (target.empty())
        return service_dispatch(argc, argv);
    for (const firmware_command &c : firmware_commands)
        if (target == c.name)
            return run_firmware_command(c, argc, argv);
    for (const group_command &g : group_commands)
        if (target == g.name)
            return run_group(g);
    const service_entry *e = find_service(target);
    if (e && e->main) {
        airbag_init(argc, argv);
        airbag_setpostinfo(e->name);
        argv[0] = const_cast<char *>(e->name);
        return e->main(argc, argv);
    }
    return service_dispatch(argc, argv);
}
