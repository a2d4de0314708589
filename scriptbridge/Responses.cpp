/*
 * Maps each response field to its JSON member name in both directions, writing and reading in the
 * same order. CResponseData runs the base first, giving status, statuscode, subscriptionid;
 * CRequestResponse skips the base, so its text holds only name and data.
 */
#include "scriptbridge/Responses.h"

namespace QvStanwickHookImpl {

void CResponse::WriteMembers() {
    SetStringMember(L"status", m_status);
    SetStringMember(L"statuscode", m_statusCode);
}

void CResponse::ReadMembers() {
    GetStringMember(L"status", m_status);
    GetStringMember(L"statuscode", m_statusCode);
}

void CResponseData::WriteMembers() {
    CResponse::WriteMembers();
    SetStringMember(L"subscriptionid", m_subscriptionId);
}

void CResponseData::ReadMembers() {
    CResponse::ReadMembers();
    GetStringMember(L"subscriptionid", m_subscriptionId);
}

void CRequestResponse::WriteMembers() {
    SetStringMember(L"name", m_name);
    SetStringMember(L"data", m_data);
}

void CRequestResponse::ReadMembers() {
    GetStringMember(L"name", m_name);
    GetStringMember(L"data", m_data);
}

} // namespace QvStanwickHookImpl
