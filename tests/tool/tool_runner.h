// Runs a kestrin-tool binary as a client does: a socket pair on its standard input and output, the
// input written while the tool runs, then the exit and whatever it wrote.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace tooltest {

struct ToolRun {
    std::string executable;
    std::vector<std::string> args;  // argv, argv[0] included
    std::vector<std::string> environment;
    std::string input;
    bool endInput = true;                // half-close the client's sending side after the input
    bool clientGoneBeforeStart = false;  // the input is queued and the client end closed before exec
    std::function<void()> childSetup;    // in the child, after the socket is on 0 and 1, before exec
    // Called in the parent once the tool runs and before any input is written; false aborts.
    std::function<bool(pid_t)> beforeInput;
};

struct ToolResult {
    int waitStatus = -1;
    bool timedOut = false;
    std::string output;       // every byte the tool wrote
    std::string unreadInput;  // input bytes the tool never read
    bool exited(int code) const;
    std::string how() const;  // "exit 4", "signal 11", ... for failure messages
    // The response message of the output, or null when the output is not exactly one message.
    CFDictionaryRef copyResponse() const;
};

ToolResult RunTool(const ToolRun &run);

// Exit 0 and exactly one response, holding only the error number, with the expected value.
::testing::AssertionResult ServedWith(const ToolResult &result, SInt32 expected);

}  // namespace tooltest
