/*
 * Tests QualifiedFunctionName, which reduces a g++ function signature to the scope-qualified name
 * a person would write, and LogFormat, which records the source location where its text is
 * converted to it. The table covers return types, parameter lists, lambdas, template arguments,
 * anonymous namespaces, return types that wrap the name, and operators. The compile-time test
 * shows that the reduction can run in a constant expression.
 */
#include "foundation/LogSite.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// g++'s signatures of the functions a line can come from, and the name the
// line shows for each.
TEST(QualifiedFunctionNameTest, ReadsTheNameAsWrittenByHand) {
    struct Case {
        const char* signature;
        const wchar_t* expected;
    };
    // {anonymous} scopes are dropped, so "void {anonymous}::Probe::run()" gives Probe::run. The
    // operatorless case makes sure that a name which only starts with "operator" is not read as an
    // operator.
    const Case cases[] = {
        {"long long unsigned int Brevant::S::run(int, std::function<void(int)>) const", L"Brevant::S::run"},
        {"Brevant::S::S()", L"Brevant::S::S"},
        {"Brevant::S::~S()", L"Brevant::S::~S"},
        {"int main()", L"main"},
        {"uint32_t stanlowCreate(StanlowHandle**)", L"stanlowCreate"},
        {"const wchar_t* Brevant::S::name() const", L"Brevant::S::name"},
        {"std::function<void(int)> Brevant::S::make()", L"Brevant::S::make"},
        // A lambda logs under its enclosing function.
        {"Brevant::S::run(int, ...) const::<lambda(int)>", L"Brevant::S::run"},
        {"Brevant::S::run()::<lambda()>::<lambda(int)>", L"Brevant::S::run"},
        {"Brevant::Box<int>::get(const int&)::<lambda(int)>", L"Brevant::Box::get"},
        // Template arguments of a scope and the "[with ...]" part go.
        {"static std::map<int, std::basic_string<char> > Brevant::Box<T>::get(const T&) [with T = int]",
         L"Brevant::Box::get"},
        {"Vek::ThreadPoolFactory<Vek::ThreadPool>::getThreadMultiplier()",
         L"Vek::ThreadPoolFactory::getThreadMultiplier"},
        {"void Brevant::{anonymous}::helper()", L"Brevant::helper"},
        {"void {anonymous}::Probe::run()", L"Probe::run"},
        // A return type that wraps the name.
        {"intptr_t (* Brevant::DllLoader::getProcAddress(HMODULE, const char*))()",
         L"Brevant::DllLoader::getProcAddress"},
        {"void (& Brevant::S::handler() const)(int)", L"Brevant::S::handler"},
        // Operators keep their symbol.
        {"Brevant::S::operator bool() const", L"Brevant::S::operator bool"},
        {"bool Brevant::S::operator()(int)", L"Brevant::S::operator()"},
        {"std::ostream& Brevant::operator<<(std::ostream&, const S&)", L"Brevant::operator<<"},
        {"bool Brevant::operator<(const S&, const S&)", L"Brevant::operator<"},
        {"bool Brevant::S::operatorless() const", L"Brevant::S::operatorless"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signature);
        EXPECT_EQ(Halvard::QualifiedFunctionName(c.signature), c.expected);
    }
}

TEST(QualifiedFunctionNameTest, CanBeCheckedAtCompileTime) {
    // This compiles only if QualifiedFunctionName can be evaluated at compile time and its result
    // compares equal to a wide literal.
    static_assert(Halvard::QualifiedFunctionName("void Brevant::{anonymous}::helper()") ==
                  L"Brevant::helper");
}

namespace Probe {

// Named scope so that the expected names carry a known qualification.
struct Caller {
    Halvard::LogFormat format() const { return L"text %d"; }
    Halvard::LogFormat fromLambda() const {
        // The lambda's own signature ends in ::<lambda()>, so the reduced name is the enclosing
        // fromLambda.
        return [] { return Halvard::LogFormat(L"lambda"); }();
    }
};

} // namespace Probe

// The format converts where the text is written, so the site is the caller's.
TEST(LogFormatTest, TakesTheLineAndFunctionWhereTheTextIsWritten) {
    const Probe::Caller caller;
    const Halvard::LogFormat plain = caller.format();
    const Halvard::LogFormat lambda = caller.fromLambda();
    EXPECT_STREQ(plain.text, L"text %d");
    // location keeps the raw signature; it is reduced here before comparing.
    EXPECT_EQ(Halvard::QualifiedFunctionName(plain.location.function_name()), L"Probe::Caller::format");
    EXPECT_EQ(Halvard::QualifiedFunctionName(lambda.location.function_name()), L"Probe::Caller::fromLambda");
    // __LINE__ + 1 is the next line, where the literal converts to LogFormat. The recorded line
    // must be that one, not a line inside LogFormat.
    const int line = __LINE__ + 1;
    const Halvard::LogFormat here = L"here";
    EXPECT_EQ(static_cast<int>(here.location.line()), line);
}

} // namespace
