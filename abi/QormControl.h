#ifndef TESSARIL_ABI_QORMCONTROL_H
#define TESSARIL_ABI_QORMCONTROL_H
/*
 * The binary face of the module-service library "Dravinsa.dll": the three objects its export
 * NotComDllGetInterface("QormControl", &object) hands out. Each object is a pointer to a table of
 * operations; every operation takes the object as its first argument. The positions are a contract
 * between programs and a library built apart: entries never move, and the reserved ones stay null.
 *
 *   QormControl  the entry: runs a service program's dispatcher, registers its control handler,
 *                reports its state, and opens the service manager.
 *   QormManager  creates a service from its XML definition, opens one by name.
 *   QormService  one service: control, delete, query its state, start.
 *
 * Every object is released through its release entry; objects are independent of each other (a
 * service stays usable after its manager went). Failing entries return null, 0 (false) or a non-zero
 * code, and set the caller's last error (GetLastError). Strings are NUL-terminated wchar_t texts owned
 * by the caller. Valid C and C++.
 */
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The interface name the export answers, and the code for any other name. */
#define QORM_CONTROL_INTERFACE "QormControl"
#define QORM_ERROR_NO_INTERFACE 50u /* ERROR_NOT_SUPPORTED */

typedef struct QormControl QormControl;
typedef struct QormManager QormManager;
typedef struct QormService QormService;

/* A service's control handler: gets the Windows control code (1 stop, 2 pause, 4 interrogate,
 * 5 shutdown, ...) and returns 0 when it took it, 120 when it does not implement it. */
typedef uint32_t (*QormControlHandler)(uint32_t control);
/* A service's main function, on a thread of the dispatcher's. */
typedef void (*QormServiceMain)(uint32_t argc, wchar_t** argv);

/* One service of a program: the table ends with an entry of two nulls. */
typedef struct QormServiceTableEntry {
    const wchar_t* serviceName;
    QormServiceMain serviceMain;
} QormServiceTableEntry;

typedef struct QormControlFunctions {
    void* reserved0;
    void (*release)(QormControl* self);
    /* Null with the last error: 2 when the module service cannot run services here, else the manager's. */
    QormManager* (*openManager)(QormControl* self);
    /* Registers the handler of the named service in a program the dispatcher runs; 0 or the error. */
    uint32_t (*registerControlHandler)(QormControl* self, const wchar_t* serviceName,
                                       QormControlHandler handler, void* context);
    /* Reports the service's Windows state (1 stopped, 2 start pending, 3 stop pending, 4 running);
     * nonzero on success. */
    int32_t (*setServiceStatus)(QormControl* self, const wchar_t* serviceName, uint32_t state);
    /* Runs the first entry's main on a thread of its own and the controls on the calling thread, and
     * returns once the service has stopped: 0, or the error (1063 in a program the module service did
     * not start). */
    uint32_t (*startDispatcher)(QormControl* self, const QormServiceTableEntry* table, uint32_t count,
                                const wchar_t* serviceName);
} QormControlFunctions;

struct QormControl {
    const QormControlFunctions* functions;
};

typedef struct QormManagerFunctions {
    void* reserved0;
    void (*release)(QormManager* self);
    /* Creates the service `serviceName` from its XML definition; null with the last error (1073 when it
     * exists, 87 for a definition that does not describe it, 13 for text that is no XML). */
    QormService* (*createService)(QormManager* self, const wchar_t* serviceName, const wchar_t* definition);
    void* reserved3;
    /* Opens the service with the access asked for (Windows service rights); null with the last error
     * (1060 when there is none). */
    QormService* (*openService)(QormManager* self, const wchar_t* serviceName, uint32_t access);
} QormManagerFunctions;

struct QormManager {
    const QormManagerFunctions* functions;
};

typedef struct QormServiceFunctions {
    void* reserved0;
    void (*release)(QormService* self);
    void* reserved2;
    void* reserved3;
    /* Hands the service a control; nonzero on success, with its state after it in *state (on failure
     * the state before it, when it could be read). 1062 when the service does not run. */
    int32_t (*control)(QormService* self, uint32_t control, uint32_t* state);
    /* Deletes the service: at once when stopped, else when it stops. Nonzero on success. */
    int32_t (*deleteService)(QormService* self);
    /* The service's Windows state into *state; nonzero on success. */
    int32_t (*queryStatus)(QormService* self, uint32_t* state);
    /* Starts the service; arguments are not passed on. Nonzero on success. */
    int32_t (*start)(QormService* self, uint32_t argc, const wchar_t** argv);
} QormServiceFunctions;

struct QormService {
    const QormServiceFunctions* functions;
};

/* The library's one export. */
typedef uint32_t (*QormGetInterfaceFunction)(const char* interfaceName, void** object);

#ifdef __cplusplus
}
#endif

#endif
