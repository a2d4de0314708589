/*
 * These tests cover a container that keys registrations by a type and a wide name.
 * registerInstance stores a shared instance behind a factory. resolve returns that factory, or
 * null when no registration matches, and contains and remove check and drop a single registration.
 * The same name under two types gives two separate keys.
 */
#include "foundation/IOCContainer.h"

#include <memory>
#include <string>
#include <typeinfo>

#include <gtest/gtest.h>

namespace {

// Two unrelated registered types with the same shape.
struct Bus {
    int id;
};
struct Store {
    int id;
};

// A fresh container for each test.
class IOCContainerTest : public ::testing::Test {
protected:
    Halvard::IOCContainer container;
};

// Registering the same type and name again replaces the earlier entry. A use count of 1 shows the
// container released the replaced instance. createInstance is typed, while create gives an untyped
// pointer, hence the cast.
TEST_F(IOCContainerTest, RegisterTwiceKeepsOnlyTheSecondInstance) {
    auto first = std::make_shared<Bus>(Bus{1});
    auto second = std::make_shared<Bus>(Bus{2});
    container.registerInstance<Bus>(L"Unnamed registration", first);
    container.registerInstance<Bus>(L"Unnamed registration", second);

    auto factory = container.resolve<Bus>(L"Unnamed registration");
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(factory->createInstance(), second);
    EXPECT_EQ(factory->createInstance(), second) << "the same object on every call";
    EXPECT_EQ(std::static_pointer_cast<Bus>(factory->create()), second);
    EXPECT_EQ(first.use_count(), 1) << "the replaced registration let go of its instance";
}

// Removing the Bus registration under "shared" leaves the Store registration with the same name
// untouched.
TEST_F(IOCContainerTest, SameNameUnderTwoTypesStaysApart) {
    auto bus = std::make_shared<Bus>(Bus{1});
    auto store = std::make_shared<Store>(Store{2});
    container.registerInstance<Bus>(L"shared", bus);
    container.registerInstance<Store>(L"shared", store);

    container.remove<Bus>(L"shared");

    EXPECT_FALSE(container.contains<Bus>(L"shared"));
    ASSERT_TRUE(container.contains<Store>(L"shared"));
    EXPECT_EQ(container.resolve<Store>(L"shared")->createInstance(), store);
}

// An unknown name and a type never registered both resolve to null. Removing a missing key does
// nothing, and the existing entry survives.
TEST_F(IOCContainerTest, UnknownNameResolvesEmptyAndRemoveDoesNothing) {
    container.registerInstance<Bus>(L"known", std::make_shared<Bus>(Bus{1}));

    EXPECT_EQ(container.resolve<Bus>(L"unknown"), nullptr);
    EXPECT_EQ(container.resolve<Store>(L"known"), nullptr) << "a type never registered";
    EXPECT_FALSE(container.contains<Bus>(L"unknown"));
    container.remove<Bus>(L"unknown");
    container.remove<Store>(L"known");
    EXPECT_TRUE(container.contains<Bus>(L"known"));
}

// The factory also works through the IOCFactoryInterface base, which reports the registered
// type_info and name.
TEST_F(IOCContainerTest, FactoryReportsTypeAndName) {
    container.registerInstance<Bus>(L"Unnamed registration", std::make_shared<Bus>(Bus{1}));

    std::shared_ptr<Halvard::IOCFactoryInterface> factory = container.resolve<Bus>(L"Unnamed registration");
    ASSERT_NE(factory, nullptr);
    EXPECT_TRUE(factory->getType() == typeid(Bus));
    EXPECT_EQ(factory->getName(), L"Unnamed registration");
}

// A null instance still counts as a registration, and its factory yields null.
TEST_F(IOCContainerTest, NullInstanceIsARegistrationThatYieldsNull) {
    container.registerInstance<Bus>(L"empty", std::shared_ptr<Bus>());

    ASSERT_TRUE(container.contains<Bus>(L"empty"));
    EXPECT_EQ(container.resolve<Bus>(L"empty")->createInstance(), nullptr);
}

} // namespace
