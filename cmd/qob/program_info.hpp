#pragma once

// What the qob program says about itself to the completion scripts, the
// manual and the doctor report: its command words (cmd_completion.cpp), its
// manual topics and the doctor's options from the process-wide values
// (cmd_doctor.cpp). Single-threaded, like the command that calls them.

#include <string>
#include <vector>

namespace qob::core::completion {
struct Tree;
}
namespace qob::doctor {
struct Options;
}

namespace qob::cmd::qob {

// The words of the completion scripts: every command word and the words
// that may follow it.
core::completion::Tree CompletionTree();
// The slugs of qob's manual topics, in their order.
std::vector<std::string> ManualTopicSlugs();
// The options of the doctor report from the process-wide values.
doctor::Options DoctorOptions();

}  // namespace qob::cmd::qob
