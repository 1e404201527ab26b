// The TLS module (tls.cpp, linked with GnuTLS), loaded the first time a leg needs TLS, so that
// a recorder without --all-security never maps GnuTLS and what it pulls in.
#include "record/record.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

constexpr char module_name[] = "dorvane-tls.so";

using start_entry = tls_leg* (*)(int, int, const tls_plan*, const char*);
using descriptor_entry = int (*)(const tls_leg*);
using end_entry = void (*)(tls_leg*);

struct tls_module {
    void* handle = nullptr;
    start_entry start = nullptr;
    descriptor_entry descriptor = nullptr;
    end_entry end = nullptr;
};

tls_module loaded;

// Beside the program first (the build tree), then where the package installs it, relative to
// the program.
void* open_module(char* tried, std::size_t size)
{
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    char* slash = n > 0 ? std::strrchr(self, '/') : nullptr;
    if (slash == nullptr) {
        std::snprintf(tried, size, "%s", module_name);
        return nullptr;
    }
    self[n] = '\0';
    slash[1] = '\0';
    std::snprintf(tried, size, "%s%s", self, module_name);
    if (access(tried, R_OK) == 0)
        return dlopen(tried, RTLD_NOW | RTLD_LOCAL);
    std::snprintf(tried, size, "%s%s/%s", self, DORVANE_TLS_MODULE_DIR, module_name);
    return dlopen(tried, RTLD_NOW | RTLD_LOCAL);
}

bool load_module()
{
    if (loaded.handle != nullptr)
        return true;
    char path[2 * PATH_MAX];
    void* handle = open_module(path, sizeof path);
    if (handle == nullptr) {
        const char* why = dlerror();
        std::fprintf(stderr, "--all-security: cannot load the TLS module %s: %s\n", path,
                     why != nullptr ? why : "the program's own path is unknown");
        return false;
    }
    tls_module m;
    m.handle = handle;
    m.start = reinterpret_cast<start_entry>(dlsym(handle, "dorvane_tls_start"));
    m.descriptor = reinterpret_cast<descriptor_entry>(dlsym(handle, "dorvane_tls_descriptor"));
    m.end = reinterpret_cast<end_entry>(dlsym(handle, "dorvane_tls_end"));
    if (m.start == nullptr || m.descriptor == nullptr || m.end == nullptr) {
        std::fprintf(stderr, "--all-security: %s is not the TLS module of this program\n", path);
        dlclose(handle);
        return false;
    }
    loaded = m;
    return true;
}

} // namespace

tls_leg* start_tls(int in, int out, const tls_plan& plan, const char* peer)
{
    if (!load_module())
        return nullptr;
    return loaded.start(in, out, &plan, peer);
}

int tls_descriptor(const tls_leg* leg)
{
    return loaded.descriptor(leg);
}

void end_tls(tls_leg* leg)
{
    if (leg != nullptr)
        loaded.end(leg);
}
