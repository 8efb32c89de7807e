/*
 * Lets Python's mailbox module parse an mbox and turns what it prints back into message structs.
 * Lengths are sent ahead of the texts, so a subject or payload may hold newlines or any other byte
 * without confusing the split.
 */
#include "mbox_reader.h"

#include "run_program.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <utility>

namespace testsupport {

std::vector<mbox_message> mbox_messages(const std::string &path)
{
    // Each message comes back as its three lengths on a line, then the texts.
    const char *script =
        "import mailbox, sys\n"
        "out = sys.stdout.buffer\n"
        "for m in mailbox.mbox(sys.argv[1]):\n"
        "    sender = m.get_from()[:-25].encode()\n"
        "    subject = str(m['Subject'] or '').encode()\n"
        "    payload = m.get_payload(decode=True) or b''\n"
        "    out.write(b'%d %d %d\\n' % (len(sender), len(subject), len(payload)))\n"
        "    out.write(sender + subject + payload)\n";
    program_result r = run_program({.program = "/usr/bin/python3", .args = {"-c", script, path}});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<mbox_message> messages;
    // For "3 2 5" and a newline at offset 0, the texts start at 6 and the next message at 6 + 10 =
    // 16. The three sizes must fit in the remaining output before anything is cut out, and after a
    // bad header the messages read so far are still returned.
    for (size_t at = 0; at < r.out.size();) {
        size_t newline = r.out.find('\n', at);
        size_t sizes[3] = {};
        if (newline == std::string::npos ||
            std::sscanf(r.out.substr(at, newline - at).c_str(), "%zu %zu %zu", &sizes[0], &sizes[1],
                        &sizes[2]) != 3 ||
            newline + 1 + sizes[0] + sizes[1] + sizes[2] > r.out.size()) {
            ADD_FAILURE() << "unreadable parser output at byte " << at;
            break;
        }
        at = newline + 1;
        mbox_message m;
        for (auto [text, size] :
             {std::pair{&m.sender, sizes[0]}, {&m.subject, sizes[1]}, {&m.payload, sizes[2]}}) {
            *text = r.out.substr(at, size);
            at += size;
        }
        messages.push_back(std::move(m));
    }
    return messages;
}

} // namespace testsupport
