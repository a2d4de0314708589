#pragma once
// What a constructor throws when the object it builds cannot be made (a library
// that cannot be loaded, a server that cannot start). It carries a narrow
// text for what(); callers log it with "%hs".
#include <exception>
#include <string>

namespace Brevant {

class ModuleException : public std::exception {
public:
    explicit ModuleException(std::string message) : m_message(std::move(message)) {}
    explicit ModuleException(const char* message) : m_message(message != nullptr ? message : "") {}

    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

} // namespace Brevant
