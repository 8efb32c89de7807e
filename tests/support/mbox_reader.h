#pragma once

#include <compare>
#include <string>
#include <vector>

// An mbox as a real mail reader sees it: Python's mailbox module.
namespace testsupport {

struct mbox_message {
    std::string sender; // the From line without "From " and its date
    std::string subject;
    std::string payload;
    auto operator<=>(const mbox_message &) const = default;
};

// The messages of the mbox at `path`, in order. A reader that fails, or
// output that cannot be taken apart, is a test failure.
std::vector<mbox_message> mbox_messages(const std::string &path);

} // namespace testsupport
