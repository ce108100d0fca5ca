// SPDX-License-Identifier: BSD-2-Clause
// A program that opens an output the way the writing commands do, under a
// hidden temporary name, with the temporaries removed on a fatal signal;
// writes a little and waits to be signalled. Its test sends the signals.
//   named_output_child OUT
#include "../../src/cli/output_file.h"

#include <cstdio>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    cli::OutputFile::set_named_temporaries(true);
    cli::OutputFile::remove_temporaries_on_signals(1);
    cli::OutputFile out;
    std::string error;
    if (!out.open(argv[1], {}, false, error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    fputs("part of an output", out.stream());
    fflush(out.stream());
    for (;;)
        pause();
}
