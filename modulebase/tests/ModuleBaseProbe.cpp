// A module library on the module base, as the platform's modules are built:
// it answers a direct message by publishing, on its bus, who published what it
// received ("ModuleBaseProbe.Echo", body: the publisher).
#include "modulebase/BaseModule.h"

namespace {

class ProbeModule : public Brevant::BaseModule {
public:
    MODULE_STATUS initialize() override {
        return subscribe(L"ModuleBaseProbe.Direct", [this](std::shared_ptr<Brevant::Message> message) {
            return publish(
                Brevant::Message::create(L"ModuleBaseProbe.Echo", getName(), message->getPublisher()));
        });
    }
};

} // namespace

namespace Brevant {

MODULE_STATUS createModule(Module** module) {
    *module = new ProbeModule();
    return MODULE_STATUS_SUCCESS;
}

void destroyModule(Module* module) {
    delete module;
}

} // namespace Brevant
