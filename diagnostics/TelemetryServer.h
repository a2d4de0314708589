#pragma once
// The telemetry COM server the legacy analytics transport talks to. It lives
// outside this system; what we rely on is its class, its interface, and that
// the interface's first operation takes (empty text, JSON record, empty text)
// and answers a non-negative HRESULT once it has taken the record.
#include "win32/Com.h"

// {6C2F4A1D-93E8-4B57-A0C4-1D8E5F3B7A92}
inline constexpr CLSID CLSID_TelemetryServer = {
    0x6C2F4A1Du, 0x93E8u, 0x4B57u, {0xA0, 0xC4, 0x1D, 0x8E, 0x5F, 0x3B, 0x7A, 0x92}};
// {B84E1C60-2F7D-4A39-9E15-C7A0D3B6F248}
inline constexpr IID IID_ITelemetryServer = {
    0xB84E1C60u, 0x2F7Du, 0x4A39u, {0x9E, 0x15, 0xC7, 0xA0, 0xD3, 0xB6, 0xF2, 0x48}};

struct ITelemetryServer : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Track(BSTR context, BSTR record, BSTR options) = 0;
};
