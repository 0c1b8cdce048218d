#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "outcome.h"
#include "failure.h"
#include "system/operating_system.h"
#include "test_doubles.h"

namespace {

namespace Bridge = Korvanel::Daemon::Windows::Bridge;
using Bridge::Failure;
using Bridge::Testing::SeamSwap;
using Bridge::Testing::Take;

class FakeShutdown final : public Bridge::OperatingSystem::ShutdownRequest {
public:
    std::vector<std::pair<std::uint32_t, std::uint32_t>> requests;
    bool refuse = false;
    void Request(std::uint32_t flags, std::uint32_t reason) override {
        requests.emplace_back(flags, reason);
        if (refuse) throw Failure(u"A required privilege is not held by the client", 1314);
    }
};

TEST(Shutdown, AsksForAPlannedShutdownOrRestartAndNothingElse) {
    using Bridge::OperatingSystem::OperatingSystem;
    FakeShutdown fake;
    SeamSwap<Bridge::OperatingSystem::ShutdownRequest> swap(fake);
    const auto shutdown = Take(OperatingSystem::Shutdown());
    const auto reboot = Take(OperatingSystem::Reboot());
    EXPECT_FALSE(shutdown.error);
    EXPECT_FALSE(reboot.error);
    EXPECT_EQ(shutdown.json, "undefined");
    using Requests = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    EXPECT_EQ(fake.requests, (Requests{{1u, 0x80000000u}, {2u, 0x80000000u}}));
}

TEST(Shutdown, ARefusedRequestIsAnErrorWithTheSystemsMessage) {
    using Bridge::OperatingSystem::OperatingSystem;
    FakeShutdown fake;
    fake.refuse = true;
    SeamSwap<Bridge::OperatingSystem::ShutdownRequest> swap(fake);
    for (auto handle : {OperatingSystem::Shutdown(), OperatingSystem::Reboot()}) {
        const auto outcome = Take(handle);
        EXPECT_TRUE(outcome.error);
        EXPECT_EQ(outcome.message, "A required privilege is not held by the client");
    }
}

}  // namespace
