// Every unit test process gets a store of its own: NVRAM_DIR and NVRAM_COMMIT_FILE point into a fresh
// temporary directory before anything opens the store.
#include <cstdlib>
#include <string>

namespace {
struct unit_store_env {
    unit_store_env() {
        char tmpl[] = "/tmp/unit-store.XXXXXX";
        const char *dir = mkdtemp(tmpl);
        if (!dir)
            std::abort();
        std::string base = dir;
        setenv("NVRAM_DIR", (base + "/running").c_str(), 1);
        setenv("NVRAM_COMMIT_FILE", (base + "/committed/nvram.bin").c_str(), 1);
        unsetenv("SERVICE_DEBUG");
    }
} unit_store_env_instance;
}   // namespace
