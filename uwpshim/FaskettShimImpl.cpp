/*
 * Sends one trigger message per call over the instance's single app-service connection. send opens
 * the connection, and buildMessage fills an inner set with the caller's three texts and a fresh
 * sequence id. The hasher's keyed hash of that inner set then goes beside it in an outer set that
 * also carries the version and type, and the connection delivers it and is closed. Each step
 * reports failure by a status or an empty result, and RuntimeError from the value-set calls
 * becomes MODULE_STATUS_UNSUCCESSFUL. m_sendMutex serialises whole sends because they all share
 * m_connection.
 */
#include "uwpshim/FaskettShimImpl.h"

#include <utility>

#include "foundation/ModuleStatus.h"

namespace Brevant {
namespace {

// Two random bytes make the four hex digits of a sequence id.
constexpr ULONG kSequenceIdBytes = 2;

} // namespace

// A null connection or hasher is replaced by a default; m_random is stored as given, null
// included, and handed to each CQvCryptoRandomWin.
FaskettShimImpl::FaskettShimImpl(std::shared_ptr<AppServiceConnection> connection,
                                 std::shared_ptr<internal::ValueSetHasher> hasher,
                                 std::shared_ptr<QvCryptoLib::CngAPI> random)
    : m_connection(connection ? std::move(connection) : std::make_shared<AppServiceConnection>()),
      m_hasher(hasher ? std::move(hasher) : std::make_shared<internal::ValueSetHasher>()),
      m_random(std::move(random)) {}

FaskettShimImpl::~FaskettShimImpl() = default;

DWORD FaskettShimImpl::send(const wchar_t* appServiceName, const wchar_t* packageFamilyName,
                            const std::wstring& messageName, const std::wstring& publisher,
                            const std::wstring& userData) {
    const std::lock_guard<std::mutex> turn(m_sendMutex);
    try {
        DWORD status = m_connection->open(appServiceName, packageFamilyName);
        if (status != MODULE_STATUS_SUCCESS) {
            return status;
        }
        const ValueSet message = buildMessage(messageName, publisher, userData);
        // A null handle is the only way buildMessage reports that the sequence id or the hash
        // could not be made.
        if (message.get() == nullptr) {
            return MODULE_STATUS_UNSUCCESSFUL;
        }
        status = m_connection->send(message);
        if (status != MODULE_STATUS_SUCCESS) {
            return status;
        }
        m_connection->close();
        return MODULE_STATUS_SUCCESS;
    } catch (const RuntimeError&) {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
}

ValueSet FaskettShimImpl::buildMessage(const std::wstring& messageName, const std::wstring& publisher,
                                       const std::wstring& userData) {
    // The sequence id is inserted into the inner set, so the hash covers it as well as the three
    // texts.
    const std::wstring sequenceId = createSequenceId();
    if (sequenceId.empty()) {
        return ValueSet();
    }
    // Every text is boxed as a text, an empty one too: an empty body is a
    // message like any other.
    ValueSet inner = ValueSet::create();
    inner.insertString(L"name", messageName);
    inner.insertString(L"publisher", publisher);
    inner.insertString(L"userData", userData);
    inner.insertString(L"seq_id", sequenceId);
    // The serializer walks the set in insertion order, so the hash depends on the order name,
    // publisher, userData, seq_id; reordering these inserts changes every hash.
    const std::wstring hash = m_hasher->hash(inner);
    if (hash.empty()) {
        return ValueSet();
    }
    ValueSet outer = ValueSet::create();
    outer.insertInt32(L"version", kMessageVersion);
    outer.insertString(L"type", kMessageType);
    // inner keeps its handle and closes it when this function returns; outer receives it through
    // the platform insert.
    outer.insertSet(L"message", inner);
    outer.insertString(L"hash", hash);
    return outer;
}

std::wstring FaskettShimImpl::createSequenceId() {
    // The random object is closed right after its single read, whatever the read's status.
    QvCryptoLib::CQvCryptoRandomWin random(kSequenceIdBytes, m_random);
    BYTE bytes[kSequenceIdBytes] = {};
    const DWORD status = random.GetRandomBytes(bytes);
    random.Close();
    if (status != QvCryptoLib::kStatusSuccess) {
        return std::wstring();
    }
    static constexpr wchar_t kDigits[] = L"0123456789abcdef";
    std::wstring text;
    // High nibble first: byte 0xA7 gives "a7", so bytes {0x0A, 0xFF} give "0aff".
    for (BYTE byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

} // namespace Brevant
