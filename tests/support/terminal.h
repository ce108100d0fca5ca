// Programs run on a pseudo-terminal, for what they show only there (the
// progress lines of the commands that go through many files).
#pragma once

#include "support.h"

namespace testing_support {

// orvane-host with the arguments on a pseudo-terminal of its own (standard
// input, output and error); everything it writes, until it exits or two
// minutes have passed.
RunResult on_terminal(const std::vector<std::string> &argv);

} // namespace testing_support
