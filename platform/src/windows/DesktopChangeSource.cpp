/*
 * Keeps the registered desktop change source in a file-scope pointer; each constructed source
 * replaces it, and desktopChangeSource reads it back.
 */
#include "windows/DesktopChangeSource.h"

namespace Platform::Windows {
namespace {

const DesktopChangeSource* g_source = nullptr;

} // namespace

DesktopChangeSource::DesktopChangeSource(Subscribe subscribeEntry, Unsubscribe unsubscribeEntry) noexcept
    : subscribe(subscribeEntry), unsubscribe(unsubscribeEntry) {
    g_source = this;
}

const DesktopChangeSource* desktopChangeSource() noexcept {
    return g_source;
}

} // namespace Platform::Windows
