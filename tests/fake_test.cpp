// The fake's own rules, which the rename's tests and the explorer lean on:
// a fake that let a broken hold pass would let a broken program pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_system.h"

namespace {

TEST(Fake, AnInterruptOutsideAHoldEndsTheCommandAtOnce) {
    reset_fake();
    fake().disk.meddles = {{1, {Meddling::interrupt}}};
    EXPECT_THROW(system_pause(10), FakeInterrupt);
    reset_fake();
}

TEST(Fake, AnInterruptInsideAHoldWaitsForTheRelease) {
    reset_fake();
    fake().disk.meddles = {{2, {Meddling::interrupt}}};
    system_hold_interrupts();
    EXPECT_NO_THROW(system_pause(10));
    EXPECT_THROW(system_release_interrupts(), FakeInterrupt);
    EXPECT_EQ(fake().broken_rules, std::vector<std::string>{});
    reset_fake();
}

TEST(Fake, BrokenHoldsAreFlagged) {
    reset_fake();
    system_hold_interrupts();
    system_hold_interrupts();
    system_release_interrupts();
    system_release_interrupts();
    EXPECT_EQ(fake().broken_rules,
              (std::vector<std::string>{"a hold inside a hold", "a release without a hold"}));
    reset_fake();
}

}  // namespace
