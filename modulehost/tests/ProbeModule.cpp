// The probe module: a module library for the supervisor's tests, built once per
// interface version (PROBE_MODULE_VERSION). Each instance is known by the log
// group it was created with. Before every table entry or callback it reads the
// instance's control file, <root>/probe/<logGroup>.control ("key=value" lines,
// absent = defaults), and appends one line per call to its journal,
// <root>/probe/<logGroup>.journal, with a single O_APPEND write, so a test in
// this or another process sees exactly which calls arrived, in order, and with
// which arguments. testing/ProbeJournal.h is the test side of both files.
//
// Control keys (Entry: NewModule, DestroyModule, InitializeModule (both
// versions), StartModule, StopModule, UninitializeModule, DirectMessage,
// Message):
//   fail.<Entry>=<status>      return that status (decimal or 0x hex)
//   crash.<Entry>=1            write through a null pointer inside the entry
//   advance.<Entry>=<ms>       move the manual clock forward inside the entry
//   throw.Message=1            the message callback throws
//   subscribe=<n>[;<n>...]     at start, subscribe through the bus table
//   subscribeFilter=<e>[;...]  at start, the same with expressions
//   unloadOnMessage=<n>        on that message, ask the host to unload
//   unloadSynchronously=1      ... and ask for a synchronous unload (modules must not)
//   subscribeOnMessage=<n>     on any message, subscribe to <n> (once)
//   unsubscribeOnMessage=1     on a message, drop every subscription
//   request=<n>;<timeoutMs>    at start, send a request through the bus table
//   publishOnMessage=<n>       on a message, publish <n> with its body (an answer)
//   keepSubscriptions=1        destroy leaves the subscriptions in place
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "abi/ModuleFunctions.h"
#include "abi/StanlowFunctions.h"
#include "ipc/MessageHeader.h"
#include "win32/Clock.h"

#ifndef PROBE_MODULE_VERSION
// Default interface version when the build defines none; it selects both GetVersionNum's number
// and GetVersionStr's text below.
#define PROBE_MODULE_VERSION 2001000
#endif

// Exported entries get C linkage and default visibility, so the loader finds them by their
// unmangled names even when the library is built with hidden visibility.
#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

// Per-instance state, allocated by newModule and freed only by destroyModule; it is also the
// context pointer handed to the bus for every subscription and request, so callbacks reach it
// directly.
struct ModuleHandle {
    // Fixed at creation from the name given to NewModule; it names the control and journal files
    // for the whole life of the instance.
    std::string logGroup;
    // Set by a successful initialize; used as the publisher name and as the name passed to the
    // host's unload callback.
    std::wstring moduleName;
    void* hostContext = nullptr;
    PellrowUnloadCallback hostCallback = nullptr;
    void* busHandle = nullptr;
    const StanlowFunctions* busTable = nullptr;
    // Makes subscribeOnMessage one-shot: the first message that sees the key wins the exchange,
    // and later messages never subscribe again.
    std::atomic<bool> subscribedOnMessage{false};
    // Each request at start takes the current value and bumps it, so keys run 1, 2, 3 for one
    // instance.
    std::atomic<uint64_t> nextRequestKey{1};
    // Guards only the subscriptions vector; the other fields are written by initialize and then
    // only read.
    std::mutex mutex;
    std::vector<int32_t> subscriptions; // under mutex
};

namespace {

// Stays 0 until the host calls CreateObject; ProbeCreateObjectVersion reports it.
std::atomic<uint32_t> g_createObjectVersion{0};

using Control = std::map<std::string, std::string>;

// Encodes each wchar_t as one code point into 1 to 4 UTF-8 bytes, e.g. U+00E9 becomes C3 A9;
// values above U+10FFFF become U+FFFD, and null input yields an empty string.
std::string toUtf8(const wchar_t* text) {
    std::string out;
    if (text == nullptr) {
        return out;
    }
    for (; *text != 0; ++text) {
        uint32_t c = static_cast<uint32_t>(*text);
        if (c > 0x10FFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Decodes UTF-8 by taking the payload bits of the lead byte and then six bits from each
// continuation byte, e.g. C3 A9 gives 0x03 << 6 | 0x29 = 0xE9. A sequence cut short at the end of
// the text still emits whatever value was built so far.
std::wstring fromUtf8(const std::string& text) {
    std::wstring out;
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        int extra = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : byte >= 0xC0 ? 1 : 0;
        uint32_t c = extra == 0 ? byte : byte & (0x3F >> extra);
        ++i;
        for (; extra > 0 && i < text.size(); --extra, ++i) {
            c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
        }
        out += static_cast<wchar_t>(c);
    }
    return out;
}

// TESSARIL_ROOT unset or empty gives "/probe"; "/opt/x" or "/opt/x/" both give "/opt/x/probe".
std::string probeFolder() {
    const char* root = std::getenv("TESSARIL_ROOT");
    std::string folder = root != nullptr && *root != 0 ? root : "/";
    if (folder.back() != '/') {
        folder += '/';
    }
    return folder + "probe";
}

// Rereads the file on every call, so a test can change behaviour between two entries without
// reloading. A missing file gives an empty map, meaning every key takes its default.
Control readControl(const std::string& logGroup) {
    Control control;
    const int fd = ::open((probeFolder() + "/" + logGroup + ".control").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return control;
    }
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried; any other error ends the read and keeps
        // whatever arrived so far.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        content.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos) {
            end = content.size();
        }
        std::string line = content.substr(start, end - start);
        // Tolerates CRLF files by dropping the carriage return before the split.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // Splits at the first '=', so a value may itself contain '='; lines without '=' are
        // ignored and a repeated key keeps its last value.
        const size_t equals = line.find('=');
        if (equals != std::string::npos) {
            control[line.substr(0, equals)] = line.substr(equals + 1);
        }
        start = end + 1;
    }
    return control;
}

// Creates the folder on each call, and an existing folder is not an error. Open or write failures
// drop the line silently, and only EINTR is retried.
void journal(const std::string& logGroup, const std::string& line) {
    const std::string folder = probeFolder();
    ::mkdir(folder.c_str(), 0777);
    const int fd = ::open((folder + "/" + logGroup + ".journal").c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    // Line and newline go out in one write on an O_APPEND descriptor, so records from concurrent
    // writers land whole and in arrival order.
    const std::string record = line + "\n";
    ssize_t written = -1;
    do {
        written = ::write(fd, record.data(), record.size());
    } while (written < 0 && errno == EINTR);
    ::close(fd);
}

// An absent key and a key set to an empty value both read as "", and every caller treats "" as
// "off".
std::string value(const Control& control, const std::string& key) {
    const auto found = control.find(key);
    return found == control.end() ? std::string() : found->second;
}

// Empty pieces are dropped, so "a;;b;" gives {"a","b"} and "" gives no parts at all.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > start) {
            parts.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return parts;
}

// Read through a pointer the compiler cannot prove null, to a volatile int: at
// -O2 g++ drops a plain store through it.
volatile int* volatile g_nowhere = nullptr;

// The attribute keeps the undefined-behaviour sanitizer from instrumenting this store, so the
// deliberate null write faults the process as a real crash would.
__attribute__((no_sanitize_undefined)) void crashHere() {
    *g_nowhere = 1;
}

// What every entry does after journaling: crash and advance the clock when
// asked; returns the status asked for by fail.<entry>, or 0.
MODULE_STATUS applyControl(const Control& control, const std::string& entry) {
    // Fixed order: a requested crash comes first, so neither the clock advance nor the failure
    // status happens; only the exact value "1" triggers it.
    if (value(control, "crash." + entry) == "1") {
        crashHere();
    }
    // Milliseconds in decimal; text that does not parse advances by 0.
    const std::string advance = value(control, "advance." + entry);
    if (!advance.empty()) {
        PlatformClockAdvance(std::strtoull(advance.c_str(), nullptr, 10));
    }
    // Base 0 accepts "5" or "0x80000001"; an unset key means success.
    const std::string fail = value(control, "fail." + entry);
    return fail.empty() ? MODULE_STATUS_SUCCESS
                        : static_cast<MODULE_STATUS>(std::strtoul(fail.c_str(), nullptr, 0));
}

// Declared ahead because subscribe passes its address before its definition.
uint32_t messageCallback(void* context, const StanlowMessageHeader* header, const wchar_t* messageName,
                         const wchar_t* publisher, const wchar_t* userData);

// Id 0 is taken as a failed subscription and is not recorded, so unsubscribeAll never passes it
// back to the bus.
void rememberSubscription(ModuleHandle* handle, uint32_t id) {
    if (id != 0) {
        const std::lock_guard<std::mutex> held(handle->mutex);
        handle->subscriptions.push_back(static_cast<int32_t>(id));
    }
}

// A no-op without a bus table, which is always the case after the first-version initialize. The
// handle is the callback context, so messageCallback gets it back.
void subscribe(ModuleHandle* handle, const std::string& name, bool filter) {
    if (handle->busTable == nullptr) {
        return;
    }
    auto* bus = static_cast<StanlowHandle*>(handle->busHandle);
    const std::wstring wide = fromUtf8(name);
    const uint32_t id = filter
                            ? handle->busTable->SubscribeFilter(bus, handle, &messageCallback, wide.c_str())
                            : handle->busTable->Subscribe(bus, handle, &messageCallback, wide.c_str());
    rememberSubscription(handle, id);
}

// The list is swapped out under the lock and the bus calls run after it is released, so the lock
// is never held across Unsubscribe. The list is emptied even when there is no bus table.
void unsubscribeAll(ModuleHandle* handle) {
    std::vector<int32_t> ids;
    {
        const std::lock_guard<std::mutex> held(handle->mutex);
        ids.swap(handle->subscriptions);
    }
    if (handle->busTable == nullptr) {
        return;
    }
    for (const int32_t id : ids) {
        handle->busTable->Unsubscribe(static_cast<StanlowHandle*>(handle->busHandle), id);
    }
}

// Records each reply as "Reply|<status in decimal>|<name>"; a null context is refused before
// anything is journaled.
uint32_t replyCallback(void* context, uint64_t /*key*/, const StanlowMessageHeader* /*header*/,
                       const wchar_t* messageName, const wchar_t* /*publisher*/, const wchar_t* /*userData*/,
                       uint32_t status) {
    auto* handle = static_cast<ModuleHandle*>(context);
    if (handle == nullptr) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    journal(handle->logGroup, "Reply|" + std::to_string(status) + "|" + toUtf8(messageName));
    return MODULE_STATUS_SUCCESS;
}

// Runs the message keys in a fixed order: journal, throw, crash/advance/fail, unload request,
// one-shot subscribe, unsubscribe all, publish. The fail status is returned only at the end, so
// the later actions still run when fail.Message is set.
uint32_t messageCallback(void* context, const StanlowMessageHeader* /*header*/, const wchar_t* messageName,
                         const wchar_t* /*publisher*/, const wchar_t* userData) {
    auto* handle = static_cast<ModuleHandle*>(context);
    if (handle == nullptr) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    const Control control = readControl(handle->logGroup);
    const std::string name = toUtf8(messageName);
    // Journaled before the throw and crash checks, so the test sees the call even when the
    // callback then throws or dies.
    journal(handle->logGroup, "Message|" + name + "|" + toUtf8(userData));
    if (value(control, "throw.Message") == "1") {
        // Not wrapped in guarded, so the exception leaves the callback and reaches the bus that
        // invoked it.
        throw std::runtime_error("probe callback throws");
    }
    const MODULE_STATUS status = applyControl(control, "Message");
    const std::string unloadOn = value(control, "unloadOnMessage");
    // Fires only when the message name matches exactly and the host supplied an unload callback.
    if (!unloadOn.empty() && unloadOn == name && handle->hostCallback != nullptr) {
        const uint8_t synchronous = value(control, "unloadSynchronously") == "1" ? 1 : 0;
        handle->hostCallback(static_cast<PellrowHandle*>(handle->hostContext), handle->moduleName.c_str(),
                             synchronous);
    }
    const std::string subscribeOn = value(control, "subscribeOnMessage");
    if (!subscribeOn.empty() && !handle->subscribedOnMessage.exchange(true)) {
        subscribe(handle, subscribeOn, false);
    }
    if (value(control, "unsubscribeOnMessage") == "1") {
        unsubscribeAll(handle);
    }
    const std::string answer = value(control, "publishOnMessage");
    // The answer goes out under the name from publishOnMessage, with this module as publisher and
    // the incoming user data echoed back, or "" when there was none.
    if (!answer.empty() && handle->busTable != nullptr) {
        const Brevant::MessageHeader header = Brevant::MessageHeader::makeTemplate();
        handle->busTable->Publish(static_cast<StanlowHandle*>(handle->busHandle), &header,
                                  fromUtf8(answer).c_str(), handle->moduleName.c_str(),
                                  userData != nullptr ? userData : L"");
    }
    return status;
}

// Runs an entry's work behind the catch-all every module entry has.
template <typename Work> MODULE_STATUS guarded(Work&& work) {
    // Every exception becomes MODULE_STATUS_UNKNOWN_EXCEPTION, so none crosses the C interface
    // back into the host.
    try {
        return work();
    } catch (...) {
        return MODULE_STATUS_UNKNOWN_EXCEPTION;
    }
}

// "k=v;k=v" with the keys in order.
std::string parameterText(uint32_t count, const wchar_t* const* keys, const wchar_t* const* values) {
    // Sorting makes the text independent of the host's parameter order: keys b=2 then a=1 give
    // "a=1;b=2". A repeated key keeps its last value, and a count of 0 gives "".
    std::map<std::string, std::string> sorted;
    for (uint32_t i = 0; i < count; ++i) {
        sorted[toUtf8(keys[i])] = toUtf8(values[i]);
    }
    std::string text;
    for (const auto& [key, text_value] : sorted) {
        if (!text.empty()) {
            text += ';';
        }
        text += key + "=" + text_value;
    }
    return text;
}

MODULE_STATUS newModule(ModuleHandle** out, const wchar_t* moduleName) {
    return guarded([&]() -> MODULE_STATUS {
        if (out == nullptr) {
            return MODULE_STATUS_INVALID_PARAMETER;
        }
        const std::string logGroup = toUtf8(moduleName);
        // The handle does not exist yet, so the control and journal files are found through the
        // name given here.
        const Control control = readControl(logGroup);
        journal(logGroup, "NewModule|" + logGroup);
        const MODULE_STATUS status = applyControl(control, "NewModule");
        // A requested failure returns before allocating, leaving *out untouched.
        if (status != MODULE_STATUS_SUCCESS) {
            return status;
        }
        // Ownership passes to the host, which gives the handle back through destroyModule.
        auto* handle = new ModuleHandle;
        handle->logGroup = logGroup;
        *out = handle;
        return MODULE_STATUS_SUCCESS;
    });
}

MODULE_STATUS destroyModule(ModuleHandle* handle) {
    return guarded([&]() -> MODULE_STATUS {
        if (handle == nullptr) {
            return MODULE_STATUS_INVALID_PARAMETER;
        }
        const Control control = readControl(handle->logGroup);
        journal(handle->logGroup, "DestroyModule");
        const MODULE_STATUS status = applyControl(control, "DestroyModule");
        // The handle is gone afterwards whatever the status: the host forgets it.
        if (value(control, "keepSubscriptions") != "1") {
            unsubscribeAll(handle);
        }
        delete handle;
        return status;
    });
}

// Shared body of both initialize versions. The journal line names the version called, but both
// read the single key set "InitializeModule". State is stored only on success, so a failed call
// leaves the handle's earlier values in place.
MODULE_STATUS initialize(const char* entry, ModuleHandle* handle, const wchar_t* moduleName,
                         const wchar_t* configFile, uint32_t count, const wchar_t* const* keys,
                         const wchar_t* const* values, void* hostContext, PellrowUnloadCallback hostCallback,
                         void* busHandle, const StanlowFunctions* busTable) {
    return guarded([&]() -> MODULE_STATUS {
        if (handle == nullptr) {
            return MODULE_STATUS_INVALID_PARAMETER;
        }
        const Control control = readControl(handle->logGroup);
        journal(handle->logGroup, std::string(entry) + "|" + toUtf8(moduleName) + "|" + toUtf8(configFile) +
                                      "|" + parameterText(count, keys, values));
        const MODULE_STATUS status = applyControl(control, "InitializeModule");
        if (status != MODULE_STATUS_SUCCESS) {
            return status;
        }
        // A null module name is stored as empty.
        handle->moduleName = moduleName != nullptr ? moduleName : L"";
        handle->hostContext = hostContext;
        handle->hostCallback = hostCallback;
        handle->busHandle = busHandle;
        handle->busTable = busTable;
        return MODULE_STATUS_SUCCESS;
    });
}

MODULE_STATUS initializeModule(ModuleHandle* handle, const wchar_t* moduleName, const wchar_t* configFile,
                               uint32_t count, const wchar_t* const* keys, const wchar_t* const* values,
                               void* hostContext, PellrowUnloadCallback hostCallback) {
    // The first version passes no bus, which turns every later subscribe, request and publish into
    // a no-op.
    return initialize("InitializeModule", handle, moduleName, configFile, count, keys, values, hostContext,
                      hostCallback, nullptr, nullptr);
}

MODULE_STATUS initializeModuleV2(ModuleHandle* handle, const wchar_t* moduleName, const wchar_t* configFile,
                                 uint32_t count, const wchar_t* const* keys, const wchar_t* const* values,
                                 void* hostContext, PellrowUnloadCallback hostCallback, void* busHandle,
                                 const StanlowFunctions* busTable) {
    return initialize("InitializeModuleV2", handle, moduleName, configFile, count, keys, values, hostContext,
                      hostCallback, busHandle, busTable);
}

// Start does its work in order: plain subscriptions, then filter subscriptions, then at most one
// request; a fail.StartModule status skips all three.
MODULE_STATUS startModule(ModuleHandle* handle) {
    return guarded([&]() -> MODULE_STATUS {
        if (handle == nullptr) {
            return MODULE_STATUS_INVALID_PARAMETER;
        }
        const Control control = readControl(handle->logGroup);
        journal(handle->logGroup, "StartModule");
        const MODULE_STATUS status = applyControl(control, "StartModule");
        if (status != MODULE_STATUS_SUCCESS) {
            return status;
        }
        for (const std::string& name : split(value(control, "subscribe"), ';')) {
            subscribe(handle, name, false);
        }
        for (const std::string& expression : split(value(control, "subscribeFilter"), ';')) {
            subscribe(handle, expression, true);
        }
        const std::vector<std::string> request = split(value(control, "request"), ';');
        if (!request.empty() && handle->busTable != nullptr) {
            // "name" alone means a timeout of 0; "name;250" means 250 ms.
            const uint32_t timeoutMs =
                request.size() > 1 ? static_cast<uint32_t>(std::strtoul(request[1].c_str(), nullptr, 10)) : 0;
            const Brevant::MessageHeader header = Brevant::MessageHeader::makeTemplate();
            const std::wstring name = fromUtf8(request[0]);
            // The status Request returns is not checked; replies arrive through replyCallback with
            // this handle as context.
            handle->busTable->Request(static_cast<StanlowHandle*>(handle->busHandle),
                                      handle->nextRequestKey++, handle, &replyCallback, &header, name.c_str(),
                                      handle->moduleName.c_str(), L"", timeoutMs);
        }
        return MODULE_STATUS_SUCCESS;
    });
}

// For entries with no arguments: the journal line is just the entry name, which is also the suffix
// of its control keys.
MODULE_STATUS simpleEntry(ModuleHandle* handle, const char* entry) {
    return guarded([&]() -> MODULE_STATUS {
        if (handle == nullptr) {
            return MODULE_STATUS_INVALID_PARAMETER;
        }
        const Control control = readControl(handle->logGroup);
        journal(handle->logGroup, entry);
        return applyControl(control, entry);
    });
}

MODULE_STATUS stopModule(ModuleHandle* handle) {
    return simpleEntry(handle, "StopModule");
}

MODULE_STATUS uninitializeModule(ModuleHandle* handle) {
    return simpleEntry(handle, "UninitializeModule");
}

// Journaled as "DirectMessage|<name>|<data>"; the header and publisher are not recorded.
MODULE_STATUS directMessage(ModuleHandle* handle, const Brevant::MessageHeader* /*header*/,
                            const wchar_t* messageName, const wchar_t* /*publisher*/,
                            const wchar_t* userData) {
    return guarded([&]() -> MODULE_STATUS {
        if (handle == nullptr) {
            return MODULE_STATUS_INVALID_PARAMETER;
        }
        const Control control = readControl(handle->logGroup);
        journal(handle->logGroup, "DirectMessage|" + toUtf8(messageName) + "|" + toUtf8(userData));
        return applyControl(control, "DirectMessage");
    });
}

// Positional initialisation, so the order must follow ModuleFunctions' field order, with the
// second initialize version last.
const ModuleFunctions kTable = {
    newModule,  destroyModule,      initializeModule, startModule,
    stopModule, uninitializeModule, directMessage,    initializeModuleV2,
};

constexpr const char* versionText() {
    // Gives the version text for this build: exactly 2001000 gives "2.1.0", any lower value
    // "2.0.999", any higher one "2.1.1".
    return PROBE_MODULE_VERSION == 2001000 ? "2.1.0" : PROBE_MODULE_VERSION < 2001000 ? "2.0.999" : "2.1.1";
}

} // namespace

// Records the requested version and returns the same static table whatever version is asked for.
PROBE_EXPORT const ModuleFunctions* CreateObject(uint32_t version) {
    g_createObjectVersion = version;
    return &kTable;
}
// Nothing to release, because the table is static and never allocated.
PROBE_EXPORT void ReleaseObject() {}
PROBE_EXPORT uint32_t GetVersionNum() {
    return PROBE_MODULE_VERSION;
}
PROBE_EXPORT const char* GetVersionStr() {
    return versionText();
}
// For tests: the version the last CreateObject call was given (0 before any).
PROBE_EXPORT uint32_t ProbeCreateObjectVersion() {
    return g_createObjectVersion;
}

// Fails the build if an exported entry's signature drifts from the type the host loads it as.
static_assert(std::is_same_v<decltype(&CreateObject), ModuleCreateObjectFunction>);
static_assert(std::is_same_v<decltype(&GetVersionNum), ModuleGetVersionNumFunction>);
static_assert(std::is_same_v<decltype(&GetVersionStr), ModuleGetVersionStrFunction>);
