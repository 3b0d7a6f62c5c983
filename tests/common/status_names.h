// Status codes by name in assertions: one table for every code the suites meet (OSStatus and OSErr
// codes, CFURL resource errors, Authorization Services codes, IOReturn codes, Kestrin's own codes
// and errno values).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kestrin_test {

// "name (number)" for a code in the table, "EPIPE (32)" for an errno value, the bare number otherwise.
// IOReturn values print their number in hex, as their definitions do.
std::string StatusName(int32_t status);

// Whether status is one of the codes a call reports when memory ran out below it: ENOMEM, or the
// Core Foundation and Authorization Services codes that stand for a failed allocation.
bool IsOutOfMemoryStatus(int32_t status);

}  // namespace kestrin_test

// Compares two status codes by name, so that a failure reads "expected paramErr (-50), got noErr (0)"
// rather than two numbers. Expected first, as in EXPECT_EQ.
#define EXPECT_STATUS(expected, actual) \
    EXPECT_EQ(::kestrin_test::StatusName(expected), ::kestrin_test::StatusName(actual))
#define ASSERT_STATUS(expected, actual) \
    ASSERT_EQ(::kestrin_test::StatusName(expected), ::kestrin_test::StatusName(actual))
