#pragma once
// The texts script callbacks receive about their calls: a status object
// ("status", "statuscode"), the same with the subscription id of a new
// subscription, and a received message ("name", "data"). Every value is a
// JSON string, numbers included; members appear in this order.
#include <string>
#include <utility>

#include "scriptbridge/JsonDocument.h"

namespace QvStanwickHookImpl {

class CResponse : public json::CJsonDocument {
public:
    CResponse() = default;
    CResponse(std::wstring status, std::wstring statusCode)
        : m_status(std::move(status)), m_statusCode(std::move(statusCode)) {}

    void WriteMembers() override;
    void ReadMembers() override;

    std::wstring m_status;     // "status"
    std::wstring m_statusCode; // "statuscode"
};

class CResponseData : public CResponse {
public:
    CResponseData() = default;
    CResponseData(std::wstring status, std::wstring statusCode, std::wstring subscriptionId)
        : CResponse(std::move(status), std::move(statusCode)), m_subscriptionId(std::move(subscriptionId)) {}

    void WriteMembers() override;
    void ReadMembers() override;

    std::wstring m_subscriptionId; // "subscriptionid"
};

// A received message: its name and its user data as a string value.
class CRequestResponse : public CResponse {
public:
    CRequestResponse() = default;
    CRequestResponse(std::wstring name, std::wstring data)
        : m_name(std::move(name)), m_data(std::move(data)) {}

    void WriteMembers() override;
    void ReadMembers() override;

    std::wstring m_name; // "name"
    std::wstring m_data; // "data"
};

} // namespace QvStanwickHookImpl
