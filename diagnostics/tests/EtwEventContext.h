/*
 * Reader walks a byte buffer with one cursor, and decode calls it field by field in a fixed order,
 * so reordering the calls in decode changes the layout it expects. A read past the end gives a
 * zero value or an empty text but still moves the cursor on. A short buffer is therefore caught
 * only through the optional whole flag.
 */
#pragma once
// Reads the context field of a trace logger event: process and thread id,
// counted UTF-16LE texts, the line and the UTF-8 text's length, all
// little-endian.
#include <cstdint>
#include <string>
#include <vector>

#include "win32/Strings.h"

namespace EtwEventContext {

// The decoded context field of an event.
struct Context {
    uint32_t processId = 0;
    uint32_t threadId = 0;
    std::wstring imageName, file, function;
    int32_t line = 0;
    std::wstring moduleFolder, fileVersion, applicationName;
    uint64_t textBytes = 0;
};

class Reader {
public:
    explicit Reader(const std::vector<unsigned char>& bytes) : m_bytes(bytes) {}
    template <typename T> T value() {
        T out{};
        if (m_at + sizeof(T) <= m_bytes.size()) {
            for (size_t i = 0; i < sizeof(T); ++i) {
                // Byte i fills bits 8i and up, so the bytes 01 02 00 00 read as a uint32_t give
                // 0x0201, which is 513.
                out |= static_cast<T>(static_cast<uint64_t>(m_bytes[m_at + i]) << (8 * i));
            }
        }
        // The cursor advances even after a short read, which leaves it past the end so that atEnd
        // reports false.
        m_at += sizeof(T);
        return out;
    }
    std::wstring counted() {
        const uint16_t units = value<uint16_t>();
        std::wstring out;
        if (m_at + 2u * units <= m_bytes.size()) {
            out.resize(units);
            out.resize(PlatformUtf16LeToWide(m_bytes.data() + m_at, 2u * units, out.data(), units));
        }
        m_at += 2u * units;
        return out;
    }
    bool atEnd() const { return m_at == m_bytes.size(); }

private:
    const std::vector<unsigned char>& m_bytes;
    size_t m_at = 0;
};

inline Context decode(const std::vector<unsigned char>& bytes, bool* whole = nullptr) {
    Reader r(bytes);
    Context c;
    c.processId = r.value<uint32_t>();
    c.threadId = r.value<uint32_t>();
    c.imageName = r.counted();
    c.file = r.counted();
    c.function = r.counted();
    c.line = static_cast<int32_t>(r.value<uint32_t>());
    c.moduleFolder = r.counted();
    c.fileVersion = r.counted();
    c.applicationName = r.counted();
    c.textBytes = r.value<uint64_t>();
    if (whole != nullptr) {
        *whole = r.atEnd();
    }
    return c;
}

} // namespace EtwEventContext
