/*
 * Loads libkavio from the path in argv[1] (for example a symbolic link),
 * initialises it without KAVIO_PLUGIN_PATH and prints the plugin root the
 * runtime exported. Exit status 0 only when every step worked.
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include "kavio/kavio.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    unsetenv("KAVIO_PLUGIN_PATH");
    void* library = dlopen(argv[1], RTLD_NOW);
    if (library == NULL) {
        fprintf(stderr, "%s\n", dlerror());
        return 3;
    }
    kavio_LogLevel* level = (kavio_LogLevel*)dlsym(library, "kavio_log_level");
    int32_t (*init)(void) = (int32_t(*)(void))dlsym(library, "kavio_init");
    int32_t (*deinit)(void) = (int32_t(*)(void))dlsym(library, "kavio_deinit");
    if (level == NULL || init == NULL || deinit == NULL) return 4;
    *level = (kavio_LogLevel)5; /* silent */
    if (init() != KAVIO_OK) return 5;
    const char* root = getenv("KAVIO_PLUGIN_PATH");
    if (root == NULL) return 6;
    printf("%s", root);
    return deinit() == KAVIO_OK ? 0 : 7;
}
