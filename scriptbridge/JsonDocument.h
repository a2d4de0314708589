#pragma once
// The JSON object a script callback receives: string members only, kept in
// the order they were first set, written as compact text. Subclasses say
// which of their fields go into the document and come back out of it. No
// lock: each user builds and writes its own document.
#include <string>

#include <rapidjson/document.h>

namespace json {

class CJsonDocument {
public:
    // Wide strings hold one code point per wchar_t, so the document is UTF-32
    // in memory.
    using Encoding = rapidjson::UTF32<wchar_t>;
    using Document = rapidjson::GenericDocument<Encoding>;

    CJsonDocument();
    virtual ~CJsonDocument();
    CJsonDocument(const CJsonDocument&) = delete;
    CJsonDocument& operator=(const CJsonDocument&) = delete;

    // Puts the object's fields into the document.
    virtual void WriteMembers() = 0;
    // Takes the object's fields out of the document.
    virtual void ReadMembers() = 0;

    // An existing member gets the new value in its place; else a member
    // with copies of key and value is appended.
    void SetStringMember(const std::wstring& key, const std::wstring& value);
    // Copies the member's text into `value` when it exists and is a string;
    // else `value` is left as it was.
    void GetStringMember(const std::wstring& key, std::wstring& value) const;
    // Makes the document an object when it is not one, writes the fields
    // (WriteMembers) and returns the compact text: no blanks or line breaks,
    // quotation mark, reverse solidus and control characters escaped, every
    // other character as it is.
    std::wstring ToText();

private:
    Document m_document;
};

} // namespace json
