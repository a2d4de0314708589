/* A GIO module of a user's, as GIO_EXTRA_MODULES would name it: loaded, it
 * appends "loaded" to the file TESSARIL_GIO_PROBE_MARKER names, so a test sees
 * which processes load it. Built without the sanitizers, so a program built
 * without them (gsettings) loads it too. */
#include <fcntl.h>
#include <gio/gio.h>
#include <stdlib.h>
#include <unistd.h>

G_MODULE_EXPORT void g_io_module_load(GIOModule* module) {
    (void)module;
    const char* marker = getenv("TESSARIL_GIO_PROBE_MARKER");
    if (marker == NULL) {
        return;
    }
    const int fd = open(marker, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!write(fd, "loaded\n", 7);
        close(fd);
    }
}

G_MODULE_EXPORT void g_io_module_unload(GIOModule* module) {
    (void)module;
}
