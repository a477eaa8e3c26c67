/* Starts the runtime, lists the plugins it found and their devices. */
#include <stdio.h>

#include "kavio/kavio.h"

/* Checks that the runtime can start, report its plugins and devices, and shut down again, with
   exit code 0 for success and 1 for a failed start, plugin list or shutdown. A plugin whose device
   list fails is still printed and does not change the exit code. */
int main(void) {
    kavio_log_level = KAVIO_LOG_WARN;
    int32_t status = kavio_init();
    if (status != KAVIO_OK) {
        fprintf(stderr, "kavio_init: %s (%s)\n", kavio_get_error_message(status),
                kavio_last_error_message());
        return 1;
    }
    printf("kavio %s\n", kavio_version());
    kavio_PluginList list;
    status = kavio_get_plugin_list(&list);
    if (status != KAVIO_OK) {
        fprintf(stderr, "plugin list: %s\n", kavio_get_error_message(status));
        return 1;
    }
    printf("%d plugin(s)\n", (int)list.plugin_count);
    for (int32_t i = 0; i < list.plugin_count; ++i) {
        /* The version may be null, which %s must not be given. */
        const char* version = kavio_get_plugin_version(list.plugin_ids[i]);
        printf("plugin %s (%s)\n", list.plugin_ids[i], version ? version : "?");
        kavio_GetDeviceListInput in = {list.plugin_ids[i]};
        kavio_GetDeviceListOutput out;
        if (kavio_get_device_list(&in, &out) == KAVIO_OK) {
            for (int32_t d = 0; d < out.device_count; ++d) {
                printf("  device %s: %s\n", out.device_names[d], out.device_descriptions[d]);
            }
            /* Only the two arrays are freed here, not the strings they point to. */
            kavio_free((void*)out.device_names);
            kavio_free((void*)out.device_descriptions);
        }
    }
    kavio_free(list.plugin_ids);
    return kavio_deinit() == KAVIO_OK ? 0 : 1;
}
