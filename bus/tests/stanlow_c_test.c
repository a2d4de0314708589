/*
 * A plain C caller of the bus library, as another vendor's program would be: it loads the signed
 * "Stanlow.dll" given as its argument, binds the four exports by name and drives the bus through the
 * function table: two handles on one engine, subscriptions by name and by expression, a publication, a
 * request answered by a subscriber, one nobody subscribes to, one nobody answers, releases and bad
 * handles. Every failed check prints one line; the exit code is 0 when all of them held.
 *
 * Without TESSARIL_ROOT it makes a root of its own under /tmp (and removes it at the end), so the bus
 * never touches the machine's folders.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <ftw.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <wchar.h>

#include "abi/StanlowFunctions.h"

/* The bus library's thread_local blocks are freed by the dynamic loader at thread exit and reused for the
 * next thread; ThreadSanitizer does not see that hand-over and reports it as a race. Only that frame is
 * suppressed. */
const char* __tsan_default_suppressions(void);
__attribute__((visibility("default"))) const char* __tsan_default_suppressions(void) {
    return "race:_dl_deallocate_tls\n";
}

#define STATUS_SUCCESS 0u
#define STATUS_UNSUCCESSFUL 0x80000002u
#define STATUS_INVALID_PARAMETER 0x80000008u
#define STATUS_NOT_FOUND 0x8000000Au
#define STATUS_TIMEOUT 0x8000000Du
#define STATUS_NO_SUBSCRIBERS 0x8000000Eu

/* The header's layout (little-endian, unpadded): the offsets a reply needs. */
#define HEADER_SIZE 108
#define HEADER_FLAGS 6
#define HEADER_MESSAGE_ID 12
#define HEADER_CORRELATION_ID 36
#define HEADER_ROUTE 60
#define HEADER_REPLY_ROUTE 72
#define HEADER_PUBLISH_TIME 84
#define HEADER_REQUEST_TIME 92
#define MESSAGE_ID_SIZE 24
#define ROUTE_SIZE 12
#define REPLY_FLAG 0x1u

/* How long a wait for a callback may take before the check counts as failed. */
#define WAIT_SECONDS 10

static int g_failures = 0;

#define CHECK(condition, ...)                                                                                \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            ++g_failures;                                                                                    \
            fprintf(stderr, "FAILED (line %d): ", __LINE__);                                                 \
            fprintf(stderr, __VA_ARGS__);                                                                    \
            fputc('\n', stderr);                                                                             \
        }                                                                                                    \
    } while (0)

/* What the callbacks saw, under one mutex, signalled on one condition. */
enum { KIND_EXACT = 1, KIND_FILTER = 2 };

typedef struct Observed {
    pthread_mutex_t mutex;
    pthread_cond_t changed;
    int deliveries;
    int order[8];
    int publisherMatched;
    int requestsSeen;
    int silentSeen;
    uint32_t replyPublishStatus;
    int replies;
    uint64_t replyKeys[4];
    uint32_t replyStatuses[4];
    int replyContextMatched;
    int nullPointersOnTimeout;
} Observed;

static Observed g_observed;
static const StanlowFunctions* g_table;
static StanlowHandle* g_replier;

static const int g_exactContext = KIND_EXACT;
static const int g_filterContext = KIND_FILTER;

static void signalChange(void) {
    pthread_cond_broadcast(&g_observed.changed);
    pthread_mutex_unlock(&g_observed.mutex);
}

static uint32_t onMessage(void* context, const StanlowMessageHeader* header, const wchar_t* messageName,
                          const wchar_t* publisher, const wchar_t* userData) {
    (void)header;
    (void)messageName;
    pthread_mutex_lock(&g_observed.mutex);
    if (g_observed.deliveries < 8) {
        g_observed.order[g_observed.deliveries] = *(const int*)context;
    }
    ++g_observed.deliveries;
    if (publisher != NULL && wcscmp(publisher, L"stanlow_c_test") == 0 && userData != NULL &&
        wcscmp(userData, L"{\"n\":1}") == 0) {
        ++g_observed.publisherMatched;
    }
    signalChange();
    return 0;
}

/* Answers a request: its header with the reply flag, the request's id as correlation id, the request's
 * route as reply route and its publish time as request time; the engine stamps the rest. */
static uint32_t onRequest(void* context, const StanlowMessageHeader* header, const wchar_t* messageName,
                          const wchar_t* publisher, const wchar_t* userData) {
    (void)context;
    (void)messageName;
    (void)publisher;
    (void)userData;
    unsigned char reply[HEADER_SIZE];
    const uint32_t flags = REPLY_FLAG;
    memcpy(reply, header, HEADER_SIZE);
    memcpy(reply + HEADER_FLAGS, &flags, sizeof flags);
    memcpy(reply + HEADER_CORRELATION_ID, reply + HEADER_MESSAGE_ID, MESSAGE_ID_SIZE);
    memset(reply + HEADER_MESSAGE_ID, 0, MESSAGE_ID_SIZE);
    memcpy(reply + HEADER_REPLY_ROUTE, reply + HEADER_ROUTE, ROUTE_SIZE);
    memset(reply + HEADER_ROUTE, 0, ROUTE_SIZE);
    memcpy(reply + HEADER_REQUEST_TIME, reply + HEADER_PUBLISH_TIME, 8);
    memset(reply + HEADER_PUBLISH_TIME, 0, 8);
    const uint32_t status =
        g_table->Publish(g_replier, (const StanlowMessageHeader*)reply, L"Stanlow.C.RequestReply",
                         L"stanlow_c_test", L"{\"answer\":42}");
    pthread_mutex_lock(&g_observed.mutex);
    ++g_observed.requestsSeen;
    g_observed.replyPublishStatus = status;
    signalChange();
    return 0;
}

static uint32_t onSilentRequest(void* context, const StanlowMessageHeader* header, const wchar_t* messageName,
                                const wchar_t* publisher, const wchar_t* userData) {
    (void)context;
    (void)header;
    (void)messageName;
    (void)publisher;
    (void)userData;
    pthread_mutex_lock(&g_observed.mutex);
    ++g_observed.silentSeen;
    signalChange();
    return 0;
}

static int g_replyContext;

static uint32_t onReply(void* context, uint64_t key, const StanlowMessageHeader* header,
                        const wchar_t* messageName, const wchar_t* publisher, const wchar_t* userData,
                        uint32_t status) {
    pthread_mutex_lock(&g_observed.mutex);
    if (g_observed.replies < 4) {
        g_observed.replyKeys[g_observed.replies] = key;
        g_observed.replyStatuses[g_observed.replies] = status;
    }
    ++g_observed.replies;
    if (context == &g_replyContext) {
        ++g_observed.replyContextMatched;
    }
    if (status == STATUS_TIMEOUT && header == NULL && messageName == NULL && publisher == NULL &&
        userData == NULL) {
        ++g_observed.nullPointersOnTimeout;
    }
    signalChange();
    return 0;
}

/* The reply callback of the request still pending at exit: never called (its entry goes with the engine). */
static uint32_t onHeldReply(void* context, uint64_t key, const StanlowMessageHeader* header,
                            const wchar_t* messageName, const wchar_t* publisher, const wchar_t* userData,
                            uint32_t status) {
    (void)context;
    (void)key;
    (void)header;
    (void)messageName;
    (void)publisher;
    (void)userData;
    (void)status;
    return 0;
}

/* Waits until *counter reaches target or the deadline passes; whether it got there. */
static int waitFor(const int* counter, int target) {
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += WAIT_SECONDS;
    pthread_mutex_lock(&g_observed.mutex);
    int result = 0;
    while (*counter < target && result == 0) {
        result = pthread_cond_timedwait(&g_observed.changed, &g_observed.mutex, &deadline);
    }
    const int reached = *counter >= target;
    pthread_mutex_unlock(&g_observed.mutex);
    return reached;
}

static int readCounter(const int* counter) {
    pthread_mutex_lock(&g_observed.mutex);
    const int value = *counter;
    pthread_mutex_unlock(&g_observed.mutex);
    return value;
}

static int removeEntry(const char* path, const struct stat* info, int flag, struct FTW* ftw) {
    (void)info;
    (void)flag;
    (void)ftw;
    return remove(path);
}

/* The root this program made, removed at exit after the bus library's own teardown: registered before the
 * first StanlowCreate, so it runs after the library's static teardown (exit runs them in reverse order). */
static char g_ownRoot[64];

/* Held through exit on purpose (a global, so the leak checker sees it as reachable). */
static StanlowHandle* g_heldThroughExit;

static void removeOwnRoot(void) {
    if (g_ownRoot[0] != '\0') {
        nftw(g_ownRoot, removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
}

static void* bindExport(void* library, const char* name) {
    void* symbol = dlsym(library, name);
    CHECK(symbol != NULL, "export %s not found: %s", name, dlerror());
    return symbol;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <path of Stanlow.dll>\n", argv[0]);
        return 2;
    }
    char root[] = "/tmp/stanlowc.XXXXXX";
    if (getenv("TESSARIL_ROOT") == NULL) {
        if (mkdtemp(root) == NULL || chmod(root, 0755) != 0 || setenv("TESSARIL_ROOT", root, 1) != 0) {
            fprintf(stderr, "FAILED: cannot make a root folder: %s\n", strerror(errno));
            return 1;
        }
        snprintf(g_ownRoot, sizeof(g_ownRoot), "%s", root);
        atexit(removeOwnRoot);
    }

    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&g_observed.changed, &attributes);
    pthread_condattr_destroy(&attributes);
    pthread_mutex_init(&g_observed.mutex, NULL);

    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "FAILED: cannot load %s: %s\n", argv[1], dlerror());
        return 1;
    }
    StanlowCreateObjectFunction createObject =
        (StanlowCreateObjectFunction)bindExport(library, "CreateObject");
    StanlowReleaseObjectFunction releaseObject =
        (StanlowReleaseObjectFunction)bindExport(library, "ReleaseObject");
    StanlowGetVersionNumFunction versionNum =
        (StanlowGetVersionNumFunction)bindExport(library, "GetVersionNum");
    StanlowGetVersionStrFunction versionStr =
        (StanlowGetVersionStrFunction)bindExport(library, "GetVersionStr");
    if (g_failures != 0) {
        return 1;
    }

    CHECK(versionNum() == 2001000u, "GetVersionNum gave %u", versionNum());
    CHECK(strcmp(versionStr(), "2.1.0") == 0, "GetVersionStr gave \"%s\"", versionStr());
    CHECK(createObject(2001001u) == NULL, "CreateObject(2001001) gave a table");
    g_table = createObject(STANLOW_INTERFACE_VERSION);
    CHECK(g_table != NULL, "CreateObject(2001000) gave no table");
    if (g_table == NULL) {
        return 1;
    }
    releaseObject();

    /* Bad handles and callbacks. */
    CHECK(g_table->StanlowCreate(NULL) == STATUS_INVALID_PARAMETER, "StanlowCreate(NULL)");
    CHECK(g_table->StanlowRelease(NULL) == STATUS_INVALID_PARAMETER, "StanlowRelease(NULL)");
    CHECK(g_table->Publish(NULL, NULL, L"Stanlow.C.Exact", L"", L"") == STATUS_INVALID_PARAMETER,
          "Publish(NULL)");
    CHECK(g_table->Request(NULL, 1, NULL, onReply, NULL, L"Stanlow.C.Request", L"", L"", 100) ==
              STATUS_INVALID_PARAMETER,
          "Request(NULL)");
    CHECK(g_table->Subscribe(NULL, NULL, onMessage, L"Stanlow.C.Exact") == 0, "Subscribe(NULL)");
    CHECK(g_table->SubscribeFilter(NULL, NULL, onMessage, L".*") == 0, "SubscribeFilter(NULL)");
    CHECK(g_table->Unsubscribe(NULL, 1) == STATUS_INVALID_PARAMETER, "Unsubscribe(NULL)");
    CHECK(g_table->ReleaseReplyCallback(NULL, onReply) == STATUS_INVALID_PARAMETER,
          "ReleaseReplyCallback(NULL)");

    /* Two handles on the one engine: what one subscribes, the other's publication reaches. */
    StanlowHandle* subscriber = NULL;
    StanlowHandle* publisher = NULL;
    CHECK(g_table->StanlowCreate(&subscriber) == STATUS_SUCCESS && subscriber != NULL, "first StanlowCreate");
    CHECK(g_table->StanlowCreate(&publisher) == STATUS_SUCCESS && publisher != NULL, "second StanlowCreate");
    if (subscriber == NULL || publisher == NULL) {
        return 1;
    }
    CHECK(subscriber != publisher, "two creates gave one handle");
    g_replier = publisher;
    CHECK(g_table->Subscribe(subscriber, (void*)&g_exactContext, NULL, L"Stanlow.C.Exact") == 0,
          "Subscribe with a null callback gave an id");
    CHECK(g_table->SubscribeFilter(subscriber, (void*)&g_filterContext, onMessage, L"(") == 0,
          "SubscribeFilter(\"(\") gave an id");

    /* The filter is subscribed first: exact subscribers are still called before it. */
    const uint32_t filterId =
        g_table->SubscribeFilter(subscriber, (void*)&g_filterContext, onMessage, L"Stanlow\\.C\\.Ex.*");
    const uint32_t exactId =
        g_table->Subscribe(subscriber, (void*)&g_exactContext, onMessage, L"Stanlow.C.Exact");
    CHECK(filterId != 0 && exactId != 0 && filterId != exactId, "subscription ids %u and %u", filterId,
          exactId);

    CHECK(g_table->Publish(publisher, NULL, L"Stanlow.C.Exact", L"stanlow_c_test", L"{\"n\":1}") ==
              STATUS_SUCCESS,
          "Publish");
    CHECK(waitFor(&g_observed.deliveries, 2), "the publication reached %d of 2 subscribers",
          readCounter(&g_observed.deliveries));
    pthread_mutex_lock(&g_observed.mutex);
    CHECK(g_observed.order[0] == KIND_EXACT && g_observed.order[1] == KIND_FILTER,
          "delivery order %d, %d (exact first expected)", g_observed.order[0], g_observed.order[1]);
    CHECK(g_observed.publisherMatched == 2, "publisher and user data reached %d subscribers intact",
          g_observed.publisherMatched);
    pthread_mutex_unlock(&g_observed.mutex);

    /* A request answered by a subscriber on the other handle. */
    const uint32_t requestId = g_table->Subscribe(publisher, NULL, onRequest, L"Stanlow.C.Request");
    CHECK(requestId != 0, "Subscribe for requests");
    CHECK(g_table->Request(subscriber, 42, &g_replyContext, onReply, NULL, L"Stanlow.C.Request",
                           L"stanlow_c_test", L"{}", 10000) == STATUS_SUCCESS,
          "Request");
    CHECK(waitFor(&g_observed.replies, 1), "no reply arrived");
    pthread_mutex_lock(&g_observed.mutex);
    CHECK(g_observed.replyPublishStatus == STATUS_SUCCESS, "publishing the reply gave 0x%08X",
          g_observed.replyPublishStatus);
    CHECK(g_observed.replyKeys[0] == 42 && g_observed.replyStatuses[0] == STATUS_SUCCESS,
          "reply with key %llu, status 0x%08X", (unsigned long long)g_observed.replyKeys[0],
          g_observed.replyStatuses[0]);
    CHECK(g_observed.replyContextMatched == 1, "the reply callback did not get the request's context");
    pthread_mutex_unlock(&g_observed.mutex);

    /* Nobody subscribes: refused at once. */
    CHECK(g_table->Request(subscriber, 43, &g_replyContext, onReply, NULL, L"Stanlow.C.Nobody", L"", L"{}",
                           10000) == STATUS_NO_SUBSCRIBERS,
          "Request with no subscriber");

    /* Nobody answers: the time-out comes to the reply callback with null pointers. */
    const uint32_t silentId = g_table->Subscribe(publisher, NULL, onSilentRequest, L"Stanlow.C.Silent");
    CHECK(silentId != 0, "Subscribe for silent requests");
    CHECK(g_table->Request(subscriber, 44, &g_replyContext, onReply, NULL, L"Stanlow.C.Silent", L"", L"{}",
                           200) == STATUS_SUCCESS,
          "Request without reply");
    CHECK(waitFor(&g_observed.silentSeen, 1), "the silent subscriber got no request");
    CHECK(waitFor(&g_observed.replies, 2), "no time-out arrived");
    pthread_mutex_lock(&g_observed.mutex);
    CHECK(g_observed.replyKeys[1] == 44 && g_observed.replyStatuses[1] == STATUS_TIMEOUT,
          "time-out with key %llu, status 0x%08X", (unsigned long long)g_observed.replyKeys[1],
          g_observed.replyStatuses[1]);
    CHECK(g_observed.nullPointersOnTimeout == 1, "the time-out did not come with null pointers");
    pthread_mutex_unlock(&g_observed.mutex);

    /* Unsubscribed: a request to the name finds nobody any more. */
    CHECK(g_table->Unsubscribe(publisher, (int32_t)requestId) == STATUS_SUCCESS, "Unsubscribe");
    CHECK(g_table->Unsubscribe(publisher, 999999) == STATUS_SUCCESS, "Unsubscribe of an unknown id");
    CHECK(g_table->Request(subscriber, 45, &g_replyContext, onReply, NULL, L"Stanlow.C.Request", L"", L"{}",
                           10000) == STATUS_NO_SUBSCRIBERS,
          "Request after Unsubscribe");
    CHECK(g_table->Unsubscribe(subscriber, (int32_t)exactId) == STATUS_SUCCESS, "Unsubscribe exact");
    CHECK(g_table->Unsubscribe(subscriber, (int32_t)filterId) == STATUS_SUCCESS, "Unsubscribe filter");
    CHECK(g_table->Unsubscribe(publisher, (int32_t)silentId) == STATUS_SUCCESS, "Unsubscribe silent");

    CHECK(g_table->ReleaseReplyCallback(subscriber, onReply) == STATUS_SUCCESS, "ReleaseReplyCallback");
    CHECK(g_table->ReleaseReplyCallback(subscriber, onReply) == STATUS_NOT_FOUND,
          "second ReleaseReplyCallback");

    CHECK(g_table->StanlowRelease(subscriber) == STATUS_SUCCESS, "first StanlowRelease");
    CHECK(g_table->StanlowRelease(publisher) == STATUS_SUCCESS, "second StanlowRelease");
    CHECK(readCounter(&g_observed.replies) == 2, "%d reply callbacks (2 expected)",
          readCounter(&g_observed.replies));

    /* A caller that never lets go: the handle stays held through exit, with a subscription and a request
     * waiting for its reply, and the library's static teardown stops and destroys that engine. A crash or
     * hang there fails this program. */
    CHECK(g_table->StanlowCreate(&g_heldThroughExit) == STATUS_SUCCESS,
          "StanlowCreate of the handle held through exit");
    StanlowHandle* held = g_heldThroughExit;
    if (held != NULL) {
        CHECK(g_table->Subscribe(held, NULL, onSilentRequest, L"Stanlow.C.Held") != 0, "Subscribe held");
        CHECK(g_table->Request(held, 46, &g_replyContext, onHeldReply, NULL, L"Stanlow.C.Held", L"", L"{}",
                               600000) == STATUS_SUCCESS,
              "Request pending at exit");
    }

    dlclose(library);
    if (g_failures != 0) {
        fprintf(stderr, "%d check(s) failed\n", g_failures);
        return 1;
    }
    printf("stanlow_c_test: all checks passed\n");
    return 0;
}
