#pragma once
// The settings store as its clients see it: typed reads, writes and removals
// of settings by name, by list or by name prefix, and subscriptions to the
// store's change announcements. Every read, write and removal blocks its
// caller until the store answers or the time-out (plus the reply's grace)
// ends, and reports failure as false, never by throwing; a reply that does
// not carry the name the store answers that request with is a failure.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace Brevant {

// The second unsigned 32-bit value type of the store's interface. A DWORD
// and an unsigned int are the same type here, so the second slot takes this
// distinct type: KorvaneULong{5}, read back with static_cast<uint32_t>.
enum class KorvaneULong : uint32_t {};

using KorvaneTimeout = std::chrono::milliseconds;
using KorvaneProperties = std::map<std::wstring, std::wstring>;
using KorvaneResults = std::map<std::wstring, bool>;
// Called with a setting's name (removed or set), or its name and new value.
using KorvaneNameCallback = std::function<void(const std::wstring& name)>;
using KorvaneSetCallback = std::function<void(const std::wstring& name, const std::wstring& value)>;

class Korvane {
public:
    virtual ~Korvane() = default;

    // True when the store confirmed the write. Doubles are written with 16
    // significant digits, booleans as "1" or "0".
    virtual bool setProperty(const std::wstring& name, double value, KorvaneTimeout timeout) = 0;
    virtual bool setProperty(const std::wstring& name, uint32_t value, KorvaneTimeout timeout) = 0;
    virtual bool setProperty(const std::wstring& name, uint64_t value, KorvaneTimeout timeout) = 0;
    virtual bool setProperty(const std::wstring& name, KorvaneULong value, KorvaneTimeout timeout) = 0;
    virtual bool setProperty(const std::wstring& name, int64_t value, KorvaneTimeout timeout) = 0;
    virtual bool setProperty(const std::wstring& name, int32_t value, KorvaneTimeout timeout) = 0;
    virtual bool setProperty(const std::wstring& name, bool value, KorvaneTimeout timeout) = 0;
    virtual bool setProperty(const std::wstring& name, const wchar_t* value, KorvaneTimeout timeout) = 0;
    virtual bool setProperty(const std::wstring& name, const std::wstring& value, KorvaneTimeout timeout) = 0;
    // Every given name, true when the store confirmed it.
    virtual KorvaneResults setProperties(const KorvaneProperties& properties, KorvaneTimeout timeout) = 0;

    // The same for volatile settings; doubles are written as "%f" does.
    virtual bool setVolatileProperty(const std::wstring& name, double value, KorvaneTimeout timeout) = 0;
    virtual bool setVolatileProperty(const std::wstring& name, uint32_t value, KorvaneTimeout timeout) = 0;
    virtual bool setVolatileProperty(const std::wstring& name, uint64_t value, KorvaneTimeout timeout) = 0;
    virtual bool setVolatileProperty(const std::wstring& name, KorvaneULong value,
                                     KorvaneTimeout timeout) = 0;
    virtual bool setVolatileProperty(const std::wstring& name, int64_t value, KorvaneTimeout timeout) = 0;
    virtual bool setVolatileProperty(const std::wstring& name, int32_t value, KorvaneTimeout timeout) = 0;
    virtual bool setVolatileProperty(const std::wstring& name, bool value, KorvaneTimeout timeout) = 0;
    virtual bool setVolatileProperty(const std::wstring& name, const wchar_t* value,
                                     KorvaneTimeout timeout) = 0;
    virtual bool setVolatileProperty(const std::wstring& name, const std::wstring& value,
                                     KorvaneTimeout timeout) = 0;
    virtual KorvaneResults setVolatileProperties(const KorvaneProperties& properties,
                                                 KorvaneTimeout timeout) = 0;

    // True when the setting was found and its text converted; `value` is
    // written only then. A number beyond the type's range (32 bits for the
    // 32-bit types) fails.
    virtual bool getProperty(const std::wstring& name, double& value, KorvaneTimeout timeout) = 0;
    virtual bool getProperty(const std::wstring& name, uint32_t& value, KorvaneTimeout timeout) = 0;
    virtual bool getProperty(const std::wstring& name, uint64_t& value, KorvaneTimeout timeout) = 0;
    virtual bool getProperty(const std::wstring& name, KorvaneULong& value, KorvaneTimeout timeout) = 0;
    virtual bool getProperty(const std::wstring& name, int64_t& value, KorvaneTimeout timeout) = 0;
    virtual bool getProperty(const std::wstring& name, int32_t& value, KorvaneTimeout timeout) = 0;
    virtual bool getProperty(const std::wstring& name, bool& value, KorvaneTimeout timeout) = 0;
    virtual bool getProperty(const std::wstring& name, std::wstring& value, KorvaneTimeout timeout) = 0;
    // One entry per name, true when found; found values go into `values`
    // (which is not emptied first).
    virtual KorvaneResults getProperties(const std::vector<std::wstring>& names, KorvaneProperties& values,
                                         KorvaneTimeout timeout) = 0;
    // True when the reply could be read; every setting under any prefix goes
    // into `values`.
    virtual bool getPropertiesByPrefix(const std::vector<std::wstring>& prefixes, KorvaneProperties& values,
                                       KorvaneTimeout timeout) = 0;
    virtual bool getPropertiesByPrefix(const std::wstring& prefix, KorvaneProperties& values,
                                       KorvaneTimeout timeout) = 0;

    virtual bool removeProperty(const std::wstring& name, KorvaneTimeout timeout) = 0;
    virtual KorvaneResults removeProperties(const std::vector<std::wstring>& names,
                                            KorvaneTimeout timeout) = 0;
    virtual KorvaneResults removePropertiesByPrefix(const std::vector<std::wstring>& prefixes,
                                                    KorvaneTimeout timeout) = 0;
    // The entry of the prefix; false when the reply had none.
    virtual bool removePropertiesByPrefix(const std::wstring& prefix, KorvaneTimeout timeout) = 0;

    // Every set the store answered of that one name, or of any name (what
    // another publisher sends is ignored with a Warning line). These last as
    // long as the client's bus client.
    virtual bool subscribePropertySet(KorvaneNameCallback callback, const std::wstring& name) = 0;
    virtual bool subscribePropertySet(KorvaneNameCallback callback) = 0;
    // The store's announcements of settings whose names begin with
    // `prefix`, taken literally. An announcement another publisher than the
    // store sent, or whose body names another setting than its message
    // name, is ignored with a Warning line. An empty prefix subscribes
    // nothing and succeeds.
    virtual bool subscribeNotifySetByPrefix(KorvaneSetCallback callback, const std::wstring& prefix) = 0;
    virtual bool unsubscribeNotifySetByPrefix(const std::wstring& prefix) = 0;
    virtual bool subscribeNotifyDeleteByPrefix(KorvaneNameCallback callback, const std::wstring& prefix) = 0;
    virtual bool unsubscribeNotifyDeleteByPrefix(const std::wstring& prefix) = 0;
    virtual bool subscribePropertyRemoved(KorvaneNameCallback callback, const std::wstring& name) = 0;
    virtual bool subscribePropertyRemoved(KorvaneNameCallback callback) = 0;
};

} // namespace Brevant
