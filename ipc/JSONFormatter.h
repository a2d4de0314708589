#pragma once
// The one JSON object type of the system: message bodies, registration
// requests and settings are read and written through it. It holds a document
// whose root is an object, reads and writes that object's top-level members
// by key and writes the whole as compact text. No lock: each user builds and
// reads its own formatter.
//
// Text arrives from other processes, so no input can make it recurse without
// bound: parsing is iterative, and no document (parsed, or built from other
// formatters) is ever nested deeper than kMaximumDepth levels. A getter or a
// setter after a failed parse is harmless: getters fail, and the first setter
// starts a new empty object.
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include <rapidjson/document.h>

namespace Brevant {

class JSONFormatter {
public:
    // Wide strings hold one code point per wchar_t here, so the document is
    // UTF-32 in memory; UTF-16 is made only where bytes leave the process.
    using Encoding = rapidjson::UTF32<wchar_t>;
    using Document = rapidjson::GenericDocument<Encoding>;
    using Value = rapidjson::GenericValue<Encoding>;

    // Nesting levels a document may have; the root object is level 1.
    static constexpr unsigned kMaximumDepth = 256;

    // An empty object.
    JSONFormatter();
    // Deep copies of the other formatter's root.
    JSONFormatter(const JSONFormatter& other);
    JSONFormatter& operator=(const JSONFormatter& other);
    virtual ~JSONFormatter();

    // Replaces the document by the parsed text. True only when the text is
    // JSON whose root is an object; otherwise the document is null, every
    // getter fails, and a line is logged (not JSON, root not an object, or
    // nested deeper than kMaximumDepth).
    virtual bool parse(const std::wstring& text);
    // Compact text: no spaces, no line breaks, standard escapes; characters
    // outside ASCII are written as they are.
    virtual std::wstring toString() const;

    // Each getter finds the first member with the key; it returns false, and
    // leaves `value` unchanged, when there is none or it has another type.
    virtual bool getString(const std::wstring& key, std::wstring& value) const {
        return getScalar(key, value);
    }
    virtual bool getBool(const std::wstring& key, bool& value) const { return getScalar(key, value); }
    // The integer getters accept any integer whose value fits their type.
    virtual bool getInt(const std::wstring& key, int32_t& value) const { return getScalar(key, value); }
    virtual bool getUInt(const std::wstring& key, uint32_t& value) const { return getScalar(key, value); }
    virtual bool getInt64(const std::wstring& key, int64_t& value) const { return getScalar(key, value); }
    virtual bool getUInt64(const std::wstring& key, uint64_t& value) const { return getScalar(key, value); }
    // Only numbers written with a fraction or an exponent: 5 is refused.
    virtual bool getDouble(const std::wstring& key, double& value) const { return getScalar(key, value); }
    // Appends the array's strings in order, without emptying `values` first;
    // at the first element that is not a string returns false, keeping what
    // it appended.
    virtual bool getStringArray(const std::wstring& key, std::vector<std::wstring>& values) const;
    // `value` becomes a deep copy of the member object.
    virtual bool getObject(const std::wstring& key, JSONFormatter& value) const;
    // As getStringArray, one deep copy per object element.
    virtual bool getObjectArray(const std::wstring& key, std::vector<JSONFormatter>& values) const;

    // Every setter stores copies and goes through setMember, so setting an
    // existing key moves it to the end (see setMember).
    virtual void setString(const std::wstring& key, const std::wstring& value);
    virtual void setBool(const std::wstring& key, bool value) { setScalar(key, value); }
    virtual void setInt(const std::wstring& key, int32_t value) { setScalar(key, value); }
    virtual void setUInt(const std::wstring& key, uint32_t value) { setScalar(key, value); }
    virtual void setInt64(const std::wstring& key, int64_t value) { setScalar(key, value); }
    virtual void setUInt64(const std::wstring& key, uint64_t value) { setScalar(key, value); }
    // Written with a fraction or an exponent (2 becomes 2.0). JSON has no NaN
    // or infinity: such a value is stored as null and logged.
    virtual void setDouble(const std::wstring& key, double value);
    virtual void setStringArray(const std::wstring& key, const std::vector<std::wstring>& values);
    // Appends in place (no reordering); a missing member is added first as an
    // empty array, a member that is not an array is replaced by a new one
    // (logged).
    virtual void appendString(const std::wstring& key, const std::wstring& value);
    // The object setters refuse, with a log line and no change, a value that
    // would nest the document deeper than kMaximumDepth. The copy is of the
    // other formatter's root as it is (null after a failed parse).
    virtual void setObject(const std::wstring& key, const JSONFormatter& value);
    virtual void setObjectArray(const std::wstring& key, const std::vector<JSONFormatter>& values);
    virtual void appendObject(const std::wstring& key, const JSONFormatter& value);

protected:
    // The setters' common step: an existing member with the key is removed by
    // moving the last member into its place, then the new member is appended.
    // `value` must come from this formatter's allocator; it is moved from.
    virtual void setMember(const std::wstring& key, Value& value);

private:
    // What the scalar getters and setters share; they differ only in the
    // type (std::wstring, bool or a number; a bool or a number to set).
    template <typename T> bool getScalar(const std::wstring& key, T& value) const {
        const Value* member = findMember(key);
        if constexpr (std::is_same_v<T, std::wstring>) {
            if (member == nullptr || !member->IsString()) {
                return false;
            }
            value.assign(member->GetString(), member->GetStringLength());
        } else {
            if (member == nullptr || !member->template Is<T>()) {
                return false;
            }
            value = member->template Get<T>();
        }
        return true;
    }
    template <typename T> void setScalar(const std::wstring& key, T value) {
        Value member(value);
        setMember(key, member);
    }
    // The root as an object: a null or array root (after a failed parse)
    // becomes an empty object first.
    Value& writableRoot();
    // The member with the key, or null; null also when the root is no object.
    const Value* findMember(const std::wstring& key) const;
    Value* findMember(const std::wstring& key);
    Value makeString(const std::wstring& text);
    // The append setters' common step: `element` (from this formatter's
    // allocator, moved from) goes to the end of the array member, which is
    // made (or replaces a member that is no array, logged under `function`).
    void appendElement(const std::wstring& key, Value& element, const wchar_t* function);
    // A deep copy of `source`'s root into this formatter's allocator.
    Value copyRootOf(const JSONFormatter& source);

    Document m_document;
};

} // namespace Brevant
