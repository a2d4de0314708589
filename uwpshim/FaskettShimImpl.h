#pragma once
// One instance of the app-service shim, behind one handle of its table: each
// send opens a fresh connection to the named app service of the named
// package, sends it a trigger message that carries the keyed hash of its
// inner set, turns the app's answer into a status and closes the connection.
// No threads of its own; sends on one instance from several threads take
// turns.
#include <memory>
#include <mutex>
#include <string>

#include "foundation/CQvCryptoRandomWin.h"
#include "uwpshim/AppServiceConnection.h"
#include "uwpshim/ValueSet.h"
#include "uwpshim/ValueSetHasher.h"

namespace Brevant {

class FaskettShimImpl {
public:
    // Null parts are replaced by the defaults: a connection that is not open,
    // a hasher with the default serializer and key source, and the
    // platform's random provider for the sequence ids.
    explicit FaskettShimImpl(std::shared_ptr<AppServiceConnection> connection = nullptr,
                             std::shared_ptr<internal::ValueSetHasher> hasher = nullptr,
                             std::shared_ptr<QvCryptoLib::CngAPI> random = nullptr);
    virtual ~FaskettShimImpl();
    FaskettShimImpl(const FaskettShimImpl&) = delete;
    FaskettShimImpl& operator=(const FaskettShimImpl&) = delete;

    // Opens, sends the trigger message and closes: 0, or the connection's
    // status (MODULE_STATUS_UWP_APP_NOT_INSTALLED,
    // MODULE_STATUS_APP_SERVICE_UNAVAILABLE,
    // MODULE_STATUS_APP_SERVICE_UNAUTHORIZED), or MODULE_STATUS_UNSUCCESSFUL
    // (the message cannot be made or hashed, the app failed it, a platform
    // call failed). When the message cannot be made or its send fails, the
    // connection stays open until the next send, the app's end or
    // destruction. Other exceptions than the platform's (memory) go to the
    // caller.
    DWORD send(const wchar_t* appServiceName, const wchar_t* packageFamilyName,
               const std::wstring& messageName, const std::wstring& publisher, const std::wstring& userData);

    // The message's fixed parts.
    static constexpr LONG kMessageVersion = 1;
    static constexpr const wchar_t* kMessageType = L"triggerMessage";

private:
    // The trigger message; a set holding nothing when the sequence id or the
    // hash cannot be made.
    ValueSet buildMessage(const std::wstring& messageName, const std::wstring& publisher,
                          const std::wstring& userData);
    // Four lower-case hex digits from two random bytes, first byte first;
    // empty when the random source fails.
    std::wstring createSequenceId();

    std::shared_ptr<AppServiceConnection> m_connection;
    std::shared_ptr<internal::ValueSetHasher> m_hasher;
    std::shared_ptr<QvCryptoLib::CngAPI> m_random;
    // Held across a whole send: the instance has one connection, and a send
    // that overlapped another would find it replaced by the other's open and
    // hand its message to the other's app.
    std::mutex m_sendMutex;
};

} // namespace Brevant
