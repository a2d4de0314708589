#pragma once
// A growable byte buffer for key material and key-derived bytes: its storage
// is overwritten with zeros whenever it is given back (destruction, growth,
// clearing), so no copy of a secret outlives its use.
#include <cstddef>
#include <new>
#include <vector>

#include <openssl/crypto.h>

#include "win32/WinTypes.h"

namespace QvCryptoLib {

template <class T> struct ZeroingAllocator {
    using value_type = T;
    ZeroingAllocator() noexcept = default;
    template <class U> ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}
    T* allocate(std::size_t count) { return static_cast<T*>(::operator new(count * sizeof(T))); }
    void deallocate(T* p, std::size_t count) noexcept {
        OPENSSL_cleanse(p, count * sizeof(T));
        ::operator delete(p);
    }
    template <class U> bool operator==(const ZeroingAllocator<U>&) const noexcept { return true; }
};

class ZeroingBuffer {
public:
    ZeroingBuffer() = default;
    explicit ZeroingBuffer(std::size_t size) : m_bytes(size, 0) {}
    ZeroingBuffer(const BYTE* data, std::size_t size) : m_bytes(data, data + size) {}

    BYTE* data() noexcept { return m_bytes.data(); }
    const BYTE* data() const noexcept { return m_bytes.data(); }
    std::size_t size() const noexcept { return m_bytes.size(); }
    bool empty() const noexcept { return m_bytes.empty(); }
    void resize(std::size_t size) { m_bytes.resize(size, 0); }
    // Zeroes the bytes, then empties the buffer and gives its storage back.
    void clear() noexcept {
        OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
        m_bytes.clear();
        m_bytes.shrink_to_fit();
    }

private:
    std::vector<BYTE, ZeroingAllocator<BYTE>> m_bytes;
};

} // namespace QvCryptoLib
