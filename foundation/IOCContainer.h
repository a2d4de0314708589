#pragma once
// A small inversion-of-control registry: code registers an instance of a type
// under a name, other code looks the factory up by type and name and asks it
// for the instance. No locks: one owner fills and reads a container, or its
// callers serialise.
#include <map>
#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>

namespace Halvard {

class IOCFactoryInterface {
public:
    virtual ~IOCFactoryInterface() = default;
    virtual const std::type_info& getType() const = 0;
    virtual std::wstring getName() const = 0;
    // The instance, type-erased; the caller knows the type from getType().
    virtual std::shared_ptr<void> create() = 0;
};

template <typename T> class IOCBaseFactory : public IOCFactoryInterface {
public:
    explicit IOCBaseFactory(std::wstring name) : m_name(std::move(name)) {}

    const std::type_info& getType() const override { return typeid(T); }
    std::wstring getName() const override { return m_name; }
    std::shared_ptr<void> create() override { return createInstance(); }
    virtual std::shared_ptr<T> createInstance() = 0;

private:
    std::wstring m_name;
};

// Hands out the one instance it was made with, on every call.
template <typename T> class IOCInstanceReturningFactory : public IOCBaseFactory<T> {
public:
    IOCInstanceReturningFactory(std::wstring name, std::shared_ptr<T> instance)
        : IOCBaseFactory<T>(std::move(name)), m_instance(std::move(instance)) {}

    std::shared_ptr<T> createInstance() override { return m_instance; }

private:
    std::shared_ptr<T> m_instance;
};

class IOCContainer {
public:
    virtual ~IOCContainer() = default;

    // Replaces an earlier registration of T under the same name.
    template <typename T> void registerInstance(const std::wstring& name, std::shared_ptr<T> instance) {
        if (contains<T>(name)) {
            remove<T>(name);
        }
        m_registrations[std::type_index(typeid(T))][name] =
            std::make_shared<IOCInstanceReturningFactory<T>>(name, std::move(instance));
    }

    // Empty when T or the name was never registered.
    template <typename T> std::shared_ptr<IOCBaseFactory<T>> resolve(const std::wstring& name) const {
        const auto byType = m_registrations.find(std::type_index(typeid(T)));
        if (byType == m_registrations.end()) {
            return {};
        }
        const auto byName = byType->second.find(name);
        if (byName == byType->second.end()) {
            return {};
        }
        // Only registerInstance<T> fills T's map, so the factory is one of T.
        return std::static_pointer_cast<IOCBaseFactory<T>>(byName->second);
    }

    template <typename T> bool contains(const std::wstring& name) const {
        return resolve<T>(name) != nullptr;
    }

    // Does nothing for an unknown name; T's inner map stays even when emptied.
    template <typename T> void remove(const std::wstring& name) {
        const auto byType = m_registrations.find(std::type_index(typeid(T)));
        if (byType != m_registrations.end()) {
            byType->second.erase(name);
        }
    }

private:
    // Keyed on the type itself rather than its hash code, so two types can
    // never share an entry.
    std::map<std::type_index, std::map<std::wstring, std::shared_ptr<IOCFactoryInterface>>> m_registrations;
};

} // namespace Halvard
