// SPDX-License-Identifier: BSD-2-Clause
// A program that makes one update of a file through the host's FileUpdate,
// as a tag edit does, so that its test can kill it (through the fault shim)
// at each step of the commit and look at what is left:
//   update_child FILE OP
// OP is one of the changes of the test's table: "tail" (cut at 90000, a
// 3000-byte tail), "middle" (700 bytes at 5000), "past" (900 bytes at
// 100500), "nothing" (cut to 0), "longer" (length 250000), "below" (cut at
// 99000, then 40000 bytes at 10). Exit 0 once committed, 1 on failure.
#include "../../src/host/file_update.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = (uint8_t) (seed + i * 7 + (i >> 8));
    return b;
}

bool put(VFSFile *f, long at, const std::vector<uint8_t> &b)
{
    return orvane::vfs_fseek(f, at, SEEK_SET) == 0 && orvane::vfs_fwrite(b.data(), 1, b.size(), f) == b.size();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    std::string error;
    auto u = orvane::FileUpdate::begin(argv[1], error);
    if (!u) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    VFSFile *f = u->file();
    const std::string op = argv[2];
    bool ok = true;
    if (op == "tail")
        ok = orvane::vfs_truncate(f, 90000) == 0 && put(f, 90000, pattern(3000, 99)) &&
             orvane::vfs_truncate(f, 93000) == 0;
    else if (op == "middle")
        ok = put(f, 5000, pattern(700, 3));
    else if (op == "past")
        ok = put(f, 100500, pattern(900, 4));
    else if (op == "nothing")
        ok = orvane::vfs_truncate(f, 0) == 0;
    else if (op == "longer")
        ok = orvane::vfs_truncate(f, 250000) == 0;
    else if (op == "below")
        ok = orvane::vfs_truncate(f, 99000) == 0 && put(f, 10, pattern(40000, 5));
    else
        return 2;
    if (!ok || !u->commit(error)) {
        fprintf(stderr, "%s\n", ok ? error.c_str() : "the change failed");
        return 1;
    }
    return 0;
}
