#pragma once
// The client side of the settings store's bus protocol over one bus client.
// No lock and no thread: any thread may call it; each read, write or removal
// blocks its caller until the reply or the end of its wait. Subscription
// handlers and callbacks run on the bus's pool threads.
#include <memory>
#include <optional>
#include <string>

#include "busclient/Stanlow.h"
#include "modules/uwpapps/Korvane.h"

namespace Brevant {

namespace internal {

// Why a setting's text did not become a value.
enum class ConversionResult { Converted, InvalidArgument, OutOfRange };

// The value texts of the store, in the classic locale whatever the
// process's locale: leading white space skipped, text after the number
// ignored, a number beyond the type's range (32 bits for the 32-bit types)
// out of range. A negative text into an unsigned type wraps as the C
// library's conversion to that width does ("-1" is the type's maximum).
ConversionResult convertText(const std::wstring& text, double& value);
ConversionResult convertText(const std::wstring& text, uint32_t& value);
ConversionResult convertText(const std::wstring& text, uint64_t& value);
ConversionResult convertText(const std::wstring& text, int64_t& value);
ConversionResult convertText(const std::wstring& text, int32_t& value);
ConversionResult convertText(const std::wstring& text, bool& value);

// A double as a setting writes it (16 significant digits, general notation)
// and as a volatile setting writes it (six decimals, fixed).
std::wstring doubleText(double value);
std::wstring volatileDoubleText(double value);

} // namespace internal

class KorvaneClient : public Korvane {
public:
    // A null bus client is replaced by a bus client of its own that binds
    // the bus library itself; throws ModuleException when that fails.
    explicit KorvaneClient(std::shared_ptr<Stanlow> busClient = nullptr);
    ~KorvaneClient() override;
    KorvaneClient(const KorvaneClient&) = delete;
    KorvaneClient& operator=(const KorvaneClient&) = delete;

    bool setProperty(const std::wstring& name, double value, KorvaneTimeout timeout) override;
    bool setProperty(const std::wstring& name, uint32_t value, KorvaneTimeout timeout) override;
    bool setProperty(const std::wstring& name, uint64_t value, KorvaneTimeout timeout) override;
    bool setProperty(const std::wstring& name, KorvaneULong value, KorvaneTimeout timeout) override;
    bool setProperty(const std::wstring& name, int64_t value, KorvaneTimeout timeout) override;
    bool setProperty(const std::wstring& name, int32_t value, KorvaneTimeout timeout) override;
    bool setProperty(const std::wstring& name, bool value, KorvaneTimeout timeout) override;
    bool setProperty(const std::wstring& name, const wchar_t* value, KorvaneTimeout timeout) override;
    bool setProperty(const std::wstring& name, const std::wstring& value, KorvaneTimeout timeout) override;
    KorvaneResults setProperties(const KorvaneProperties& properties, KorvaneTimeout timeout) override;

    bool setVolatileProperty(const std::wstring& name, double value, KorvaneTimeout timeout) override;
    bool setVolatileProperty(const std::wstring& name, uint32_t value, KorvaneTimeout timeout) override;
    bool setVolatileProperty(const std::wstring& name, uint64_t value, KorvaneTimeout timeout) override;
    bool setVolatileProperty(const std::wstring& name, KorvaneULong value, KorvaneTimeout timeout) override;
    bool setVolatileProperty(const std::wstring& name, int64_t value, KorvaneTimeout timeout) override;
    bool setVolatileProperty(const std::wstring& name, int32_t value, KorvaneTimeout timeout) override;
    bool setVolatileProperty(const std::wstring& name, bool value, KorvaneTimeout timeout) override;
    bool setVolatileProperty(const std::wstring& name, const wchar_t* value, KorvaneTimeout timeout) override;
    bool setVolatileProperty(const std::wstring& name, const std::wstring& value,
                             KorvaneTimeout timeout) override;
    KorvaneResults setVolatileProperties(const KorvaneProperties& properties,
                                         KorvaneTimeout timeout) override;

    bool getProperty(const std::wstring& name, double& value, KorvaneTimeout timeout) override;
    bool getProperty(const std::wstring& name, uint32_t& value, KorvaneTimeout timeout) override;
    bool getProperty(const std::wstring& name, uint64_t& value, KorvaneTimeout timeout) override;
    bool getProperty(const std::wstring& name, KorvaneULong& value, KorvaneTimeout timeout) override;
    bool getProperty(const std::wstring& name, int64_t& value, KorvaneTimeout timeout) override;
    bool getProperty(const std::wstring& name, int32_t& value, KorvaneTimeout timeout) override;
    bool getProperty(const std::wstring& name, bool& value, KorvaneTimeout timeout) override;
    bool getProperty(const std::wstring& name, std::wstring& value, KorvaneTimeout timeout) override;
    KorvaneResults getProperties(const std::vector<std::wstring>& names, KorvaneProperties& values,
                                 KorvaneTimeout timeout) override;
    bool getPropertiesByPrefix(const std::vector<std::wstring>& prefixes, KorvaneProperties& values,
                               KorvaneTimeout timeout) override;
    bool getPropertiesByPrefix(const std::wstring& prefix, KorvaneProperties& values,
                               KorvaneTimeout timeout) override;

    bool removeProperty(const std::wstring& name, KorvaneTimeout timeout) override;
    KorvaneResults removeProperties(const std::vector<std::wstring>& names, KorvaneTimeout timeout) override;
    KorvaneResults removePropertiesByPrefix(const std::vector<std::wstring>& prefixes,
                                            KorvaneTimeout timeout) override;
    bool removePropertiesByPrefix(const std::wstring& prefix, KorvaneTimeout timeout) override;

    bool subscribePropertySet(KorvaneNameCallback callback, const std::wstring& name) override;
    bool subscribePropertySet(KorvaneNameCallback callback) override;
    bool subscribeNotifySetByPrefix(KorvaneSetCallback callback, const std::wstring& prefix) override;
    bool unsubscribeNotifySetByPrefix(const std::wstring& prefix) override;
    bool subscribeNotifyDeleteByPrefix(KorvaneNameCallback callback, const std::wstring& prefix) override;
    bool unsubscribeNotifyDeleteByPrefix(const std::wstring& prefix) override;
    bool subscribePropertyRemoved(KorvaneNameCallback callback, const std::wstring& name) override;
    bool subscribePropertyRemoved(KorvaneNameCallback callback) override;

    class Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace Brevant
