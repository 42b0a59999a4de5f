// make cut-matrix: every write path cut at 30 spread points and after each
// of the first 40 commands after every erase, with second cuts inside the
// runs after the spread cuts; one row each. The cut points run on every
// core.
//
//   ksflash_cut_matrix [POINTS [AFTER_ERASE]]   (defaults 30 and 40)
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <thread>

#include "cut/cut_matrix.h"

int main(int argc, char** argv) {
    cut::Sweep sweep;
    if (argc > 1) sweep.spread = std::atoi(argv[1]);
    if (argc > 2) sweep.after_erase = std::atoi(argv[2]);
    sweep.threads = std::max(1u, std::thread::hardware_concurrency());
    std::printf("| path | commands | erases | journal writes | cuts | re-runs with status 0 | chips equal | bytes lost | "
                "second cuts | chips equal | bytes lost | where |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    std::vector<cut::Row> rows;
    for (const cut::Path& path : cut::paths()) {
        cut::Row row = cut::measure(path, sweep);
        std::printf("| %s | %llu | %d | %d | %d | %d | %d | %llu | %d | %d | %llu | %s |\n", row.path.c_str(),
                    (unsigned long long)row.commands, row.erases, row.journal_writes, row.cuts, row.reruns_ok, row.equal,
                    (unsigned long long)row.bytes_lost, row.double_cuts, row.double_equal,
                    (unsigned long long)row.double_bytes_lost, row.where.empty() ? "-" : row.where.c_str());
        std::fflush(stdout);
        rows.push_back(std::move(row));
    }
    int status = 0;
    for (const cut::Row& row : rows) {
        for (const std::string& failure : row.failures) {
            std::printf("%s: %s\n", row.path.c_str(), failure.c_str());
            status = 1;
        }
    }
    return status;
}
