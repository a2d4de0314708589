#include "service/UserModeHostingFactory.h"

namespace Vek {

std::shared_ptr<Brevant::UserModeHosting> UserModeHostingFactory::create() {
    return std::make_shared<Brevant::UserModeHosting>();
}

} // namespace Vek
