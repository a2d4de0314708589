#pragma once
// The interface of the object the code-trust test COM server creates
// (shared by the server and the test, so both name one type).
#include "win32/Com.h"

struct ITrustTestObject : public IUnknown {
    virtual DWORD STDMETHODCALLTYPE Answer() = 0;
};
