#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "process/platform/process_service.h"
#include "result/process_result.h"

namespace Korvanel::Daemon::Windows::Bridge::Process {

// The system lists a new process, and answers for a handle on it, before its start has filled
// in what it was started with (Wine fills the parameters block as the new process sets itself
// up): read then, its record would say "no arguments, no directory" where the truth is "not
// known yet". Such a process has the latest creation time there is until its start completes.
// Wine gives a new process its creation time before the process has put its command line and
// current directory in place: a young process with one of them missing may be starting too.
// A record is read only from a process that has started; one caught starting is read again
// once it has, within a short bound.

// A process that was still starting when its record was first read.
struct StartingProcess {
    std::unique_ptr<Platform::NativeProcess> native;
    std::optional<std::u16string_view> snapshotName;  // as for DescribeNative
    // Its record, once it has started and been read; none while it has not, or once it has ended.
    std::optional<ProcessResult> record;
};

// The record of an opened process (DescribeNative), none when it may still be starting. A
// reading with a start parameter missing is taken again when the process turns out to have
// started: it may have finished starting while it was read. One caught starting before
// (`caughtStarting`) has a record only once every parameter is in place, where they may be read.
std::optional<ProcessResult> DescribeStarted(Platform::NativeProcess& native,
                                             std::optional<std::u16string_view> snapshotName,
                                             bool caughtStarting = false);

// Reads the record of each process in `starting` once it has started, waiting for that within a
// short bound from the clock seam. A process that ends first, or is still starting when the
// bound is over, keeps no record.
void DescribeOnceStarted(std::vector<StartingProcess>& starting);

}  // namespace Korvanel::Daemon::Windows::Bridge::Process
