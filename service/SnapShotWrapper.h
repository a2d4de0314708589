#pragma once
// Lists the other running copies of the service's program that sit in a user
// session, with their sessions: the host processes a restarted service
// adopts. Stateless but for its seam; any thread.
#include <memory>
#include <utility>
#include <vector>

#include "foundation/ProcessAPI.h"
#include "win32/WinTypes.h"

namespace Vek {

class SnapShotWrapper {
public:
    // (session id, process id).
    using SessionProcess = std::pair<DWORD, DWORD>;

    // A null seam is the default instance.
    explicit SnapShotWrapper(std::shared_ptr<Brevant::ProcessAPI> processAPI = nullptr);
    virtual ~SnapShotWrapper() = default;

    // Appends one entry per process whose image is the service's program
    // (Halvard::ProgramNames, compared ignoring case), other than the caller,
    // whose session is known and not 0. False (after a Warning line) when no
    // snapshot could be taken; `sessions` is then left as it was.
    virtual bool getSessionsWithProcess(std::vector<SessionProcess>& sessions);

private:
    std::shared_ptr<Brevant::ProcessAPI> processAPI;
};

} // namespace Vek
