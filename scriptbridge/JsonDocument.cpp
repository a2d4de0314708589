/*
 * Keeps a rapidjson document in the wchar_t UTF-32 encoding so wide strings go in and out without
 * conversion, and turns it into text after the subclass's WriteMembers has filled it. Keys and
 * values set here are copied into the document's allocator, so the caller's strings need not
 * outlive the call.
 */
#include "scriptbridge/JsonDocument.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace json {

CJsonDocument::CJsonDocument() {
    m_document.SetObject();
}

CJsonDocument::~CJsonDocument() = default;

void CJsonDocument::SetStringMember(const std::wstring& key, const std::wstring& value) {
    if (!m_document.IsObject()) {
        m_document.SetObject();
    }
    auto& allocator = m_document.GetAllocator();
    // The lookup uses a non-owning reference to key's buffer, which is needed only during
    // FindMember, so no copy is made for it.
    const auto found = m_document.FindMember(
        rapidjson::GenericStringRef<wchar_t>(key.c_str(), static_cast<rapidjson::SizeType>(key.size())));
    if (found != m_document.MemberEnd()) {
        found->value.SetString(value.c_str(), static_cast<rapidjson::SizeType>(value.size()), allocator);
        return;
    }
    // Both values are copied with the allocator; AddMember then moves them into the document,
    // leaving name and text null.
    Document::ValueType name(key.c_str(), static_cast<rapidjson::SizeType>(key.size()), allocator);
    Document::ValueType text(value.c_str(), static_cast<rapidjson::SizeType>(value.size()), allocator);
    m_document.AddMember(name, text, allocator);
}

void CJsonDocument::GetStringMember(const std::wstring& key, std::wstring& value) const {
    if (!m_document.IsObject()) {
        return;
    }
    const auto found = m_document.FindMember(
        rapidjson::GenericStringRef<wchar_t>(key.c_str(), static_cast<rapidjson::SizeType>(key.size())));
    if (found != m_document.MemberEnd() && found->value.IsString()) {
        value.assign(found->value.GetString(), found->value.GetStringLength());
    }
}

std::wstring CJsonDocument::ToText() {
    if (!m_document.IsObject()) {
        m_document.SetObject();
    }
    WriteMembers();
    rapidjson::GenericStringBuffer<Encoding> buffer;
    rapidjson::Writer<rapidjson::GenericStringBuffer<Encoding>, Encoding, Encoding> writer(buffer);
    m_document.Accept(writer);
    // GetSize counts bytes, so dividing by sizeof(wchar_t) gives characters: with 4-byte wchar_t,
    // the text {"a":"b"} is 36 bytes and yields 9 characters.
    return std::wstring(buffer.GetString(), buffer.GetSize() / sizeof(wchar_t));
}

} // namespace json
