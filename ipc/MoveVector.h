#pragma once
// The byte vector that carries one pipe message between the pipe layer and
// its callbacks. It can only be moved: a message of a megabyte is handed on,
// never copied by accident. Where a reader wants a plain vector it binds as
// one (it derives from std::vector).
#include <vector>

namespace Brevant {

template <class T> class MoveVector : public std::vector<T> {
public:
    MoveVector() = default;
    MoveVector(std::vector<T>&& other) noexcept : std::vector<T>(std::move(other)) {}
    MoveVector(MoveVector&&) noexcept = default;
    MoveVector& operator=(MoveVector&&) noexcept = default;
    MoveVector(const MoveVector&) = delete;
    MoveVector& operator=(const MoveVector&) = delete;
};

} // namespace Brevant
