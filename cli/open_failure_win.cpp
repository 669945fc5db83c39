// SPDX-License-Identifier: MIT
// What the failed exclusive open said: Windows tells in use from absent. A
// network port's open tells more, as on Linux (network_failure.cpp).
#include "open_failure.h"

#include "platform.h"

namespace cli {

OpenFailure WhyNotOpened(int com) {
    const DWORD error = GetLastError();
    OpenFailure network;
    if (NetworkOpenFailure(com, network)) return network;
    const std::string where = "COM" + std::to_string(com);
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
            return {"absent",
                    where + ": absent, no such port; Device Manager lists the COM numbers under Ports (COM & LPT)"};
        case ERROR_ACCESS_DENIED:
            // Windows tells no more; another program holding it is by far the common case.
            return {"held", where + ": held by another program, or not permitted; end the other program and try again"};
        default:
            return {"refused", where + ": the device refused the open or the line settings (9600 baud, 8N1; error " +
                                   std::to_string(error) + ")"};
    }
}

}  // namespace cli
