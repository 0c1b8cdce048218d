#pragma once

namespace Korvanel::Daemon::Windows::Bridge::Testing {

// Ends every kdwb_helper.exe that this process started, also one whose start has not returned
// yet: the rescue of a test that Wine's process creation left waiting (see helper_sweep.cpp).
void KillEveryHelperOfThisProcess();

}  // namespace Korvanel::Daemon::Windows::Bridge::Testing
